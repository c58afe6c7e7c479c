// The catalogue against the program it describes: every covered path is a command of the tool
// catalogue, every command of it is covered (but the few the tables leave out, listed below),
// every usage line begins with its covered words, and every option a usage line names is an
// option of a covered command, as the command tree builds it.

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/describe/describe.hpp"
#include "cli/src/registry/registry.hpp"
#include "cli/src/top_commands/top_commands.hpp"

namespace tavrel::describe {
namespace {

using nlohmann::json;

// Commands of the tool catalogue no catalogue entry covers: `whoami`'s entry has no `covers`,
// and the others are described by their help alone. A command that gains an entry leaves the list.
const std::set<std::string> kLeftOut = {
    "whoami", "setup defender-checkout", "db open", "db dbdelve", "check ratchet", "check report",
    "check jscpd-filter", "config set", "up", "access-check", "errors status", "errors send", "sessions ls",
    "sessions set", "sessions rm", "sessions up", "sessions coordinator new", "admin lab-groups create",
    "admin lab-groups link", "admin lab-groups unlink", "admin lab-groups member-add",
    "admin lab-groups member-role", "admin lab-groups member-rm", "admin invite-link", "admin resume",
    "admin cancel", "admin offboardings", "admin offboarding", "admin notices", "admin externals",
    "admin describe", "people-hooks reconcile", "people-hooks serve", "issues git-credential", "issues sandbox-run",
    "issues sandbox-relay",
    "agents skills", "agents unlink", "issues ci-runners", "issues grants create", "issues grants revoke",
    "issues authority inventory", "issues authority task", "issues authority reserve", "issues authority get",
    "issues authority transition", "ops disk-watch", "ops main-watch", "issues watch-events",
};

// The fleet change entry's usage line goes on from the one before it, whose first form it repeats.
const std::set<std::string> kContinuedUsage = {"fleet change move"};

// Options a usage line names under another name than the command tree: none, and it stays so.
const std::set<std::pair<std::string, std::string>> kRenamedOptions = {};

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool covers_path(std::string_view covered, std::string_view path) {
  if (covered.size() >= 2 && covered.ends_with(" *")) {
    const std::string_view stem = covered.substr(0, covered.size() - 1);  // keeps the space
    return path.starts_with(stem);
  }
  return covered == path;
}

std::vector<std::string> catalogue_paths() {
  std::vector<std::string> paths;
  for (const auto& row : build_tool_catalog()) paths.push_back(row.name());
  return paths;
}

// The command words of a usage line: after "tavrel", up to the first argument, option, bracket or
// bar (the part of a word before a bar still counts).
std::vector<std::string> usage_words(std::string_view command) {
  std::vector<std::string> words;
  auto all = words_of(command);
  for (std::size_t i = 1; i < all.size(); ++i) {
    std::string word = all[i];
    const char first = word.front();
    if (first == '-' || first == '[' || first == '<' || first == '(' || first == '|' ||
        (first >= 'A' && first <= 'Z'))
      break;
    if (auto bar = word.find('|'); bar != std::string::npos) {
      word.resize(bar);
      if (!word.empty()) words.push_back(word);
      break;
    }
    words.push_back(word);
  }
  return words;
}

bool is_prefix(const std::vector<std::string>& shorter, const std::vector<std::string>& longer) {
  return shorter.size() <= longer.size() && std::equal(shorter.begin(), shorter.end(), longer.begin());
}

TEST(CatalogueDrift, CoveredPathsAreCommandsAndCommandsAreCovered) {
  const auto paths = catalogue_paths();
  const json commands = catalogue_entries();
  std::set<std::string> covered_rows;
  for (const auto& entry : commands) {
    for (const auto& covered : entry.value("covers", json::array())) {
      const std::string text = covered;
      SCOPED_TRACE(text);
      bool matched = false;
      for (const auto& path : paths) {
        if (!covers_path(text, path)) continue;
        matched = true;
        covered_rows.insert(path);
      }
      EXPECT_TRUE(matched) << "covers a path no catalogue command has";
    }
  }
  std::vector<std::string> uncovered;
  for (const auto& path : paths) {
    if (covered_rows.contains(path)) {
      EXPECT_FALSE(kLeftOut.contains(path)) << path << " is covered now: take it off the list";
    } else if (!kLeftOut.contains(path)) {
      uncovered.push_back(path);
    }
  }
  EXPECT_EQ(uncovered, std::vector<std::string>{}) << "commands without a catalogue entry";
  for (const auto& left : kLeftOut)
    EXPECT_NE(std::find(paths.begin(), paths.end(), left), paths.end()) << left << " is no command any more";
}

TEST(CatalogueDrift, UsageLinesBeginWithTheirCoveredWords) {
  for (const auto& entry : catalogue_entries()) {
    const std::string command = entry["command"];
    SCOPED_TRACE(command);
    ASSERT_TRUE(command.starts_with("tavrel "));
    if (!entry.contains("covers")) continue;
    if (kContinuedUsage.contains(entry["covers"][0].get<std::string>())) continue;
    const auto words = usage_words(command);
    bool agrees = false;
    for (const auto& covered : entry["covers"]) {
      auto path = words_of(covered.get<std::string>());
      if (!path.empty() && path.back() == "*") path.pop_back();
      agrees |= is_prefix(path, words) || is_prefix(words, path);
    }
    EXPECT_TRUE(agrees) << "no covered path agrees with the usage words";
  }
}

// The command at `path` in the tree; null when a word is missing. `placeholder` is set when the
// walk meets a family whose grammar is not built yet.
const grammar::Command* find_command(const grammar::Command& root, const std::string& path, bool& placeholder) {
  const grammar::Command* at = &root;
  for (const auto& word : words_of(path)) {
    if (at->placeholder) {
      placeholder = true;
      return nullptr;
    }
    at = at->find_subcommand(word);
    if (at == nullptr) return nullptr;
  }
  placeholder = at->placeholder;
  return at;
}

void add_options(const grammar::Command& command, std::set<std::string>& options, bool below) {
  for (const auto& arg : command.args) {
    if (!arg.long_name.empty()) options.insert("--" + arg.long_name);
    for (const auto& alias : arg.hidden_aliases) options.insert("--" + alias);
    for (const auto& alias : arg.shown_aliases) options.insert("--" + alias);
  }
  if (below)
    for (const auto& sub : command.subcommands) add_options(sub, options, true);
}

TEST(CatalogueDrift, UsageOptionsAreOptionsOfTheCoveredCommands) {
  const grammar::Command root = cli_command();
  std::set<std::string> global;
  add_options(root, global, false);
  for (const auto& entry : catalogue_entries()) {
    if (!entry.contains("covers")) continue;
    const std::string command = entry["command"];
    SCOPED_TRACE(command);
    std::set<std::string> options = global;
    bool built = true;
    for (const auto& covered : entry["covers"]) {
      std::string path = covered;
      for (const auto& [renamed_in, option] : kRenamedOptions)
        if (renamed_in == path) options.insert(option);
      const bool below = path.ends_with(" *");
      if (below) path.resize(path.size() - 2);
      bool placeholder = false;
      const grammar::Command* found = find_command(root, path, placeholder);
      if (placeholder) {
        built = false;
        break;
      }
      ASSERT_NE(found, nullptr) << path << " is not in the command tree";
      add_options(*found, options, below);
    }
    if (!built) continue;
    for (std::size_t at = command.find("--"); at != std::string::npos; at = command.find("--", at + 2)) {
      std::size_t end = at + 2;
      while (end < command.size() && (std::isalnum(static_cast<unsigned char>(command[end])) || command[end] == '-'))
        ++end;
      const std::string option = command.substr(at, end - at);
      if (option.size() > 2 && std::isalpha(static_cast<unsigned char>(option[2]))) {
        EXPECT_TRUE(options.contains(option)) << option;
      }
      at = end - 2;
    }
  }
}

}  // namespace
}  // namespace tavrel::describe
