#pragma once
// `dev <app> --doctor`: the readiness checks of one app against the local site VM. The builders
// here only turn gathered facts into check records and views of them; none talks to the VM.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/dev/core/dev.hpp"
#include "cli/src/dev/core/run_status.hpp"
#include "cli/src/dev/site/site_exec.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel::app_doctor {

/// The VM's host-only address and SQL Server's port there.
inline constexpr std::string_view kSqlAddress = "172.31.250.10";
/// SQL Server's TCP port in the VM.
inline constexpr std::uint16_t kSqlPort = 1433;

/// A check in its plain form: the hint is kept only when `ok` is false.
nlohmann::json plain_check(std::string_view id, bool ok, bool blocking, std::string_view hint);
/// A check that the next start of the development run repairs by itself.
nlohmann::json automatic_check(std::string_view id, std::string_view hint);

/// Which VM the checks are about and how it is.
enum class VmSelection { kNoVm, kNotRecorded, kOff, kRuns, kWindowsSilent, kSeveral };

/// What the guest probe gave.
enum class GuestState { kNotProbed, kSilent, kAnswered };
/// What TCP 1433 of the VM gave.
enum class SqlPortState { kNotProbed, kOpen, kClosed };
/// What the developer SQL login gave.
enum class SqlLoginState { kNotProbed, kSignsIn, kNotTried, kRefused, kNoLogin };

/// An earlier run of this PC on the VM that left routes behind.
struct UnfinishedRun {
  std::string product;
  std::string vm;
  /// Its services whose routes are still in the VM.
  std::vector<std::string> services;
  /// The run's recorded state.
  std::string state;
};

/// What the guest's read-only probe gave, its names and states in the guest's words.
struct GuestAnswer {
  GuestState state = GuestState::kNotProbed;
  std::string reason;
  std::vector<GuestText> stale_routes;
  std::optional<GuestText> sql_service_status;
  /// By service name (the names that are words of the program's rules).
  std::optional<std::map<std::string, GuestText>> service_states;
  bool evaluation_expired = false;
  bool traefik_dynamic_folder = false;
  bool traefik_watches_file = false;
  bool sql_firewall_rule = false;
};

/// Everything the VM, site, database and dependency checks read.
struct SiteProbeState {
  VmSelection selection = VmSelection::kNoVm;
  /// The VM's name; for kSeveral the recorded names joined with ", ".
  std::string vm_name;
  std::optional<std::string> site_name_problem;
  /// What the guest probe gave.
  GuestAnswer guest;
  std::optional<UnfinishedRun> unfinished;
  SqlPortState sql_port = SqlPortState::kNotProbed;
  SqlLoginState sql_login = SqlLoginState::kNotProbed;
  /// Why Windows waits for a restart of this PC, when it was asked.
  std::optional<std::vector<std::string>> reboot_reasons;
};

/// One earlier development run of this PC that left routes behind (product, VM, its routed
/// services no live run serves, "crashed" or "stop_incomplete").
using EarlierRun = dev_core::LeftoverRun;

/// The first earlier run on the selected VM whose route files are still among the stale routes,
/// with only those services; none unless the VM runs and its guest answered.
std::optional<UnfinishedRun> find_unfinished_run(const std::vector<EarlierRun>& runs, const SiteProbeState& state);

/// One text value of a dev recipe's service: its `config`, then its `process_env`, each in key order.
struct RecipeValue {
  /// The plain text, when the value is one.
  std::optional<std::string> text;
  /// The form of the database connection string it asks for, when it asks for one.
  std::optional<std::string> connection_form;
};

/// One `toolchain` entry of an app manifest, as far as the driver choice reads it.
struct ToolchainTool {
  std::string tool;
  std::optional<std::string> version;
};

/// The ODBC driver the doctor looks for: the first driver named in a recipe value (through
/// `driver_in`), else the manifest's odbc toolchain entry, else the default driver when a value
/// asks for an odbc or sqlalchemy connection string, else none.
std::optional<std::string> doctor_odbc_driver_name(
    const std::vector<RecipeValue>& recipe_values, const std::vector<ToolchainTool>& toolchain,
    const std::function<std::optional<std::string>(std::string_view)>& driver_in);

/// The fix object that puts an unfinished run's site back.
nlohmann::json release_leftovers_fix(std::string_view product, std::string_view vm);

/// The "vm", "site_name", "guest", "route_interception", "evaluation_expired" and "stale_routes" checks.
std::vector<nlohmann::json> check_vm_and_site(bool remote_ssh, const SiteProbeState& state);

/// Rewrites the failed "vm" and "guest" checks when a restart is pending and appends "reboot_pending".
void check_restart_pending(const SiteProbeState& state, std::vector<nlohmann::json>& checks);

/// The "database" and "sql_login" checks.
std::vector<nlohmann::json> check_databases(const SiteProbeState& state, std::string_view app_name);

/// One app the checked app depends on, as the catalogue lists it.
struct DependencyApp {
  std::string name;
  std::string scope;
  std::vector<std::string> windows_services;
  std::optional<std::string> health_url;
};

/// Per health URL: whether an HTTP answer came, and its status.
using HealthAnswers = std::map<std::string, std::pair<bool, std::uint16_t>>;

/// The `depends_on` entries and the "depends_on:<app>" checks, in dependency order.
std::pair<std::vector<nlohmann::json>, std::vector<nlohmann::json>> check_dependencies(
    const std::vector<DependencyApp>& dependencies, const SiteProbeState& state, const HealthAnswers& health);

/// A hint shortened to the reason a blocking summary carries.
std::string blocking_reason(std::string_view hint);

/// One {id, reason} per check that failed and blocks, in order.
nlohmann::json blocking_summaries(const std::vector<nlohmann::json>& checks);

/// True when every check is ok or does not block; a missing `ok` is not ok, a missing `blocking` blocks.
bool checks_ready(const std::vector<nlohmann::json>& checks);

/// The human text of a doctor result.
std::string render_doctor_report(const nlohmann::json& result);

/// One `toolchain` requirement of an app manifest.
using ToolchainReq = devkit::ToolchainReq;

/// What the ODBC probe found of one driver.
struct OdbcFinding {
  enum class State { kInstalled, kMissing, kUnknown };
  std::string driver;
  State state = State::kUnknown;
  /// The system's driver manager (unixODBC outside Windows) is there.
  bool manager_present = false;
  /// The unixODBC driver list consulted, when there was one.
  std::optional<std::string> driver_list;
  dev_site::OdbcInstall install;
};

/// Looks for the driver with the system's ODBC tools (the registry on Windows, unixODBC's
/// `odbcinst` elsewhere, whose driver list file is named when it can be read).
OdbcFinding probe_odbc_finding(CommandRunner& runner, bool windows, std::string_view driver);

/// Tries the developer SQL login against SQL Server in the VM with `sqlcmd` (the password goes in
/// SQLCMDPASSWORD, never on the command line): not tried when `sqlcmd` is not on PATH.
SqlLoginState probe_sql_login(CommandRunner& runner, std::string_view user, std::string_view password);

/// What evaluating a requirement may ask of this PC.
struct ToolchainContext {
  /// The running program's system name, "windows" on Windows.
  std::string current_os;
  const OdbcFinding* odbc = nullptr;
  /// Whether a program of that name is on PATH (not the Store's python placeholder).
  std::function<bool(std::string_view)> program_present;
  /// Whether mise holds an installed version of the tool meeting the version; empty without a
  /// mise context for the checkout.
  std::function<bool(std::string_view tool, const std::optional<std::string>& version)> mise_has;
};

/// One `toolchain` entry of the doctor's result.
nlohmann::json evaluate_toolchain_requirement(const ToolchainReq& req, const ToolchainContext& context);

/// The fix of a missing mise: winget's words on Windows; elsewhere the install command as text,
/// since it is a pipe into a shell and no argument list of its own.
nlohmann::json mise_install_fix(bool windows);

/// The "mise" check when some entry is managed; `install_fix` is added when mise is absent.
std::optional<nlohmann::json> check_toolchain(const std::vector<nlohmann::json>& entries, bool mise_present,
                                              const nlohmann::json& install_fix);

/// The "toolchain:<tool>" check of one entry.
nlohmann::json check_tool(const nlohmann::json& entry, bool mise_present);

/// The non-blocking "toolchain:odbc" check, when there is a finding or an odbc requirement.
std::optional<nlohmann::json> check_odbc(const std::vector<nlohmann::json>& entries, const OdbcFinding* finding);


/// One HTTP answer of the site: whether it came, and its status.
using SiteAnswer = std::pair<bool, std::uint16_t>;

/// The probes of a running VM; each is called once, from a thread of its own.
struct SiteProbeJobs {
  /// Why the site's name does not reach the VM, or none.
  std::function<std::optional<std::string>()> site_name;
  std::function<bool()> sql_port_open;
  std::function<SqlLoginState()> sql_login;
  std::function<GuestAnswer()> guest;
  /// The site's answer for one health path.
  std::function<SiteAnswer(std::string_view path)> health;
};

/// Runs every probe of a running VM at once (one thread per probe and per health path, all
/// joined before it returns) and puts their answers into `state`; a 404 for a health path is
/// asked once more with its trailing "/" toggled and replaced only by another status.
void gather_site_probes(const SiteProbeJobs& jobs, const std::vector<std::string>& health_paths,
                        SiteProbeState& state, HealthAnswers& health);

/// The app `dev <name> --doctor` checks: the app of that name (exact, then in any ASCII case),
/// else the entry app of the product of that name (an app with a dev recipe that no other such
/// app of the product depends on); none when neither.
const devkit::AppManifest* find_doctor_app(const std::vector<devkit::AppManifest>& catalogue, std::string_view name);

/// The task entries of one service of the app's dev recipe (`name`, else the app's own name).
nlohmann::json service_task_entries(const devkit::AppManifest& app, std::string_view name);

/// The doctor's `tasks`: the named service's, or every recipe app's when `app` is the root of a
/// product of several apps with recipes.
nlohmann::json doctor_task_entries(const std::vector<devkit::AppManifest>& catalogue, const devkit::AppManifest& app,
                                   std::string_view name);

/// The apps `app` depends on, transitively, in the form the dependency checks read.
std::vector<DependencyApp> dependency_apps(const std::vector<devkit::AppManifest>& catalogue,
                                           const devkit::AppManifest& app);

/// What the result is built from once every probe has answered.
struct DoctorInputs {
  const std::vector<devkit::AppManifest>* catalogue = nullptr;
  const devkit::AppManifest* app = nullptr;
  /// The name typed after `dev`.
  std::string name;
  const SiteProbeState* state = nullptr;
  const HealthAnswers* health = nullptr;
  /// The toolchain evaluation context (its ODBC finding is the driver's).
  ToolchainContext toolchain;
  /// The fix of a missing mise.
  nlohmann::json mise_fix;
};

/// The doctor's result record: the checks in their fixed order, hints, blocking summaries, `ready`.
nlohmann::json doctor_result(const DoctorInputs& inputs);

/// What the doctor asks of this PC, each operation callable from any thread.
struct DoctorOps {
  /// The catalogue's manifests (the loader reports where they came from).
  std::function<std::vector<devkit::AppManifest>()> load_catalogue;
  /// Why Windows waits for a restart of this PC; none when that cannot be told.
  std::function<std::optional<std::vector<std::string>>()> restart_pending;
  /// Which VM the checks are about, with its name (or the recorded names).
  std::function<std::pair<VmSelection, std::string>()> select_vm;
  /// Probes a VM that runs and answers, for the app, into the state and the health answers.
  std::function<void(const std::vector<devkit::AppManifest>&, const devkit::AppManifest&, SiteProbeState&,
                     HealthAnswers&)>
      probe_running_vm;
  /// The recipe values the ODBC driver choice reads, in their order.
  std::function<std::vector<RecipeValue>(const devkit::AppManifest&)> recipe_values;
  /// The ODBC driver a connection text names, if any.
  std::function<std::optional<std::string>(std::string_view)> driver_in;
  /// The finding for one driver name.
  std::function<OdbcFinding(std::string_view driver)> find_odbc_driver_named;
  /// The runs of this PC that left routes behind, newest first, as the dispatcher handed them.
  std::vector<EarlierRun> earlier_runs;
  /// The system name, the program-presence test and mise's holdings (its ODBC finding is set here).
  ToolchainContext toolchain;
  nlohmann::json mise_fix;
};

/// The doctor's result for `name` and its exit code (0 ready, 8 not), or the unknown-app error.
/// The catalogue load, the restart question and the VM selection run at once; every thread
/// started here has ended when it returns.
std::expected<std::pair<nlohmann::json, int>, CommandError> check_dev_readiness(std::string_view name,
                                                                                 const DoctorOps& ops);

/// Which VM the checks are about, from the VMs recorded under `vm_root` and what the hypervisor
/// says of the one chosen (`name`, else the only one); no VM when there is no root.
std::pair<VmSelection, std::string> select_doctor_vm(Hypervisor& hypervisor,
                                                     const std::optional<std::filesystem::path>& vm_root,
                                                     const std::optional<std::string>& name);

/// The Windows services of the apps `app` depends on (transitively), sorted by bytes, each once.
std::vector<std::string> dependency_windows_services(const std::vector<devkit::AppManifest>& catalogue,
                                                     const devkit::AppManifest& app);

/// The guest's read-only probe of the site, asked to report `services`: silent when the VM's
/// Administrator password is not kept on this PC, when the script cannot run, or without its
/// answer lines.
GuestAnswer probe_guest_site(Hypervisor& hypervisor, const std::filesystem::path& vm_root, std::string_view vm,
                             const std::vector<std::string>& services);

/// What the probes of a running VM reach on this PC; each callable from any thread.
struct RunningVmProbes {
  Hypervisor* hypervisor = nullptr;
  std::filesystem::path vm_root;
  /// Whether SQL Server's port in the VM accepts a connection from this PC.
  std::function<bool()> sql_port_open;
  /// The state of the developer SQL login kept for the VM.
  std::function<SqlLoginState(const std::string& login, const std::string& password)> sql_login_state;
  /// Why the site's name does not reach VM `vm`, or none.
  std::function<std::optional<std::string>(std::string_view vm)> site_name;
};

/// Probes the running VM `vm` for the app, every probe at once: the site's name, SQL Server's
/// port, the kept developer SQL login (none kept and an unreadable one are told apart: the
/// latter leaves the login not probed), the guest probe with the dependencies' Windows services,
/// and one health request per dependency with a health path.
void probe_dependency_services(const RunningVmProbes& probes, std::string_view vm,
                               const std::vector<devkit::AppManifest>& catalogue, const devkit::AppManifest& app,
                               SiteProbeState& state, HealthAnswers& health);

/// The values of the app's dev recipe the ODBC driver choice reads: its services in name order,
/// each one's `config` keys and then its `process_env`, each in key order.
std::vector<RecipeValue> doctor_recipe_values(const devkit::AppManifest& app);

}  // namespace tavrel::app_doctor
