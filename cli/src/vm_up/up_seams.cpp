// The defaults of `vm up`'s seams and the one place where the families fill theirs.

#include "cli/src/vm_up/up_seams.hpp"

#include "cli/src/site/agent_tool.hpp"
#include "cli/src/site/site_cert_step.hpp"
#include "cli/src/site/site_data.hpp"
#include "cli/src/site/site_record.hpp"
#include "cli/src/site/try_environments.hpp"

namespace tavrel {

namespace {

constexpr const char* kNotAvailable = "not available in this build";

std::string text_member(const nlohmann::json& data, const char* key, std::string fallback) {
  auto it = data.is_object() ? data.find(key) : data.end();
  if (data.is_object() && it != data.end()) {
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  }
  return fallback;
}

}  // namespace

std::string plain_up_text(const nlohmann::json& data) {
  const std::string name = text_member(data, "name", "the VM");
  std::string text = name + " is up (" + text_member(data, "variant", "?") + ", " + text_member(data, "memory_mib", "?") +
                     " MiB, " + text_member(data, "cpus", "?") + " vCPUs) at " +
                     text_member(data, "ipv4", "no address yet") + "\n";
  if (data.is_object() && data.contains("site") && data["site"].is_object()) text += render_site_hint(data["site"]);
  return text;
}

VmUpSeams default_up_seams() {
  VmUpSeams seams;
  seams.guard_vm_repair = [](UpSeamContext&, std::string_view, const std::optional<std::string>&) -> VmDone { return {}; };
  seams.ensure_vm_enrolled = [](UpSeamContext&, std::string_view, const AdminCredential&, std::uint32_t,
                                const std::optional<std::string>&) {
    return nlohmann::json{{"state", "off"}, {"error", std::string("fleet enrolment is ") + kNotAvailable}};
  };
  seams.mark_failed_enrolment = [](nlohmann::json&) {};
  seams.update_guest_fleet_agent = [](UpSeamContext&, std::string_view, const AdminCredential&, std::uint32_t) {
    return nlohmann::json{{"outcome", "skipped"}, {"reason", kNotAvailable}};
  };
  seams.ensure_site_certificate = [](UpSeamContext&, std::string_view, const AdminCredential&, nlohmann::json&) {};
  seams.check_site_name = [](Hypervisor&, std::string_view, const std::optional<std::vector<EnvUser>>&) {
    return nlohmann::json(nullptr);
  };
  seams.agent_busy_reason = [](Hypervisor&, std::string_view, const AdminCredential&,
                               std::uint32_t) -> std::optional<std::string> { return std::nullopt; };
  seams.try_users = []() -> std::expected<powershell::SiteUsersQuery, CommandError> {
    return fail(exit_code::kUnexpected, std::string("the built-in try environments are ") + kNotAvailable);
  };
  seams.start_stopped_services = [](Hypervisor&, const std::filesystem::path&, std::string_view, const AdminCredential&,
                                    std::uint32_t) { return SiteServicesReport{}; };
  seams.up_text = plain_up_text;
  return seams;
}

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
  return seams;
}

}  // namespace tavrel
