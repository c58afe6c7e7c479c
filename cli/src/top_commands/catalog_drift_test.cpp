// The catalogue bound to the grammar: every row names a command, every command of a built family
// has a row, and every tool's command lines parse with the values reaching the parsed words.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/src/mcp/mcp.hpp"
#include "cli/src/registry/registry.hpp"
#include "cli/src/top_commands/top_commands.hpp"

namespace tavrel {
namespace {

using grammar::Arg;
using grammar::Command;
using nlohmann::json;

// Where a row's words lead: the command, or the placeholder of a family not built yet.
struct Resolved {
  const Command* command = nullptr;
  bool placeholder = false;
};

Resolved resolve(const Command& root, const std::vector<std::string_view>& words) {
  const Command* at = &root;
  for (auto word : words) {
    if (at->placeholder) return {at, true};
    at = at->find_subcommand(word);
    if (at == nullptr) return {};
  }
  return {at, at->placeholder};
}

// Grammar paths whose command the catalogue does not list: a group whose words only lead on.
const std::set<std::string> kPathsWithoutRow = {"issues units"};

// Where the command's own grammar and its tool differ, the command holds; the tool keeps its
// name and description. Each case, as "tool.param".
const std::set<std::string> kKnownDrift = {
    "ws_windows_describe.workspace",  // the command describes the workspace it runs in
    "logs_query.limit",               // the commands take a text limit and check it themselves
    "changes_timeline.limit",
    "ci_failures.limit",
};

bool drifts(const ToolDefinition& tool, const ToolParam& param) {
  return kKnownDrift.contains(std::string(tool.name) + "." + std::string(param.name));
}

void runnable_paths(const Command& command, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& sub : command.subcommands) {
    if (sub.hidden || sub.name == "help") continue;
    const std::string name = prefix.empty() ? sub.name : prefix + " " + sub.name;
    if (sub.placeholder) continue;
    if (!sub.subcommand_required) out.push_back(name);
    runnable_paths(sub, name, out);
  }
}

TEST(CatalogDrift, EveryRowNamesACommandAndEveryCommandHasARow) {
  const Command root = cli_command();
  std::set<std::string> rows;
  for (const auto& row : build_tool_catalog()) {
    SCOPED_TRACE(row.name());
    rows.insert(row.name());
    EXPECT_NE(resolve(root, row.words).command, nullptr);
  }
  std::vector<std::string> paths;
  runnable_paths(root, "", paths);
  for (const auto& path : paths) {
    if (kPathsWithoutRow.contains(path)) continue;
    EXPECT_TRUE(rows.contains(path)) << "no catalogue row for `" << path << "`";
  }
}

const Arg* arg_for_word(const Command& command, std::string_view word) {
  for (const auto& arg : command.args)
    if (!arg.long_name.empty() && "--" + arg.long_name == word) return &arg;
  return nullptr;
}

// A value the command accepts for this argument.
std::string sample_value(const Arg* arg, ParamKind kind, int n) {
  if (arg != nullptr && !arg->possible_values.empty()) return arg->possible_values.front().name;
  if (kind == ParamKind::kInteger || (arg != nullptr && arg->value_type != grammar::ValueType::kText)) {
    std::uint64_t v = 5;
    if (arg != nullptr && arg->min_value) v = *arg->min_value;
    return std::to_string(v);
  }
  return "v" + std::to_string(n);
}

json sample_argument(const ToolParam& param, const Arg* arg, int n) {
  switch (param.kind) {
    case ParamKind::kBoolean: return true;
    case ParamKind::kInteger: return std::stoull(sample_value(arg, param.kind, n));
    case ParamKind::kStringList: return json::array({sample_value(arg, param.kind, n)});
    case ParamKind::kString: return sample_value(arg, param.kind, n);
  }
  return nullptr;
}

// The values and flags that ended up in the matches of the tool's command and below.
void collect(const grammar::Matches& matches, const Command& command, std::multiset<std::string>& values,
             std::set<std::string>& flags) {
  for (const auto& arg : command.args) {
    if (arg.action == grammar::ArgAction::kFlag || arg.action == grammar::ArgAction::kCount) {
      if (matches.present(arg.id)) flags.insert(arg.id);
    } else {
      for (const auto& v : matches.values(arg.id)) values.insert(v);
    }
  }
  if (const auto* sub = matches.subcommand())
    if (const Command* next = command.find_subcommand(*matches.subcommand_name())) collect(*sub, *next, values, flags);
}

// The positional a bare parameter fills: bare parameters take the positionals in order.
const Arg* positional_for(const ToolDefinition& tool, const ToolParam& param, const Command& command) {
  std::vector<const Arg*> positionals;
  for (const auto& arg : command.args)
    if (arg.positional) positionals.push_back(&arg);
  std::size_t index = 0;
  for (const auto& p : tool.params) {
    if (p.binding.kind != ParamBinding::Kind::kBare) continue;
    if (&p == &param) return index < positionals.size() ? positionals[index] : nullptr;
    ++index;
  }
  return nullptr;
}

struct ToolCase {
  const ToolDefinition* tool;
  const Command* command;  // the command the row's words name
};

TEST(CatalogDrift, EveryToolOfABuiltFamilyParsesWithItsKindsAndValues) {
  const Command root = cli_command();
  const auto catalog = build_tool_catalog();
  for (const auto& row : catalog) {
    const Resolved at = resolve(root, row.words);
    if (at.command == nullptr || at.placeholder) continue;  // checked the day the family lands
    std::vector<const ToolDefinition*> tools;
    if (row.tool()) tools.push_back(row.tool());
    for (const auto& extra : row.extra_tools) tools.push_back(&extra);
    for (const ToolDefinition* tool : tools) {
      SCOPED_TRACE(tool->name);
      // The kinds match the options they fill.
      for (const auto& p : tool->params) {
        if (p.binding.kind != ParamBinding::Kind::kFlag || drifts(*tool, p)) continue;
        const Arg* arg = arg_for_word(*at.command, p.binding.word);
        if (arg == nullptr) {
          ADD_FAILURE() << p.name << ": no option " << p.binding.word;
          continue;
        }
        switch (p.kind) {
          case ParamKind::kBoolean: EXPECT_EQ(arg->action, grammar::ArgAction::kFlag) << p.name; break;
          case ParamKind::kInteger: EXPECT_EQ(arg->value_type, grammar::ValueType::kUnsigned) << p.name; break;
          case ParamKind::kStringList: EXPECT_EQ(arg->action, grammar::ArgAction::kAppend) << p.name; break;
          case ParamKind::kString: EXPECT_NE(arg->action, grammar::ArgAction::kFlag) << p.name; break;
        }
      }
      // All required, all present (but for options that exclude one another), and each optional
      // argument alone with the required ones and those it needs.
      auto arg_of = [&](const ToolParam* p) {
        return p->binding.kind == ParamBinding::Kind::kFlag ? arg_for_word(*at.command, p->binding.word) : nullptr;
      };
      auto conflict = [&](const ToolParam* a, const ToolParam* b) {
        const Arg* x = arg_of(a);
        const Arg* y = arg_of(b);
        if (x == nullptr || y == nullptr) return false;
        auto names = [](const Arg* p, const Arg* q) {
          return std::find(p->conflicts_with.begin(), p->conflicts_with.end(), q->id) != p->conflicts_with.end();
        };
        return names(x, y) || names(y, x);
      };
      // Adds the parameter with those its option needs, or nothing when one of them cannot join.
      std::function<bool(std::vector<const ToolParam*>&, const ToolParam*)> add = [&](std::vector<const ToolParam*>& set,
                                                                                     const ToolParam* p) {
        if (std::find(set.begin(), set.end(), p) != set.end()) return true;
        if (drifts(*tool, *p)) return false;
        if (std::any_of(set.begin(), set.end(), [&](const ToolParam* q) { return conflict(p, q); })) return false;
        auto grown = set;
        grown.push_back(p);
        if (const Arg* arg = arg_of(p))
          for (const auto& needed : arg->requires_ids)
            for (const auto& q : tool->params)
              if (const Arg* other = arg_of(&q); other != nullptr && other->id == needed && !add(grown, &q)) return false;
        set = std::move(grown);
        return true;
      };
      std::vector<std::vector<const ToolParam*>> sets;
      std::vector<const ToolParam*> required;
      // An argument the schema leaves optional but the command requires (its refusal is then the
      // command's own) is in every call here.
      auto is_required = [&](const ToolParam& p) {
        const Arg* arg = arg_of(&p);
        return p.required || (arg != nullptr && arg->required);
      };
      for (const auto& p : tool->params)
        if (is_required(p)) add(required, &p);
      std::vector<const ToolParam*> every = required;
      for (const auto& p : tool->params) add(every, &p);
      sets.push_back(required);
      sets.push_back(every);
      for (const auto& p : tool->params) {
        if (is_required(p)) continue;
        auto one = required;
        add(one, &p);
        sets.push_back(one);
      }
      for (const auto& set : sets) {
        json arguments = json::object();
        int n = 0;
        for (const ToolParam* p : set) {
          const Arg* arg = arg_of(p);
          if (arg == nullptr && p->binding.kind == ParamBinding::Kind::kBare) arg = positional_for(*tool, *p, *at.command);
          arguments[std::string(p->name)] = sample_argument(*p, arg, ++n);
        }
        SCOPED_TRACE(arguments.dump());
        auto line = tool_call_arguments(*tool, arguments);
        ASSERT_TRUE(line.has_value()) << line.error();
        std::vector<std::string> words(line->begin() + 1, line->end());
        grammar::Parsed parsed;
        auto error = grammar::parse(root, words, parsed);
        if (error) {
          ADD_FAILURE() << "does not parse: " << error->rendered;
          continue;
        }
        std::multiset<std::string> values;
        std::set<std::string> flags;
        collect(parsed.matches, root, values, flags);
        for (const ToolParam* p : set) {
          const json& given = arguments[std::string(p->name)];
          if (p->kind == ParamKind::kBoolean) continue;  // a flag's presence: the kinds above
          std::vector<std::string> expect;
          if (given.is_array())
            for (const auto& v : given) expect.push_back(v.get<std::string>());
          else if (given.is_string())
            expect.push_back(given.get<std::string>());
          else
            expect.push_back(std::to_string(given.get<std::uint64_t>()));
          for (const auto& v : expect) EXPECT_TRUE(values.contains(v)) << p->name << " = " << v << " did not arrive";
        }
      }
    }
  }
}

TEST(CatalogDrift, EveryProfilePatternMatchesAToolAndDevIsTheLocalLoop) {
  const auto tools = tool_list();
  for (auto pattern : mcp_profile_patterns()) {
    SCOPED_TRACE(pattern);
    const bool prefix = pattern.ends_with('*');
    const auto text = prefix ? pattern.substr(0, pattern.size() - 1) : pattern;
    EXPECT_TRUE(std::any_of(tools.begin(), tools.end(), [&](const ToolDefinition& t) {
      return prefix ? t.name.starts_with(text) : t.name == text;
    }));
  }
  std::vector<std::string_view> dev;
  for (const auto& tool : profile_tool_list(McpProfile::kDev)) dev.push_back(tool.name);
  EXPECT_EQ(dev, (std::vector<std::string_view>{
                     "whoami",       "doctor",         "docs_page",     "work_targets", "logs_query",
                     "report_file",  "dev_manifest",   "dev_doctor",    "dev_status",   "dev_exec",
                     "dev_task",     "dev_migrations", "dev_task_undo", "db_query",     "logs_hits",
                     "vm_list",      "vm_users",       "vm_config_show", "vm_lines",    "vm_db_list",
                     "vm_db_tables", "vm_db_rows",     "share_start",   "share_status", "share_stop"}));
}

}  // namespace
}  // namespace tavrel
