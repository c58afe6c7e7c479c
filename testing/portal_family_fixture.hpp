#pragma once
// A command family's handlers run as the command table would run them, against a loopback
// portal with the real HTTP client: the test authority, the server, a temporary configuration
// folder (signed in on request), a fake clock and runner, and the run's output.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"
#include "testing/wrong_shapes.hpp"

namespace tavrel::testing {

/// One command word as a test puts it below its root: its grammar and its handler.
struct FamilyWord {
  const char* word;
  void (*add)(grammar::Command&);
  Outcome (*run)(const grammar::Matches&, RunContext&);
  /// The word answers with its help when given no subcommand.
  bool needs_subcommand = false;
};

class PortalFamilyTest : public ::testing::Test {
 protected:
  explicit PortalFamilyTest(std::vector<FamilyWord> words);

  /// A session for the server, fresh on the fake clock.
  void sign_in();
  /// An applications identity in TAVREL_APPS_CREDENTIALS whose token endpoint on the server
  /// wants its client ("apps", secret "s") in Basic authentication and hands out "apps-token".
  void use_apps_identity();
  /// Parses `args` below a root with `--json` and the family's words and runs the one named; a
  /// line that does not parse is exit 2 with the grammar's message. Standard output starts empty.
  Outcome run(const std::vector<std::string>& args, bool json_mode = false);
  /// The data of the result record on standard output.
  nlohmann::json data() const;
  /// Runs `args` in human and in JSON form, the server answering `method` on every path under
  /// `prefix` with `answer`, one that does not say the change was made: each run fails with exit 1
  /// as an unexpected answer and prints no result record.
  void expect_change_not_reported(const std::vector<std::string>& args, const std::string& method,
                                  const std::string& prefix, const Reply& answer);
  /// Runs `args`, which wait on a run started by POST `start` (answered running with the id r1)
  /// and polled at GET `poll`, once with each of `shapes` as the first poll's answer: each run
  /// ends at that poll, with exit 1 and the shape's message.
  void expect_wait_ends_at_first_poll(const std::vector<std::string>& args, const std::string& start,
                                      const std::string& poll, const std::vector<WrongShape>& shapes);

  /// When set, the handlers start real programs through it instead of `runner_`.
  CommandRunner* real_runner_ = nullptr;

  TestCa ca_;
  LoopbackServer server_;
  EnvBuilder env_;
  FakeClock clock_;
  FakeRunner runner_;
  StringWriter out_;
  StringWriter err_;

 private:
  std::vector<FamilyWord> words_;
};

}  // namespace tavrel::testing
