// The defaults of `vm up`'s seams (the families fill theirs in fill_up_seams.cpp).

#include "cli/src/vm_up/up_seams.hpp"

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

}  // namespace tavrel
