/*
 * Checks the VM defaults and the tools list at two levels. The shaping functions are called
 * directly with literal JSON, while the commands run through a panel fixture whose command line
 * program is a fake. The fake gives the answer registered for a command line and logs each call,
 * so a test registers its answers first and then compares the whole log. That log shows which
 * questions were asked and in what order, and an empty one proves that a refusal came before any
 * question.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "desktop/src/panel/panel_ops.hpp"
#include "testing/panel_test_fixture.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using PanelFixture = BasicPanelFixture<testing::FakeTavrel, testing::TempDir>;

TEST(PanelPreferences, VmDefaultsViewPrefersTheDesiredValues) {
  struct Case {
    std::string name;
    nlohmann::json data;
    std::optional<nlohmann::json> components;
    // The expected values are JSON rather than numbers so that a case can expect null.
    nlohmann::json memory;
    nlohmann::json cpus;
    nlohmann::json variants;
  };
  // Three components but only two variants, as "vm-image" names none.
  const nlohmann::json images = {{"components", {{{"id", "vm-image:2022"}}, {{"id", "vm-image"}}, {{"id", "vm-image:2025"}}}}};
  // In "variants once, then the images" the running "2025" goes in first, the equal desired one is
  // dropped, image "2022" is added and image "2025" dropped, which leaves ["2025", "2022"].
  const std::vector<Case> cases = {
      {"desired over current", {{"desired", {{"memory_gib", 8}, {"cpus", 4}}}, {"current", {{"memory_mib", 16384}, {"cpus", 2}}}},
       std::nullopt, 8, 4, nlohmann::json::array()},
      {"current memory in whole GiB", {{"current", {{"memory_mib", 16384}}}}, std::nullopt, 16, nullptr, nlohmann::json::array()},
      {"current memory rounded up", {{"current", {{"memory_mib", 6000}}}}, std::nullopt, 6, nullptr, nlohmann::json::array()},
      {"1025 MiB", {{"current", {{"memory_mib", 1025}}}}, std::nullopt, 2, nullptr, nlohmann::json::array()},
      {"negative and text values are absent", {{"desired", {{"memory_gib", -1}, {"cpus", "4"}}}, {"current", 3}}, std::nullopt,
       nullptr, nullptr, nlohmann::json::array()},
      {"variants once, then the images", {{"desired", {{"variant", "2025"}}}, {"current", {{"variant", "2025"}}}}, images, nullptr,
       nullptr, nlohmann::json({"2025", "2022"})},
      {"a bare list of components", {{"current", {{"variant", "a"}}}}, images["components"], nullptr, nullptr,
       nlohmann::json({"a", "2022", "2025"})},
      // A listing with a component it cannot read is no listing: none of its images is offered.
      {"a component without a text id", {{"current", {{"variant", "a"}}}},
       nlohmann::json{{"components", {{{"id", "vm-image:2022"}}, {{"id", 3}}}}}, nullptr, nullptr, nlohmann::json({"a"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = shape_vm_defaults(c.data, c.components);
    // `view` is const, and reading a missing key of const JSON with [] is undefined, so these
    // lines rely on all three keys being set even when null.
    EXPECT_EQ(view["memory_gib"], c.memory);
    EXPECT_EQ(view["cpus"], c.cpus);
    EXPECT_EQ(view["variants"], c.variants);
  }
}

// The same command runs three times against a growing state: no context, a context that allows the
// listing, then a kept listing.
TEST(PanelPreferences, VmDefaultsUseTheKeptComponentsOrAskOnlyWhenTheProgramCan) {
  PanelFixture f;
  f.fake.answer("vm config show", R"({"type":"result","ok":true,"code":0,"data":{"name":"dev1","current":{"variant":"2022"}}})");
  f.fake.answer("components", R"({"type":"result","ok":true,"code":0,"data":{"components":[{"id":"vm-image:2025"}]}})");
  // The fake could answer `components`, yet its image is missing here: without a context it is not
  // asked.
  EXPECT_EQ(f.call("vm_defaults").value()["variants"], nlohmann::json({"2022"}));
  EXPECT_EQ(f.fake.calls(), "vm config show --json\n");
  Context context;
  context.caps.components = true;
  {
    // The block lets the lock go before the next call reads the context.
    std::lock_guard lock(f.panel->context_mutex);
    f.panel->context = context;
  }
  EXPECT_EQ(f.call("vm_defaults").value()["variants"], nlohmann::json({"2022", "2025"}));
  // From here the kept listing stands in for the question, so "kept" appears and the fake's "2025"
  // does not.
  keep_answer_at(*f.panel, "components", {{"components", {{{"id", "vm-image:kept"}}}}}, 1, false);
  EXPECT_EQ(f.call("vm_defaults").value()["variants"], nlohmann::json({"2022", "kept"}));
  // The log adds up over the test: one line from the first call, two from the second, one from the
  // third.
  EXPECT_EQ(f.fake.calls(), "vm config show --json\nvm config show --json\ncomponents --json\nvm config show --json\n");
}

// The kept components and the context are read before the VM's settings are asked: a list kept
// while the question runs is not part of this answer.
TEST(PanelPreferences, VmDefaultsReadWhatIsKeptBeforeTheQuestion) {
  PanelFixture f;
  // The fake holds this answer back until the file "go" appears in its folder, which keeps the
  // question open while the test changes the panel.
  f.fake.answer("vm config show",
                "@wait go\n" R"({"type":"result","ok":true,"code":0,"data":{"current":{"variant":"2022"}}})");
  // Needs a thread of its own: a deferred call would start only at run.get(), and the loop below
  // would wait for nothing.
  auto run = std::async(std::launch::async, [&f] { return f.call("vm_defaults"); });
  // Waits at most 500 times 10 ms, about 5 seconds, for the question to reach the fake.
  for (int i = 0; i < 500 && f.fake.calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Once the question is logged, the command has already looked for kept components, so what is
  // kept next comes too late for it.
  ASSERT_EQ(f.fake.calls(), "vm config show --json\n");
  keep_answer_at(*f.panel, "components", {{"components", {{{"id", "vm-image:late"}}}}}, 1, false);
  f.fake.dir().write("go", "");
  EXPECT_EQ(run.get().value()["variants"], nlohmann::json({"2022"}));
}

// The refused cases come first and share one fixture, so a single look at the log covers them all;
// the accepted calls follow.
TEST(PanelPreferences, VmDefaultsSetChecksEveryValueFirst) {
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  // The case with 300 GiB and 0 CPUs is wrong twice and pins the order: memory is reported.
  // Explicit nulls count as absent, just like the empty object.
  std::vector<Case> cases = {
      {{{"cpus", 0}}, "CPUs: 1 to 64"},
      {{{"memoryGib", 300}, {"cpus", 0}}, "memory: 1 to 256 GiB"},
      {{{"memoryGib", 0}}, "memory: 1 to 256 GiB"},
      {{{"cpus", 65}}, "CPUs: 1 to 64"},
      {{{"memoryGib", nullptr}, {"cpus", nullptr}, {"variant", nullptr}}, "nothing to change"},
      {nlohmann::json::object(), "nothing to change"},
  };
  // Each entry pairs a name to refuse with the text expected for it.
  for (const auto& [value, refusal] : hostile_names()) cases.push_back({{{"variant", value}}, refusal});
  PanelFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = f.call("vm_defaults_set", c.args);
    // Must stop the test on a success, since error() may only be read when there is no value.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(f.fake.calls(), "");
  f.fake.answer("vm config set --windows 2025",
                R"({"type":"result","ok":true,"code":0,"data":{"desired":{"variant":"2025"},"current":{"variant":"2022"}}})");
  // Empty data is still a success: the view then has null values and no variants.
  f.fake.answer("vm config set --memory 8 --cpus 4", R"({"type":"result","ok":true,"code":0,"data":{}})");
  // The current "2022" stays ahead of the newly set "2025".
  EXPECT_EQ(f.call("vm_defaults_set", {{"variant", "2025"}}).value()["variants"], nlohmann::json({"2022", "2025"}));
  EXPECT_TRUE(f.call("vm_defaults_set", {{"memoryGib", 8}, {"cpus", 4}}));
  EXPECT_EQ(f.fake.calls(), "vm config set --windows 2025 --json\nvm config set --memory 8 --cpus 4 --json\n");
}

TEST(PanelPreferences, ToolsGroupedInTheirOrderAndMeantForThePerson) {
  const auto link = [](std::string id, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json l = {{"id", id}, {"url", "https://" + id + ".example/"}};
    l.update(extra);
    return l;
  };
  // The links are out of the table's order on purpose. "plain" must vanish because its url is not
  // https, whatever its sso_url, and the last entry because its id is empty.
  const nlohmann::json data = {
      {"links",
       {link("fleet"), link("gitlab"), link("docs"), link("wiki"), link("board"),
        link("plain", {{"url", "http://plain.example"}, {"sso_url", "https://plain.example/sso"}}),
        link("grafana", {{"sso_url", "https://grafana.example/login?next=1"}}),
        link("vault", {{"sso_url", "https://other.example/vault"}}),
        link("people"), link("admin", {{"audience", {"admin"}}}), link("sso", {{"audience", {"admin", "operator"}}}),
        link("get", {{"audience", nlohmann::json::array()}}), {{"id", ""}, {"url", "https://x.example"}}}}};
  // Flattens each group to a line such as "code: gitlab board fleet", so one comparison covers
  // groups, members and both orders.
  const auto ids = [](const nlohmann::json& answer) {
    std::vector<std::string> out;
    for (const auto& g : answer["groups"]) {
      std::string line = g["id"].get<std::string>() + ":";
      for (const auto& t : g["tools"]) line += " " + t["id"].get<std::string>();
      out.push_back(line);
    }
    return out;
  };
  // "admin" is hidden by its audience and "people" by its name. "sso" stays because operators are
  // listed too, and "get" because its list is empty. No tool falls under "portal", so that group
  // is absent.
  EXPECT_EQ(ids(list_tools(data, false).value()),
            (std::vector<std::string>{"code: gitlab board fleet", "operations: grafana vault sso", "account: docs get", "other: wiki"}));
  // An administrator gains "admin" and "people", placed by rank between "vault" and "sso" and not
  // at the end.
  EXPECT_EQ(ids(list_tools(data, true).value()), (std::vector<std::string>{"code: gitlab board fleet",
                                                                    "operations: grafana vault admin people sso",
                                                                    "account: docs get", "other: wiki"}));
  EXPECT_EQ(choose_tool_address(link("grafana", {{"sso_url", "https://grafana.example/login?next=1"}})),
            "https://grafana.example/login?next=1");
  // A sign-in on another host falls back to the tool's own url, with its final slash kept.
  EXPECT_EQ(choose_tool_address(link("vault", {{"sso_url", "https://other.example/vault"}})), "https://vault.example/");
  EXPECT_EQ(choose_tool_address(link("v", {{"sso_url", "https://v.example.evil/x"}})), "https://v.example/");
  // The sign-in equals the url without its slash, so nothing extends it and the url wins.
  EXPECT_EQ(choose_tool_address(link("v", {{"sso_url", "https://v.example"}})), "https://v.example/");
  EXPECT_EQ(list_tools(nlohmann::json::object(), true), nlohmann::json({{"groups", nlohmann::json::array()}}));
  // A link that is no object, or an audience it cannot read, is no answer: never the tools it could read.
  EXPECT_EQ(list_tools({{"links", {link("wiki"), 7}}}, true).error(), kUnexpectedAnswer);
  EXPECT_EQ(list_tools({{"links", {link("admin", {{"audience", {"admin", 3}}})}}}, false).error(), kUnexpectedAnswer);
}

}  // namespace
}  // namespace tavrel::desktop
