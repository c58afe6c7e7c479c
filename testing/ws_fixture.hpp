#pragma once
// One HTTPS fake plays the portal for the workspace tests: the person is signed in and its
// authority pinned, a command line is parsed below a root with `ws`, and the run's records are
// read back as JSON lines.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/ws/ws.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/fake_workspaces.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {

/// A root as the top-level grammar builds it: the global --json and the `ws` word.
inline grammar::Command ws_test_root() {
  grammar::Command root("tavrel");
  root.with_arg(grammar::Arg::flag("json", "json", "JSON").with_global());
  grammar::Command ws("ws", "Your workspaces and their Windows machine");
  add_ws_grammar(ws);
  ws.requiring_subcommand();
  root.with_subcommand(std::move(ws));
  return root;
}

class WsRunTest : public ::testing::Test {
 protected:
  WsRunTest() : server_(ca_), portal_(server_), config_(env_.config_dir()) {
    testing::sign_in_for_test(config_, ca_, server_.url(), clock_.unix_seconds());
    env_.set("TAVREL_POLL_SECONDS", "2").set("HOSTNAME", "laptop");
  }

  // Parses `args` (after `tavrel`) and runs the `ws` case; `json` chooses the output form.
  Outcome run(std::vector<std::string> args, bool json = true, StdinReader stdin_reader = nullptr) {
    const grammar::Command root = ws_test_root();
    grammar::Parsed parsed;
    if (auto error = grammar::parse(root, args, parsed)) {
      ADD_FAILURE() << error->rendered;
      return std::unexpected(new_command_error(2, error->message));
    }
    out_.clear();
    err_.clear();
    Output output(out_, err_, json);
    const Env env = env_.build();
    Services services{clock_, runner_, curl_client_factory()};
    RunContext ctx{output, env, config_, services};
    const CommandLineScope line(args, &root);
    auto command = parse_ws_command(*parsed.matches.subcommand());
    if (!command) return std::unexpected(command.error());
    if (!stdin_reader) stdin_reader = [] { return std::expected<std::string, std::string>(""); };
    return run_ws(*command, ctx, stdin_reader);
  }

  // Every JSON line written on standard output.
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> all;
    std::string text = out_.text();
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      all.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return all;
  }
  nlohmann::json result() const { return lines().back(); }

  // The method and raw target of every request that reached the fake.
  std::vector<std::string> requests() const {
    std::vector<std::string> all;
    for (const auto& r : server_.requests()) all.push_back(r.method + " " + r.target);
    return all;
  }

  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::FakeWorkspacePortal portal_;
  testing::EnvBuilder env_;
  std::filesystem::path config_;
  testing::FakeClock clock_;
  testing::FakeRunner runner_;
  StringWriter out_;
  StringWriter err_;
};

}  // namespace tavrel
