#pragma once
// The lab hosts' watchdogs: the disk watch (with its probes of the observability container) and
// the main watch. They run on a host with the host's own `glab` identity, never through the
// portal; each keeps one GitLab issue labelled "alert" open while its condition holds and
// notifies through `curl` to ntfy. Every program they start runs under a time limit and is
// killed with its process group when the limit passes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"

namespace tavrel {

/// The limit of every `glab`, `df` and `curl` call of the watches.
inline constexpr std::chrono::seconds kWatchCommandLimit{15};
/// The limit of one probe.
inline constexpr std::chrono::seconds kProbeLimit{100};
/// How long the disk watch may spend measuring sizes, all paths together.
inline constexpr std::chrono::seconds kSizeBudget{120};
/// The paths whose sizes the disk alert lists when DISK_WATCH_PATHS names none.
inline constexpr std::string_view kDefaultWatchPaths =
    "~/.cache/tavrel/target:~/.cache/cargo-target-agents:~/src/tavrel.worktrees:~/.claude/worktrees:"
    "/var/lib/docker/volumes:/srv/incus";

/// The settings of a watch run; production uses the defaults, tests shorten the budget or
/// play the clock.
struct WatchSettings {
  /// The project of the alerts when DISK_WATCH_PROJECT is unset or empty.
  std::string default_project = std::string(kLabMonorepoProject);
  /// The lab's error tracker and object store, named in the probe alert.
  std::string error_tracker_host = "errors.labs.tavrel.dev";
  std::string object_store_host = "s3.labs.tavrel.dev";
  /// The size measurement's budget.
  std::chrono::nanoseconds size_budget = kSizeBudget;
  /// The clock the budget is measured on.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  /// Whether each watch takes the lock that lets one run of it at a time; tests leave it off.
  bool take_lock = false;
  /// Where a run says what it goes on without (a lock it could not take); none says nothing.
  std::function<void(std::string_view)> warn;
};

/// The user's own runtime folder of the watches' locks: "$XDG_RUNTIME_DIR/tavrel", made
/// owner-only when missing. XDG_RUNTIME_DIR must be a folder (not a link) of this user that no
/// one else may enter, and the folder in it a folder of this user; otherwise the reason there is
/// none.
std::expected<std::filesystem::path, std::string> watch_lock_folder(const Env& env);

/// The lock of one watch run (`kind`: "disk-watch", "main-watch") in `watch_lock_folder`; held
/// until the value goes; none when the settings take no lock. Another run holding it fails
/// "<kind>: another run is going on (<lock file>): this one did nothing" (exit 1). Where no lock
/// can be taken (no runtime folder, a full or read-only disk) the run warns and goes on without
/// one: two alerts beat none.
std::expected<std::optional<LockFile>, CommandError> take_watch_lock(const Env& env, const WatchSettings& settings,
                                                                     std::string_view kind);

/// What a program run under a limit answers: its standard output (empty after a time-out or a
/// failed start) and whether it ended by itself in time with exit code 0.
struct WatchRun {
  std::string out;
  bool ok = false;
};

/// Runs `argv` (program first) with `input` on standard input (the null device when none) and
/// standard error discarded; a run past `limit` is killed with its process group, and one that
/// does not take its whole input answers nothing. Never fails.
/// `raw` keeps the output byte for byte apart from invalid UTF-8 (no trimming).
WatchRun run_watch_command(CommandRunner& runner, const std::vector<std::string>& argv,
                           std::optional<std::string> input, std::chrono::nanoseconds limit, bool raw = false);

/// GitLab's longest issue title, in characters.
inline constexpr std::size_t kMaxIssueTitleChars = 255;
/// The longest alert description a watch writes, in bytes: far below GitLab's limit and below
/// the 128 KiB that Linux allows one argument (the description goes to glab as one), and short
/// enough to be read as a page.
inline constexpr std::size_t kMaxAlertDescriptionBytes = 65536;

/// `text` as Markdown that shows as it is within one table cell and one line: line breaks
/// become spaces and the characters Markdown would read as markup are escaped.
std::string markdown_text(std::string_view text);
/// A Markdown link to `url` shown as `label` (already Markdown): the bytes that could end or
/// break the link's destination are percent-encoded; `label` alone when `url` is empty.
std::string markdown_link(std::string_view label, std::string_view url);
/// `title` on one line and cut to GitLab's limit (`kMaxIssueTitleChars`), its end marked "…".
std::string fit_issue_title(std::string_view title);
/// `description` cut to `kMaxAlertDescriptionBytes` at a character's end, with a last line that
/// says so; the description itself when it fits.
std::string fit_alert_description(std::string_view description);
/// Appends each row to `text` while `text` stays within `kMaxAlertDescriptionBytes` with
/// `reserve` bytes left for what follows; the number of rows left out (from the first that did
/// not fit on, so the rows shown keep their order).
std::size_t append_rows_within(std::string& text, const std::vector<std::string>& rows, std::size_t reserve);
/// One GitLab read: "glab", "api", "projects/<project>/<relative>", every "/" of the project
/// written "%2F".
std::vector<std::string> glab_api_args(std::string_view project, std::string_view relative);

/// What identifies and labels one alert issue.
struct IssueKey {
  std::string search;  ///< handed to GitLab's issue search
  std::string title;   ///< the exact title the issue must have
  std::string labels;  ///< given after "--label" on create
  bool by_prefix = false;  ///< an open issue whose title begins with `search` also matches
};

/// An open alert issue.
struct FoundIssue {
  std::string iid;
  std::string title;
  std::string description;  ///< empty when GitLab gave none
};

/// The first open issue of `project` that matches `key`; none when none does; an unexpected
/// (empty) error when GitLab cannot be reached or read.
std::expected<std::optional<FoundIssue>, std::monostate> find_alert_issue(CommandRunner& runner,
                                                                          std::string_view project,
                                                                          const IssueKey& key);
/// Creates the issue or rewrites the open one (its title only when it differs): "created",
/// "updated", or none when GitLab could not be reached or refused, through `glab issue create`
/// or `glab issue update`. The title is fitted (`fit_issue_title`) and the description too
/// (`fit_alert_description`), so each fits GitLab and one argument.
std::optional<std::string> open_alert_issue(CommandRunner& runner, std::string_view project, const IssueKey& key,
                                            std::string_view description);
/// `open_alert_issue` with the title as search and title, label "alert", exact title match.
std::optional<std::string> raise_alert(CommandRunner& runner, std::string_view project, std::string_view title,
                                       std::string_view description);
/// Closes issue `iid`; whether `glab` succeeded.
bool close_alert_issue(CommandRunner& runner, std::string_view project, std::string_view iid);
/// The `curl` configuration of one notification: URL, Title header and body, each escaped so
/// that no value can end its line or its quotes.
std::string ntfy_curl_config(std::string_view url, std::string_view title, std::string_view body);
/// The `curl` configuration line of an address, escaped as in `ntfy_curl_config`.
std::string curl_url_config(std::string_view url);
/// What a `curl` child reads on its standard input: its configuration, and when the address in it
/// carries a user and password, the address without them that the secrets rule let them reach.
struct CurlInput {
  std::string config;
  std::optional<SecretDestination> secret_to;
  std::vector<std::string> secrets;
};
/// The input of a `curl` child whose `config` names `url`. A user and password in the address are
/// judged as a given address's are (`GivenUrl`): refused with "<url, its user-info masked> carries
/// a password, and <the rule's refusal>"; allowed in clear, the configuration ends with
/// `noproxy = "*"`, so that no proxy reads them.
std::expected<CurlInput, std::string> curl_input(std::string_view url, std::string config);
/// Runs `curl` as `run_watch_command` does with `input` on its standard input, handed over as the
/// child's secret (`hand_child_secret`) when it carries one.
WatchRun run_curl(CommandRunner& runner, const std::vector<std::string>& argv, const CurlInput& input,
                  std::chrono::nanoseconds limit);
/// Posts one notification through `curl`; its outcome is not reported. An address whose user and
/// password the secrets rule refuses sends nothing: the settings' warning says so.
void send_ntfy(CommandRunner& runner, const WatchSettings& settings, std::string_view url, std::string_view title,
               std::string_view body);

/// The project of the alerts: DISK_WATCH_PROJECT or the default; a path that is not a GitLab
/// project path fails (exit 1) before anything runs.
std::expected<std::string, CommandError> watch_project(const Env& env, const WatchSettings& settings);

/// The host name: the kernel's (`hostname_file`, trimmed), else HOSTNAME, else "unknown".
std::string watch_host_name(const Env& env,
                            const std::filesystem::path& hostname_file = "/proc/sys/kernel/hostname");

/// A successful watch run: the result's data and its human text.
struct WatchSuccess {
  nlohmann::json data;
  std::string human;
};
/// A watch run's outcome.
using WatchResult = std::expected<WatchSuccess, CommandError>;

/// The arguments of `ops disk-watch`, handed to the disk watch unchanged.
struct DiskWatchArgs {
  std::int32_t threshold = 92;
  std::string path = "/";
};

/// `df -P -B1` parsed: the last line's Capacity and Available columns.
struct DiskUsage {
  std::int32_t used_percent = 0;
  std::uint64_t available_bytes = 0;
};
/// The usage in `df`'s output, or none when it does not parse.
std::optional<DiskUsage> parse_df_output(std::string_view out);
/// The size in `du -sx -B1`'s output (its first token), or none.
std::optional<std::uint64_t> parse_du_output(std::string_view out);

/// One run of the disk watch, its probes included when DISK_WATCH_PROBES is set.
WatchResult run_disk_watch(CommandRunner& runner, std::string_view host, const Env& env, const DiskWatchArgs& args,
                           const WatchSettings& settings = {});

/// One probe's run: a command line that never holds the address (it may carry a user and a
/// password), the address, and the `curl` configuration that hands it over on standard input.
struct ProbeCommand {
  std::vector<std::string> argv;
  std::string url;
  std::string config;
};
/// The run of one probe entry (a URL, or "incus:<project>/<instance>:<url>"), or none.
std::optional<ProbeCommand> probe_command(std::string_view entry);
/// The probes step of the disk watch: the "probes" data object and one human line.
WatchResult run_probes(CommandRunner& runner, std::string_view host, const Env& env,
                       const WatchSettings& settings = {});

/// The arguments of `ops main-watch`: how many of main's latest push pipelines to read (the
/// watch clamps it).
struct MainWatchArgs {
  std::uint32_t pipelines = 20;
};

/// One failing blocking job of main.
struct RedJob {
  std::string name;
  std::string web_url;           // may be empty
  std::string pipeline_web_url;  // may be empty
  std::vector<std::string> tests;
  std::uint64_t job_id = 0;
  std::uint64_t pipeline_id = 0;
};

/// The judgement of one run of a job.
struct JobPassed {};
struct JobNotJudged {};
using JobVerdict = std::variant<JobPassed, JobNotJudged, RedJob>;
/// "success", or "failed" with `allow_failure` true, passes; any other "failed" run with a name
/// and both ids is red; everything else is not judged.
JobVerdict judge_job(const nlohmann::json& pipeline, const nlohmann::json& job);

/// The failing tests a job log names ("  FAIL <name>" lines, GitLab's time stamps removed):
/// each once, in order, at most 20.
std::vector<std::string> failing_tests_from_log(std::string_view log);

/// "Main is red: <names> failed", cut to GitLab's title limit.
std::string main_watch_issue_title(const std::vector<RedJob>& red);
/// The alert's description: the table of red jobs between its header and footer.
std::string main_watch_issue_text(const std::vector<RedJob>& red);
/// The run record's "red" list, in the given order.
nlohmann::json failing_jobs_json(const std::vector<RedJob>& red);

/// One run of the main watch.
WatchResult run_main_watch(CommandRunner& runner, const Env& env, const MainWatchArgs& args,
                           const WatchSettings& settings = {});

}  // namespace tavrel
