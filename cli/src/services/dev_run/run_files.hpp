#pragma once
// The run files of product runs against the local site: one JSON file per run in the
// configuration folder's "dev-runs", created when the run starts, rewritten on each of its
// keyed steps and finished with its outcome. Other processes read them to tell which runs go on
// (same process id and creation stamp), which crashed (no outcome, process gone) and which
// replaced the site's own services. Every reader skips links, pipes, huge and foreign files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"

namespace tavrel {

/// The debugger a run opened for one service.
struct RunDebugger {
  std::string address;       ///< where it is reached ("127.0.0.1")
  std::uint16_t listen = 0;  ///< the port the service's debugger listens on
  std::uint16_t attach = 0;  ///< the port an editor attaches to
  std::string runtime;       ///< "node" or "python"
  bool operator==(const RunDebugger&) const = default;
};

/// One service of a run.
struct RunServiceState {
  std::string service;                ///< its name in the catalogue
  std::string state;                  ///< "pending", "starting", "running", "failed", "site", "stopped"
  std::uint16_t port = 0;             ///< the local port it listens on
  std::string url;                    ///< where it is reached, as last reported
  std::vector<std::string> routes;    ///< its route paths in the site
  std::optional<RunDebugger> debug;   ///< its debugger, once reported
  std::optional<std::string> reason;  ///< why it is in its state
  /// The process group its process leads, and that leader's creation stamp, once it started: a
  /// later run ends what a killed run left behind only while the stamp still matches.
  std::optional<std::uint32_t> process_group;
  std::optional<std::string> process_start;
  bool operator==(const RunServiceState&) const = default;
};

/// How a run ended.
struct RunOutcome {
  bool ok = false;                   ///< ended normally
  std::int32_t code = 0;             ///< its exit code
  std::string message;               ///< "stopped", or the failure's masked message
  std::optional<std::string> next;   ///< the failure's masked next hint
  std::optional<std::string> state;  ///< the text "state" of the failure's data
  bool operator==(const RunOutcome&) const = default;
};

/// One development run as its file holds it.
struct RunFile {
  std::string product;                      ///< the product the run develops (a one-service run: its service)
  bool one_service = false;                 ///< a run of one service against the site, never a product run
  std::optional<std::string> checkout;      ///< the checkout folder, as text
  /// Where the recipe came from: the folder whose own `.tavrel/dev.yaml` the run took
  /// (`--repo-devfile`); none: the app catalog. `--release` finds the recipe there again.
  std::optional<std::string> repo_devfile;
  std::string vm;                           ///< the local VM whose site the run uses
  std::uint32_t pid = 0;                    ///< the run's process id
  std::optional<std::string> process_start; ///< that process's creation stamp at the start of the run
  std::uint64_t started = 0;                ///< Unix seconds
  std::uint64_t updated = 0;                ///< Unix seconds of the last write
  std::string phase;                        ///< "toolchain", "dependencies", "route", "start", "ready", "ended"
  std::string phase_state;                  ///< the phase's state word
  std::vector<RunServiceState> services;    ///< one entry per service, in the run's order
  std::vector<std::string> replaced;        ///< the site's own services the run stopped
  std::vector<std::string> test_users;      ///< the test users the ready step named
  std::optional<std::uint64_t> ended;       ///< Unix seconds of the end
  std::optional<RunOutcome> outcome;        ///< how it ended
  bool operator==(const RunFile&) const = default;
};

/// True exactly when the record has a creation stamp and the process `pid` still runs with a
/// stamp equal to it, byte for byte.
bool run_record_is_live(const RunFile& record);

/// True when the service's recorded process group leader still runs as the process it recorded:
/// the service outlived its run (kill -9) and may still hold its port.
bool service_left_running(const RunServiceState& service);

/// The run's file form: two spaces per level, keys in declaration order, the optional fields
/// null when absent, "replaced", "debug", "reason", the process fields, "repo_devfile" and "one_service" left
/// out when empty or false; no final line end.
std::string run_file_text(const RunFile& run);

/// The value form printed by `dev --status`: the same fields and omissions, keys sorted.
nlohmann::json run_file_value(const RunFile& run);

/// Reads a run file's text: exactly one object with every required field of the declared type
/// and width; unknown keys are skipped, a known key twice fails.
std::expected<RunFile, std::string> parse_run_file(std::string_view text);

/// Writes the file form at `path` through the atomic state-file writer.
std::expected<void, CommandError> write_run_file(const RunFile& run, const std::filesystem::path& path);

/// "<product>-<pid>-<started>.json", every character of the product but an ASCII letter or
/// digit turned into "-".
std::string run_file_name(std::string_view product, std::uint32_t pid, std::uint64_t started);

/// The folder of the own `.tavrel/dev.yaml` that the latest recorded run of `name` (a
/// one-service run or a product's, as `one_service` says) on `vm` (any VM when none) took its
/// recipe from; none when that run used the app catalog or there is no such run.
std::optional<std::filesystem::path> recorded_repo_devfile(const std::filesystem::path& config_dir,
                                                           std::string_view name,
                                                           const std::optional<std::string>& vm, bool one_service);

/// "tavrel dev <name> <words>" as a command shown to the person: each word as `shown_command` gives
/// it (a name with a blank, a quote or a ";" stays the one word it is when pasted), and a name that
/// begins with "-", which the command line would read as an option, last after "--" (after the
/// "--" the words hold, before the words that follow it there).
std::string shown_dev_command(std::string_view name, const std::vector<std::string_view>& words);

/// The step that ends a run of `name` on `vm`, as its hints give it:
/// "tavrel dev <name> --target site --vm <vm> --release" (`shown_dev_command`), "--in-site" after it
/// for a run inside the VM.
std::string site_release_command(std::string_view name, std::string_view vm, bool in_site = false);

/// The folder "dev-runs" of the configuration folder.
std::filesystem::path dev_runs_dir(const std::filesystem::path& config_dir);

/// One run file read from the folder.
struct ReadRunFile {
  std::filesystem::path path;  ///< where it lies
  RunFile run;                 ///< what it says
};

/// The readable run files of `dir` ("*.json" exactly, regular files only, none larger than a
/// run file can be), in the folder's listing order; a missing folder gives none.
std::vector<ReadRunFile> read_dev_run_files(const std::filesystem::path& dir);

/// `read_dev_run_files` of the configuration folder's "dev-runs"; none without a configuration
/// folder (an empty path never stands for the current folder).
std::vector<ReadRunFile> read_config_run_files(const std::filesystem::path& config_dir);

/// The products of the live product runs without an outcome (of `vm` only when given), sorted
/// by bytes; a product with two live runs appears twice. One-service runs are not products,
/// unless `with_one_service` asks for them too (each then stands as its service's name).
std::vector<std::string> live_run_products(const std::filesystem::path& config_dir,
                                           const std::optional<std::string>& vm, bool with_one_service = false);

/// The first live, ready run of `vm` without an outcome whose "replaced" holds every one of
/// `names`, a one-service run included (its `product` names the service); none for an empty
/// `names`.
std::optional<RunFile> check_dev_runs(const std::filesystem::path& config_dir, std::string_view vm,
                                      const std::vector<std::string>& names);

/// The refusal of a VM that is off while development runs of products on it still live on this
/// PC (`products`: the first in sorted order is named); none without any.
std::optional<CommandError> refuse_vm_off_with_runs(std::string_view vm, const std::vector<std::string>& products);

/// (VM, service) of every service of every live run without an outcome, in the given order.
std::vector<std::pair<std::string, std::string>> live_dev_services(const std::vector<ReadRunFile>& runs);

/// After the routes of `product` were put back on `vm`: removes its runs there (product
/// compared without ASCII case, one-service runs only when `one_service`) that are not live
/// and have no outcome or ended "stop_incomplete".
void remove_released_runs(const std::filesystem::path& config_dir, std::string_view product, std::string_view vm,
                          bool one_service = false);

/// What a run file is made for.
struct RunStart {
  std::string product;                                ///< the product's name
  std::string vm;                                     ///< the VM's name
  std::optional<std::filesystem::path> checkout;      ///< the checkout folder, when cloned here
  bool one_service = false;                           ///< `product` is the one service of a site run
  std::optional<std::filesystem::path> repo_devfile;  ///< the folder of the recipe's own file, if any
};

/// One service the run starts.
struct RunServiceEntry {
  std::string name;                 ///< its name
  std::uint16_t port = 0;           ///< its local port
  std::vector<std::string> routes;  ///< its route paths
};

/// The open run file of one product run; its mutex serialises the step observer and the end.
struct RunHandle {
  std::mutex lock;               ///< held while the record changes and is written
  RunFile run;                   ///< the record as last written
  std::filesystem::path path;    ///< its file
  Redactor masker;               ///< masks reasons and failure texts
  Clock* clock = nullptr;        ///< the run's clock
};

/// Creates the run's file in `dir`, first removing the files of the same product, VM and
/// checkout whose runs are no longer live and whose services no longer run, and the
/// temporary files a killed writer left (older than a minute).
std::expected<std::shared_ptr<RunHandle>, CommandError> create_run_file(const std::filesystem::path& dir,
                                                                        const RunStart& start,
                                                                        const std::vector<RunServiceEntry>& services,
                                                                        Clock& clock);

/// `create_run_file` in the configuration folder's "dev-runs", with the step observer installed
/// on `out`; none after the warning "`tavrel dev --status` will not see this run: ...".
std::shared_ptr<RunHandle> start_run_file(Output& out, const std::filesystem::path& config_dir,
                                          const RunStart& start, const std::vector<RunServiceEntry>& services,
                                          Clock& clock);

/// `start_run_file` without the step observer, for a run that reports its steps to the record
/// itself (`apply_run_event`) and leaves the output's observer alone.
std::shared_ptr<RunHandle> open_run_file(Output& out, const std::filesystem::path& config_dir, const RunStart& start,
                                         const std::vector<RunServiceEntry>& services, Clock& clock);

/// Applies one keyed step of the run to its record and rewrites the file when it changed it.
void apply_run_event(RunHandle& handle, std::string_view key, const nlohmann::json& args);

/// Records the process group `group` of the run's service `service` with its leader's creation
/// stamp and rewrites the file; a name the run does not hold changes nothing.
void record_service_process(RunHandle& handle, std::string_view service, std::uint32_t group);

/// Ends the run's file: the observer goes, the outcome of `result` (an exit code or the run's
/// failure) is written, every service not "failed" becomes "stopped".
void finish_run_file(Output& out, RunHandle& handle, const std::variant<int, CommandError>& result);

/// `finish_run_file` for a run opened by `open_run_file`: the output's observer stays.
void end_run_file(RunHandle& handle, const std::variant<int, CommandError>& result);

}  // namespace tavrel
