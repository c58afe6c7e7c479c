/*
 * Drives the hermes command line and turns its printed text into projects, states and outcomes.
 * The free functions only parse or build strings; HermesSession runs the program through call(),
 * which charges each run to one deadline, and answered() narrows that to the output of a run that
 * succeeded. Finding a project means listing them all, then showing them one by one until a folder
 * line matches. The methods on the mcp_servers.tavrel keys use call() directly, because there a
 * nonzero exit code is an answer (nothing set) and not a failure.
 */
#include "cli/src/agents/hermes.hpp"
#include "cli/src/agents/signed_in.hpp"

#include <algorithm>

#include "cli/src/base/plumbing/record_readers.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"

namespace tavrel {

namespace {

constexpr std::chrono::seconds kBudget{60};
constexpr std::chrono::seconds kCallLimit{20};

// Brings a path to one spelling for comparison: "C:/Work/App/" becomes "c:\work\app". Only ASCII
// letters are folded, so names that differ in the case of other letters stay different.
std::string normalised_folder(std::string_view text) {
  std::string out(trim_ascii_space(text));
  while (!out.empty() && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  for (char& c : out) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::vector<HermesProject> parse_hermes_project_list(std::string_view output) {
  std::vector<HermesProject> projects;
  for (std::string_view line : text_lines(output)) {
    // The aggregate is filled by position, so the listing's name lands in `slug` and its current
    // mark in `active`; reordering the fields of HermesProject would break this.
    if (auto entry = parse_project_listing_line(line))
      projects.push_back(HermesProject{std::move(entry->name), entry->folders, entry->current, entry->archived});
  }
  return projects;
}

// Nothing ends the section once the heading is seen, so each later line that is not blank counts
// as a folder. "  * C:\work\app (primary)" yields "C:\work\app (primary)": the marker goes, the
// note stays for hermes_folder_matches to allow.
std::vector<std::string> parse_hermes_show_folders(std::string_view output) {
  std::vector<std::string> folders;
  bool in_folders = false;
  for (std::string_view line : text_lines(output)) {
    if (!in_folders) {
      in_folders = trim_ascii_space(line) == "folders:";
      continue;
    }
    std::string_view name = trim_ascii_space(line);
    while (name.starts_with('*')) name.remove_prefix(1);
    name = trim_ascii_space(name);
    if (!name.empty()) folders.emplace_back(name);
  }
  return folders;
}

bool hermes_folder_matches(std::string_view line, std::string_view folder) {
  const std::string shown = normalised_folder(line);
  const std::string wanted = normalised_folder(folder);
  // The space and parenthesis are part of the prefix so that "c:\work\app (primary)" matches
  // "c:\work\app" while "c:\work\app2" does not.
  return shown == wanted || shown.starts_with(wanted + " (");
}

// What follows the product name is kept as it is apart from case: "tavrel-cli" gives "Tavrel
// -CLI", from which hermes_slug makes "tavrel-cli". The check for an empty name also protects the
// name[0] access further down.
std::string hermes_display_name(std::string_view repository) {
  constexpr std::string_view kProduct = "tavrel";
  if (repository.empty() || repository == kProduct) return "Tavrel";
  if (repository.starts_with(kProduct)) {
    std::string rest(repository.substr(kProduct.size()));
    for (char& c : rest)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return "Tavrel " + rest;
  }
  std::string name(repository);
  if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return "Tavrel " + name;
}

std::string hermes_slug(std::string_view display_name) {
  std::string slug, run;
  auto flush = [&] {
    // An empty run adds nothing, so neighbouring separators give a single "-" and none appears at
    // either end.
    if (run.empty()) return;
    slug += (slug.empty() ? "" : "-") + run;
    run.clear();
  };
  for (char c : display_name) {
    if (c >= 'A' && c <= 'Z') run += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) run += c;
    else flush();
  }
  // The last run has no separator after it to end it.
  flush();
  return slug;
}

// "Created project tavrel-ng (p12)" gives the pair "tavrel-ng" and "p12". The first line with the
// prefix decides: if it has no " (", the result is none and later lines are not tried.
std::optional<std::pair<std::string, std::string>> parse_hermes_created(std::string_view output) {
  constexpr std::string_view kPrefix = "Created project ";
  for (std::string_view line : text_lines(output)) {
    line = trim_ascii_space(line);
    if (line.size() < 16 || !line.starts_with(kPrefix)) continue;
    const std::string_view rest = line.substr(kPrefix.size());
    const std::size_t open = rest.find(" (");
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view id = rest.substr(open + 2);
    while (id.ends_with(')')) id.remove_suffix(1);
    return std::make_pair(std::string(rest.substr(0, open)), std::string(id));
  }
  return std::nullopt;
}

namespace {
// Sessions keep a reference to their clock, so the default one is a static that outlives them.
Clock& hermes_system_clock() {
  static SystemClock clock;
  return clock;
}
}  // namespace

HermesSession::HermesSession(CommandRunner& runner, std::filesystem::path program)
    : HermesSession(runner, std::move(program), hermes_system_clock()) {}

// The 60 s start at construction, so time spent before the first call counts too.
HermesSession::HermesSession(CommandRunner& runner, std::filesystem::path program, Clock& clock)
    : runner_(runner), program_(std::move(program)), clock_(clock), deadline_(clock.steady_now() + kBudget) {}

std::optional<CapturedOutput> HermesSession::call(const std::vector<std::string>& args) {
  const auto left = deadline_ - clock_.steady_now();
  // With the budget used up, hermes is not started at all.
  if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  // With 50 s already spent, this call gets the smaller of 20 s and 10 s, so it cannot outlast the
  // session's deadline.
  return run_agent_program(runner_, program_, args, std::min<std::chrono::nanoseconds>(kCallLimit, left));
}

std::optional<std::string> HermesSession::answered(const std::vector<std::string>& args) {
  auto run = call(args);
  if (!run || !run->success) return std::nullopt;
  return std::move(run->stdout_text);
}

std::expected<std::optional<std::string>, bool> HermesSession::find_project(const std::vector<HermesProject>& projects,
                                                                            const std::filesystem::path& folder) {
  for (const HermesProject& project : projects) {
    // These can never be a match, and skipping them saves one hermes run each.
    if (project.archived || project.folders == 0) continue;
    auto shown = answered({"project", "show", project.slug});
    // One project that cannot be shown ends the search with an error, not with "none found":
    // create_project would otherwise add a second project for a folder that may already have one.
    if (!shown) return std::unexpected(false);
    for (const std::string& line : parse_hermes_show_folders(*shown))
      if (hermes_folder_matches(line, folder.string())) return std::optional<std::string>(project.slug);
  }
  return std::optional<std::string>();
}

std::optional<nlohmann::json> HermesSession::project_for_folder(const std::filesystem::path& folder) {
  auto list = answered({"project", "list", "--all"});
  if (!list) return std::nullopt;
  auto found = find_project(parse_hermes_project_list(*list), folder);
  if (!found) return std::nullopt;
  if (*found) return nlohmann::json{{"ready", true}, {"slug", **found}};
  return nlohmann::json{{"ready", false}};
}

nlohmann::json HermesSession::create_project(const std::filesystem::path& folder, std::string_view repository) {
  auto list = answered({"project", "list", "--all"});
  if (!list) return {{"state", "unavailable"}};
  const std::vector<HermesProject> projects = parse_hermes_project_list(*list);
  auto found = find_project(projects, folder);
  if (!found) return {{"state", "unavailable"}};
  if (*found) return {{"state", "reused"}, {"slug", **found}};
  const std::string name = hermes_display_name(repository);
  const std::string base = hermes_slug(name);
  std::string slug = base;
  auto taken = [&](const std::string& candidate) {
    return std::any_of(projects.begin(), projects.end(), [&](const HermesProject& p) { return p.slug == candidate; });
  };
  // The list was taken with --all, so the slugs of archived projects count as taken too. With
  // "tavrel-ng" and "tavrel-ng-2" listed, the result is "tavrel-ng-3".
  for (int n = 2; taken(slug); ++n) slug = base + "-" + std::to_string(n);
  // The new project becomes the active one only when no listed project is, so an existing choice
  // is left alone.
  const bool use = std::none_of(projects.begin(), projects.end(), [](const HermesProject& p) { return p.active; });
  std::vector<std::string> args = {"project", "create", "--slug", slug, "--primary", folder.string(),
                                   "--description", "Created by Tavrel for the development of " + std::string(repository)};
  if (use) args.push_back("--use");
  args.push_back("--");
  args.push_back(name);
  auto created = answered(args);
  if (!created) return {{"state", "failed"}};
  auto ids = parse_hermes_created(*created);
  // Without the slug and id there is nothing to report, so output lacking that line counts as
  // failed even after exit code 0.
  if (!ids) return {{"state", "failed"}};
  return {{"state", "created"}, {"slug", ids->first}, {"id", ids->second}, {"active", use}};
}

// Any command already set under the key counts as kAlreadySet, whatever it names, and is left
// untouched.
HermesRegistration HermesSession::register_server() {
  auto run = call({"config", "get", "mcp_servers.tavrel.command"});
  if (!run || !run->exit_code) return HermesRegistration::kNotDone;
  if (*run->exit_code == 0) return HermesRegistration::kAlreadySet;
  // The arguments go first because the command is the key tested above. If the second call fails,
  // the next run still finds no command and sets both; the other way round, it would see
  // kAlreadySet with the arguments missing.
  auto args = call({"config", "set", "mcp_servers.tavrel.args", "[\"mcp\"]"});
  if (!args || args->exit_code != 0) return HermesRegistration::kNotDone;
  auto command = call({"config", "set", "mcp_servers.tavrel.command", "tavrel"});
  return command && command->exit_code == 0 ? HermesRegistration::kRegistered : HermesRegistration::kNotDone;
}

// Shows the project first, since the first line of that output ends with " (archived)" when there
// is nothing left to do.
UnlinkOutcome HermesSession::archive_project(const std::string& key) {
  if (auto shown = answered({"project", "show", key})) {
    std::string_view line = std::string_view(*shown).substr(0, shown->find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.ends_with(" (archived)")) return UnlinkOutcome::kGone;
    return answered({"project", "archive", key}) ? UnlinkOutcome::kRemoved : UnlinkOutcome::kFailed;
  }
  // A failed show does not tell a missing project from a hermes that did not answer, so the list
  // settles it; without a list the outcome stays kFailed.
  auto list = answered({"project", "list", "--all"});
  if (!list) return UnlinkOutcome::kFailed;
  for (const HermesProject& project : parse_hermes_project_list(*list))
    if (project.slug == key) return UnlinkOutcome::kFailed;
  return UnlinkOutcome::kGone;
}

std::optional<bool> HermesSession::server_configured() {
  auto run = call({"config", "get", "mcp_servers.tavrel.command"});
  if (!run || !run->exit_code) return std::nullopt;
  return *run->exit_code == 0;
}

std::expected<std::optional<std::string>, bool> HermesSession::server_command() {
  auto run = call({"config", "get", "mcp_servers.tavrel.command"});
  if (!run || !run->exit_code) return std::unexpected(false);
  if (*run->exit_code != 0) return std::optional<std::string>();
  // Trimmed because remove_server compares the text exactly, and a line end would make "tavrel"
  // differ.
  return std::optional<std::string>(std::string(trim_ascii_space(run->stdout_text)));
}

UnlinkOutcome HermesSession::remove_server() {
  auto command = server_command();
  if (!command) return UnlinkOutcome::kFailed;
  if (!*command) return UnlinkOutcome::kGone;
  // Only the exact value register_server writes is taken back; a full path to a tavrel program
  // gives kKept.
  if (**command != "tavrel") return UnlinkOutcome::kKept;
  // Unsets the parent key, which covers both the command and the arguments.
  auto run = call({"config", "unset", "mcp_servers.tavrel"});
  return run && run->exit_code == 0 ? UnlinkOutcome::kRemoved : UnlinkOutcome::kFailed;
}

}  // namespace tavrel
