#pragma once
// The synthetic run inside the family: the judgements of each check's answer, the credentials of
// the synthetic user and developer, the result rows and their three forms (JSON, the human
// report, the metrics text), and the run itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/given_url.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel::monitoring {

/// The options of `synthetic`, as given (the lists are split, and the hosts' default taken, by
/// the run).
struct SyntheticArgs {
  std::optional<std::string> hosts;
  bool after_deploy = false;
  std::optional<std::string> checks;
  /// --push, a user and password in it read as its credential.
  std::optional<GivenUrl> push;
  std::uint64_t timeout = 10;  // seconds for each request
};
/// The options of a parse of `synthetic`; a parse without a timeout, or with a --push whose user and
/// password the secrets rule would not let go there, is a usage error.
std::expected<SyntheticArgs, CommandError> read_synthetic_args(const grammar::Matches& matches);

/// The thirteen checks in their canonical order, which is also the order they run in.
inline constexpr std::string_view kSyntheticChecks[] = {"page",      "health",      "entry",   "entry_links", "first_visit",
                                                        "first_day", "cli",         "installer", "health_deep", "login",
                                                        "docs_root", "docs_fr",     "docs_es"};
/// The checks run when none are named, in that order.
inline constexpr std::string_view kDefaultSyntheticChecks = "page,health,cli,installer,login,health_deep";
/// The title the web app's and the documentation site's pages carry.
inline constexpr std::string_view kDocsTitle = "Tavrel Ondix";

/// Nothing when the answer is what a healthy portal gives for the check, else why not.
std::optional<std::string> judge_synthetic_answer(std::string_view check, std::uint16_t status, std::string_view body,
                                                  const std::optional<std::string>& username);
/// Nothing when the entry answer shows an anonymous caller nothing private, else why.
std::optional<std::string> judge_anonymous_entry(std::string_view body);

/// One tile of the entry answer as `entry_links` follows it.
struct EntryTile {
  std::string id;
  std::string url;
};
/// The tiles with a text id and url, or "not JSON" / "the JSON has no services".
std::expected<std::vector<EntryTile>, std::string> read_entry_tiles(std::string_view body);
/// One followed tile: its status, or the text of the failure to reach it.
struct TileProbe {
  EntryTile tile;
  std::variant<std::uint16_t, std::string> outcome;
};
/// "<id> <url> ok|FAIL <status or failure>".
std::string tile_probe_line(const TileProbe& probe);
/// The detail of `entry_links` and, when it fails, why.
std::pair<std::string, std::optional<std::string>> judge_entry_links(const std::vector<TileProbe>& probes);

/// The credentials of one synthetic identity.
struct SyntheticCredentials {
  std::string token_url;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string username;
  std::string password;
};
/// A credentials file: not there, defective (why), or read; with the token of this run and the
/// warning about the file's mode to show.
struct SyntheticIdentity {
  std::optional<std::string> defect;
  std::optional<SyntheticCredentials> credentials;
  std::optional<std::string> cached_token;
  std::optional<std::string> warning;
  bool absent() const { return !defect && !credentials; }
};
/// Reads a credentials file; a file that is not there is no failure. A token address that would
/// carry the password in clear over a link is a defect ("<path>: token_url must be an https://
/// address: ..."); a file that its group or others may read is read, with a warning.
SyntheticIdentity load_synthetic_credentials(const std::filesystem::path& path);
/// TAVREL_SYNTHETIC_CREDENTIALS when set and not empty, else `synthetic.json` in the folder.
std::filesystem::path synthetic_credentials_path(const Env& env, const std::filesystem::path& config_dir);
/// TAVREL_SYNTHETIC_DEV_CREDENTIALS when set and not empty, else `synthetic-dev.json`.
std::filesystem::path synthetic_dev_credentials_path(const Env& env, const std::filesystem::path& config_dir);
/// The host trimmed, without trailing "/", with "https://" put in front unless it has a scheme.
std::string host_base_url(std::string_view host);

/// How one check ended.
enum class SyntheticOutcome { kOk, kFail, kSkip };

/// One check on one host.
struct SyntheticCheck {
  std::string name;
  SyntheticOutcome outcome = SyntheticOutcome::kOk;
  std::optional<std::uint16_t> status;
  std::uint64_t ms = 0;
  std::optional<std::string> error;
  std::optional<std::string> detail;
  std::vector<std::pair<std::string, std::uint64_t>> steps;
};

/// The results of one host (or "internal", or the documentation host).
struct SyntheticHost {
  std::string host;
  std::vector<SyntheticCheck> checks;
};

/// The check's JSON object (sorted keys).
nlohmann::json synthetic_check_json(const SyntheticCheck& check);
/// The human report: one line per host, one per check, the detail's pieces indented below.
std::string render_synthetic_report(const std::vector<SyntheticHost>& hosts);
/// The metrics text of the run (skipped checks leave no sample).
std::string push_synthetic_metrics(const std::vector<SyntheticHost>& hosts, std::uint64_t unix_seconds);

}  // namespace tavrel::monitoring
