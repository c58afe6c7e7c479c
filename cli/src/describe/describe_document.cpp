/*
 * Builds the reference document that describes the program, and the plain listing made from such a
 * document. catalogue_document gathers the exit codes, the environment variables, the joined
 * command tables and the devfile example into one object, then hands the commands to the registry
 * step. describe_listing takes a finished document and prints its usage lines, followed by the
 * exit codes. Both draw the codes from exit_code_table, so the two forms agree on them.
 */
#include <string>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/describe/describe.hpp"
#include "cli/src/registry/registry.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"

namespace tavrel::describe {

namespace {

constexpr std::string_view kOutputConvention =
    "--json: JSON lines on stdout: {type: step|action|warning, message, data?} while working, then one "
    "{type: result, ok, code, data | error + next, warnings}";

constexpr std::string_view kDevfileWhere =
    "a recipe is the central app catalog's (an app manifest's `dev`: tavrel catalog apps), read from the portal "
    "at run time, else the copy built into tavrel; a repository's own .tavrel/dev.yaml is read only with "
    "--repo-devfile (dev, up, down), and then it wins. Every run says which catalog it used: a step with key "
    "catalog.portal or catalog.builtin";

// Joins up to three pieces; those left out are empty views and add nothing. It lets a default
// value's constant sit inside a sentence: text("x (default ", "a", ")") gives "x (default a)".
std::string text(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::string out(a);
  out += b;
  out += c;
  return out;
}

// Maps each variable's name to its explanation. nlohmann::json keeps object keys sorted, so the
// order of the assignments does not show in the output.
nlohmann::json environment_texts() {
  nlohmann::json env = nlohmann::json::object();
  env["TAVREL_AGENT"] =
      "the agent acting for the person (sent as X-Tavrel-Agent, recorded in the audit ledger); CLAUDECODE=1 means "
      "claude-code";
  env["TAVREL_APPS_CREDENTIALS"] =
      "tavrel apps and tavrel fleet plan|change: a machine identity's credentials file (mode 0600, the devvm-build "
      "runner's): every call with that client's own short-lived token instead of a login";
  env["TAVREL_CONFIG_DIR"] = "where the session and the pinned CA live (default ~/.config/tavrel, %APPDATA%\\tavrel)";
  // The default is taken from the constant, so the text follows when the constant changes. The
  // same holds for the other entries built with text().
  env["TAVREL_DISPATCH_PROJECT"] = text("tavrel issues: the GitLab project (default ", kLabMonorepoProject, ")");
  env["TAVREL_DOCS_URL"] = text("the documentation site's address (tavrel docs); default: ", kDocsSiteRule);
  env["TAVREL_GITLAB_TOKEN"] = "tavrel issues (dry run, status): a GitLab token instead of git's credential";
  env["TAVREL_GITLAB_URL"] = "tavrel issues: the GitLab base URL when it is not https://<TAVREL_GITLAB_HOST>";
  env["TAVREL_POLL_SECONDS"] = "how often to look again while waiting (default 5)";
  env["TAVREL_PORTAL"] = "the portal's URL for the first login";
  env["TAVREL_SYNTHETIC_CREDENTIALS"] =
      "tavrel synthetic: the synthetic user's credentials file (default <config dir>/synthetic.json, mode 0600)";
  env["TAVREL_SYNTHETIC_DEEP_URL"] = text(
      "tavrel synthetic: the portal's internal deep health URL, checked once per run (default ",
      kSyntheticDeepHealthUrl, ")");
  env["TAVREL_SYNTHETIC_HOSTS"] = text("tavrel synthetic: the hosts to check (default ", kSyntheticDefaultHosts, ")");
  env["TAVREL_SYNTHETIC_RETRY_SECONDS"] = "tavrel synthetic --after-deploy: seconds between the 3 retries (default 10)";
  return env;
}

// Two spaces, the code right-aligned in two columns, two spaces and the meaning.
std::string exit_code_line(const ExitCodeRow& row) {
  std::string code = std::to_string(row.code);
  // The size test also guards the subtraction, which is unsigned: a code of three digits would
  // otherwise ask for a huge number of spaces. Code 5 becomes " 5" and 13 stays "13", so the
  // meanings line up.
  if (code.size() < 2) code.insert(0, 2 - code.size(), ' ');
  return "  " + code + "  " + row.text + "\n";
}

}  // namespace

// Returns a view of the output layer's own table, not a copy, so the document and the listing
// cannot drift from it.
std::span<const ExitCodeRow> exit_code_table() { return kExitCodeTexts; }

void exit_code_objects(std::span<const ExitCodeRow> rows, std::vector<nlohmann::json>& into) {
  // A braced list of pairs that start with a string becomes a JSON object, here {"code": 5,
  // "meaning": "..."} for code 5.
  for (const auto& row : rows) into.push_back({{"code", row.code}, {"meaning", row.text}});
}

nlohmann::json catalogue_entries() {
  nlohmann::json commands = nlohmann::json::array();
  // The braced list holds const elements, so `auto` copies each table. That copy is what makes it
  // possible to move the entries out below.
  for (auto table : {catalogue_entries_part1(), catalogue_entries_part2(), catalogue_entries_part3(),
                     catalogue_entries_part4(), catalogue_entries_part5()}) {
    // A value that is not an array adds nothing; without the test, an object's member values would
    // be taken for entries.
    if (!table.is_array()) continue;
    for (auto& entry : table) commands.push_back(std::move(entry));
  }
  return commands;
}

// Builds a new document on each call. The commands have to be in place before the registry step,
// which works on that array.
nlohmann::json catalogue_document() {
  std::vector<nlohmann::json> exit_codes;
  // exit_code_objects appends one object per table row, so this size is exact and the vector does
  // not grow again.
  exit_codes.reserve(exit_code_table().size());
  exit_code_objects(exit_code_table(), exit_codes);
  nlohmann::json document = nlohmann::json::object();
  document["name"] = "tavrel";
  document["version"] = build_identity().version;
  document["output"] = kOutputConvention;
  document["exit_codes"] = std::move(exit_codes);
  document["environment"] = environment_texts();
  document["commands"] = catalogue_entries();
  document["dev_yaml"] = {{"path", ".tavrel/dev.yaml"},
                          {"schema", "portal/devkit/src/devfile"},
                          {"where", kDevfileWhere},
                          {"example", devfile_example()}};
  // A flat list of strings becomes a JSON array, while the list of pairs for `dev_yaml` above
  // becomes an object.
  document["states"] = {"queued", "preparing", "ready", "stopped", "failed"};
  // Runs last because it needs the joined list of all five tables; before this step the entries
  // hold only what their rows gave them.
  command_registry(document["commands"]);
  return document;
}

// Takes only the usage lines from `document`; the exit codes come from exit_code_table, whatever
// the document holds under that key.
std::string describe_listing(const nlohmann::json& document) {
  std::string listing = "Commands:\n";
  // find gives end() for an absent key and also for a document that is not an object, so either
  // case leaves the "Commands:" heading with no lines under it.
  if (auto it = document.find("commands"); it != document.end() && it->is_array()) {
    for (const auto& entry : *it) {
      listing += "  ";
      if (entry.is_object()) {
        // get_ref throws when the value has another type, so the string test has to come first. An
        // entry without a usable command still takes a line, holding just the two spaces of the
        // indent.
        if (auto command = entry.find("command"); command != entry.end() && command->is_string())
          listing += command->get_ref<const std::string&>();
      }
      listing += "\n";
    }
  }
  listing += "Exit codes:\n";
  for (const auto& row : exit_code_table()) listing += exit_code_line(row);
  listing += "The full schema: tavrel describe --json\n";
  return listing;
}

}  // namespace tavrel::describe
