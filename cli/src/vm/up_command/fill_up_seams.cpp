// The one place where the families fill `vm up`'s seams: the site's steps, the fleet enrolment
// with its repair guard, and the start of the site's stopped services by the update family.
// It lives in a library of its own above vm_up, as the update family builds on vm_up.

#include "cli/src/services/connect_ssh/ssh_files.hpp"
#include "cli/src/vm/enrol/enrol_vm.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/services/site/agent_tool.hpp"
#include "cli/src/services/site/site_cert_step.hpp"
#include "cli/src/services/site/site_check.hpp"
#include "cli/src/services/site/site_data.hpp"
#include "cli/src/services/site/site_record.hpp"
#include "cli/src/services/site/try_environments.hpp"
#include "cli/src/vm/up/guest_access.hpp"
#include "cli/src/vm/up/up_seams.hpp"
#include "cli/src/vm/update/rollback.hpp"

namespace tavrel {

namespace {

// The site as the service start probes it: HTTPS through the host-only network.
class ProbeOnlySite final : public SitePort {
 public:
  SiteCheck probe_site(const VmUpdateTarget& vm) override {
    return probe_site_https(vm.hypervisor, vm.root, vm.name, Tristate::kYes);
  }
  void ensure_vm_site(Output&, const VmUpdateTarget&, nlohmann::json&) override {}
};

SiteServicesReport start_site_services(Hypervisor& hv, const std::filesystem::path& root, std::string_view name,
                                       const AdminCredential& credential, std::uint32_t minutes) {
  ProbeOnlySite site;
  const VmUpdateTarget target{hv, root, std::string(name), credential, minutes};
  SiteCheckResult check = check_site_after_restart(target, site);
  SiteServicesReport report;
  report.started = std::move(check.started);
  report.stopped = std::move(check.still_stopped);
  report.guest_failure = std::move(check.script_error);
  report.site_state = check.probe.state.empty() ? "ok" : check.probe.state;
  report.site_message = std::move(check.probe.message);
  report.site_next = std::move(check.probe.next);
  return report;
}

// What the enrolment reaches from an up: the run's portal and, after a rename of the guest, this
// computer's SSH access given again with its device key.
eph::EnrolAccess enrol_access(UpSeamContext& ctx) {
  return eph::EnrolAccess{
      ctx.out, ctx.hypervisor, ctx.root, ctx.config_dir, ctx.env, ctx.portal.clock, ctx.portal.http,
      [&ctx](std::string_view name, const GuestCredential& credential, std::uint32_t minutes) -> VmDone {
        std::optional<std::string> key;
        if (auto device = ensure_device_key(ctx.env, ctx.runner, false, kHostIsWindows)) key = device->public_key;
        // Inside the enrolment's act: its hold of the VM, shared.
        const VmLock held = TAVREL_TRY(lock_vm(ctx.root, name));
        return install_guest_ssh_access(held, ctx.root, ctx.hypervisor, credential, minutes, key);
      }};
}

}  // namespace

VmUpSeams make_up_seams() {
  VmUpSeams seams = default_up_seams();
  // Each family that fills a seam sets its member here.
  seams.try_users = [] { return builtin_try_environments(); };
  seams.check_site_name = [](Hypervisor& hv, std::string_view name, const std::optional<std::vector<EnvUser>>& users) {
    std::optional<std::vector<SiteUserView>> views;
    if (users) views = site_user_views(*users);
    return check_site_name(hv, name, views);
  };
  seams.ensure_site_certificate = [](UpSeamContext& ctx, std::string_view name, const AdminCredential& credential,
                                     nlohmann::json& data) {
    SiteCertContext site{ctx.out,         ctx.hypervisor, ctx.runner, ctx.env, ctx.root, std::string(name), credential,
                         ctx.boot_minutes, static_cast<std::int64_t>(ctx.portal.clock.unix_seconds())};
    ensure_vm_site(site, data);
  };
  seams.agent_busy_reason = [](Hypervisor& hv, std::string_view name, const AdminCredential& credential,
                               std::uint32_t minutes) { return agent_busy_reason(hv, name, credential, minutes); };
  seams.update_guest_fleet_agent = [](UpSeamContext& ctx, std::string_view name, const AdminCredential& credential,
                                      std::uint32_t minutes) {
    auto reference = ctx.image_reference ? ctx.image_reference() : std::expected<std::string, CommandError>(std::string());
    if (!reference || reference->empty())
      return nlohmann::json{{"outcome", "skipped"},
                            {"reason", reference ? std::string("no image repository") : reference.error().message}};
    const std::string registry = reference->substr(0, reference->find('/'));
    return update_guest_fleet_agent(ctx.out, ctx.hypervisor, name, credential, minutes,
                                    registry + "/ov-tools/ov-windows-amd64");
  };
  seams.guard_vm_repair = [](UpSeamContext& ctx, std::string_view name, const std::optional<std::string>& renew) {
    return eph::guard_vm_repair(ctx.root, ctx.config_dir, name, renew);
  };
  seams.ensure_vm_enrolled = [](UpSeamContext& ctx, std::string_view name, const AdminCredential& credential,
                                std::uint32_t minutes, const std::optional<std::string>& renew) {
    return eph::ensure_vm_enrolled(enrol_access(ctx), name, credential, minutes, renew);
  };
  seams.mark_failed_enrolment = [](nlohmann::json& data) { data = eph::mark_failed_enrolment(std::move(data)); };
  seams.start_stopped_services = start_site_services;
  return seams;
}

}  // namespace tavrel
