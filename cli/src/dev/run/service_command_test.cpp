#include "cli/src/dev/run/service_command.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel::dev_run {
namespace {

// A shell service finds the pins' mise before anything else on its search path, whichever
// spelling of PATH its pairs use; without mise the search path stays as it was.
TEST(ServiceChild, AShellServiceSearchesMisesFolderFirst) {
  testing::TempDir dir;
  const std::string tools = dir.mkdir("tools").string();
  dir.write("tools/mise", "#!/bin/sh\n", 0755);
  struct Case {
    const char* name;
    std::string own_path;
    std::vector<devkit::EnvPair> pairs;
    std::optional<std::string> path;  // none: the variable is not set at all
  };
  const Case cases[] = {
      {"the run's own search path", tools + ":/usr/bin", {}, tools + ":" + tools + ":/usr/bin"},
      {"a pair spelt Path", tools + ":/usr/bin", {{"Path", "/venv/bin:/usr/bin"}}, tools + ":/venv/bin:/usr/bin"},
      {"the first spelling wins", tools, {{"path", "/a"}, {"PATH", "/b"}}, tools + ":/a"},
      {"an empty value adds no working folder", tools, {{"PATH", ""}}, tools},
      {"no mise to be found", "/nowhere", {{"VIRTUAL_ENV", "/venv"}}, "/nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Env env({{"PATH", c.own_path}, {"HOME", dir.path().string()}}, dir.path().string());
    const ChildSpec child = service_child(env, ServiceCommand{{}, "npm run dev"}, dir.path(), c.pairs);
    const auto found = child.env.find("PATH");
    ASSERT_EQ(found != child.env.end() ? std::optional(found->second) : std::nullopt, c.path);
  }
}

// Only the guarded interpreter loses PYTHONHOME; a shell service keeps the run's own and its pairs'.
TEST(ServiceChild, OnlyAPythonServiceLosesPythonHome) {
  struct Case {
    const char* name;
    bool python;
    std::vector<devkit::EnvPair> pairs;
    std::optional<std::string> home;  // none: the variable is not set at all
  };
  const Case cases[] = {
      {"a shell service keeps the run's own", false, {}, "/own"},
      {"a shell service takes its pair's", false, {{"PYTHONHOME", "/pair"}}, "/pair"},
      {"a Python service loses the run's own", true, {}, std::nullopt},
      {"a Python service loses its pair's", true, {{"PYTHONHOME", "/pair"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const Env env({{"PATH", "/nowhere"}, {"PYTHONHOME", "/own"}}, dir.path().string());
    const auto child = c.python ? python_service_child(env, "/venv/bin/python", dir.path(), "python -m app", {},
                                                       dir.path(), c.pairs)
                                : std::expected<ChildSpec, CommandError>(
                                      service_child(env, ServiceCommand{{}, "npm run dev"}, dir.path(), c.pairs));
    ASSERT_TRUE(child);
    const auto found = child->env.find("PYTHONHOME");
    EXPECT_EQ(found != child->env.end() ? std::optional(found->second) : std::nullopt, c.home);
  }
}

}  // namespace
}  // namespace tavrel::dev_run
