#include "desktop/src/ops/shared.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

TEST(Shared, ExpiredSignInIsExact) {
  EXPECT_TRUE(is_login_expired_code("session_expired"));
  EXPECT_TRUE(is_login_expired_code("needs_login"));
  EXPECT_FALSE(is_login_expired_code("session_expire"));
  EXPECT_FALSE(is_login_expired_code("Login_ended"));
  EXPECT_FALSE(is_login_expired_code(std::nullopt));
}

TEST(Shared, RecordAppInstallAnnouncesOnlyAnUpdate) {
  testing::TempDir dir("installs");
  const auto path = dir.file("settings.json");
  const Install first{"c1", "1.0", 10, 100};
  EXPECT_EQ(record_app_install(path, first), std::nullopt);  // the very first start records quietly
  ASSERT_EQ(parse_settings(path).installs, std::vector<Install>{first});
  EXPECT_EQ(record_app_install(path, first), std::nullopt);  // the same build again
  const Install second{"c2", "1.1", std::nullopt, 200};
  EXPECT_EQ(record_app_install(path, second), second);
  EXPECT_EQ(parse_settings(path).installs, (std::vector<Install>{second, first}));
  EXPECT_EQ(record_app_install(path, {"", "1.2", 12, 300}), std::nullopt);

  // A settings file that cannot be replaced announces nothing: its name leaves no room for the
  // temporary written beside it.
  const std::string name(250, 's');
  dir.write(name, "{\"installs\": [{\"commit\": \"c1\", \"version\": \"1.0\", \"build\": 10, \"at\": 100}]}");
  ASSERT_EQ(parse_settings(dir.file(name)).installs.size(), 1u);
  EXPECT_EQ(record_app_install(dir.file(name), second), std::nullopt);
  EXPECT_EQ(parse_settings(dir.file(name)).installs.size(), 1u);
}

// The program's own bookkeeping (the wizard's flag, the recorded install) never writes the
// defaults over a file the reader rejects: the person's other choices in it would be lost.
TEST(Shared, BookkeepingLeavesARejectedSettingsFileAsItIs) {
  const std::vector<std::pair<const char*, std::string>> rejected = {
      {"a hand-edited fraction",
       R"({"language": "fr", "auto_update": false, "check_every_hours": 1.5, "favourite_apps": ["wiki"]})"},
      {"a byte-order mark", "\xEF\xBB\xBF{\"language\": \"fr\"}"},
      {"a repeated key", R"({"language": "fr", "language": "es"})"},
      {"cut short", R"({"language": "fr", "auto_upd)"},
  };
  for (const auto& [name, bytes] : rejected) {
    SCOPED_TRACE(name);
    testing::TempDir dir("rejected");
    dir.write("settings.json", bytes);
    const auto path = dir.file("settings.json");
    set_settings_flag(path);
    EXPECT_EQ(record_app_install(path, {"c2", "1.1", 11, 200}), std::nullopt);
    EXPECT_EQ(dir.read("settings.json"), bytes);
  }
  // With no file at all, both write theirs.
  testing::TempDir dir("missing");
  const auto path = dir.file("settings.json");
  set_settings_flag(path);
  EXPECT_EQ(record_app_install(path, {"c1", "1.0", 10, 100}), std::nullopt);
  const Settings kept = parse_settings(path);
  EXPECT_TRUE(kept.wizard_done);
  EXPECT_EQ(kept.installs, (std::vector<Install>{{"c1", "1.0", 10, 100}}));
}

TEST(Shared, ReleaseFirstLinesTakesAtMostTwo) {
  struct Case {
    std::string name;
    nlohmann::json notes;
    std::vector<nlohmann::json> expect;
  };
  const std::vector<Case> cases = {
      {"three lines", {{"updates", {{{"lines", {"a", {{"note", "b"}}, "c"}}}, {{"lines", {"z"}}}}}}, {"a", {{"note", "b"}}}},
      {"one line", {{"updates", {{{"lines", {"a"}}}}}}, {"a"}},
      {"no updates", nlohmann::json::object(), {}},
      {"empty updates", {{"updates", nlohmann::json::array()}}, {}},
      {"lines not a list", {{"updates", {{{"lines", "a"}}}}}, {}},
      {"first update not an object", {{"updates", {1, {{"lines", {"a"}}}}}}, {}},
      {"not an object", nlohmann::json::array(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(release_first_lines(c.notes), c.expect);
  }
}

}  // namespace
}  // namespace tavrel::desktop
