#pragma once
// A dispatch test's own machine state: the state folder, and so the dispatch journal, inside the
// test's folder; the loop's events kept out of the system journal; no metrics pushed. With the
// journal's lines as a test writes them before a pass.

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"

namespace tavrel::testing {

/// Points the state folder and the loop's event journals of `env` into its temporary folder.
inline EnvBuilder& isolate_dispatch_state(EnvBuilder& env) {
  return env.set("XDG_STATE_HOME", env.temp().file("state").string())
      .set("TAVREL_TEST_EVENT_ISOLATION", "1")
      .set("TAVREL_TEST_JOURNAL_PATH", env.temp().file("system-journal").string())
      .set("TAVREL_DISPATCH_JOURNAL", "0")
      .set("TAVREL_LOOP_METRICS_PUSH", "off");
}

/// The dispatch journal of that state folder.
inline std::filesystem::path dispatch_journal_file(const EnvBuilder& env) {
  return env.temp().file("state/tavrel/dispatch.jsonl");
}

/// Appends `event` to that journal as one line, its folder made when missing.
inline void append_journal_line(const EnvBuilder& env, const nlohmann::json& event) {
  const std::filesystem::path path = dispatch_journal_file(env);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::app | std::ios::binary) << event.dump() << "\n";
}

}  // namespace tavrel::testing
