#pragma once
// The stand-in lab of the monitoring tests: one TLS server on loopback with the test authority,
// every name under lab.test sent to it by the clients' host override, and a run context whose
// clients are the real ones.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::monitoring {

// Every client it makes connects to the lab server for the lab's names on any port (after the
// client's own overrides), so "https://vault.lab.test:<port>" reaches the loopback lab.
class LabHostsFactory final : public HttpClientFactory {
 public:
  explicit LabHostsFactory(int port) : port_(port) {}
  std::expected<std::shared_ptr<HttpClient>, ClientBuildError> make(const HttpClientSettings& settings) override {
    made.push_back(settings);
    HttpClientSettings routed = settings;
    for (const char* name : {"portal", "vault", "ruriva", "sso", "metrics", "incus", "internal", "docs"})
      routed.connect_to.push_back(std::string(name) + ".lab.test::127.0.0.1:" + std::to_string(port_));
    return curl_client_factory().make(routed);
  }

 /// The settings of every client made, in order, before the lab's overrides.
  std::vector<HttpClientSettings> made;

 private:
  int port_;
};

class MonitoringLabTest : public ::testing::Test {
 protected:
  MonitoringLabTest() : server_(ca_), hosts_(server_.port()) {
    env_.set("TAVREL_LAB_CA", ca_.ca_path().string());
  }

  /// "https://<name>.lab.test:<port>".
  std::string lab_url(std::string_view name) const {
    return "https://" + std::string(name) + ".lab.test:" + std::to_string(server_.port());
  }

  /// Runs `word`'s handler on `args` below a root with `--json`; standard output and error start empty.
  Outcome run_word(const char* word, void (*add)(grammar::Command&),
                   Outcome (*handler)(const grammar::Matches&, RunContext&), const std::vector<std::string>& args,
                   bool json_mode = false) {
    grammar::Command root("tavrel");
    root.with_arg(grammar::Arg::flag("json", "json", "JSON").with_global());
    grammar::Command command(word, word);
    add(command);
    root.with_subcommand(std::move(command));
    std::vector<std::string> line{word};
    line.insert(line.end(), args.begin(), args.end());
    grammar::Parsed parsed;
    if (auto error = grammar::parse(root, line, parsed)) return std::unexpected(new_command_error(2, error->message));
    out_.clear();
    err_.clear();
    Output output(out_, err_, json_mode);
    const Env env = env_.build();
    const auto config = env_.config_dir();
    Services services{clock_, runner_, hosts_};
    RunContext ctx{output, env, config, services};
    return handler(*parsed.matches.subcommand(), ctx);
  }

  testing::TestCa ca_;
  testing::LoopbackServer server_;
  LabHostsFactory hosts_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  testing::FakeRunner runner_;
  StringWriter out_;
  StringWriter err_;
};

}  // namespace tavrel::monitoring
