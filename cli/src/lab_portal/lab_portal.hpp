#pragma once
// `develop` (the lab's scenario tests, their CI run and the person's builds), `try` (the person's
// remote Try environments) and `sites` (the portal's server inventory). Each relays the portal:
// one request, the answer as the result's data, a short human text read from a few fields that
// never fails on the answer's shape.

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// Adds `tests`, `run-tests [--yes]` and `builds` to the `develop` command word.
void add_develop_grammar(grammar::Command& develop);

/// The parsed `develop` subcommand.
struct DevelopCommand {
  enum class Kind { kTests, kRunTests, kBuilds };
  Kind kind = Kind::kTests;
  /// `run-tests --yes`; false for the other two.
  bool yes = false;
};
/// The subcommand the matches name; a missing or unknown one is a usage error (exit 2).
std::expected<DevelopCommand, CommandError> parse_develop_command(const grammar::Matches& develop_matches);
/// The record as logs and test failures show it: "Tests", "Builds" or "RunTests { yes: true }".
std::string describe_develop_command(const DevelopCommand& command);
/// For the tests' failure messages.
inline void PrintTo(const DevelopCommand& command, std::ostream* out) { *out << describe_develop_command(command); }
/// Carries out one `develop` case; `run-tests` without --yes is refused (exit 5) before the
/// sign-in is looked up.
Outcome run_develop_command(const grammar::Matches& develop_matches, RunContext& ctx);

/// The human texts of the three `develop` answers.
std::string render_develop_tests(const nlohmann::json& answer);
std::string render_develop_run(const nlohmann::json& answer);
std::string render_develop_builds(const nlohmann::json& answer);

/// Adds the eleven `try` subcommands to the `try` command word.
void add_try_grammar(grammar::Command& try_word);
/// What `try start` was given: `--catalog`, or `--app`, `--version` and `--data`.
struct TryStartArgs {
  std::optional<std::string> catalog, app, version, data;
};
/// What `try free` was given: the machines (at least one), `--scenario` and `--yes`.
struct TryFreeArgs {
  std::vector<std::string> machines;
  std::optional<std::string> scenario;
  bool yes = false;
};
/// The parsed `try` subcommand with its arguments: `start` fills `start`, `free` fills `free`, and
/// the six subcommands of one environment fill `id`.
struct TryCommand {
  enum class Kind { kStart, kLs, kShow, kCheck, kResetData, kExtend, kWake, kRm, kCatalog, kCapacity, kFree };
  Kind kind = Kind::kLs;
  TryStartArgs start;
  std::string id;
  TryFreeArgs free;
};
/// The subcommand the matches name; a missing or unknown one is a usage error (exit 2).
std::expected<TryCommand, CommandError> parse_try_command(const grammar::Matches& try_matches);
/// The record as logs and test failures show it, for example `Ls`, `Show(IdArg { id: "t1" })` or
/// `Free(FreeArgs { machines: ["p/a"], scenario: None, yes: false })`.
std::string describe_try_command(const TryCommand& command);
/// For the tests' failure messages.
inline void PrintTo(const TryCommand& command, std::ostream* out) { *out << describe_try_command(command); }
/// Carries out one `try` case. Everything starts with the sign-in; then an unusable id ("", "."
/// or "..") is refused (exit 2) before anything is sent.
Outcome run_try(const grammar::Matches& try_matches, RunContext& ctx);
/// The body of the start request: {"catalog"} or {"app", "version", "data"}; with no choice the
/// usage error (exit 2) that points at `tavrel try catalog --json`.
std::expected<nlohmann::json, CommandError> build_start_request(const TryStartArgs& args);
/// Sends `POST /api/scenarios/<id>/<action>` and prints the answer with the view of one
/// environment; the refusal comes back reworded for Try.
Outcome post_try_action(PortalClient& client, Output& out, const std::string& id, std::string_view action);
/// The text member `key` on one line, or "-" when it is missing or no text.
std::string json_text_field(const nlohmann::json& value, std::string_view key);

/// The try family's wording of a refused request: the portal's `error` as the message, the
/// access wording for Try, and the hint chosen from the answer's `code` and `next`. `start`
/// marks the start request; `hint_id` is the id the person gave, if any.
CommandError adapt_try_refusal(CommandError refusal, bool start, const std::optional<std::string>& hint_id);

/// One environment: "<id>  <state>  <title>", then its address, progress, failure and expiry.
std::string render_try_environment(const nlohmann::json& environment);
/// The view of one environment, then "  <login>: ok|fail|-" for each of its `users`.
std::string render_try_check(const nlohmann::json& answer);
/// The environments of `try ls` with the quota line.
std::string render_try_list(const nlohmann::json& answer);
/// The scenarios of `try catalog`.
std::string render_try_catalog(const nlohmann::json& answer);
/// The hosts of `try capacity`, what waits and whether the person may free machines.
std::string render_try_capacity(const nlohmann::json& answer);
/// What `try free --yes` switched off and what it did not.
std::string render_try_free(const nlohmann::json& answer);

/// Adds `map [--env ENV]` and `show SITE` to the `sites` command word.
void add_sites_grammar(grammar::Command& sites);
/// Carries out one `sites` case; its failures go back to the common failure handling.
Outcome run_sites_command(const grammar::Matches& sites_matches, RunContext& ctx);

/// The text elements of an array joined by ", " (others skipped); empty for anything else.
std::string join_text_items(const nlohmann::json* value);
/// The human text of `sites map`: the summary, then every wave with its sites.
std::string render_sites_map(const nlohmann::json& answer);
/// The human text of `sites show`: the site, its hosts and its replication edges.
std::string render_site(const nlohmann::json& answer);

}  // namespace tavrel
