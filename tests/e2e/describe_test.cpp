// `tavrel describe` as a whole process on a machine with nothing signed in and no network: the
// document's line, its version against `--version`, the human listing, and the capability probes
// the desktop program runs over the printed entries.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/describe/describe.hpp"
#include "devkit/src/devfile/devfile.hpp"
#include "testing/env_builder.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

// Runs the describe command and checks its two forms: the one-line JSON document, which must equal
// the catalogue linked into this test, and the human listing, which is checked by line position.
// The capability test flattens the JSON entries into plain path strings, then asks small matching
// helpers whether the commands behind a feature are among them. The totals of 237 commands and 14
// exit codes stand in both output tests, so a new command or code means changing them together
// with the line indexes that follow from them.
TEST(DescribeE2e, OneLineWithTheWholeDocument) {
  EnvBuilder env;
  const ProgramResult result = run_tavrel({"describe", "--json"}, env.build());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.lines.size(), 1u);
  const json record = json::parse(result.lines[0]);
  EXPECT_EQ(record["code"], 0);
  EXPECT_EQ(record["warnings"], json::array());
  const json& data = record["data"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  // The default json object is a sorted map, so the keys arrive in alphabetical order whatever
  // order the program built them in; a new key must be put in its sorted place here.
  EXPECT_EQ(keys, (std::vector<std::string>{"commands", "dev_yaml", "environment", "exit_codes", "name", "output",
                                            "states", "version"}));
  ASSERT_EQ(data["commands"].size(), 237u);
  EXPECT_TRUE(data["commands"].front()["command"].get<std::string>().starts_with("tavrel agent-runs "));
  EXPECT_TRUE(data["commands"].back()["command"].get<std::string>().starts_with("tavrel regenerate "));
  ASSERT_EQ(data["exit_codes"].size(), 14u);
  EXPECT_EQ(data["exit_codes"][13]["code"], 13);
  EXPECT_EQ(data["environment"].size(), 13u);
  // The entries keep the paths they cover, which the desktop reads beside the usage lines.
  int without_covers = 0;
  for (const auto& entry : data["commands"]) without_covers += entry.contains("covers") ? 0 : 1;
  EXPECT_EQ(without_covers, 1);
  // The printed document is the one the program builds: nothing masked or cut on the way out.
  EXPECT_EQ(data, describe::catalogue_document());
  // The example is fed back through the devfile parser, so a change to that format that leaves the
  // printed example behind fails here.
  auto devfile = devkit::parse_devfile_text(data["dev_yaml"]["example"].get<std::string>());
  EXPECT_TRUE(devfile.has_value());

  const ProgramResult version = run_tavrel({"--version", "--json"}, env.build());
  ASSERT_EQ(version.exit_code, 0);
  EXPECT_EQ(json::parse(version.lines.at(0))["data"]["version"], data["version"]);
}

TEST(DescribeE2e, HumanListing) {
  EnvBuilder env;
  const ProgramResult result = run_tavrel({"describe"}, env.build());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto& lines = result.lines;
  // Heading, commands, heading, codes and closing line make 254 lines. It is an ASSERT because the
  // fixed indexes below reach up to 253.
  ASSERT_EQ(lines.size(), 1u + 237u + 1u + 14u + 1u);
  EXPECT_EQ(lines[0], "Commands:");
  for (std::size_t i = 1; i <= 237; ++i) EXPECT_TRUE(lines[i].starts_with("  tavrel ")) << lines[i];
  EXPECT_EQ(lines[238], "Exit codes:");
  EXPECT_EQ(lines[239], "   0  done");
  // The codes start at index 239 with code 0, so code 13 is at 239 + 13 = 252.
  EXPECT_TRUE(lines[252].starts_with("  13  tavrel netbird renew: "));
  EXPECT_EQ(lines[253], "The full schema: tavrel describe --json");
  EXPECT_TRUE(result.out.ends_with("\n"));
  // No JSON record may slip into the human form; the searched text is the start of an object whose
  // first key is code.
  EXPECT_EQ(result.out.find('{' + std::string("\"code\"")), std::string::npos);
}

// The desktop program's reading of the catalogue: each entry's usage line without "tavrel " and
// each of its covered paths; a probe is there when a path equals it or goes on after a blank.
std::vector<std::string> catalogue_paths(const json& data) {
  std::vector<std::string> paths;
  for (const auto& entry : data.value("commands", json::array())) {
    // The value() and find() lookups below need an object, and value() throws on any other type,
    // so odd entries are passed over first.
    if (!entry.is_object()) continue;
    if (auto command = entry.find("command"); command != entry.end() && command->is_string()) {
      std::string text = *command;
      while (text.starts_with("tavrel ")) text.erase(0, 7);
      paths.push_back(text);
    }
    for (const auto& covered : entry.value("covers", json::array()))
      if (covered.is_string()) paths.push_back(covered);
  }
  return paths;
}

// Matches whole words from the start of a path: the probe "vm db" is met by "vm db" and "vm db
// ls", but not by "vm dbs".
bool covers_command(const std::vector<std::string>& paths, std::string_view probe) {
  for (const auto& path : paths)
    if (path == probe || (path.starts_with(probe) && path.size() > probe.size() && path[probe.size()] == ' '))
      return true;
  return false;
}

// A plain substring search over all the paths, for options that stand in the middle of a usage
// line, where the prefix rule of covers_command cannot find them.
bool any_contains(const std::vector<std::string>& paths, std::string_view text) {
  for (const auto& path : paths)
    if (path.find(text) != std::string::npos) return true;
  return false;
}

// Looks for the option as a word of its own. Usage lines put optional parts in brackets, so "vm
// users add [--no-check]" is cut at blanks into "add" and "[--no-check]", and the second word
// loses its brackets before it is compared.
bool vm_users_no_check(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (!path.starts_with("vm users ")) continue;
    // Nine characters are the length of "vm users " with its closing blank.
    std::istringstream words(path.substr(9));
    for (std::string word; words >> word;) {
      while (!word.empty() && (word.front() == '[' || word.front() == ']')) word.erase(0, 1);
      while (!word.empty() && (word.back() == '[' || word.back() == ']')) word.pop_back();
      if (word == "--no-check") return true;
    }
  }
  return false;
}

TEST(DescribeE2e, EveryDesktopCapabilityIsOffered) {
  EnvBuilder env;
  const ProgramResult result = run_tavrel({"describe", "--json"}, env.build());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto paths = catalogue_paths(json::parse(result.lines.at(0))["data"]);
  struct Probe {
    const char* flag;
    // Every path listed must be covered; one missing path fails the capability.
    std::vector<const char*> all_of;
    // Optional extra text that must occur somewhere in the paths; null skips that check.
    const char* contains = nullptr;
  };
  const Probe probes[] = {
      {"vpn", {"vpn status"}},
      {"components", {"components"}},
      {"vm", {"vm list"}},
      {"vm_config", {"vm config show", "vm plan"}},
      {"ws", {"ws list"}},
      {"report", {"report file"}},
      {"netbird_renew", {"netbird renew"}},
      {"gitlab", {"gitlab status"}},
      {"labs", {"labs mine"}},
      {"logout", {"logout"}},
      {"sessions", {"profile sessions"}},
      {"whats_new", {"components notes"}},
      {"links", {"links"}},
      {"setup_plan", {"setup plan"}},
      {"sites", {"sites map"}},
      {"vm_restore", {"vm restore"}, "--undo"},
      {"vm_db", {"vm db ls", "vm db connect"}},
      {"dev_site", {"dev"}, "--target site"},
      {"vm_prune", {"vm prune"}},
      {"vm_rm", {"vm rm"}},
      {"fleet_connect", {"fleet enroll-command", "fleet roles", "fleet adopt"}},
      {"fleet_changes", {"fleet envs", "fleet plan", "fleet change request"}},
      {"fleet_schedule", {"fleet change move", "fleet calendar", "fleet freeze add"}},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.flag);
    for (const char* path : probe.all_of) EXPECT_TRUE(covers_command(paths, path)) << path;
    if (probe.contains != nullptr) {
      EXPECT_TRUE(any_contains(paths, probe.contains));
    }
  }
  // Either command is enough here, which the table cannot express because its paths are all
  // required.
  EXPECT_TRUE(covers_command(paths, "support open") || covers_command(paths, "support status"));
  EXPECT_TRUE(vm_users_no_check(paths));
  // The rule itself: a blank must follow the probe.
  EXPECT_FALSE(covers_command({"vm listing"}, "vm list"));
  // The brackets come off but the word left is "--no-checks", which is not equal to the option.
  EXPECT_FALSE(vm_users_no_check({"vm users [--no-checks]"}));
}

}  // namespace
}  // namespace tavrel::testing
