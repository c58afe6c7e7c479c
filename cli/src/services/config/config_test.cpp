#include "cli/src/services/config/config.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/output/writer.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "cli/src/base/http/http_build.hpp"

namespace tavrel {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavrel-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "tavrel";
  }
  void TearDown() override { fs::remove_all(root_); }

  void write_file(std::string_view text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config.json", std::ios::binary) << text;
  }
  std::string file_text() const {
    std::ifstream in(dir_ / "config.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool file_exists() const { return fs::exists(dir_ / "config.json"); }

  // Runs the command's body once, in human or JSON form.
  struct Run {
    Outcome outcome;
    std::string out, err;
  };
  Run show(bool json_mode, std::optional<ConfigSet> set = std::nullopt) {
    StringWriter out, err;
    Output output(out, err, json_mode);
    Outcome outcome = show_or_set_config(output, dir_, set);
    return {std::move(outcome), out.text(), err.text()};
  }

  fs::path root_, dir_;
};

TEST_F(ConfigTest, WithoutAFileShowsTheDefaults) {
  auto human = show(false);
  ASSERT_TRUE(human.outcome.has_value());
  EXPECT_EQ(human.out, "default_workspace = main (default)\nupdate_channel = beta (default)\n");

  auto machine = show(true);
  ASSERT_TRUE(machine.outcome.has_value());
  EXPECT_EQ(json::parse(machine.out)["data"],
            json::parse(R"({"config":{},"keys":["default_workspace","update_channel","get_url","error_reports"]})"));
  EXPECT_FALSE(file_exists());
}

TEST_F(ConfigTest, UnreadableFilesReadAsNoSettings) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases{
      {"not json", "default_workspace = x"},
      {"third channel", R"({"update_channel": "nightly", "default_workspace": "a"})"},
      {"duplicate key", R"({"default_workspace": "a", "default_workspace": "b"})"},
      {"duplicate nested key", R"({"default_workspace": "a", "x": {"k": 1, "k": 2}})"},
      {"wrong type", R"({"default_workspace": 7})"},
      {"flag as text", R"({"error_reports": "off"})"},
      {"null text", R"({"default_workspace": "a", "get_url": null})"},
      {"null flag", R"({"default_workspace": "a", "error_reports": null})"},
      {"not an object", R"(["default_workspace"])"},
      {"deeper than the cap", "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}"},
      {"trailing text", R"({"default_workspace": "a"} x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.text);
    EXPECT_EQ(load_config(dir_), Config{});
  }
  // A folder in the file's place is no file either (reading it must not throw).
  std::filesystem::remove(dir_ / "config.json");
  std::filesystem::create_directories(dir_ / "config.json");
  EXPECT_EQ(load_config(dir_), Config{});
}

TEST_F(ConfigTest, ReadsTheFourSettingsAndIgnoresUnknownKeys) {
  write_file(R"({"error_reports": false, "other": [1, {"a": 2}], "get_url": "https://get.lab",
                 "update_channel": "stable", "default_workspace": "review", "old": null})");
  const Config expected{"review", UpdateChannel::kStable, "https://get.lab", false};
  EXPECT_EQ(load_config(dir_), expected);
}

TEST_F(ConfigTest, FileLayoutIsExact) {
  EXPECT_EQ(config_file_text(Config{}), "{}");
  EXPECT_EQ(config_file_text(Config{std::nullopt, UpdateChannel::kBeta, std::nullopt, std::nullopt}),
            "{\n  \"update_channel\": \"beta\"\n}");
  const Config all{"review", UpdateChannel::kStable, "https://get.lab", true};
  EXPECT_EQ(config_file_text(all),
            "{\n"
            "  \"default_workspace\": \"review\",\n"
            "  \"update_channel\": \"stable\",\n"
            "  \"get_url\": \"https://get.lab\",\n"
            "  \"error_reports\": true\n"
            "}");
  EXPECT_EQ(parse_config_text(config_file_text(all)), all);
}

TEST_F(ConfigTest, SetChecksEachSetting) {
  const std::string w80(80, 'a');
  struct Case {
    std::string key, value;
    std::optional<std::string> message;  // none: accepted
    Config stored;                       // what the file holds afterwards (when accepted)
    std::optional<std::string> next = std::nullopt;
  };
  const std::vector<Case> cases{
      {"default_workspace", "review-2", std::nullopt, {"review-2"}},
      {"default_workspace", w80, std::nullopt, {w80}},
      {"default_workspace", w80 + "a", w80 + "a is not a workspace name (lowercase letters, digits and dashes)", {}},
      {"default_workspace", "Review", "Review is not a workspace name (lowercase letters, digits and dashes)", {}},
      {"default_workspace", "", " is not a workspace name (lowercase letters, digits and dashes)", {}},
      {"update_channel", "beta", std::nullopt, {std::nullopt, UpdateChannel::kBeta}},
      {"update_channel", "stable", std::nullopt, {std::nullopt, UpdateChannel::kStable}},
      {"update_channel", "Beta", "Beta is not a channel (stable or beta)", {}},
      {"get_url", " https://get.lab/cli/stable/ ", std::nullopt, {std::nullopt, std::nullopt, "https://get.lab"}},
      {"get_url", "http://get.lab/cli", std::nullopt, {std::nullopt, std::nullopt, "http://get.lab"}},
      {"get_url", "https://", "https:// is not the lab's get URL (https://get.<lab domain>)", {}},
      {"get_url", "ftp://get.lab", "ftp://get.lab is not the lab's get URL (https://get.<lab domain>)", {}},
      {"get_url", "get.lab", "get.lab is not the lab's get URL (https://get.<lab domain>)", {}},
      {"error_reports", "off", std::nullopt, {std::nullopt, std::nullopt, std::nullopt, false}},
      {"error_reports", "false", std::nullopt, {std::nullopt, std::nullopt, std::nullopt, false}},
      {"error_reports", "true", std::nullopt, {std::nullopt, std::nullopt, std::nullopt, true}},
      {"error_reports", "On", "On is not on or off", {}},
      {"Default_workspace", "x", "no setting Default_workspace", {},
       "settings: default_workspace, update_channel, get_url, error_reports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    fs::remove_all(dir_);
    auto result = set_config_value(dir_, c.key, c.value);
    if (!c.message) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, c.stored);
      EXPECT_EQ(load_config(dir_), c.stored);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, *c.message);
    EXPECT_EQ(result.error().code, exit_code::kUsage);
    EXPECT_EQ(result.error().next, c.next);
    EXPECT_FALSE(result.error().data.has_value());
    EXPECT_FALSE(file_exists());
  }
}

TEST_F(ConfigTest, SetKeepsTheOtherSettingsInDeclaredOrder) {
  ASSERT_TRUE(set_config_value(dir_, "error_reports", "off").has_value());
  ASSERT_TRUE(set_config_value(dir_, "get_url", "https://get.lab").has_value());
  ASSERT_TRUE(set_config_value(dir_, "default_workspace", "review").has_value());
  EXPECT_EQ(file_text(),
            "{\n  \"default_workspace\": \"review\",\n  \"get_url\": \"https://get.lab\",\n"
            "  \"error_reports\": false\n}");
  // A refused value leaves the file as it was.
  ASSERT_FALSE(set_config_value(dir_, "update_channel", "gold").has_value());
  EXPECT_EQ(load_config(dir_).update_channel, std::nullopt);
}

TEST_F(ConfigTest, AGetUrlCredentialIsMaskedInTheRecordAndKeptOwnerOnly) {
  struct Case {
    const char* given;
    const char* shown;
    const char* secret;
  };
  // A password after its user, and a token standing as the user alone.
  for (const Case& c : {Case{"https://deploy:s3cr3t@get.lab/cli", "https://deploy:***@get.lab", "s3cr3t"},
                        Case{"https://glpat-AbCdEf1234567890xyz@get.lab", "https://***@get.lab", "AbCdEf1234567890xyz"}}) {
    SCOPED_TRACE(c.given);
    auto machine = show(true, ConfigSet{"get_url", c.given});
    ASSERT_TRUE(machine.outcome.has_value());
    EXPECT_EQ(json::parse(machine.out)["data"]["config"]["get_url"], c.shown);
    EXPECT_EQ(machine.out.find(c.secret), std::string::npos);
    EXPECT_EQ(show(false).out.find(c.secret), std::string::npos);
    // The file keeps what the downloads need, readable by its owner only.
    EXPECT_NE(file_text().find(c.secret), std::string::npos);
    EXPECT_EQ(std::filesystem::status(dir_ / "config.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST_F(ConfigTest, ABrokenFileIsReplacedByTheNextChange) {
  write_file(R"({"update_channel": "nightly", "get_url": "https://kept.lab"})");
  ASSERT_TRUE(set_config_value(dir_, "default_workspace", "review").has_value());
  EXPECT_EQ(file_text(), "{\n  \"default_workspace\": \"review\"\n}");
}

TEST_F(ConfigTest, SetThenShowInBothForms) {
  auto human = show(false, ConfigSet{"update_channel", "beta"});
  ASSERT_TRUE(human.outcome.has_value());
  EXPECT_EQ(human.out, "default_workspace = main (default)\nupdate_channel = beta\n");

  ASSERT_TRUE(set_config_value(dir_, "error_reports", "false").has_value());
  auto machine = show(true, ConfigSet{"get_url", "https://get.lab/"});
  ASSERT_TRUE(machine.outcome.has_value());
  EXPECT_EQ(json::parse(machine.out)["data"]["config"],
            json::parse(R"({"error_reports":false,"get_url":"https://get.lab","update_channel":"beta"})"));
  EXPECT_EQ(show(false).out,
            "default_workspace = main (default)\nupdate_channel = beta\nget_url = https://get.lab\n"
            "error_reports = off\n");

  ASSERT_TRUE(set_config_value(dir_, "error_reports", "true").has_value());
  EXPECT_EQ(show(false).out.find("error_reports"), std::string::npos);
}

TEST_F(ConfigTest, WriteFailureIsTheStateFileError) {
  fs::create_directories(root_);
  std::ofstream(dir_) << "a file where the folder should be";
  auto result = set_config_value(dir_, "default_workspace", "review");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, exit_code::kUnexpected);
  EXPECT_EQ(result.error().message, dir_.string() + ": Not a directory");

  auto shown = show(false, ConfigSet{"default_workspace", "review"});
  ASSERT_FALSE(shown.outcome.has_value());
  EXPECT_EQ(shown.out, "");
}

// The handler as the dispatcher calls it: the parsed `config` matches and the run's context.
TEST_F(ConfigTest, HandlerShowsOrSetsFromParsedMatches) {
  grammar::Command root("tavrel");
  root.with_arg(grammar::Arg::flag("json", "json", "JSON lines").with_global());
  grammar::Command config("config");
  add_config_subcommands(config);
  root.with_subcommand(std::move(config));

  testing::FakeClock clock;
  testing::FakeRunner runner;
  Services services{clock, runner, curl_client_factory()};
  const Env env;
  auto run = [&](std::vector<std::string> args) {
    grammar::Parsed parsed;
    auto error = grammar::parse(root, args, parsed);
    EXPECT_FALSE(error.has_value()) << error->rendered;
    StringWriter out, err;
    Output output(out, err, parsed.matches.flag("json"));
    RunContext ctx{output, env, dir_, services};
    Outcome outcome = run_config_command(*parsed.matches.subcommand(), ctx);
    return std::pair{std::move(outcome), out.text()};
  };

  auto [set, set_out] = run({"config", "set", "update_channel", "stable", "--json"});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, 0);
  EXPECT_EQ(json::parse(set_out)["data"]["config"], json::parse(R"({"update_channel":"stable"})"));
  EXPECT_EQ(file_text(), "{\n  \"update_channel\": \"stable\"\n}");

  auto [shown, shown_out] = run({"config"});
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown_out, "default_workspace = main (default)\nupdate_channel = stable\n");

  auto [refused, refused_out] = run({"config", "set", "colour", "blue"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "no setting colour");
  EXPECT_EQ(refused.error().code, exit_code::kUsage);
  EXPECT_EQ(refused_out, "");
}

TEST(NormalizeGetUrlTest, StripsOneSuffixAndTrailingSlashes) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"https://get.lab", "https://get.lab"},
      {"  https://get.lab/cli/stable/  ", "https://get.lab"},
      {"https://get.lab/cli//", "https://get.lab"},
      {"https://get.lab//cli", "https://get.lab/"},
      {"https://get.lab/cli/stable/cli", "https://get.lab/cli/stable"},
      {"https:///cli", std::nullopt},
      {"http://x", "http://x"},
      {"HTTPS://get.lab", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_get_url(c.text), c.expected);
  }
}

}  // namespace
}  // namespace tavrel
