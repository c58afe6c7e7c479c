#pragma once
// Fake agent programs for the agents tests: the test kit's coding_agent script linked under an
// agent's name in a bin folder put first on the run's PATH, answering from a state folder.

#include <filesystem>
#include <string>

#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"

namespace tavrel::testing {

class FakeAgents {
 public:
  /// Sets PATH (the bin folder, then /usr/bin and /bin), FAKE_AGENT_DIR and a manifest path that
  /// does not exist, so the built-in kinds are offered.
  explicit FakeAgents(EnvBuilder& env) : env_(env) {
    env_.temp().mkdir("bin");
    env_.temp().mkdir("state");
    env_.set("PATH", env_.temp().file("bin").string() + ":/usr/bin:/bin")
        .set("FAKE_AGENT_DIR", env_.temp().file("state").string())
        .set("TAVREL_AGENTS_MANIFEST", env_.temp().file("no-manifest.json").string());
  }
  /// Puts the fake agent on PATH under `name`.
  void install(const std::string& name) const {
    std::filesystem::create_symlink(source_dir() + "/testing/fake_programs/coding_agent",
                                    env_.temp().file("bin/" + name));
  }
  /// What the fake answers to `key` (its name and arguments joined with ".").
  void answer(const std::string& key, const std::string& out, int exit = 0) const {
    env_.temp().write("state/" + key + ".out", out);
    env_.temp().write("state/" + key + ".exit", std::to_string(exit));
  }
  /// Every call so far, one line each: the name and the arguments.
  std::string calls() const {
    return env_.temp().exists("state/calls.log") ? env_.temp().read("state/calls.log") : std::string();
  }

 private:
  EnvBuilder& env_;
};

}  // namespace tavrel::testing
