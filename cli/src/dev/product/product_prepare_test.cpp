#include "cli/src/dev/product/product_prepare.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/output/writer.hpp"
#include "cli/src/dev/site/site.hpp"
#include "cli/src/dev/site/site_run_setup.hpp"
#include "testing/env_builder.hpp"

namespace tavrel::dev_product {
namespace {

namespace fs = std::filesystem;

devkit::Service recipe(std::uint16_t port, std::string run, bool python, std::optional<bool> debug) {
  devkit::Service s;
  s.port = port;
  s.run = std::move(run);
  s.python = python;
  s.debug = debug;
  return s;
}

TEST(ProductToolPins, OneLookupPerRepositoryFolderAndNoFailureKept) {
  ToolPinCache cache;
  int calls = 0;
  bool fail_next = true;
  auto lookup = cached_tool_pin_lookup(cache, [&](const fs::path&, std::string_view repository)
                                                  -> std::expected<dev_site::ToolPins, CommandError> {
    ++calls;
    if (repository == "lab/shop/flaky" && fail_next) {
      fail_next = false;
      return fail(exit_code::kIncomplete, "mise is not installed");
    }
    return dev_site::ToolPins{{"node@22.11.0"}};
  });
  EXPECT_EQ(lookup("/src/shop", "lab/shop/api").value(), (dev_site::ToolPins{{"node@22.11.0"}}));
  EXPECT_TRUE(lookup("/src/shop/", "lab/shop/api").has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(lookup("/src/shop", "lab/shop/flaky").has_value());
  EXPECT_TRUE(lookup("/src/shop", "lab/shop/flaky").has_value());
  EXPECT_EQ(calls, 3);
}

TEST(ProductServices, TheProductsFilesAskTheVmOnceAndNodeIsInstrumentedWithTheFirstNodePins) {
  // Two files wanting one value (once optional, once required) and another value: one step, the
  // shared want required.
  dev_site::ConfigConnection connection;
  connection.plans.push_back(dev_site::ServiceConfigPlan{"main", {}, {{"web:api_key", {"api_key"}, "web", false}}});
  connection.plans.emplace_back();
  connection.plans.push_back(dev_site::ServiceConfigPlan{
      "main", {}, {{"web:api_key", {"api_key"}, "web", true}, {"vault:kv/x#token", {"token"}, std::nullopt, false}}});
  const auto steps = dev_site::config_connection_steps(connection);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].name, "guest_values");
  const auto wants = nlohmann::json::parse(steps[0].input ? steps[0].input->bytes() : "null");
  ASSERT_EQ(wants.size(), 2u) << wants.dump();
  EXPECT_EQ(wants[0]["id"], "web:api_key");
  EXPECT_EQ(wants[1]["id"], "vault:kv/x#token");
  EXPECT_EQ(steps[0].gate, (std::vector<std::vector<std::string>>{{"dev-site-value|web:api_key|"}}));
  EXPECT_TRUE(dev_site::config_connection_steps(dev_site::ConfigConnection{{std::nullopt}, std::nullopt}).empty());

  const std::vector<devkit::Service> services{recipe(8000, "python -m app", true, std::nullopt),
                                              recipe(3000, "npm run dev", false, std::nullopt),
                                              recipe(3001, "npm run dev", false, std::nullopt)};
  const dev_site::ToolPins python{{"python@3.12"}}, node{{"node@22.11.0"}}, other{{"node@20.1.0"}};
  EXPECT_EQ(dev_site::node_instrumentation_pins(services, {python, node, other}), node);
  EXPECT_EQ(dev_site::node_instrumentation_pins(services, {python, std::nullopt, other}), other);
  EXPECT_EQ(dev_site::node_instrumentation_pins(services, {python, std::nullopt, std::nullopt}), std::nullopt);
}

TEST(ProductDebugger, PortsRuntimeAndWhyAServiceRunsWithout) {
  struct Case {
    std::string name;
    devkit::Service service;
    std::vector<devkit::EnvPair> pairs;
    bool imports_at_first = false;
    bool install_works = true;
    bool imports_after_install = true;
    std::optional<ServiceDebugger> expected;
    std::vector<std::string> programs_run;  // "<args…>" per call
    std::string warning;
  };
  const std::vector<devkit::EnvPair> venv{{"VIRTUAL_ENV", "/venv"}};
  const std::string probe = "-c import debugpy";
  const std::string install = "-m pip install --disable-pip-version-check --quiet debugpy==1.8.14";
  const std::vector<Case> cases = {
      {"node", recipe(3000, "npm run dev", false, true), {}, false, true, true,
       ServiceDebugger{DebugRuntime::kNode, 13000, 13000}, {}, ""},
      {"next attaches one above", recipe(3000, "npx next dev", false, true), {}, false, true, true,
       ServiceDebugger{DebugRuntime::kNode, 13000, 13001}, {}, ""},
      {"not asked", recipe(3000, "npm run dev", false, std::nullopt), {}, false, true, true, std::nullopt, {}, ""},
      {"port too high", recipe(55536, "npm run dev", false, true), {}, false, true, true, std::nullopt, {}, ""},
      {"python without its environment", recipe(8000, "python -m app", true, std::nullopt), {}, false, true, true,
       std::nullopt, {}, "a service runs without its debugger: its virtual environment is not known"},
      {"python that imports it", recipe(8000, "python -m app", true, std::nullopt), venv, true, true, true,
       ServiceDebugger{DebugRuntime::kPython, 18000, 18000}, {probe}, ""},
      {"python installed once", recipe(8000, "python -m app", true, std::nullopt), venv, false, true, true,
       ServiceDebugger{DebugRuntime::kPython, 18000, 18000}, {probe, install, probe}, ""},
      {"python whose install fails", recipe(8000, "python -m app", true, std::nullopt), venv, false, false, true,
       std::nullopt, {probe, install}, "a service runs without its debugger: pip failed (exit code: 1): no network"},
      {"python that still does not import", recipe(8000, "python -m app", true, std::nullopt), venv, false, true,
       false, std::nullopt, {probe, install, probe},
       "a service runs without its debugger: debugpy==1.8.14 does not import in its virtual environment"},
      {"python run line without -m", recipe(8000, "uvicorn app:app", true, std::nullopt), venv, true, true, true,
       std::nullopt, {}, "a service runs without its debugger: its run line is not python -m <module>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter out, err;
    Output output(out, err, false);
    std::vector<std::string> ran;
    bool installed = false;
    auto debugger = prepare_service_debugger(
        output, c.service, c.pairs, false,
        [&](const fs::path& program, const std::vector<std::string>& args) -> std::expected<std::string, std::string> {
          EXPECT_EQ(program, fs::path("/venv/bin/python"));
          std::string line;
          for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
          ran.push_back(line);
          if (args.front() == "-c") {
            if (c.imports_at_first || (installed && c.imports_after_install)) return "";
            return std::unexpected("python failed (exit code: 1): No module named debugpy");
          }
          if (!c.install_works) return std::unexpected("pip failed (exit code: 1): no network");
          installed = true;
          return "";
        });
    ASSERT_EQ(debugger.has_value(), c.expected.has_value());
    if (debugger) {
      EXPECT_EQ(debugger->runtime, c.expected->runtime);
      EXPECT_EQ(debugger->listen, c.expected->listen);
      EXPECT_EQ(debugger->attach, c.expected->attach);
    }
    EXPECT_EQ(ran, c.programs_run);
    if (c.warning.empty()) EXPECT_EQ(err.text(), "");
    else EXPECT_NE(err.text().find(c.warning), std::string::npos) << err.text();
  }
}

TEST(ProductDebugger, TheProcessOpensItsDebugger) {
  const Env env = testing::EnvBuilder().build();
  const ServiceDebugger node{DebugRuntime::kNode, 13000, 13000};
  const ServiceDebugger python{DebugRuntime::kPython, 18000, 18000};

  struct Case {
    std::string name;
    std::string node_options;  // empty: none
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{"none yet", "", "--inspect=127.0.0.1:13000"},
                                         {"blank", "   ", "--inspect=127.0.0.1:13000"},
                                         {"kept first", "--max-old-space-size=4096",
                                          "--max-old-space-size=4096 --inspect=127.0.0.1:13000"}}) {
    SCOPED_TRACE(c.name);
    std::vector<devkit::EnvPair> pairs{{"A", "1"}};
    if (!c.node_options.empty()) pairs.push_back({"NODE_OPTIONS", c.node_options});
    add_node_inspect(pairs, node);
    ASSERT_EQ(pairs.back().name, "NODE_OPTIONS");
    EXPECT_EQ(pairs.back().value, c.expected);
    EXPECT_EQ(std::ranges::count(pairs, std::string("NODE_OPTIONS"), &devkit::EnvPair::name), 1);
    add_node_inspect(pairs, python);
    EXPECT_EQ(pairs.back().value, c.expected);
  }

  EXPECT_EQ(python_debug_run("python -m uvicorn app:app --reload", python),
            "python -m debugpy --listen 127.0.0.1:18000 -m uvicorn app:app --reload");
  EXPECT_EQ(python_debug_run("python  -m app", python), "python -m debugpy --listen 127.0.0.1:18000 -m app");
  EXPECT_FALSE(python_debug_run("pytest -m slow", python));
}

// A Python service runs as the interpreter verified in its folder, debugpy and the module its
// arguments, with no shell or mise between; any other service goes through mise's shell.
TEST(ProductLaunch, APythonServiceIsTheVerifiedInterpreterAndAnyOtherItsPinnedShellLine) {
  const Env env = testing::EnvBuilder().set("PYTHONHOME", "/elsewhere").build();
  const ServiceDebugger python{DebugRuntime::kPython, 18000, 18000};
  std::vector<fs::path> verified_in;
  std::optional<CommandError> verify_fails;
  const dev_site::PythonVerifier verify = [&](const fs::path& folder, const dev_deps::EnvPairs& pairs,
                                              const dev_site::ToolPins& pins)
      -> std::expected<dev_deps::PythonIdentity, CommandError> {
    verified_in.push_back(folder);
    EXPECT_EQ(pairs, (dev_deps::EnvPairs{{"VIRTUAL_ENV", "/venv"}}));
    EXPECT_EQ(pins, (dev_site::ToolPins{{"python@3.12"}}));
    if (verify_fails) return std::unexpected(*verify_fails);
    return dev_deps::PythonIdentity{"/venv/bin/python", "/venv/site-packages-absent"};
  };
  const dev_site::ToolPins pins{{"python@3.12"}};
  const std::vector<devkit::EnvPair> pairs{{"VIRTUAL_ENV", "/venv"}};

  auto child = product_service_child(env, "/src/shop", recipe(8000, "python -m app --port 8000", true, std::nullopt),
                                     pins, pairs, python, verify);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->program, "/venv/bin/python");
  EXPECT_EQ(child->args, (std::vector<std::string>{"-m", "debugpy", "--listen", "127.0.0.1:18000", "-m", "app",
                                                   "--port", "8000"}));
  EXPECT_EQ(child->env.at("VIRTUAL_ENV"), "/venv");
  EXPECT_FALSE(child->env.contains("PYTHONHOME"));
  EXPECT_EQ(child->cwd, fs::path("/src/shop"));
  EXPECT_EQ(verified_in, std::vector<fs::path>{fs::path("/src/shop")});

  auto plain = product_service_child(env, "/src/shop", recipe(8000, "python -m app", true, std::nullopt), pins,
                                     pairs, std::nullopt, verify);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->args, (std::vector<std::string>{"-m", "app"}));

  auto shell = product_service_child(env, "/src/shop", recipe(3000, "npm run dev", false, std::nullopt),
                                     dev_site::ToolPins{{"node@22"}}, {}, std::nullopt, verify);
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->program, "mise");
  EXPECT_EQ(shell->args, (std::vector<std::string>{"--no-hooks", "exec", "node@22", "--", "sh", "-c", "npm run dev"}));
  EXPECT_EQ(verified_in.size(), 2u) << "only Python services are verified";

  auto not_module = product_service_child(env, "/src/shop", recipe(8000, "python app.py", true, std::nullopt), pins,
                                          pairs, std::nullopt, verify);
  ASSERT_FALSE(not_module);
  EXPECT_EQ(not_module.error().code, 2);
  EXPECT_EQ(not_module.error().message, "guarded Python run must be a simple python -m command");

  verify_fails = new_command_error(6, "the interpreter is not the checkout's");
  auto unverified = product_service_child(env, "/src/shop", recipe(8000, "python -m app", true, std::nullopt), pins,
                                          pairs, std::nullopt, verify);
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().message, "the interpreter is not the checkout's");
}

}  // namespace
}  // namespace tavrel::dev_product
