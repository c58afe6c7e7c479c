// `dev <app> --doctor` on this PC: the VM chosen from the records `tavrel vm` keeps, the probes
// of a running VM, the kept developer SQL login, and the result printed.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "cli/src/base/host/tcp_probe.hpp"
#include "cli/src/catalog/catalog.hpp"
#include "cli/src/dev/app_doctor/app_doctor.hpp"
#include "cli/src/base/host/tool_presence.hpp"
#include "cli/src/dev/core/dev_modes.hpp"
#include "cli/src/dev/core/run_status.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "cli/src/services/site/dev_route.hpp"
#include "cli/src/services/site/site_check.hpp"
#include "cli/src/services/toolchain/toolchain.hpp"
#include "cli/src/setup/setup.hpp"
#include "cli/src/vm/core/vm_core.hpp"
#include "cli/src/vm/restore/vm_restore.hpp"
#include "cli/src/work/work.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"

namespace tavrel::app_doctor {

namespace fs = std::filesystem;

namespace {

// Passed to run_in_guest with the site probe script. gather_site_probes joins all its threads
// before returning, so a guest that takes long holds back the entire doctor result, not only the
// guest checks.
constexpr std::uint32_t kGuestMinutes = 5;

}  // namespace

// Translates the readiness state one to one into the doctor's own enum. The second part of the
// pair becomes the state's vm_name, so it carries a VM name, or the recorded names when several
// VMs exist. Without a root the hypervisor is not asked at all.
std::pair<VmSelection, std::string> select_doctor_vm(Hypervisor& hypervisor, const std::optional<fs::path>& vm_root,
                                                     const std::optional<std::string>& name) {
  if (!vm_root) return {VmSelection::kNoVm, {}};
  using State = VmReadiness::State;
  const VmReadiness readiness = read_vm_readiness(hypervisor, *vm_root, name);
  switch (readiness.state) {
    case State::kNoVm: return {VmSelection::kNoVm, {}};
    case State::kUnknownVm: return {VmSelection::kNotRecorded, readiness.detail};
    case State::kSeveralVms: return {VmSelection::kSeveral, readiness.detail};
    case State::kNotRunning: return {VmSelection::kOff, readiness.detail};
    case State::kNotResponding: return {VmSelection::kWindowsSilent, readiness.detail};
    case State::kReady: return {VmSelection::kRuns, readiness.detail};
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a new State; until it is mapped, such a value ends here as no VM.
  return {VmSelection::kNoVm, {}};
}

std::vector<std::string> dependency_windows_services(const std::vector<devkit::AppManifest>& catalogue,
                                                     const devkit::AppManifest& app) {
  std::vector<std::string> services;
  for (const auto* dependency : devkit::dependency_closure(catalogue, app.app))
    services.insert(services.end(), dependency->runtime.windows_services.begin(),
                    dependency->runtime.windows_services.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first: {"b","a","b"}
  // becomes {"a","b","b"} and then {"a","b"}.
  std::sort(services.begin(), services.end());
  services.erase(std::unique(services.begin(), services.end()), services.end());
  return services;
}

GuestAnswer probe_guest_site(Hypervisor& hypervisor, const fs::path& vm_root, std::string_view vm,
                             const std::vector<std::string>& services) {
  GuestAnswer answer;
  // Set before the first step that can fail, so each early return below only has to add its
  // reason; kAnswered is set once the output has been parsed.
  answer.state = GuestState::kSilent;
  const auto credential = kept_admin_credential(hypervisor, vm_root, vm);
  if (!credential) {
    answer.reason = credential.error().message;
    return answer;
  }
  const auto output = hypervisor.run_in_guest(vm, site_probe_script(services), *credential, kGuestMinutes, std::nullopt);
  if (!output) {
    answer.reason = output.error().message;
    return answer;
  }
  const auto probe = parse_site_probe(*output);
  if (!probe) {
    answer.reason = probe.error();
    return answer;
  }
  answer.state = GuestState::kAnswered;
  answer.stale_routes = probe->stale;
  answer.sql_service_status = probe->sql_service;
  std::map<std::string, GuestText> states;
  for (const auto& [service, status] : probe->services)
    if (auto name = service.checked(GuestWord::kPlainName)) states[*name] = status;
  // Assigned even when the map is empty: an empty map means the guest answered without a usable
  // service, while no map means it gave no answer.
  answer.service_states = std::move(states);
  answer.evaluation_expired = probe->evaluation_expired;
  answer.traefik_dynamic_folder = probe->dynamic_folder;
  answer.traefik_watches_file = probe->traefik_file;
  // This is the guest's word on its firewall rule. Whether the port accepts a connection from this
  // PC is probed separately by sql_port_open.
  answer.sql_firewall_rule = probe->sql_port;
  return answer;
}

// Builds one job per question and lets gather_site_probes run them at once. The jobs capture this
// function's locals by reference, which holds only because every thread is joined before
// gather_site_probes returns.
void probe_dependency_services(const RunningVmProbes& probes, std::string_view vm,
                               const std::vector<devkit::AppManifest>& catalogue, const devkit::AppManifest& app,
                               SiteProbeState& state, HealthAnswers& health) {
  const std::vector<std::string> services = dependency_windows_services(catalogue, app);
  std::vector<std::string> health_paths;
  for (const auto& dependency : dependency_apps(catalogue, app))
    if (dependency.health_url) health_paths.push_back(*dependency.health_url);
  Hypervisor& hypervisor = *probes.hypervisor;
  const std::string name(vm);
  SiteProbeJobs jobs;
  jobs.site_name = [&] { return probes.site_name(name); };
  jobs.sql_port_open = probes.sql_port_open;
  jobs.sql_login = [&] {
    const auto kept = vm_restore::read_kept_sql_login(hypervisor, probes.vm_root, name, vm_restore::dev_login_kind());
    // Two layers are told apart: a failed read leaves the login not probed, while a successful
    // read that found nothing means no login is kept.
    if (!kept) return SqlLoginState::kNotProbed;
    if (!*kept) return SqlLoginState::kNoLogin;
    return probes.sql_login_state((*kept)->login, (*kept)->password);
  };
  jobs.guest = [&] { return probe_guest_site(hypervisor, probes.vm_root, name, services); };
  jobs.health = [&](std::string_view path) -> SiteAnswer {
    const auto status = hypervisor.site_path_status(path);
    // Only 0 to 999 counts as an answer, which also keeps the cast below from wrapping. A 404
    // becomes {true, 404}, an answer, and so can be asked again with its slash toggled; -1 becomes
    // {false, 0}.
    if (!status || *status < 0 || *status > 999) return {false, 0};
    return {true, static_cast<std::uint16_t>(*status)};
  };
  gather_site_probes(jobs, health_paths, state, health);
}

// The order matters, because the driver choice takes the first driver named in these values. An
// app without a dev recipe gives an empty list.
std::vector<RecipeValue> doctor_recipe_values(const devkit::AppManifest& app) {
  std::vector<RecipeValue> values;
  if (!app.dev) return values;
  const auto add = [&values](const devkit::KeySource& source) {
    RecipeValue value;
    if (source.kind == devkit::KeySource::Kind::kValue) {
      // A value that is not a string, such as a number or a boolean, leaves text empty.
      if (const auto* text = std::get_if<std::string>(&source.value)) value.text = *text;
    } else if (source.kind == devkit::KeySource::Kind::kDb) {
      value.connection_form = source.as;
    }
    // Every source adds an entry, so one of another kind appears with both fields empty.
    values.push_back(std::move(value));
  };
  for (const auto& [name, service] : app.dev->services) {
    if (service.config)
      for (const auto& [key, source] : service.config->keys) add(source);
    for (const auto& [key, source] : service.process_env) add(source);
  }
  return values;
}

Outcome run_dev_doctor(const DevArgs& args, RunContext& ctx, std::vector<dev_core::LeftoverRun> leftovers) {
  // Declared before the hypervisor that is built with it, so it is destroyed after it.
  SystemVmRunner runner(ctx.services.runner, ctx.services.clock);
  std::unique_ptr<Hypervisor> hypervisor = select_hypervisor(kHostIsWindows, ctx.env, runner);
  const std::optional<fs::path> vm_root = vm_root_dir(kHostIsWindows, ctx.env);
  const Env& env = ctx.env;
  CommandRunner& commands = ctx.services.runner;

  RunningVmProbes probes;
  probes.hypervisor = hypervisor.get();
  // Without a root the path stays empty, and nothing reads it: select_vm then reports no VM and
  // probe_running_vm does nothing.
  if (vm_root) probes.vm_root = *vm_root;
  probes.sql_port_open = [] { return probe_tcp_port(std::string(kSqlAddress), kSqlPort); };
  probes.sql_login_state = [&commands](const std::string& login, const std::string& password) {
    return probe_sql_login(commands, login, password);
  };
  // Captures probes itself and reads vm_root from it when called, so probes must stay alive until
  // check_dev_readiness returns.
  probes.site_name = [&](std::string_view vm) -> std::optional<std::string> {
    return site_warning_line(probe_site_https(*hypervisor, probes.vm_root, vm, Tristate::kYes));
  };

  DoctorOps ops;
  // This, restart_pending and select_vm run at the same time. Their reference captures stay valid
  // because check_dev_readiness ends its threads before it returns.
  ops.load_catalogue = [&] {
    return load_app_catalog(ctx.out, env,
                            portal_catalog_fetch(ctx.config_dir, env, ctx.services.clock, ctx.services.http))
        .apps;
  };
  ops.restart_pending = [&] { return hypervisor->host_restart_pending(); };
  ops.select_vm = [&] { return select_doctor_vm(*hypervisor, vm_root, args.vm); };
  ops.probe_running_vm = [&](const std::vector<devkit::AppManifest>& catalogue, const devkit::AppManifest& app,
                             SiteProbeState& state, HealthAnswers& health) {
    if (vm_root) probe_dependency_services(probes, state.vm_name, catalogue, app, state, health);
  };
  ops.recipe_values = doctor_recipe_values;
  ops.driver_in = [](std::string_view text) { return dev_site::odbc_driver_in_line(text); };
  ops.find_odbc_driver_named = [&commands](std::string_view driver) {
    return probe_odbc_finding(commands, kHostIsWindows, driver);
  };
  ops.earlier_runs = std::move(leftovers);
  const std::optional<fs::path> mise_data = toolchain::mise_data_dir(env, kHostIsWindows);
  ops.toolchain.current_os = kHostIsWindows ? "windows" : "linux";
  ops.toolchain.program_present = ToolPresenceProbe(env);
  // Without a mise data folder mise_has stays an empty function, which tells the evaluation that
  // there is no mise context. The lambda keeps its own copy of the path.
  if (mise_data)
    ops.toolchain.mise_has = [data = *mise_data](std::string_view tool, const std::optional<std::string>& version) {
      return toolchain::is_tool_version_installed(data, tool, version);
    };
  ops.mise_fix = mise_install_fix(kHostIsWindows);

  auto answer = check_dev_readiness(args.service, ops);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto& [result, code] = *answer;
  // A PC that is not ready still gets its full report; only the exit code differs, 8 instead of 0.
  // An unknown app has already returned as an error above, without a result.
  ctx.out.emit_result(result, render_doctor_report(result));
  return code;
}

}  // namespace tavrel::app_doctor
