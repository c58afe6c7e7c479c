// The catalogue document: its tables, exit codes, environment texts, devfile example, the tool
// catalogue's routes and tools on the entries, and the two forms `run_describe` writes.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/local_site.hpp"
#include "cli/src/describe/describe.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"
#include "cli/src/registry/registry.hpp"
#include "devkit/src/devfile/devfile.hpp"

namespace tavrel::describe {
namespace {

using nlohmann::json;

// nlohmann::json keeps object members in a sorted map, so the names come out in ascending order
// whatever order the object was built in; the expected lists in the tests below are therefore
// written alphabetically.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Finds the first entry whose `covers` holds exactly this text. A pattern is not expanded: "ws
// windows *" finds only the entry that spells it so, asterisk included. The pointer leads into
// `commands`, which must outlive it, and is null when nothing matches. A path several rows cover,
// such as "dev", gives just the first of them.
const json* entry_covering(const json& commands, std::string_view path) {
  for (const auto& entry : commands) {
    if (!entry.contains("covers")) continue;
    for (const auto& covered : entry["covers"])
      if (covered == path) return &entry;
  }
  return nullptr;
}

// Pins each part by its row count and its two ends, so that a row lost, added or moved across a
// part boundary shows up here. The sizes add up to 57 + 72 + 32 + 53 + 23 = 237, the total the
// next test expects, so a new row changes both numbers.
TEST(CatalogueTables, SizesEndsAndEntryShape) {
  struct Case {
    json table;
    std::size_t size;
    std::string first_covers;
    std::string last_covers;
  };
  const Case cases[] = {
      {catalogue_entries_part1(), 57, "agent-runs list", "vm checkpoint"},
      {catalogue_entries_part2(), 72, "alerts", "apps deps closure"},
      {catalogue_entries_part3(), 32, "data ls", "try capacity"},
      {catalogue_entries_part4(), 53, "try free", "describe"},
      {catalogue_entries_part5(), 23, "share start", "regenerate"},
  };
  const std::set<std::string> allowed{"api", "command", "covers", "does", "exit", "mcp", "result"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_covers);
    ASSERT_TRUE(c.table.is_array());
    // Fatal on purpose: the ends are read next, and front() and back() need a table with rows in
    // it.
    ASSERT_EQ(c.table.size(), c.size);
    // The first row's first path and the last row's last path are compared. The table is const
    // here, and a const lookup needs the key to exist, so a row without `covers` can stand at
    // neither end of a part.
    EXPECT_EQ(c.table.front()["covers"][0], c.first_covers);
    EXPECT_EQ(c.table.back()["covers"].back(), c.last_covers);
    for (const auto& entry : c.table) {
      // Names the failing row by the first 120 bytes of its JSON text, since the row's index is
      // not reported.
      SCOPED_TRACE(entry.dump().substr(0, 120));
      ASSERT_TRUE(entry.is_object());
      for (const auto& [key, value] : entry.items()) {
        EXPECT_TRUE(allowed.contains(key)) << key;
        // These two keys hold non-empty lists of non-empty strings; the other allowed keys hold
        // one non-empty string. The is_string() test stands first because get<std::string>()
        // throws on another type.
        if (key == "covers" || key == "api") {
          ASSERT_TRUE(value.is_array());
          EXPECT_FALSE(value.empty());
          for (const auto& text : value) EXPECT_TRUE(text.is_string() && !text.get<std::string>().empty());
        } else {
          EXPECT_TRUE(value.is_string() && !value.get<std::string>().empty()) << key;
        }
      }
      ASSERT_TRUE(entry.contains("command"));
      EXPECT_TRUE(entry["command"].get<std::string>().starts_with("tavrel "));
    }
  }
  // Each call builds the same table anew.
  EXPECT_EQ(catalogue_entries_part3(), catalogue_entries_part3());
}

TEST(CatalogueTables, RowsWithTheirOwnShape) {
  const json commands = catalogue_entries();
  // Fatal because the fixed indexes 129 and 159 below need the full length.
  ASSERT_EQ(commands.size(), 237u);
  // The only row without `covers` and `does`, and the only one that brings its own routes.
  const auto whoami = std::find_if(commands.begin(), commands.end(),
                                   [](const json& e) { return e["command"] == "tavrel whoami"; });
  ASSERT_NE(whoami, commands.end());
  EXPECT_EQ(keys_of(*whoami), (std::vector<std::string>{"api", "command", "mcp", "result"}));
  EXPECT_EQ((*whoami)["api"], json({"GET /api/me"}));
  // These counts run over the whole table, so a new row that brings a `result`, an `exit` or an
  // `mcp` text has to raise the matching number.
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const json& e) { return !e.contains("covers"); }), 1);
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const json& e) { return e.contains("exit"); }), 2);
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const json& e) { return e.contains("result"); }),
            201);
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const json& e) { return !e.contains("does"); }), 1);
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const json& e) { return e.contains("mcp"); }), 13);

  // Compares the whole object, so the row may hold these three keys and no others. The inner
  // braces around "describe" build a one-element array, not a string.
  EXPECT_EQ(*entry_covering(commands, "describe"),
            (json{{"command", "tavrel describe"}, {"covers", {"describe"}}, {"does", "this"}}));
  // Texts that carry characters a careless copy would lose.
  EXPECT_EQ((*entry_covering(commands, "ws agent start"))["result"], "{name, \u2026}");
  EXPECT_EQ((*entry_covering(commands, "labs mine"))["command"], "tavrel labs mine");
  EXPECT_EQ((*entry_covering(commands, "vm stop"))["command"], "tavrel vm stop <name> | rm <name>");
  // This is the table's own text, with a bare bar. In the finished document the same entry reads
  // "fleet_roles | fleet_adopt", which the registry step's test checks.
  EXPECT_EQ((*entry_covering(commands, "fleet roles"))["mcp"], "fleet_roles|fleet_adopt");
  // Descriptions kept word for word as published, to their last character.
  EXPECT_TRUE((*entry_covering(commands, "fleet backends show"))["does"].get<std::string>().ends_with(
      "; apply requires --fingerprint; the copy requires --host."));
  EXPECT_NE((*entry_covering(commands, "fleet roles"))["does"].get<std::string>().find(
                "(environment: the the version its layers give a new server, its site's exception"),
            std::string::npos);
  // The table 3 rows stand in the order of the document, the try catalogue last.
  EXPECT_EQ(commands[129]["command"], "tavrel data ls [--app A] [--scale S]");
  // Parts one and two fill indexes 0 to 128 (57 + 72 = 129 rows), so part three's 32 rows run from
  // 129 to 160, and 159 is the last but one.
  EXPECT_EQ(commands[159]["covers"], json({"try catalog"}));
}

TEST(ExitCodes, ObjectsAppendInRowOrder) {
  // The list starts with an element of its own to show that the function appends: no rows leave it
  // as it was, and two rows land behind it in their given order, a negative code staying a signed
  // number.
  std::vector<json> list{json("kept")};
  exit_code_objects({}, list);
  EXPECT_EQ(list.size(), 1u);

  const ExitCodeRow rows[] = {{-3, "below zero"}, {2, "two"}};
  exit_code_objects(rows, list);
  EXPECT_EQ(json(list), json::parse(R"(["kept",{"code":-3,"meaning":"below zero"},{"code":2,"meaning":"two"}])"));

  std::vector<json> table;
  exit_code_objects(exit_code_table(), table);
  ASSERT_EQ(table.size(), 14u);
  // Each code must equal its index, so the 14 rows are codes 0 to 13 without a gap or a repeat. A
  // new code goes at the end, and the sizes of 14 here and in the document test rise with it.
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_TRUE(table[i]["code"].is_number_integer());
    EXPECT_EQ(table[i]["code"], static_cast<int>(i));
    EXPECT_EQ(keys_of(table[i]), (std::vector<std::string>{"code", "meaning"}));
  }
  EXPECT_EQ(table.front().dump(), R"({"code":0,"meaning":"done"})");
}

TEST(CatalogueDocument, MembersAndTheirTexts) {
  const json document = catalogue_document();
  EXPECT_EQ(keys_of(document), (std::vector<std::string>{"commands", "dev_yaml", "environment", "exit_codes",
                                                         "name", "output", "states", "version"}));
  EXPECT_EQ(document["name"], "tavrel");
  EXPECT_EQ(document["version"], build_identity().version);
  // size() counts bytes, not characters, so a non-ASCII character in the text weighs more than
  // one. An edit of the text that changes its length needs a new number here, and the same holds
  // for `where` below.
  EXPECT_EQ(document["output"].get<std::string>().size(), 153u);
  // JSON arrays compare in order, so the sequence of the states is fixed as well as their names.
  EXPECT_EQ(document["states"], json({"queued", "preparing", "ready", "stopped", "failed"}));
  EXPECT_EQ(document["exit_codes"].size(), 14u);
  EXPECT_EQ(document["dev_yaml"]["path"], ".tavrel/dev.yaml");
  EXPECT_EQ(document["dev_yaml"]["where"].get<std::string>().size(), 344u);
  EXPECT_EQ(keys_of(document["dev_yaml"]), (std::vector<std::string>{"example", "path", "schema", "where"}));

  const json& env = document["environment"];
  EXPECT_EQ(env.size(), 13u);
  for (const auto& [name, text] : env.items()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.starts_with("TAVREL_"));
    EXPECT_EQ(text.get<std::string>().find('\n'), std::string::npos);
  }
  // The defaults the texts name are the ones the commands use.
  struct Case {
    const char* name;
    std::string_view value;
  };
  // Looks for each constant inside the text that documents its variable, so changing a default
  // without its description, or the reverse, fails here. The lookup is on a const object, so the
  // four names must be members of `environment`.
  for (const Case& c : {Case{"TAVREL_DISPATCH_PROJECT", kLabMonorepoProject},
                        Case{"TAVREL_DOCS_URL", kDocsSiteRule},
                        Case{"TAVREL_SYNTHETIC_HOSTS", kSyntheticDefaultHosts},
                        Case{"TAVREL_SYNTHETIC_DEEP_URL", kSyntheticDeepHealthUrl}}) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(env[c.name].get<std::string>().find(c.value), std::string::npos);
  }
  EXPECT_EQ(kSyntheticDefaultHosts.find(' '), std::string_view::npos);
  EXPECT_TRUE(kSyntheticDeepHealthUrl.starts_with("http://"));
  EXPECT_TRUE(kSyntheticDeepHealthUrl.ends_with(":8080/api/health/deep"));
  const std::string config_dir = env["TAVREL_CONFIG_DIR"];
  // The literal '\\' is one backslash. The text must hold exactly one, as in %APPDATA%\tavrel; a
  // doubly escaped literal in the source would give two.
  EXPECT_EQ(std::count(config_dir.begin(), config_dir.end(), '\\'), 1);
  EXPECT_TRUE(config_dir.ends_with("%APPDATA%\\tavrel)"));
}

TEST(CatalogueDocument, RowsNameTheValuesTheCommandsUse) {
  // By the table rows, which still have their covers: "dev" stands for several rows.
  const json commands = catalogue_entries();
  struct Case {
    std::string_view command;
    std::string_view value;
  };
  // Rows are found by how their usage line begins, and the first match wins. The space after
  // "tavrel doctor" ends the word, so a longer command name starting the same way does not match.
  for (const Case& c : {Case{"tavrel doctor ", kLocalSiteHost},
                        Case{"tavrel herdr ", kHerdrManifest},
                        Case{"tavrel synthetic ", kSyntheticDefaultHosts},
                        Case{"tavrel synthetic ", kSyntheticDeepHealthUrl},
                        Case{"tavrel dev <service> --target lab [--clone]", devkit::kPublicGitHost},
                        Case{"tavrel dev <service> [--target site]", kNodeDownloadSite}}) {
    SCOPED_TRACE(c.command);
    const auto entry = std::find_if(commands.begin(), commands.end(), [&](const json& e) {
      return e["command"].get<std::string>().starts_with(c.command);
    });
    ASSERT_NE(entry, commands.end());
    // The value must stand between backticks, which rules out a match inside a longer host name or
    // URL.
    EXPECT_NE((*entry)["does"].get<std::string>().find("`" + std::string(c.value) + "`"), std::string::npos);
  }
}

TEST(CatalogueDocument, DevfileExampleIsAValidDevfile) {
  const std::string_view example = devfile_example();
  // Counts line ends: the example's first line follows the raw string's opening delimiter
  // directly, so there is no empty line in front, and the last of the 80 lines ends with a newline
  // too.
  EXPECT_EQ(std::count(example.begin(), example.end(), '\n'), 80);
  EXPECT_TRUE(example.ends_with("\n"));
  auto devfile = devkit::parse_devfile_text(example);
  // Fatal, with the parser's error as the message, because the lines below dereference the result.
  ASSERT_TRUE(devfile.has_value()) << devfile.error();
  EXPECT_EQ(devkit::check_devfile(*devfile), std::vector<std::string>{});
  EXPECT_EQ(devfile->environment, "tavrelng");
  ASSERT_TRUE(devfile->services.contains("frontend"));
  const auto& frontend = devfile->services.at("frontend");
  EXPECT_EQ(frontend.port, 3000);
  ASSERT_TRUE(frontend.config.has_value());
  // Counts the keys by the kind of their source. A kind that does not occur reads as 0 through
  // operator[], so it fails as a wrong number.
  std::map<devkit::KeySource::Kind, int> kinds;
  for (const auto& [name, source] : frontend.config->keys) ++kinds[source.kind];
  // The counted kinds make 34 + 1 + 3 + 5 = 43 keys; the six keys with a fixed `value` are not
  // counted here. Adding or removing a key of a counted kind in the example changes its number.
  EXPECT_EQ(kinds[devkit::KeySource::Kind::kRender], 34);
  EXPECT_EQ(kinds[devkit::KeySource::Kind::kHost], 1);
  EXPECT_EQ(kinds[devkit::KeySource::Kind::kUrl], 3);
  EXPECT_EQ(kinds[devkit::KeySource::Kind::kVault], 5);
  EXPECT_TRUE(frontend.process_env.contains("NODE_OPTIONS"));
}

TEST(RegistryStep, EntriesGetTheRoutesAndToolsOfWhatTheyCover) {
  // Has to be a copy: operator[] returns a reference into the temporary document, which is gone
  // after this statement, and binding a reference to it would not keep it alive.
  const json commands = catalogue_document()["commands"];
  // An entry without covers keeps the routes and tool of its row.
  const auto whoami = std::find_if(commands.begin(), commands.end(),
                                   [](const json& e) { return e["command"] == "tavrel whoami"; });
  EXPECT_EQ((*whoami)["api"], json({"GET /api/me"}));
  EXPECT_EQ((*whoami)["mcp"], "whoami");

  // "ws windows *" takes every command below `ws windows`, in catalogue order.
  std::vector<std::string> below;
  // Rebuilds the expected tool list from the catalogue: for each row its own tool, if it has one,
  // then its extra tools. The trailing space in the prefix leaves out `ws windows` itself, as the
  // pattern does.
  for (const auto& row : build_tool_catalog()) {
    const std::string name = row.name();
    if (!name.starts_with("ws windows ")) continue;
    if (const ToolDefinition* tool = row.tool()) below.emplace_back(tool->name);
    for (const auto& extra : row.extra_tools) below.emplace_back(extra.name);
  }
  // Keeps the comparison from passing on an empty or trivial list.
  ASSERT_GT(below.size(), 5u);
  std::string joined;
  for (const auto& name : below) joined += (joined.empty() ? "" : " | ") + name;
  const json* windows = entry_covering(commands, "ws windows *");
  ASSERT_NE(windows, nullptr);
  EXPECT_EQ((*windows)["mcp"], joined);

  // A row's own remark and bars give way to the tools' names.
  EXPECT_EQ((*entry_covering(commands, "fleet roles"))["mcp"], "fleet_roles | fleet_adopt");

  // Every `dev` entry carries the same six tools and the dev routes.
  int dev_entries = 0;
  for (const auto& entry : commands) {
    // Only entries covering exactly ["dev"] count. The default empty array lets the row without
    // `covers` pass through as a mismatch.
    if (entry.value("covers", json::array()) != json({"dev"})) continue;
    ++dev_entries;
    EXPECT_EQ(entry["mcp"], "dev_doctor | dev_status | dev_exec | dev_task | dev_migrations | dev_task_undo");
    EXPECT_NE(std::find(entry["api"].begin(), entry["api"].end(), "GET /api/dev/cli"), entry["api"].end());
  }
  EXPECT_GT(dev_entries, 1);
}

TEST(RegistryStep, SharedRoutesOnceSharedToolsEachTime) {
  // One entry covering every catalogue row: a route that several rows call comes once, and the
  // tool names come as often as the rows bring them.
  json all = json::array();
  std::size_t tools = 0;
  std::size_t route_mentions = 0;
  std::set<std::string> routes;
  json covers = json::array();
  for (const auto& row : build_tool_catalog()) {
    covers.push_back(row.name());
    // Routes, as "METHOD path", and the names of other services go into one set, because an
    // entry's `api` lists both together.
    for (const auto& route : row.api_routes) {
      ++route_mentions;
      routes.insert(std::string(route.method) + " " + std::string(route.path));
    }
    for (auto service : row.other_services) {
      ++route_mentions;
      routes.insert(std::string(service));
    }
    if (row.tool() != nullptr) ++tools;
    tools += row.extra_tools.size();
  }
  // Without at least one repeated route the test could not tell removing duplicates from plain
  // copying.
  ASSERT_GT(route_mentions, routes.size()) << "no route is shared any more: pick another case";
  // The old `mcp` text holds a bar of its own, so leaving it in front of the generated names would
  // upset the count of bars below.
  all.push_back({{"command", "tavrel everything"}, {"covers", covers}, {"mcp", "left|behind"}});
  // An element that is no object must come through command_registry() unchanged, which the last
  // check confirms.
  all.push_back("not an entry");
  command_registry(all);
  const auto api = all[0]["api"].get<std::vector<std::string>>();
  EXPECT_EQ(std::set<std::string>(api.begin(), api.end()).size(), api.size());
  EXPECT_EQ(api.size(), routes.size());
  const std::string mcp = all[0]["mcp"];
  // Names are joined by bars, so n names have n - 1 of them: "a | b | c" has two bars and three
  // names.
  EXPECT_EQ(static_cast<std::size_t>(std::count(mcp.begin(), mcp.end(), '|')) + 1, tools);
  EXPECT_EQ(all[1], "not an entry");
}

TEST(DescribeListing, UsageLinesExitCodesAndPointer) {
  // One proper entry and three without a usable usage line: a string, an empty object and a
  // numeric `command`. Each of the three still takes a line holding just the indent. The document
  // has no `exit_codes`, yet the listing prints them, so they do not come from the document passed
  // in.
  const json document{{"commands", json::array({{{"command", "tavrel a b"}}, "not an entry", json::object(),
                                                {{"command", 7}}})}};
  const std::string listing = describe_listing(document);
  EXPECT_TRUE(listing.starts_with("Commands:\n  tavrel a b\n  \n  \n  \nExit codes:\n   0  done\n"));
  // Codes are right-aligned to two digits behind the indent: three spaces before 9, two before 13.
  EXPECT_NE(listing.find("\n   9  the portal's CA changed"), std::string::npos);
  EXPECT_NE(listing.find("\n  13  tavrel netbird renew:"), std::string::npos);
  EXPECT_TRUE(listing.ends_with("(instruction in data.instruction)\nThe full schema: tavrel describe --json\n"));
}

TEST(RunDescribe, WritesTheDocumentOrTheListing) {
  struct Case {
    bool json_form;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.json_form);
    StringWriter out;
    StringWriter err;
    Output output(out, err, c.json_form);
    EXPECT_EQ(run_describe(output), 0);
    EXPECT_EQ(err.text(), "");
    const json document = catalogue_document();
    if (c.json_form) {
      // The JSON form is one record on one line, its single newline being the terminator; line
      // breaks inside texts, such as the devfile example's, are escaped in JSON and do not count.
      ASSERT_EQ(std::count(out.text().begin(), out.text().end(), '\n'), 1);
      const json record = json::parse(out.text());
      EXPECT_EQ(record["data"], document);
      EXPECT_EQ(record["ok"], true);
      EXPECT_EQ(record["type"], "result");
    } else {
      // The plain form is the listing byte for byte, with no envelope or extra newline around it.
      EXPECT_EQ(out.text(), describe_listing(document));
    }
  }
}

}  // namespace
}  // namespace tavrel::describe
