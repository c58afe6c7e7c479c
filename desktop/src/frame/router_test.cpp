/*
 * Runs page commands through `dispatch_page_command` and checks both the JSON answer and the
 * command lines the fake program recorded. Each test builds its own fixture, scripts answers or
 * writes files first, then dispatches. The recorded calls add up over a test, so a later check
 * lists the earlier calls too.
 */
#include "desktop/src/frame/router.hpp"

#include <gtest/gtest.h>

#include "desktop/src/words/words.hpp"
#include "testing/fake_tavrel.hpp"

namespace tavrel::desktop {
namespace {

struct Fixture {
  testing::FakeTavrel fake;
  RouterContext context;
  Fixture() {
    context.cli.path = testing::FakeTavrel::program();
    // The environment is spelled out, so the settings file and the autostart entries are looked
    // for under the fake's directory.
    context.env = Env({{"TAVREL_DESKTOP_CONFIG_DIR", fake.dir().file("config").string()},
                       {"HOME", fake.dir().file("home").string()}},
                      "/");
  }
};

TEST(PageCommands, ErrorReportSwitchChangesThenAsks) {
  Fixture f;
  // The key leaves out the `--json` that the recorded call ends with.
  f.fake.answer("config set error_reports on", "{\"type\":\"result\",\"ok\":true}\n");
  f.fake.answer("errors status", "{\"type\":\"result\",\"ok\":true,\"data\":{\"on\":true}}\n");
  auto answer = dispatch_page_command(f.context, "error_reports_set", {{"on", true}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(*answer, (nlohmann::json{{"on", true}}));
  EXPECT_EQ(f.fake.calls(), "config set error_reports on --json\nerrors status --json\n");
  EXPECT_EQ(dispatch_page_command(f.context, "error_reports_get", nlohmann::json::object()).value(),
            (nlohmann::json{{"on", true}}));
  // Without a boolean nothing runs.
  auto refused = dispatch_page_command(f.context, "error_reports_set", {{"on", "yes"}});
  EXPECT_EQ(refused.error(), "invalid args `on` for command `error_reports_set`: expected a boolean");
  // The third line comes from `error_reports_get`; the refused set added none.
  EXPECT_EQ(f.fake.calls(), "config set error_reports on --json\nerrors status --json\nerrors status --json\n");
}

TEST(PageCommands, WordsAndSettings) {
  Fixture f;
  // The saved "es" must win over the page's "fr-FR" below.
  f.fake.dir().write("config/settings.json", "{\"language\": \"es\"}");
  auto words = dispatch_page_command(f.context, "strings", {{"languages", {"fr-FR"}}});
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ((*words)["lang"], "es");
  EXPECT_EQ((*words)["ftl"], std::string(catalogue_text(Language::kSpanish)));
  EXPECT_EQ((*words)["fallback"], std::string(catalogue_text(Language::kEnglish)));
  // A bare text is refused, not taken as a list of one.
  EXPECT_EQ(dispatch_page_command(f.context, "wizard_strings", {{"languages", "fr"}}).error(),
            "invalid args `languages` for command `wizard_strings`: expected a list of texts");
  auto settings = dispatch_page_command(f.context, "settings_get", nlohmann::json::object());
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ((*settings)["settings"]["language"], "es");
  EXPECT_EQ((*settings)["settings"]["portal"], nullptr);
  EXPECT_EQ((*settings)["autostart"], false);
  EXPECT_EQ((*settings)["check_every"], (nlohmann::json{1, 6, 24}));
  EXPECT_EQ(dispatch_page_command(f.context, "vm_list", {}).error(), "no command vm_list");
  // Still empty after five commands: none of them, refused or answered, ran the program.
  EXPECT_EQ(f.fake.calls(), "");
  // The tray's own start-at-login entry is the one the settings report.
  f.fake.dir().write("home/.config/autostart/tavrel-desktop.desktop", "[Desktop Entry]\n");
  EXPECT_EQ(dispatch_page_command(f.context, "settings_get", nlohmann::json::object()).value()["autostart"], false);
  f.fake.dir().write("home/.config/autostart/ov.tavrel.desktop.desktop", "[Desktop Entry]\n");
  // Same fixture, new answer: the entry is looked up at each call, so the result must not be
  // cached.
  EXPECT_EQ(dispatch_page_command(f.context, "settings_get", nlohmann::json::object()).value()["autostart"], true);
}

}  // namespace
}  // namespace tavrel::desktop
