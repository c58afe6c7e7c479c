/*
 * Checks the command catalogue and what is derived from it: the flat tool list, the JSON schemas,
 * the command line a tool call becomes, and the entries `describe` prints. Most tests build the
 * real catalogue and either walk all its rows for rules or look up single rows and tools by name
 * to pin exact results. The argument translation is first tried on a small hand-made tool that has
 * one argument of each form, then on tools of the catalogue. The tests share no state, as every
 * one builds its own catalogue or list.
 */
#include "cli/src/registry/registry.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace tavrel {
namespace {

using nlohmann::json;

// The result points into the caller's vector, so that vector must be a named variable that
// outlives the reference. An absent name throws, which gtest reports as a failure of the calling
// test, so callers need no check of their own.
const CommandDefinition& row_named(const std::vector<CommandDefinition>& catalog, std::string_view name) {
  for (const auto& row : catalog)
    if (row.name() == name) return row;
  throw std::runtime_error("no row " + std::string(name));
}

// Works on the flattened list, so extra tools are found here by their own names as well as the
// tools offered by rows. As with `row_named`, the reference is valid only while the list passed in
// lives.
const ToolDefinition& tool_named(const std::vector<ToolDefinition>& tools, std::string_view name) {
  for (const auto& tool : tools)
    if (tool.name == name) return tool;
  throw std::runtime_error("no tool " + std::string(name));
}

// Pins the size and order of the catalogue, so adding, removing or moving a command means changing
// the numbers here on purpose.
TEST(Catalog, HoldsEveryCommandOnceAndEveryToolOnceInTheFixedOrder) {
  const auto catalog = build_tool_catalog();
  // The defaulted comparison goes through every field of every row, so two builds must agree in
  // content as well as in order.
  EXPECT_EQ(catalog, build_tool_catalog());
  // This is an assertion that stops the test, because the fixed positions read below, up to 362,
  // need a full catalogue.
  ASSERT_EQ(catalog.size(), 373u);
  // Counts rows whose own exposure is a tool. Extra tools are left out, which is why this number
  // is lower than the size of the tool list.
  EXPECT_EQ(std::count_if(catalog.begin(), catalog.end(), [](const CommandDefinition& r) { return r.tool() != nullptr; }),
            245);
  EXPECT_EQ(catalog.front().name(), "whoami");
  EXPECT_EQ(catalog.back().name(), "issues watch-events");
  // Positions inside the list are pinned along with both ends, so a row moved within the middle is
  // noticed even when the total stays the same.
  EXPECT_EQ(catalog[15].name(), "db open");
  EXPECT_EQ(catalog[143].name(), "data ls");
  EXPECT_EQ(catalog[362].name(), "issues ci-runners");

  std::set<std::string> words;
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    SCOPED_TRACE(catalog[i].name());
    EXPECT_EQ(catalog[i].name(), registry_command_words()[i]);
    // `insert` reports false in `.second` when the name is already there, so a command listed
    // twice fails at its second row.
    EXPECT_TRUE(words.insert(catalog[i].name()).second);
    EXPECT_FALSE(catalog[i].summary.empty());
    // `get_if` gives null for a row that has a tool, so the reason is checked just for rows that
    // withhold one.
    if (const auto* reason = std::get_if<NotOffered>(&catalog[i].exposure)) {
      EXPECT_FALSE(reason->reason.empty());
    }
  }

  const auto tools = tool_list();
  // The sizes must agree before the loop, which reads both lists with one index.
  ASSERT_EQ(tools.size(), registry_tool_names().size());
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(tools[i].name);
    EXPECT_EQ(tools[i].name, registry_tool_names()[i]);
    EXPECT_TRUE(names.insert(tools[i].name).second);
    EXPECT_FALSE(tools[i].description.empty());
    EXPECT_LE(tools[i].params.size(), 20u);
    // Argument names must differ within one tool because they become the keys of the schema's
    // `properties` object, where two equal names would fall together into one entry. Different
    // tools may share a name, so the set starts empty for each tool.
    std::set<std::string_view> params;
    for (const auto& p : tools[i].params) {
      EXPECT_TRUE(params.insert(p.name).second) << p.name;
      EXPECT_FALSE(p.description.empty()) << p.name;
    }
  }
  // The 245 tools offered by rows plus 11 extra tools make 256.
  EXPECT_EQ(tools.size(), 256u);
}

// Each tool runs its row's words; only these add fixed words after them.
TEST(Catalog, FixedWordsBeginWithTheRowsWords) {
  const std::set<std::string_view> adds_words{"setup",      "open_grafana", "docs_page", "vm_connect",
                                              "data_my_backups", "dev_doctor",   "dev_exec",  "dev_task",
                                              "dev_migrations",  "dev_task_undo"};
  for (const auto& row : build_tool_catalog()) {
    // Gathers the offered tool and the extra ones so that both kinds meet the same rule. The
    // pointers refer into `row` and are used only while it is alive.
    std::vector<const ToolDefinition*> tools;
    if (row.tool()) tools.push_back(row.tool());
    for (const auto& extra : row.extra_tools) tools.push_back(&extra);
    for (const ToolDefinition* tool : tools) {
      SCOPED_TRACE(tool->name);
      // `std::equal` below reads as many fixed words as the row has words, so a shorter list has
      // to stop the test first.
      ASSERT_GE(tool->fixed_args.size(), row.words.size());
      EXPECT_TRUE(std::equal(row.words.begin(), row.words.end(), tool->fixed_args.begin()));
      // The comparison works in both directions: a tool that adds words without being in the set
      // fails, and so does a tool in the set that adds none. The set therefore has to be kept
      // exact.
      EXPECT_EQ(tool->fixed_args.size() > row.words.size(), adds_words.contains(tool->name));
    }
  }
  const auto tools = tool_list();
  EXPECT_EQ(tool_named(tools, "setup").fixed_args, (std::vector<std::string_view>{"setup", "--yes"}));
  EXPECT_EQ(tool_named(tools, "vm_connect").fixed_args, (std::vector<std::string_view>{"vm", "connect", "--print"}));
}

// Every text an agent reads of a tool: an example is never lost ("for example" at the end or cut
// inside its code span), quotes, backticks and brackets come in pairs, none left around a code
// span, and no escape's backslash is left in the text.
TEST(Catalog, ToolTextsKeepTheirExamplesAndPairTheirQuotes) {
  // Returns the first damage found, or an empty text when there is none. The order of the checks
  // decides the answer for a text with several faults: a sample below has both an unpaired
  // backtick and an open bracket and is reported for the backtick, which is tested earlier.
  auto damage = [](std::string_view text) -> std::string {
    // Trailing spaces and colons are dropped first, so "The command, for example " is recognised
    // as ending at its lead-in.
    std::string_view trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == ':')) trimmed.remove_suffix(1);
    for (std::string_view lead : {"for example", "e.g.", "such as"})
      if (trimmed.ends_with(lead)) return "ends at \"" + std::string(lead) + "\"";
    // Finds a lead-in whose example vanished from the middle of a sentence, leaving punctuation
    // right behind it.
    for (std::string_view lead : {"for example ,", "for example ;", "for example )", "e.g. ,", "e.g. ;"})
      if (text.find(lead) != std::string_view::npos) return "an empty example";
    if (std::count(text.begin(), text.end(), '"') % 2 != 0) return "an unpaired quote";
    if (text.find('\\') != std::string_view::npos) return "a backslash left from an escape";
    if (std::count(text.begin(), text.end(), '`') % 2 != 0) return "an unpaired backtick";
    // Compares how many of each bracket there are, not how they nest.
    for (const auto& [open, close] : {std::pair{'(', ')'}, std::pair{'[', ']'}, std::pair{'{', '}'}})
      if (std::count(text.begin(), text.end(), open) != std::count(text.begin(), text.end(), close)) return "a bracket left open";
    // Needed beside the parity checks: in the sample with a quoted code span there are four
    // quotes, two backticks and one pair of brackets, so every count above is in order and only
    // this search finds it.
    for (std::string_view stray : {"\" `", "` \""})
      if (text.find(stray) != std::string_view::npos) return "a quote around a code span";
    return "";
  };
  // The detector is tried on known samples first, the last of them undamaged. Otherwise a detector
  // that found nothing would let the whole catalogue pass.
  for (const auto& [text, want] : std::vector<std::pair<std::string_view, std::string>>{
           {"The command, for example ", "ends at \"for example\""},
           {"Runs it, e.g. command \" `[\"a\"]` \"; then", "a quote around a code span"},
           {"Starts with \"Reported", "an unpaired quote"},
           {"The environment\\'s id", "a backslash left from an escape"},
           {"The script, as words (`[\"Get-Service\"]", "an unpaired backtick"},
           {"The script, as words ([\"Get-Service\"]", "a bracket left open"},
           {"The command, for example [\"alembic\", \"current\"]", ""}}) {
    EXPECT_EQ(damage(text), want) << text;
  }
  for (const auto& tool : tool_list()) {
    EXPECT_EQ(damage(tool.description), "") << tool.name << ": " << tool.description;
    for (const auto& param : tool.params)
      EXPECT_EQ(damage(param.description), "") << tool.name << "." << param.name << ": " << param.description;
  }
}

// The wanted texts are put together from the shared constant, so a new default project must reach
// these descriptions too and cannot leave an old path behind in them.
TEST(Catalog, ParameterTextsNameTheLoopsDefaultProject) {
  const std::string project(kLabMonorepoProject);
  const auto tools = tool_list();
  for (const auto& [tool, param, want] : std::vector<std::tuple<std::string_view, std::string_view, std::string>>{
           {"issues_status", "project", "The GitLab project path (default: " + project + ")"},
           {"chat_proposal", "project", "The issue's project (`" + project + "`)"}}) {
    const auto& params = tool_named(tools, tool).params;
    const auto found = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.name == param; });
    // Stops before `found` is dereferenced when the argument has been renamed or removed.
    ASSERT_NE(found, params.end()) << tool;
    EXPECT_EQ(found->description, want) << tool;
  }
}

// The cut drops both the full stop and the space. A summary that still ends in a full stop, like
// that of `describe`, was therefore not cut at that place.
TEST(Catalog, SummariesCutAtTheFirstFullStopAndSpace) {
  const auto catalog = build_tool_catalog();
  struct Case {
    std::string_view row;
    std::string_view summary;
  };
  const Case cases[] = {
      {"describe", "Every CLI command, its output and the stable exit codes."},
      {"try start", "Create a remote lab environment only when explicitly requested"},
      {"env stop", "Stop a development environment (a queued one leaves the queue)."},
      {"db open", "Open DBDelve"},
      {"vm list",
       "The person's local VMs made by `tavrel vm up` (name, variant, hypervisor, state, ipv4, memory_mib, cpus): "
       "read-only, to find the address of the local Tavrel site to test against"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(row_named(catalog, c.row).summary, c.summary);
  }
  // The cut looks for the two characters alone and knows no abbreviations, so the ". " within
  // "e.g. " ends this summary as well.
  EXPECT_TRUE(row_named(catalog, "sites show").summary.ends_with("(e.g"));
  // A stop at the very end counts when a space follows it: here it is found at index 12, and the
  // 12 characters before it remain.
  EXPECT_EQ(tool_summary("no stop here. "), "no stop here");
}

// A row may have extra tools without offering one itself: `dev` has no tool under its own words,
// yet six tools come from it, in this order.
TEST(Catalog, ExtraToolsFollowTheirRow) {
  const auto catalog = build_tool_catalog();
  const auto& dev = row_named(catalog, "dev");
  EXPECT_EQ(dev.tool(), nullptr);
  std::vector<std::string_view> names;
  for (const auto& t : dev.extra_tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"dev_doctor", "dev_status", "dev_exec", "dev_task", "dev_migrations",
                                                  "dev_task_undo"}));
  // A second name is a copy of the tool with its own description.
  const auto& installers = row_named(catalog, "installers list");
  // Stops the test before index 0 is read from an empty list.
  ASSERT_EQ(installers.extra_tools.size(), 1u);
  EXPECT_EQ(installers.extra_tools[0].params, installers.tool()->params);
  EXPECT_EQ(installers.extra_tools[0].fixed_args, installers.tool()->fixed_args);
  EXPECT_TRUE(installers.extra_tools[0].description.starts_with("Deprecated: the old name of"));
}

TEST(Catalog, FindsEachToolAsTheListHoldsItAndNoneByAnInexactName) {
  for (const auto& tool : tool_list()) {
    const auto found = find_tool(tool.name);
    ASSERT_TRUE(found.has_value()) << tool.name;
    // Compares the complete tool, so a lookup that builds one tool alone must give the same
    // arguments, texts and fixed words as the full list.
    EXPECT_EQ(*found, tool);
  }
  // Near misses of several kinds: a trailing space or line feed, another case, a prefix, a
  // pattern, and `dev`, which is a command but not a tool name. None of them may be trimmed,
  // folded or expanded into a match.
  for (std::string_view name : {"", "whoami ", "Whoami", "dev_", "dev", "admin_*", "whoami\n"})
    EXPECT_FALSE(find_tool(name).has_value()) << name;
}

TEST(ToolSchema, RendersEachKindAndTheTargetBounds) {
  const auto tools = tool_list();
  // A tool without arguments still gets all four members, with `properties` and `required` empty
  // but present. Because `additionalProperties` is false, the schema refuses unknown names just as
  // the translation does.
  EXPECT_EQ(tool_input_schema(tool_named(tools, "whoami")),
            json::parse(R"({"additionalProperties": false, "properties": {}, "required": [], "type": "object"})"));
  const json rows = tool_input_schema(tool_named(tools, "vm_db_rows"));
  // An integer argument carries a minimum of 0, in line with the translation, which refuses
  // negative numbers.
  EXPECT_EQ(rows["properties"]["limit"],
            json::parse(R"j({"description": "Rows in the page (default 100, at most 1000)", "minimum": 0, "type": "integer"})j"));
  EXPECT_EQ(rows["required"], json::parse(R"(["database", "table"])"));
  // A closure without applications is the command's own refusal, not the schema's.
  EXPECT_EQ(tool_input_schema(tool_named(tools, "deps_closure"))["required"], json::array());
  const json route = tool_input_schema(tool_named(tools, "env_route_set"));
  EXPECT_EQ(route["properties"]["paths"]["type"], "array");
  EXPECT_EQ(route["properties"]["paths"]["items"], json::parse(R"({"type": "string"})"));
  EXPECT_EQ(tool_input_schema(tool_named(tools, "vm_update"))["properties"]["yes"]["type"], "boolean");

  const json work = tool_input_schema(tool_named(tools, "work_start"));
  // `target` takes one or two items. The loop below proves that no other argument in the list has
  // item bounds, so the exception stays limited to this one.
  EXPECT_EQ(work["properties"]["target"]["minItems"], 1);
  EXPECT_EQ(work["properties"]["target"]["maxItems"], 2);
  for (const auto& tool : tools) {
    const json schema = tool_input_schema(tool);
    for (const auto& [name, property] : schema["properties"].items()) {
      if (tool.name == "work_start" && name == "target") continue;
      EXPECT_FALSE(property.contains("minItems") || property.contains("maxItems")) << tool.name << " " << name;
    }
  }
  const json entry = tool_list_entry(tool_named(tools, "whoami"));
  EXPECT_EQ(entry["name"], "whoami");
  EXPECT_TRUE(entry.contains("inputSchema") && entry.contains("description"));
}

// Uses a made-up tool so that the rules can be checked apart from the catalogue, with both
// outcomes: the complete command line or the exact failure text.
TEST(ToolCallArguments, TranslatesArgumentsOrNamesTheFault) {
  ToolDefinition x;
  x.name = "x";
  x.fixed_args = {"x", "sub"};
  // The order matters for the expected lines: flags are written in this order, then "--", then the
  // bare values in this order, whatever the order in the JSON. The bare `id` stands second here to
  // show that it still moves behind all flags.
  x.params = {
      {{ParamBinding::Kind::kFlag, "--limit", ""}, "limit", "d", false, ParamKind::kInteger},
      {{ParamBinding::Kind::kBare, "", ""}, "id", "d", true, ParamKind::kString},
      {{ParamBinding::Kind::kFlag, "--all", ""}, "all", "d", false, ParamKind::kBoolean},
      {{ParamBinding::Kind::kFlagPair, "--status", "--check"}, "check", "d", false, ParamKind::kBoolean},
      {{ParamBinding::Kind::kFlag, "--app", ""}, "apps", "d", false, ParamKind::kStringList},
      {{ParamBinding::Kind::kBare, "", ""}, "files", "d", false, ParamKind::kStringList},
  };
  using Words = std::vector<std::string>;
  // Every successful line starts with these words, so the cases spell out only what follows them.
  const Words head{"tavrel", "--json", "x", "sub"};
  auto with = [&](Words rest) {
    Words w = head;
    w.insert(w.end(), rest.begin(), rest.end());
    return w;
  };
  struct Case {
    std::string_view arguments;
    std::variant<Words, std::string> expected;
  };
  // The flag pair writes a word even when `check` is absent, hence `--status` in nearly every
  // line, while a plain boolean that is false writes nothing. Null counts as absent, and an empty
  // list adds no words. The largest unsigned 64-bit number passes digit for digit, but 5.0 is
  // refused because JSON reads it as a floating-point number. With "b" and "a" both unknown, "a"
  // is named since the JSON object keeps its keys sorted, and this comes before the missing `id`
  // is reported.
  const Case cases[] = {
      {R"({"id": "a", "limit": 5})", with({"--limit=5", "--status", "--", "a"})},
      {R"({"id": "a", "limit": null})", with({"--status", "--", "a"})},
      {R"({"id": "a", "limit": 18446744073709551615})", with({"--limit=18446744073709551615", "--status", "--", "a"})},
      {R"({"limit": 5})", std::string("x: missing argument id")},
      {R"({"id": "a", "limit": -1})", std::string("x: limit must be a non-negative integer")},
      {R"({"id": "a", "limit": 5.0})", std::string("x: limit must be a non-negative integer")},
      {R"({"id": "a", "zz": 1})", std::string("x: unknown argument zz")},
      {R"({"b": 1, "a": 1})", std::string("x: unknown argument a")},
      {R"({"id": "a", "all": false, "check": false})", with({"--status", "--", "a"})},
      {R"({"id": "a", "all": true, "check": true})", with({"--all", "--check", "--", "a"})},
      {R"({"id": "a", "all": "true"})", std::string("x: all must be a boolean")},
      {R"({"id": "a", "apps": []})", with({"--status", "--", "a"})},
      {R"({"id": "a", "apps": ["p", "q"]})", with({"--status", "--app=p", "--app=q", "--", "a"})},
      {R"({"id": "a", "apps": ["p", 1]})", std::string("x: apps must be an array of strings")},
      {R"({"id": "a", "files": ["p", "q"], "limit": 1})", with({"--limit=1", "--status", "--", "a", "p", "q"})},
      {R"({"id": 3})", std::string("x: id must be a string")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto got = tool_call_arguments(x, json::parse(c.arguments));
    // The alternative held by `expected` selects the branch: words mean the call must succeed, a
    // text means it must fail with exactly that message.
    if (const auto* words = std::get_if<Words>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *words);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
    }
  }
  ToolDefinition bare_tool;
  bare_tool.name = "none";
  bare_tool.fixed_args = {"none"};
  // With no bare values the line ends after the fixed words, and no lone "--" is added.
  EXPECT_EQ(tool_call_arguments(bare_tool, json::object()).value(), (Words{"tavrel", "--json", "none"}));
  EXPECT_EQ(tool_call_arguments(bare_tool, json::parse(R"({"a": 1})")).error(), "none: unknown argument a");
}

TEST(ToolCallArguments, CatalogueToolsRunTheirFixedWords) {
  const auto tools = tool_list();
  using Words = std::vector<std::string>;
  // A refused call is recorded as a failure with its message and gives an empty line, so the test
  // continues with the remaining tools instead of ending on an exception.
  auto line = [&](std::string_view tool, std::string_view arguments) -> Words {
    auto got = tool_call_arguments(tool_named(tools, tool), json::parse(arguments));
    if (!got) ADD_FAILURE() << got.error();
    return got.value_or(Words{});
  };
  EXPECT_EQ(line("open_grafana", "{}"),
            (Words{"tavrel", "--json", "open", "grafana", "--no-open"}));
  // The flag follows the fixed `--no-open`, and the optional environment appears behind "--" only
  // when it is given, as the empty call above shows.
  EXPECT_EQ(line("open_grafana", R"({"environment": "env-1", "owner": "o"})"),
            (Words{"tavrel", "--json", "open", "grafana", "--no-open", "--owner=o", "--", "env-1"}));
  EXPECT_EQ(line("vm_connect", R"({"name": "v", "powershell": true})"),
            (Words{"tavrel", "--json", "vm", "connect", "--print", "--powershell", "--", "v"}));
  EXPECT_EQ(line("dev_status", R"({"app": "frontend"})"),
            (Words{"tavrel", "--json", "dev", "--status", "--", "frontend"}));
  // Bare command words stand after "--", so they never become options of the command itself.
  EXPECT_EQ(line("dev_exec", R"({"service": "dorvane", "command": ["alembic", "--help"]})"),
            (Words{"tavrel", "--json", "dev", "--target", "site", "--exec", "--", "dorvane", "alembic", "--help"}));
  // Each list item repeats the flag, and the value is joined on unchanged, so `a=1` becomes
  // `--param=a=1` with its own equals sign kept.
  EXPECT_EQ(line("dev_task", R"({"service": "s", "task": "migrate", "params": ["a=1", "b=2"], "no_restore_point": true})"),
            (Words{"tavrel", "--json", "dev", "--target", "site", "--task=migrate", "--param=a=1", "--param=b=2",
                   "--no-restore-point", "--", "s"}));
  // `--json` occurs twice with different roles: the first belongs to the outer program, the one
  // after "--" is part of the command passed on.
  EXPECT_EQ(line("support_run", R"({"id": "s1", "command": ["tavrel", "doctor", "--json"]})"),
            (Words{"tavrel", "--json", "support", "connect", "--", "s1", "tavrel", "doctor", "--json"}));
  EXPECT_EQ(line("support_open", R"({"minutes": 30, "unlimited": true})"),
            (Words{"tavrel", "--json", "support", "open", "--minutes=30", "--unlimited"}));
  // `command` is required as well, so an id alone is refused before any line is built.
  EXPECT_FALSE(tool_call_arguments(tool_named(tools, "support_run"), json::parse(R"({"id": "s1"})")).has_value());
  EXPECT_EQ(line("try_start", "{}"),
            (Words{"tavrel", "--json", "try", "start"}));
  // The workspace is a bare argument of the workspace's own commands and the first flag of the others.
  EXPECT_EQ(line("ws_start", R"({"workspace": "main"})"),
            (Words{"tavrel", "--json", "ws", "start", "--", "main"}));
  EXPECT_EQ(line("ws_agent_start", R"({"workspace": "main", "worktree": "w1"})"),
            (Words{"tavrel", "--json", "ws", "agent", "start", "--workspace=main", "--worktree=w1"}));
  EXPECT_EQ(line("ws_windows_status", "{}"), (Words{"tavrel", "--json", "ws", "windows", "status"}));
  EXPECT_EQ(line("ws_windows_ps", R"({"script": ["Get-Service", "W3SVC"], "timeout": 5, "workspace": "main"})"),
            (Words{"tavrel", "--json", "ws", "windows", "ps", "--workspace=main", "--timeout=5", "--", "Get-Service",
                   "W3SVC"}));
  // A confirmation that is false leaves no trace in the line, while true writes `--yes`, as in the
  // `try_free` call below. The argument's name and the flag's word need not be alike.
  EXPECT_EQ(line("ws_worktree_remove", R"({"worktree": "w1", "confirm": false})"),
            (Words{"tavrel", "--json", "ws", "worktree", "rm", "--", "w1"}));
  EXPECT_EQ(line("try_free", R"({"machines": ["p/a", "p/b"], "confirm": true})"),
            (Words{"tavrel", "--json", "try", "free", "--yes", "--", "p/a", "p/b"}));
  // The servers and the window stand among or after the bare values in the JSON, yet become flags
  // before "--". The three bare values keep the order environment, kind, application, which the
  // command reads by position.
  EXPECT_EQ(line("fleet_change_request",
                 R"({"env": "lab", "kind": "update", "application": "a", "servers": ["s1"], "next_window": true})"),
            (Words{"tavrel", "--json", "fleet", "change", "request", "--server=s1", "--next-window", "--", "lab", "update",
                   "a"}));
  EXPECT_FALSE(tool_call_arguments(tool_named(tools, "env_route_set"), json::parse(R"({"service": "s"})")).has_value());
}

TEST(CommandRegistry, AddsRoutesAndToolsOfTheCoveredRows) {
  // The entries cover the different shapes: an exact name, a pattern next to a value that is no
  // string, rows with nothing to add, no `covers` at all, and an entry that is not an object.
  json commands = json::parse(R"([
    {"name": "agent-runs list", "covers": ["agent-runs list"]},
    {"name": "installers", "covers": ["installers *", 7]},
    {"name": "db", "covers": ["db open", "push"]},
    {"name": "none"},
    "not an object"
  ])");
  command_registry(commands);
  EXPECT_EQ(commands[0]["mcp"], "agent_runs_list");
  EXPECT_EQ(commands[0]["api"], json::parse(R"(["GET /api/agent-runs"])"));
  EXPECT_TRUE(commands[0].contains("covers"));
  // The pattern gathers its rows in catalogue order, each offered tool followed by its row's extra
  // tools, and the number 7 in `covers` is passed over.
  EXPECT_EQ(commands[1]["mcp"], "installers_list | packages_list | installers_show | packages_show");
  // When the covered rows have no routes, services or tools, the members are left out altogether
  // and not written as empty values.
  EXPECT_FALSE(commands[2].contains("api"));
  EXPECT_FALSE(commands[2].contains("mcp"));
  EXPECT_FALSE(commands[3].contains("api") || commands[3].contains("mcp"));
  EXPECT_EQ(commands[4], "not an object");

  // The pattern keeps its space: `issues *` covers `issues gate` but not a bare `issues`.
  json one = json::parse(R"([{"covers": ["health *"]}, {"covers": ["health"]}])");
  command_registry(one);
  EXPECT_EQ(one[0]["mcp"], "health_history");
  EXPECT_EQ(one[1]["mcp"], "health");
  // Other services appear in `api` as plain texts, whereas a route is written as its method and
  // path with a space between.
  EXPECT_EQ(one[1]["api"], json::parse(R"(["GitLab: merge_requests, pipelines, jobs, issues", "git log"])"));

  // Routes and services of several rows make one list, each text once, in the order first met.
  json two = json::parse(R"([{"covers": ["ruriva login", "regenerate"]}])");
  command_registry(two);
  EXPECT_EQ(two[0]["api"], json::parse(R"json(["POST /api/dev/ruriva-credential",
      "Ruriva: docker|podman|oras login (the person's own login store)",
      "the hypervisor's checkpoints of the person's VM, and its guest channel (the SQL login)"])json"));

  json not_array = json::object();
  command_registry(not_array);
  EXPECT_EQ(not_array, json::object());
}

}  // namespace
}  // namespace tavrel
