#pragma once
// The lab as the GitLab-facing commands meet it, for whole-process tests: an HTTPS fake portal
// with the fake GitLab behind it, a person signed in to it, real git with a test identity, and
// (on request) a workspace with the fake herdr and room for agents.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {

class FakeLabTest : public ::testing::Test {
 protected:
  /// Signs the person in to the fake portal (its authority pinned), points the workspace folder
  /// at an empty one and sets git's identity.
  FakeLabTest();

  /// Makes the computer a workspace with a herdr session (the fake herdr, its state in
  /// `<temp>/herdr.json`), the built-in agent kinds and fixture files that leave room for agents.
  void use_agent_workspace();

  /// Runs the built program with the builder's environment.
  ProgramResult run(const std::vector<std::string>& args) const;
  /// Runs it with --json, expects exit `code` and gives the last record (null when none).
  nlohmann::json result(std::vector<std::string> args, int code = 0) const;
  /// The fake herdr's state.
  nlohmann::json herdr_state() const;

  TestCa ca_;
  LoopbackServer server_;
  FakeGitlab gitlab_;
  EnvBuilder env_;
};

}  // namespace tavrel::testing
