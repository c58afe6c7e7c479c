#pragma once
// `dev <service> --target site`: one service of the checkout against the local VM's site. The
// connection (Traefik's folder, SQL Server's port, the values the VM's agent rendered, the
// developer SQL login, the route) goes into the guest as one batch of steps; the service's
// configuration is written from the VM's answers; `--run` supervises the service behind a
// forward from this PC's host-only address, with masked and rate-bounded output, and puts the
// site back whatever the ending; `--check` and `--release` work on their own.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/host/tcp_forward.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/dev/core/dev.hpp"
#include "cli/src/dev/site/site_prepare.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/services/hypervisor/guest_channel.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/share/share.hpp"
#include "cli/src/services/site/dev_route.hpp"
#include "cli/src/services/site/guest_timing.hpp"
#include "cli/src/services/site/sql_connection.hpp"
#include "cli/src/vm/core/vm_core.hpp"
#include "cli/src/vm/restore/vm_restore.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"
#include "devkit/src/devfile/devfile.hpp"
#include "devkit/src/devfile/service_env.hpp"

namespace tavrel::dev_site {

/// How a run opens a forward from this PC's host-only address (`open_tcp_forward` for real).
using ForwardOpener =
    std::function<std::expected<std::unique_ptr<TcpForward>, ForwardError>(const std::string&, std::uint16_t)>;

/// What the site run reaches beyond the run context. The dev handler fills the real forms;
/// tests hand in a fake hypervisor, loopback addresses and injected waits.
struct SiteRunWorld {
  Hypervisor* hypervisor = nullptr;
  /// The root of the VM folders (records, "site-cert").
  std::filesystem::path vm_root;
  /// This PC's host-only address, where the forward listens.
  std::string pc_address = std::string(kDevPcAddress);
  /// Where the site is reached for the check instead of its name's own address
  /// ("host:port:address:port" each); none: the system's resolver.
  std::vector<std::string> site_connect_to;
  /// The local connector of the share.
  std::string connector = std::string(kShareConnector);
  /// Whether something listens on 127.0.0.1 at the port.
  std::function<bool(std::uint16_t)> port_open;
  /// Opens the forward from this PC's host-only address (`open_tcp_forward` when unset).
  ForwardOpener open_forward;
  /// Starts the service's process (the real supervisor by default).
  std::function<std::unique_ptr<SupervisedChild>(const ChildSpec&, std::string&)> spawn;
  /// Whether this PC has the named ODBC driver; none (or unset): it cannot tell.
  std::function<std::optional<bool>(std::string_view)> odbc_driver_installed;
  /// True once the person asked the run to stop (Ctrl-C, "stop" or the end of standard input).
  std::function<bool()> stop_requested;
  /// True once Ctrl-C, a termination request or a closed terminal arrived (standard input is
  /// not read); what exec runs and the one-service run before its start watch.
  std::function<bool()> interrupt_requested;
  /// The device's SSH key; none: the one this PC keeps, when there is one.
  std::optional<std::filesystem::path> device_key;
  /// Opens the guest channel of the named VM; unset: SSH to its host-only address.
  std::function<std::unique_ptr<GuestChannel>(const std::string&)> open_guest;
  /// The tool pins of a repository folder (mise's pins and install when unset).
  ToolPinLookup tool_pins;
  /// Installs a service's dependencies (the content cache when unset).
  DependencyInstaller install_dependencies;
  /// Probes a Python service's interpreter (the guarded probe when unset).
  PythonProbe probe_python;
  /// Verifies the interpreter a reloading Python service starts with, whose site-packages folder
  /// names the checkout's folders it watches (the guarded probe when unset).
  PythonVerifier verify_python;
  /// The registry of the lab's npm proxy for these dependencies, none when none asks for it
  /// (the portal's answer when unset).
  std::function<std::expected<std::optional<std::string>, CommandError>(const std::vector<devkit::Dependency>&)>
      npm_proxy_registry;
};

/// "--debug runs a product's services", exit 2.
CommandError refuse_debug_for_service(std::string_view service);

/// The chosen service of the checkout.
struct ChosenService {
  std::string name;
  devkit::Service service;
  std::optional<devkit::AppManifest> app;
  std::filesystem::path root;
  /// The recipe is `root`'s own `.tavrel/dev.yaml`, not the catalog's.
  bool own_devfile = false;
  std::vector<devkit::AppManifest> catalogue;
};

/// The one catalogue app among `apps` (names) that declares `service` in its dev recipe; exit 2
/// "no catalog app declares service {}" when none does, "multiple catalog apps declare service {}"
/// when two do.
std::expected<const devkit::AppManifest*, CommandError> find_service_app(
    std::span<const devkit::AppManifest> catalogue, const std::vector<std::string>& apps, std::string_view service);

/// Exit 2: "unknown app or service {name} in central catalog", next hint "known apps: " and every
/// app's name in catalogue order; the run and the readiness checks give it alike.
CommandError unknown_app_error(const std::vector<devkit::AppManifest>& catalogue, std::string_view name);

/// The service `dev` names: a service of this checkout's recipe, else an app of the catalogue
/// (a remote_ssh app carries no service); unknown names exit 2. `--release` without
/// `--repo-devfile` takes the recipe from where the service's last recorded run took it, so the
/// hint a killed run leaves ends it as given.
std::expected<ChosenService, CommandError> choose_service(RunContext& ctx, const DevArgs& args);

/// The local VM of a development run and how its guest is entered.
struct DevVm {
  std::string name;
  GuestCredential credential;
};

/// The named VM, or the only one; refused (exit 5) when it is not running. Given the
/// configuration folder whose live product runs count, a VM that is off while one of them lives
/// is refused with that run named instead (the service and product runs pass it; `--exec` not).
std::expected<DevVm, CommandError> resolve_dev_vm(Hypervisor& hypervisor, const std::filesystem::path& vm_root,
                                                  const std::optional<std::filesystem::path>& live_runs_config,
                                                  const std::optional<std::string>& name);

/// The Windows services of the VM the service stands in for, each once.
std::vector<std::string> replaced_windows_services(const std::vector<devkit::AppManifest>& catalogue,
                                                   const devkit::Service& service,
                                                   const std::optional<devkit::AppManifest>& app);

/// The trust bundle the service's process is given: the lab's pinned authority then the VM
/// site's, written once into "site-trust/<vm>.crt"; none without either (a pin that cannot be
/// handed on is warned of on `out`).
std::optional<std::filesystem::path> site_trust_bundle(const std::filesystem::path& vm_root, std::string_view vm,
                                                       const std::filesystem::path& config_dir, Output& out);

/// The PEM certificate blocks of a text, each line trimmed.
std::string pem_certificates_only(std::string_view pem);

/// What the guest step of a value is asked for.
struct GuestValueWant {
  std::string id;
  std::vector<std::string> keys;
  std::optional<std::string> app;
  bool required = false;
  bool operator==(const GuestValueWant&) const = default;
};

/// What a service's configuration needs of the VM.
struct ServiceConfigPlan {
  std::string branch;
  std::vector<std::string> databases;
  std::vector<GuestValueWant> wants;
};

/// The plan of a service with a configuration file (none without one).
ServiceConfigPlan plan_service_config(const devkit::Service& service, std::string_view vm, std::string_view branch);

/// The per-VM SQL login of this PC and the connection strings it goes into (shared with
/// `vm db connect`).
using tavrel::LocalSiteLogin;
using tavrel::service_odbc_string;

/// The ODBC driver a connection string names: its "Driver={...}" part, or the "driver" query
/// parameter of a URL form ("+" and percent escapes decoded); none without one.
std::optional<std::string> odbc_driver_of(std::string_view connection);

/// The ODBC driver the service needs to reach SQL Server: the first one a fixed setting of its
/// configuration or process names, else the version of the app's "odbc" toolchain entry ("ODBC
/// Driver {} for SQL Server", 18 when it names none), else "ODBC Driver 18 for SQL Server" when
/// a setting is named "odbc" or "sqlalchemy" (both go through that driver); none otherwise.
std::optional<std::string> odbc_driver_for_service(const devkit::Service& service,
                                                   const devkit::AppManifest* app = nullptr);

/// The warning for a driver this PC lacks (`installed` false); none when it has it or no one
/// could tell.
std::optional<std::string> odbc_driver_warning(std::string_view driver, std::optional<bool> installed);

/// Whether the listing of this PC's ODBC drivers names `driver` (letters compared without case):
/// from Windows, the output of `reg query` of the drivers' registry key ("<name> REG_SZ
/// Installed" lines); elsewhere that of `odbcinst -q -d` ("[<name>]" lines).
bool odbc_driver_listed(std::string_view listing, bool windows, std::string_view driver);

/// Asks this PC whether it has the ODBC driver; none when the lister cannot start or answers
/// neither way.
std::optional<bool> probe_odbc_driver(CommandRunner& runner, bool windows, std::string_view driver);

/// What `render_service_config` wrote.
struct RenderedServiceConfig {
  std::vector<devkit::EnvPair> env;
  std::vector<std::string> secret_values;
  nlohmann::json data;
};

/// Writes the service's configuration file (owner-only, out of git) from the VM's values; a
/// file there that is not what the runs last wrote (digests in `config_dir`) is kept, with a
/// warning naming it and the keys it would have got.
std::expected<RenderedServiceConfig, CommandError> render_service_config(
    Output& out, CommandRunner& runner, const std::filesystem::path& config_dir, const std::filesystem::path& root,
    std::string_view service_name,
    const devkit::Service& service, std::string_view vm, std::string_view branch,
    const std::optional<LocalSiteLogin>& login, const std::map<std::string, std::string>& values);

/// What the configuration files of a connection need of the VM: per service its plan (none
/// without a file) and the SQL login of all their databases.
struct ConfigConnection {
  std::vector<std::optional<ServiceConfigPlan>> plans;  ///< one per service, in order
  std::optional<vm_restore::SqlLoginPlan> login_plan;   ///< when a file names a database
};

/// Plans the configuration files of `services` (of the checkout `root`): a file git tracks is
/// refused before anything touches the VM; each plan takes the checkout's branch ("local"
/// without one); the SQL login is prepared for every database the files name. Without a
/// checkout (`root` empty) no file is planned, each with a warning, and the route goes on. The
/// refusal of one service's file sets `failed_at` to that service's place in `services`. The
/// kept login's plan shares the start's hold of the VM (`held`).
std::expected<ConfigConnection, CommandError> plan_config_connection(
    const VmLock& held, Output& out, CommandRunner& runner, Hypervisor& hypervisor, const std::filesystem::path& vm_root,
    const std::filesystem::path& root, const std::vector<const devkit::Service*>& services,
    std::optional<std::size_t>* failed_at = nullptr);

/// The connect batch's steps of the configuration files: "guest_values" (the values the VM's
/// agent rendered; gated on the required ones) and "sql_login".
std::vector<GuestBatchStep> config_connection_steps(const ConfigConnection& connection);

/// What the VM answered for the configuration files.
struct ConfigAnswers {
  std::map<std::string, std::string> values;   ///< the rendered values by want id
  std::optional<LocalSiteLogin> login;         ///< the SQL login, once kept
};

/// Takes one answer of the connect batch: "sql_login" keeps the login here (with its steps and
/// warnings), "guest_values" adds its values; other steps are left alone.
std::expected<void, CommandError> read_config_answer(Output& out, Hypervisor& hypervisor,
                                                     const ConfigConnection& connection,
                                                     const GuestStepResult& result, ConfigAnswers& answers);

/// What the connection of one service left in the VM and wrote here.
struct SiteConnection {
  std::optional<RenderedServiceConfig> config;
  std::optional<nlohmann::json> route;
  bool sql_port_opened = false;
  std::vector<nlohmann::json> steps;
};

/// One service to connect to the site, in the caller's order.
struct SiteServiceEntry {
  std::vector<std::string> replaced;           ///< the VM's Windows services it stands in for
  std::string name;
  const devkit::Service* service = nullptr;    ///< its routes, port and configuration
  const devkit::AppManifest* app = nullptr;    ///< the app that declares it, when known
  bool in_site = false;                        ///< runs in the VM: routed to its loopback, no SQL port
};

/// What a connection set going in the VM, filled even when it fails: the services whose route
/// step ran (their places in the list), and whether this run may have opened SQL Server's port.
struct ConnectAttempt {
  std::vector<std::size_t> route_indices;
  enum class SqlPort { kNone, kOpened, kFoundOpen } sql_port = SqlPort::kNone;
};

/// One connected list of services: per service its configuration outcome and its route record
/// ({"file", "guest_path", "stopped_services"}), in the list's order.
struct ConnectOutcome {
  std::vector<std::optional<RenderedServiceConfig>> configs;
  std::vector<std::optional<nlohmann::json>> routes;
};

/// A failed connection: its error, and the place of the service it is the failure of (none: the
/// whole connection's).
struct ConnectFailure {
  CommandError error;
  std::optional<std::size_t> index;
};

/// The record of a connect batch's step under its timing label: a "route:<index>" step (digits,
/// an optional leading "+") is "route_install", with the name of the service at that place of
/// `services` when there is one; any other step keeps its name.
GuestStep connect_step_timing(const GuestStepResult& result, const std::vector<std::string>& services);

/// Connects `services` to the site of `guest`'s VM in one guest batch ("connect"): their
/// configuration plans (of the checkout `root`, empty outside one), Traefik's check, SQL Server's
/// port, the guest values, the developer SQL login and one route file per routed service (to
/// `pc_address`, or the VM's loopback for a service in the VM), then each configuration written.
/// A product run connects all its services at once, a service run its one; the start is one act
/// on the VM, under its lock (`held`, which the kept login's plan shares).
std::expected<ConnectOutcome, ConnectFailure> connect_dev_service(const VmLock& held, RunContext& ctx, TimedGuest& guest,
                                                                  const std::filesystem::path& vm_root,
                                                                  const std::filesystem::path& root,
                                                                  const std::vector<SiteServiceEntry>& services,
                                                                  std::string_view pc_address,
                                                                  ConnectAttempt& attempt);

/// Connects one service in one guest batch ("connect"); a failure part-way takes back the
/// route and the port it opened before it is returned. For a service that runs in the VM
/// (`in_site`) the route leads to the VM's own loopback and SQL Server's port stays closed.
std::expected<SiteConnection, CommandError> connect_site_service(RunContext& ctx, Hypervisor& hypervisor,
                                                                 std::string_view vm, const GuestCredential& credential,
                                                                 const std::filesystem::path& vm_root,
                                                                 const ChosenService& chosen,
                                                                 std::string_view pc_address, bool in_site = false);

/// Switches Traefik in the VM from one route file to its watched folder: the guest step
/// "traefik" in its applying form, its answer read; the state and detail it gave.
std::expected<TraefikAnswer, CommandError> apply_traefik_folder(TimedGuest& guest);

/// Acts on the connect batch's Traefik probe (`probe`) for a run: "needed" switches Traefik
/// once (refused while the VM's agent is busy, exit 6) and gives true, the caller then runs its
/// batch again; "ready", "synced" and "configured" are told as the step "dev.traefik"; any other
/// state fails with exit 1 "Traefik in the local VM cannot take this PC's routes: <detail>".
std::expected<bool, CommandError> setup_traefik_for_run(Output& out, TimedGuest& guest, const TraefikAnswer& probe);

/// The failure of a connect batch's step that answered failed: "{} failed in local VM {}: {}",
/// naming "the route of <service>" for the route step of a service, else the step by its name
/// with its "_" as blanks ("sql login").
CommandError connect_step_failure(std::string_view step, const std::optional<std::string>& routed_service,
                                  std::string_view vm, std::string_view message);

/// The keyed step "dev.replaced" of one routed service: "<paths> -> <address>:<port> on <vm>
/// (stopped: <names or nothing>)", with the names in "stopped".
void emit_route_replaced(Output& out, const devkit::Service& service, std::string_view address, std::string_view vm,
                         const std::vector<GuestText>& stopped);

/// The warning that SQL Server's port stays open to this PC after a run's end, and why.
std::string sql_port_still_open_warning(std::string_view vm, std::string_view why);

/// Closes SQL Server's port to this PC unless another holder still holds it; a close that
/// failed, gave no answer or waits for a route still in Traefik's folder is a warning. The call is
/// timed as "sql_firewall" in the guest's phase, inside the act that holds the VM (`held`).
void close_sql_port(const VmLock& held, Output& out, TimedGuest& guest);

/// What stopping an in-site run's server inside the VM gave.
using InSiteStop = std::expected<void, CommandError>;

/// The end of a dev run in the VM: takes the route back out (the site's own service comes back)
/// and, when asked, closes SQL Server's port; every step is tried, and timed as the phase
/// "release". An in-site run hands in its server's stop (`in_site_stop`): a failed one is
/// reported with what the release could not do, and the hint to finish the job then names
/// `--in-site`. The release is one act on the VM, under its lock (`held`).
std::expected<RouteReleaseOutcome, CommandError> stop_dev_run(const VmLock& held, Output& out, Clock& clock,
                                                              Hypervisor& hypervisor,
                                                              const DevVm& vm, std::string_view service, bool close_port,
                                                              const std::optional<InSiteStop>& in_site_stop = {});

/// `--release` of one service: the end of a dev run, always closing SQL Server's port, answered
/// with the release record ("<service> released on local VM <vm> (route removed: …, started
/// services: …)"). `ended` names the leftover processes of a killed run that were ended first; an
/// in-site release hands in its server's stop.
Outcome release_dev_service(const VmLock& held, Output& out, Clock& clock, Hypervisor& hypervisor, const DevVm& vm,
                            std::string_view service, const std::vector<std::string>& ended,
                            const std::optional<InSiteStop>& in_site_stop = {});

/// Whether a guest channel must sign in with this device's key or may leave ssh its own.
enum class DeviceKeyNeed { kRequired, kWhenThere };

/// The VM's guest channel over SSH with this device's key (the world's own when it has one),
/// its session opened. Fails as `find_device_key` does when the key is required, or (exit 1)
/// with why the session did not open.
std::expected<std::unique_ptr<GuestChannel>, CommandError> open_vm_guest_channel(
    RunContext& ctx, const SiteRunWorld& world, std::string_view vm, DeviceKeyNeed need = DeviceKeyNeed::kWhenThere);

/// The reachability check: the port here, then each route through the site (30 s each).
std::expected<nlohmann::json, CommandError> check_site_service(HttpClientFactory& http, const SiteRunWorld& world,
                                                               const devkit::Service& service,
                                                               std::string_view service_name, std::string_view vm,
                                                               const std::optional<std::filesystem::path>& ca_file);

/// Opens the forward of a routed service from `address` at `port` to 127.0.0.1, through `open`
/// (the real forward when unset): the one road of the run of a service and of a product run, so
/// both refuse a port they cannot take in the same words, with exit code 1.
std::expected<std::unique_ptr<TcpForward>, CommandError> forward_service_port(const std::string& address,
                                                                             std::uint16_t port,
                                                                             const ForwardOpener& open = {});

/// One open forward of a run, with the address and port it takes.
struct OpenForward {
  std::string address;
  std::uint16_t port = 0;
  std::unique_ptr<TcpForward> forward;
};

/// The forwards a run holds open; dropping an entry stops its listener.
using ForwardList = std::vector<OpenForward>;

/// `forward_service_port` into `forwards`, unless one of them already takes `address` at
/// `port`: a second service on a port already forwarded uses that forward, where a second
/// listener would find the port taken by the first.
std::expected<void, CommandError> forward_service_port(ForwardList& forwards, const std::string& address,
                                                       std::uint16_t port, const ForwardOpener& open = {});

/// `dev <service> --target site` of one service.
Outcome run_dev_service(const DevArgs& args, RunContext& ctx, SiteRunWorld& world);

/// The folder of this PC's VMs, the first thing every site run needs: without one nothing else
/// is read, the catalogue included.
std::expected<std::filesystem::path, CommandError> site_vm_root(const Env& env);

/// The world of a real run: the host's hypervisor and waits.
Outcome run_dev_service_here(const DevArgs& args, RunContext& ctx);

}  // namespace tavrel::dev_site

namespace tavrel::in_site {

/// `dev <service> --target site --in-site`: the service run inside the VM with its folder
/// mirrored there (`--run`), or its stop and the release from names alone (`--release`). The
/// site run hands it over once the VM and the service are known; the in-site folder defines it.
Outcome run_in_site(const DevArgs& args, RunContext& ctx, dev_site::SiteRunWorld& world, const dev_site::DevVm& vm,
                    const dev_site::ChosenService& chosen);

}  // namespace tavrel::in_site
