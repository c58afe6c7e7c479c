// The Node loader and preloads against the real node, and the environment builders that name
// them.

#include "cli/src/services/dev_telemetry/preloads.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::dev_telemetry {
namespace {
namespace fs = std::filesystem;

// Absent and empty stay distinguishable, which the checks on SENTRY_DSN and on stripped names
// need.
std::optional<std::string> value_of(const ChildEnv& env, std::string_view name) {
  for (const auto& [n, v] : env)
    if (n == name) return v;
  return std::nullopt;
}

// The observability section is filled in each time. Leaving out telemetry makes a service that
// build_telemetry_env passes over.
devkit::Service service(bool python, std::string errors, std::optional<std::string> telemetry = std::nullopt) {
  devkit::Service s;
  s.python = python;
  s.observability = devkit::Observability{std::move(errors), std::move(telemetry)};
  return s;
}

// The expected strings use ":" as the separator, so they hold where kPreloadSeparator is the
// colon.
TEST(NodePreloads, OneLoaderRequiredOnceAndEachPreloadListedOnce) {
  ChildEnv env{{"NODE_OPTIONS", "--max-old-space-size=4096"}};
  EXPECT_FALSE(node_preloads(env, "/c/node/tavrel-sentry-preload.cjs"));
  // The repeated call must change neither variable. The next one adds a list entry but no second
  // --require, as its loader is the same file.
  EXPECT_FALSE(node_preloads(env, "/c/node/tavrel-sentry-preload.cjs"));
  EXPECT_FALSE(node_preloads(env, "/c/node/tavrel-otel-preload.cjs"));
  EXPECT_EQ(value_of(env, "TAVREL_NODE_PRELOADS"), "/c/node/tavrel-sentry-preload.cjs:/c/node/tavrel-otel-preload.cjs");
  EXPECT_EQ(value_of(env, "NODE_OPTIONS"), "--max-old-space-size=4096 --require \"/c/node/tavrel-preload.cjs\"");
  ChildEnv bare;
  // Only the folder part of the path reaches the option, so the quote in the file name does not
  // show up in NODE_OPTIONS.
  node_preloads(bare, "pre\"load.cjs");
  EXPECT_EQ(value_of(bare, "NODE_OPTIONS"), "--require \"tavrel-preload.cjs\"");
  ChildEnv colon;
  EXPECT_EQ(node_preloads(colon, "/a:b/tavrel-otel-preload.cjs"),
            "the Node preload /a:b/tavrel-otel-preload.cjs is not loaded: its path holds ':'");
  // The refusal has to come before the first write: not even the list variable may appear.
  EXPECT_TRUE(colon.empty());
}

TEST(EnvironmentBuilders, ErrorTrackingAndTelemetryVariables) {
  const ::tavrel::testing::TestCa ca;
  ::tavrel::testing::TempDir pin;
  pin.write("ca.crt", ca.ca_pem());
  // A pin that cannot be read becomes an absent CA file here, and the check of
  // TAVREL_SENTRY_CA_CERTS below then fails.
  ErrorTracking tracking{"dev-ann", fs::path("/c/node/tavrel-sentry-preload.cjs"), pinned_ca_file(pin.path()).value_or(std::nullopt),
                         {{"shop", "https://key@errors.lab.test/4"}}};
  ChildEnv with_dsn;
  build_error_reporting_env(tracking, service(false, "shop"), with_dsn);
  EXPECT_EQ(value_of(with_dsn, "SENTRY_DSN"), "https://key@errors.lab.test/4");
  EXPECT_EQ(value_of(with_dsn, "SENTRY_ENVIRONMENT"), "dev-ann");
  EXPECT_EQ(value_of(with_dsn, "TAVREL_SENTRY_CA_CERTS"), pin.file("ca.crt").string());
  EXPECT_EQ(value_of(with_dsn, "TAVREL_NODE_PRELOADS"), "/c/node/tavrel-sentry-preload.cjs");
  ChildEnv without;
  build_error_reporting_env(tracking, service(false, "other"), without);
  // Comparing the whole list shows that an application without a DSN gets the empty SENTRY_DSN and
  // neither environment, CA path nor preload.
  EXPECT_EQ(without, (ChildEnv{{"SENTRY_DSN", ""}}));

  TelemetryEnvironment telemetry{"dev", 4318, "tok", fs::path("/c/node/tavrel-otel-preload.cjs"),
                                 fs::path("/c/node/otel"), {"api"}};
  // The two given values test both ways of replacing: the sampler must vanish, and TAVREL_OTEL
  // must turn from "0" to "1".
  ChildEnv python{{"OTEL_TRACES_SAMPLER", "always_off"}, {"TAVREL_OTEL", "0"}};
  build_telemetry_env(telemetry, service(true, "api", "api"), python);
  EXPECT_FALSE(value_of(python, "OTEL_TRACES_SAMPLER"));
  EXPECT_EQ(value_of(python, "TAVREL_OTEL"), "1");
  EXPECT_EQ(value_of(python, "OTEL_EXPORTER_OTLP_ENDPOINT"), "http://127.0.0.1:4318");
  EXPECT_EQ(value_of(python, "OTEL_EXPORTER_OTLP_HEADERS"), "x-tavrel-run=tok");
  EXPECT_EQ(value_of(python, "OTEL_RESOURCE_ATTRIBUTES"),
            "service.name=api,app=api,deployment.environment=dev,deployment.environment.name=dev");
  ChildEnv uninstrumented;
  // "worker" is not among python_services, so the service is switched off explicitly and gets no
  // endpoint or token.
  build_telemetry_env(telemetry, service(true, "worker", "worker"), uninstrumented);
  EXPECT_EQ(uninstrumented, (ChildEnv{{"OTEL_SDK_DISABLED", "true"}}));
  ChildEnv node;
  // "web" is not in python_services either, yet it is instrumented: for Node the preload's
  // presence decides, not the name.
  build_telemetry_env(telemetry, service(false, "web", "web"), node);
  EXPECT_EQ(value_of(node, "TAVREL_OTEL_NODE_DIR"), "/c/node/otel");
  EXPECT_EQ(value_of(node, "TAVREL_NODE_PRELOADS"), "/c/node/tavrel-otel-preload.cjs");

  // The empty DSN map makes each name a missing one. The two "alpha" services fall together in the
  // set, which also puts alpha before beta.
  EXPECT_EQ(join_names(names_without_project(
                error_tracking_names({service(false, "beta"), service(false, "alpha"), service(true, "alpha")}), {})),
            "alpha, beta");
  // The first line loses its "\r" and the last its outer spaces. "opentelemetry-x == 1" is dropped
  // for its inner spaces, and the others for not beginning with "opentelemetry-".
  EXPECT_EQ(bootstrap_requirements("opentelemetry-instrumentation-flask==0.66b2\r\n\nopentelemetry-x == 1\n"
                                   "requests==2\n# comment\n  opentelemetry-y==1.0  \n"),
            (std::vector<std::string>{"opentelemetry-instrumentation-flask==0.66b2", "opentelemetry-y==1.0"}));
}

// The resource attributes are one record of "key=value" pairs split at "," and "=": the
// portal's environment is a value in it, never pairs of its own (the SDKs decode each value).
TEST(EnvironmentBuilders, TheResourceAttributesHoldThePortalsEnvironmentAsOneValue) {
  // The written form is expected twice in the result, once under each of the two environment keys.
  struct Case {
    std::string environment;
    std::string written;
  };
  // The first row holds only unreserved characters and stays readable. The percent sign is itself
  // encoded, "50% off" to "50%25%20off", so that decoding gives back the exact input.
  const Case cases[] = {
      {"dev-ann_2.x", "dev-ann_2.x"},
      {"dev,app=billing", "dev%2Capp%3Dbilling"},
      {"50% off", "50%25%20off"},
      {"dev\nx", "dev%0Ax"},
  };
  for (const Case& c : cases) {
    // The Node paths may be absent because "api" is a Python service in python_services, a branch
    // that does not read them.
    TelemetryEnvironment telemetry{c.environment, 4318, "tok", std::nullopt, std::nullopt, {"api"}};
    ChildEnv env;
    build_telemetry_env(telemetry, service(true, "api", "api"), env);
    EXPECT_EQ(value_of(env, "OTEL_RESOURCE_ATTRIBUTES"), "service.name=api,app=api,deployment.environment=" +
                                                              c.written + ",deployment.environment.name=" + c.written)
        << c.environment;
  }
}

// The exporters send the run token to the relay in clear: the relay's address joins both
// spellings of the proxy exceptions, after what the person or the child gave.
TEST(EnvironmentBuilders, TheRelayJoinsTheProxyExceptionsThePersonGave) {
  // The person's values are what the run was started with; the child list is what the service's
  // environment already holds. In the row with both, "child.lab" beats "person.lab", the lower
  // spelling borrows it because nobody gave one, and the relay's address is not added twice. In
  // the last row both values are given but blank, so they trim to nothing and no comma leads the
  // result.
  const struct {
    std::optional<std::string> person_upper, person_lower;
    ChildEnv child;
    std::string upper, lower;
  } cases[] = {
      {std::nullopt, std::nullopt, {}, "127.0.0.1", "127.0.0.1"},
      {"corp.lab,.internal", std::nullopt, {}, "corp.lab,.internal,127.0.0.1", "corp.lab,.internal,127.0.0.1"},
      {std::nullopt, "corp.lab", {}, "corp.lab,127.0.0.1", "corp.lab,127.0.0.1"},
      {"upper.lab", "lower.lab", {}, "upper.lab,127.0.0.1", "lower.lab,127.0.0.1"},
      {"person.lab", std::nullopt, {{"NO_PROXY", "child.lab, 127.0.0.1"}}, "child.lab, 127.0.0.1", "child.lab, 127.0.0.1"},
      {"", " ", {}, "127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    // Absent shows as "-", which keeps it apart from an empty value in the failure message.
    SCOPED_TRACE(c.person_upper.value_or("-") + " / " + c.person_lower.value_or("-"));
    TelemetryEnvironment telemetry{"dev", 4318, "tok", std::nullopt, std::nullopt, {"api"}, c.person_upper, c.person_lower};
    ChildEnv env = c.child;
    build_telemetry_env(telemetry, service(true, "api", "api"), env);
    EXPECT_EQ(value_of(env, "NO_PROXY"), c.upper);
    EXPECT_EQ(value_of(env, "no_proxy"), c.lower);
  }
}

// A folder in the place of a preload file is named with the system's reason and left alone.
TEST(EnvironmentBuilders, OnlyTheTelemetryNamesAreStripped) {
  // The rows probe the edges of the match. A value such as "OTEL_Y" does not count, the bare
  // prefix "OTEL_" does, and duplicates go together. Other letter case stays, as do "OTEL" without
  // its underscore and longer names that merely begin with "TAVREL_OTEL".
  const struct {
    ChildEnv before;
    ChildEnv after;
  } cases[] = {
      {{{"A", "1"}, {"OTEL_X", "2"}, {"B", "OTEL_Y"}, {"TAVREL_OTEL", "1"}, {"C", "3"}},
       {{"A", "1"}, {"B", "OTEL_Y"}, {"C", "3"}}},
      {{{"OTEL_", ""}, {"OTEL_SDK_DISABLED", "true"}, {"TAVREL_OTEL_NODE_DIR", "/n"}, {"OTEL_SDK_DISABLED", "false"}}, {}},
      {{{"OTEL", "1"}, {"OTELX_A", "1"}, {"otel_service_name", "x"}, {"Otel_Sdk_Disabled", "y"}},
       {{"OTEL", "1"}, {"OTELX_A", "1"}, {"otel_service_name", "x"}, {"Otel_Sdk_Disabled", "y"}}},
      {{{"TAVREL_OTEL_NODE", "1"}, {"TAVREL_OTELS", "1"}, {"TAVREL_OTEL_X", "1"}},
       {{"TAVREL_OTEL_NODE", "1"}, {"TAVREL_OTELS", "1"}, {"TAVREL_OTEL_X", "1"}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    ChildEnv env = c.before;
    strip_telemetry_settings(env);
    EXPECT_EQ(env, c.after) << ::testing::PrintToString(c.before);
  }
}

TEST(NodePreloads, AFolderInAPreloadsPlaceIsAnErrorThatKeepsIt) {
  // The two names stop the call at different steps: the first at the preload itself, the second
  // only after the preload has been written.
  for (const char* name : {"tavrel-sentry-preload.cjs", "tavrel-preload.cjs"}) {
    SCOPED_TRACE(name);
    ::tavrel::testing::TempDir dir;
    // A directory under the file's own name cannot be read as text or replaced by a file, so the
    // write has to fail.
    const fs::path folder = dir.mkdir(std::string("config/node/") + name);
    std::expected<fs::path, std::string> written;
    EXPECT_NO_THROW(written = write_error_tracking_preload(dir.file("config")));
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with(folder.string() + ": ")) << written.error();
    EXPECT_TRUE(fs::is_directory(folder));
  }
}

// Runs the written scripts in a real node process, from the variables build_error_reporting_env
// sets to the options that reach the SDK's init.
TEST(NodePreloads, TheSentryPreloadStartsTheAppsOwnSdkOnlyForNext) {
  const fs::path node = ::tavrel::testing::require_program("node");
  ::tavrel::testing::TempDir dir;
  auto preload = write_error_tracking_preload(dir.file("config"));
  ASSERT_TRUE(preload) << preload.error();
  // The application: a stand-in @sentry/node that writes what init received, and two scripts.
  dir.write("app/package.json", "{}");
  dir.write("app/node_modules/@sentry/node/package.json", R"({"name":"@sentry/node","main":"index.js"})");
  dir.write("app/node_modules/@sentry/node/index.js",
            "exports.init = (o) => require('fs').writeFileSync('init.json', JSON.stringify({dsn: o.dsn, "
            "environment: o.environment, ca: !!(o.transportOptions && o.transportOptions.caCerts)}));\n");
  // This path ends in "/.bin/next", which the preload's script test accepts; the npm path below
  // matches neither of its two patterns.
  dir.write("app/node_modules/.bin/next", "console.log('next runs');\n");
  dir.write("app/node_modules/npm/bin/npm-cli.js", "console.log('npm runs');\n");
  dir.write("app/broken.cjs", "throw new Error('boom');\n");
  const ::tavrel::testing::TestCa ca;
  dir.write("ca.crt", ca.ca_pem());
  ErrorTracking tracking{"dev-ann", *preload, pinned_ca_file(dir.path()).value_or(std::nullopt), {{"shop", "https://key@errors.lab.test/4"}}};
  ChildEnv env;
  build_error_reporting_env(tracking, service(false, "shop"), env);
  Env::Vars vars{{"PATH", "/usr/bin:/bin"}};
  for (const auto& [n, v] : env) vars[n] = v;
  LocalRunner runner(Env(vars, dir.file("app").string()));
  auto run = [&](const std::string& script) {
    RunRequest request;
    request.program = node.string();
    request.args = {script};
    // The working directory matters twice: the preload resolves @sentry/node from it, and
    // init.json lands in it.
    request.cwd = dir.file("app");
    return runner.run(request);
  };
  // npm has to run before next: afterwards init.json would exist and its absence could prove
  // nothing.
  auto npm = run("node_modules/npm/bin/npm-cli.js");
  ASSERT_TRUE(npm && npm->success);
  EXPECT_FALSE(dir.exists("app/init.json"));
  auto next = run("node_modules/.bin/next");
  ASSERT_TRUE(next && next->success) << (next ? next->stderr_text : "");
  EXPECT_EQ(next->stdout_text, "next runs");
  EXPECT_EQ(dir.read("app/init.json"), R"({"dsn":"https://key@errors.lab.test/4","environment":"dev-ann","ca":true})");
  // A preload that fails to load is named and the application still runs.
  vars["TAVREL_NODE_PRELOADS"] = dir.file("app/broken.cjs").string();
  // NODE_OPTIONS still names the loader while the list now holds the broken file alone, so the
  // loader's own catch is what gets tested.
  LocalRunner broken(Env(vars, dir.file("app").string()));
  RunRequest request;
  request.program = node.string();
  request.args = {"-e", "console.log('still here')"};
  auto ran = broken.run(request);
  ASSERT_TRUE(ran && ran->success);
  EXPECT_EQ(ran->stdout_text, "still here");
  // The text is the loader's message, built from the entry as listed and the thrown error's
  // message.
  EXPECT_NE(ran->stderr_text.find("tavrel: the preload " + dir.file("app/broken.cjs").string() + " did not load: boom"),
            std::string::npos)
      << ran->stderr_text;
}

}  // namespace
}  // namespace tavrel::dev_telemetry
