// The set-ups against a loopback portal (which also plays the ingest and Vault): when each is
// off and says so once, and a run whose Python service is instrumented exports through the
// relay with the session's bearer.

#include "cli/src/services/dev_telemetry/setup.hpp"

#include <chrono>
#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/dev_deps/guard.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/npm_registry.hpp"
#include "testing/python_index.hpp"
#include "testing/signed_in.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::dev_telemetry {
namespace {
namespace fs = std::filesystem;
using ::tavrel::testing::Reply;

devkit::Service setup_service(bool python, std::string errors, std::optional<std::string> telemetry = std::nullopt) {
  devkit::Service s;
  s.python = python;
  s.observability = devkit::Observability{std::move(errors), std::move(telemetry)};
  return s;
}

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() : portal_(ca_), runner_(env_.build()) {}
  void sign_in() { ::tavrel::testing::sign_in_for_test(config_, ca_, portal_.url(), clock_.unix_seconds()); }
  SetupHost host() { return SetupHost{clock_, curl_client_factory(), runner_}; }
  std::string warnings() const { return stderr_.text() + stdout_.text(); }

  ::tavrel::testing::TestCa ca_;
  ::tavrel::testing::LoopbackServer portal_;
  ::tavrel::testing::EnvBuilder env_;
  fs::path config_ = env_.config_dir();
  ::tavrel::testing::FakeClock clock_;
  LocalRunner runner_;
  StringWriter stdout_, stderr_;
  Output out_{stdout_, stderr_, false};
};

// The installed instrumentation's version, as npm left it in its package.json: a byte order mark
// before the text is passed over; a text that is not JSON, or that nests past the bound, names none.
TEST(InstalledNodeTelemetryVersion, ReadFromItsPackageFile) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"name":"x","version":"1.2.3"})", "1.2.3"},
      {"\xEF\xBB\xBF" R"({"version":"1.2.3"})", "1.2.3"},
      {R"({"version":"1.2.3",)", std::nullopt},
      {R"({"version":"1.2.3","x":)" + deep + "}", std::nullopt},
  };
  for (const auto& [text, version] : cases) {
    ::tavrel::testing::TempDir dir;
    dir.write("node_modules/@opentelemetry/auto-instrumentations-node/package.json", text);
    EXPECT_EQ(installed_node_telemetry_version(dir.path()), version) << text;
  }
}

TEST_F(SetupTest, TelemetryIsOffWithOneWarningWhenItCannotBeOn) {
  const std::vector<RunService> none = {{setup_service(false, "shop"), {}}};
  EXPECT_FALSE(install_telemetry_tools(out_, env_.build(), config_, none, {}, host()).relay);
  EXPECT_EQ(warnings(), "");
  const std::vector<RunService> web = {{setup_service(false, "shop", "shop"), {}}};
  EXPECT_FALSE(install_telemetry_tools(out_, env_.build(), config_, web, {}, host()).relay);
  EXPECT_NE(warnings().find("telemetry is off for this run: not logged in (tavrel login)"), std::string::npos);
  sign_in();
  portal_.on("GET", "/api/dev/telemetry", Reply{200, R"({"environment":"dev","ingest":null})"});
  stderr_.clear();
  EXPECT_FALSE(install_telemetry_tools(out_, env_.build(), config_, web, {}, host()).relay);
  EXPECT_NE(warnings().find("this portal names no telemetry ingest (PORTAL_DEV_TELEMETRY_URL): ask corvexa"),
            std::string::npos)
      << warnings();
  // A member missing, or a key given twice (the last would turn telemetry on): off, with the reason.
  for (const char* body : {R"({"ingest":"https://x.test"})",
                           R"({"environment":"dev","ingest":null,"ingest":"https://x.test"})"}) {
    SCOPED_TRACE(body);
    portal_.on("GET", "/api/dev/telemetry", Reply{200, body});
    stderr_.clear();
    EXPECT_FALSE(install_telemetry_tools(out_, env_.build(), config_, web, {}, host()).relay);
    EXPECT_NE(warnings().find("telemetry is off for this run: /api/dev/telemetry: unexpected answer"), std::string::npos)
        << warnings();
  }
}

TEST_F(SetupTest, AnInstrumentedPythonServiceExportsThroughTheRelay) {
  sign_in();
  portal_.on("GET", "/api/dev/telemetry", Reply{200, R"({"environment":"dev","ingest":")" + portal_.url() + "/otlp/\"}"});
  portal_.on("POST", "/otlp/v1/traces", Reply{200, "{}"});
  // A virtual environment whose interpreter already imports the distro.
  env_.temp().write("venv/bin/python", "#!/bin/sh\nexit 0\n", 0755);
  const std::vector<RunService> services = {
      {setup_service(true, "api", "api"), {{"VIRTUAL_ENV", env_.temp().file("venv").string()}, {"VIRTUAL_ENV", "/other"}}},
      {setup_service(true, "jobs", "jobs"), {}},
  };
  TelemetrySetup setup = install_telemetry_tools(out_, env_.build(), config_, services, {}, host());
  ASSERT_TRUE(setup.relay) << warnings();
  EXPECT_EQ(setup.environment.python_services, std::set<std::string>{"api"});
  EXPECT_NE(warnings().find("jobs sends no telemetry: its virtual environment is not known"), std::string::npos);
  ChildEnv env;
  build_telemetry_env(setup.environment, services[0].first, env);
  std::string endpoint, headers;
  for (const auto& [n, v] : env) {
    if (n == "OTEL_EXPORTER_OTLP_ENDPOINT") endpoint = v;
    if (n == "OTEL_EXPORTER_OTLP_HEADERS") headers = v;
  }
  HttpClientSettings settings;
  settings.timeout = std::chrono::seconds(10);
  auto exporter = curl_client_factory().make(settings);
  ASSERT_TRUE(exporter);
  HttpRequest export_request;
  export_request.method = "POST";
  export_request.url = endpoint + "/v1/traces";
  export_request.headers = {{"x-tavrel-run", headers.substr(headers.find('=') + 1)},
                            {"content-type", "application/x-protobuf"}};
  export_request.body = "spans";
  auto answered = (*exporter)->send(export_request);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  const auto seen = portal_.requests().back();
  EXPECT_EQ(seen.path, "/otlp/v1/traces");
  EXPECT_EQ(seen.header("authorization"), "Bearer access-secret");
  EXPECT_EQ(setup.relay->stop(), std::nullopt);
}

// A Python service's own virtual environment (a real one, its guard installed) gets the pinned
// OpenTelemetry packages and the pinned lines of their bootstrap from a local index; started
// with the run's variables, the guard starts the distro, whose export reaches the ingest through
// the relay with the session's bearer. A second set-up only runs the import check.
TEST_F(SetupTest, APythonServiceIsInstrumentedFromTheIndexAndASecondSetUpOnlyChecksTheImport) {
  const fs::path python3 = ::tavrel::testing::require_program("python3");
  ::tavrel::testing::PythonIndex index(env_.temp().file("index"));
  env_.set("PATH", "/usr/bin:/bin")
      .set("PIP_INDEX_URL", index.url())
      .set("PIP_DISABLE_PIP_VERSION_CHECK", "1")
      .set("PIP_NO_CACHE_DIR", "1");
  LocalRunner runner(env_.build());
  const fs::path venv = env_.temp().file("venv");
  // Making a venv installs pip into it: on a loaded machine that outlasts run_program's 20 s.
  auto made = runner.run_with_timeout(python3.string(), {"-m", "venv", venv.string()}, std::chrono::minutes(3));
  ASSERT_TRUE(made && made->success) << (made ? made->stderr_text : "") << " (Debian package python3-venv)";
  const dev_deps::EnvPairs venv_pairs = {{"VIRTUAL_ENV", venv.string()}};
  auto guarded = dev_deps::probe_python_interpreter(runner, env_.temp().path(), venv_pairs, std::vector<std::string>{});
  ASSERT_TRUE(guarded) << guarded.error().message;

  sign_in();
  portal_.on("GET", "/api/dev/telemetry", Reply{200, R"({"environment":"dev","ingest":")" + portal_.url() + "/otlp/\"}"});
  portal_.on("POST", "/otlp/v1/traces", Reply{200, "{}"});
  const std::vector<RunService> services = {{setup_service(true, "api", "api"), {{"VIRTUAL_ENV", venv.string()}}}};
  const SetupHost with_runner{clock_, curl_client_factory(), runner};
  TelemetrySetup setup = install_telemetry_tools(out_, env_.build(), config_, services, {}, with_runner);
  ASSERT_TRUE(setup.relay) << warnings();
  ASSERT_EQ(setup.environment.python_services, std::set<std::string>{"api"}) << warnings();
  const std::string fetched = index.requests();
  for (const char* project : {"opentelemetry-distro", "opentelemetry-exporter-otlp-proto-http",
                              "opentelemetry-instrumentation-urllib"})
    EXPECT_NE(fetched.find(std::string("/simple/") + project + "/"), std::string::npos) << project << "\n" << fetched;
  EXPECT_EQ(fetched.find("flask"), std::string::npos) << fetched;

  ChildEnv env = services[0].second;
  build_telemetry_env(setup.environment, services[0].first, env);
  RunRequest started;
  started.program = dev_deps::venv_python(venv).string();
  started.args = {"-c", "import opentelemetry.instrumentation.urllib"};
  started.env_set = env;
  started.time_limit = std::chrono::seconds(60);
  auto ran = runner.run(started);
  ASSERT_TRUE(ran && ran->success) << (ran ? ran->stderr_text : std::string("python did not start"));
  EXPECT_EQ(ran->stderr_text, "");
  ASSERT_FALSE(portal_.requests().empty());
  const auto seen = portal_.requests().back();
  EXPECT_EQ(seen.path, "/otlp/v1/traces");
  EXPECT_EQ(seen.header("authorization"), "Bearer access-secret");
  EXPECT_EQ(seen.body, "spans of api");
  EXPECT_EQ(setup.relay->stop(), std::nullopt);

  // Instrumented already: a pip that would fail (it may neither use what is installed nor an
  // index) is never started.
  env_.set("PIP_NO_INDEX", "1").set("PIP_IGNORE_INSTALLED", "1");
  LocalRunner no_pip(env_.build());
  TelemetrySetup second = install_telemetry_tools(out_, env_.build(), config_, services, {},
                                                  SetupHost{clock_, curl_client_factory(), no_pip});
  ASSERT_TRUE(second.relay) << warnings();
  EXPECT_EQ(second.environment.python_services, std::set<std::string>{"api"}) << warnings();
  EXPECT_EQ(second.relay->stop(), std::nullopt);
}

// OpenTelemetry for Node comes from the registry npm is configured with (a private one on
// loopback holding a stand-in whose register entry posts one export); a Node service started
// with the run's variables reaches the ingest through the relay with the session's bearer, and a
// second set-up finds the install current and starts no npm.
TEST_F(SetupTest, ANodeServiceExportsThroughTheRelayAndASecondSetUpStartsNoNpm) {
  const fs::path node = ::tavrel::testing::require_program("node");
  ::tavrel::testing::require_program("npm");
  ::tavrel::testing::NpmRegistry registry(env_.temp().file("registry"), ca_);
  const fs::path standin = env_.temp().mkdir("standin");
  env_.temp().write("standin/package.json",
                    R"({"name":"@opentelemetry/auto-instrumentations-node","version":"0.83.1","main":"register.js"})");
  env_.temp().write("standin/register.js", R"js("use strict";
const endpoint = new URL(process.env.OTEL_EXPORTER_OTLP_ENDPOINT + "/v1/traces");
const headers = { "content-type": "application/x-protobuf" };
for (const pair of (process.env.OTEL_EXPORTER_OTLP_HEADERS || "").split(",")) {
  const at = pair.indexOf("=");
  if (at > 0) headers[pair.slice(0, at)] = pair.slice(at + 1);
}
require(endpoint.protocol === "https:" ? "https" : "http")
  .request(endpoint, { method: "POST", headers }, (answer) => answer.resume())
  .end("spans");
)js");
  registry.publish(standin);
  sign_in();
  portal_.on("GET", "/api/dev/telemetry", Reply{200, R"({"environment":"dev","ingest":")" + portal_.url() + "/otlp/\"}"});
  portal_.on("POST", "/otlp/v1/traces", Reply{200, "{}"});
  env_.set("PATH", "/usr/bin:/bin");
  env_.set("NPM_CONFIG_REGISTRY", registry.url());
  env_.set("NPM_CONFIG_CAFILE", ca_.ca_path().string());
  LocalRunner runner(env_.build());
  const std::vector<RunService> services = {{setup_service(false, "web", "web"), {}}};
  TelemetrySetup setup =
      install_telemetry_tools(out_, env_.build(), config_, services, {}, SetupHost{clock_, curl_client_factory(), runner});
  ASSERT_TRUE(setup.relay) << warnings();
  EXPECT_NE(registry.requests().find("auto-instrumentations-node-0.83.1.tgz"), std::string::npos) << registry.requests();

  ChildEnv env;
  build_telemetry_env(setup.environment, services[0].first, env);
  RunRequest started;
  started.program = node.string();
  started.args = {"-e", "setTimeout(() => {}, 10)"};
  started.env_set = env;
  started.time_limit = std::chrono::seconds(60);
  auto ran = runner.run(started);
  ASSERT_TRUE(ran && ran->success) << (ran ? ran->stderr_text : std::string("node did not start"));
  ASSERT_FALSE(portal_.requests().empty());
  const auto seen = portal_.requests().back();
  EXPECT_EQ(seen.path, "/otlp/v1/traces");
  EXPECT_EQ(seen.header("authorization"), "Bearer access-secret");
  EXPECT_EQ(setup.relay->stop(), std::nullopt);

  // Installed already: an npm that must not run is never started.
  env_.temp().write("no-npm/npm", "#!/bin/sh\necho started >> \"$0.ran\"\nexit 1\n", 0755);
  env_.set("PATH", env_.temp().file("no-npm").string() + ":/usr/bin:/bin");
  LocalRunner second_runner(env_.build());
  TelemetrySetup second = install_telemetry_tools(out_, env_.build(), config_, services, {},
                                                  SetupHost{clock_, curl_client_factory(), second_runner});
  ASSERT_TRUE(second.relay) << warnings();
  EXPECT_FALSE(fs::exists(env_.temp().file("no-npm/npm.ran")));
  EXPECT_EQ(second.relay->stop(), std::nullopt);
}

TEST_F(SetupTest, ErrorTrackingReadsTheDsnsAndNamesTheApplicationsWithout) {
  const std::vector<devkit::Service> services = {setup_service(false, "shop"), setup_service(true, "beta"), setup_service(false, "alpha")};
  EXPECT_TRUE(configure_error_tracking(out_, env_.build(), config_, {devkit::Service{}}, host()).dsns.empty());
  EXPECT_EQ(warnings(), "");
  EXPECT_FALSE(configure_error_tracking(out_, env_.build(), config_, services, host()).environment);
  EXPECT_NE(warnings().find("errors of alpha, beta, shop are not reported to error tracking: not logged in (tavrel login)"),
            std::string::npos)
      << warnings();
  sign_in();
  ::tavrel::testing::serve_dev_vault(portal_);
  portal_.on("GET", "/v1/kv/data/tavrel/dev/errors", Reply{200, R"({"data":{"data":{"shop":"https://k@sentry.test/1"}}})"});
  stderr_.clear();
  const ErrorTracking tracking = configure_error_tracking(out_, env_.build(), config_, services, host());
  EXPECT_EQ(tracking.environment, "dev-u1");
  EXPECT_EQ(tracking.dsns.at("shop"), "https://k@sentry.test/1");
  ASSERT_TRUE(tracking.preload_file);
  EXPECT_TRUE(fs::exists(tracking.preload_file->parent_path() / "tavrel-preload.cjs"));
  EXPECT_TRUE(tracking.ca_file);
  EXPECT_NE(warnings().find("error tracking has no project for alpha, beta (kv/tavrel/dev/errors): ask corvexa"),
            std::string::npos)
      << warnings();
}

TEST(InstallTool, TheLastErrorLineNamesAFailure) {
  ::tavrel::testing::EnvBuilder env;
  env.set("PATH", "/usr/bin:/bin").set("NODE_OPTIONS", "--require x").set("TAVREL_OTEL", "1");
  LocalRunner runner(env.build());
  auto clean = run_install_tool(runner, "/bin/sh", {"-c", "echo \"[$NODE_OPTIONS$TAVREL_OTEL]\""}, {});
  ASSERT_TRUE(clean);
  EXPECT_EQ(*clean, "[]");
  auto failed = run_install_tool(runner, "/bin/sh", {"-c", "echo one >&2; echo two >&2; echo >&2; exit 3"}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "sh failed (exit code: 3): two");
  // One that a signal ends is a failure of its own, not a time-out.
  auto killed = run_install_tool(runner, "/bin/sh", {"-c", "echo dying >&2; kill -9 $$"}, {});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "sh failed (ended by a signal): dying");
  // A program that does not start is named with the system's reason.
  const fs::path absent = env.temp().file("no-such-pip");
  auto unstarted = run_install_tool(runner, absent.string(), {"install"}, {});
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error(), "no-such-pip could not start (No such file or directory)");
}

}  // namespace
}  // namespace tavrel::dev_telemetry
