// The defaults of `vm up`'s seams (the families fill theirs in fill_up_seams.cpp).

#include "cli/src/vm/up/up_seams.hpp"

#include "cli/src/vm/core/vm_texts.hpp"
#include "cli/src/vm/up/site_users.hpp"

namespace tavrel {

namespace {

constexpr const char* kNotAvailable = "not available in this build";

}  // namespace

std::string plain_up_text(const nlohmann::json& data) {
  const bool with_site = data.is_object() && data.contains("site") && data["site"].is_object();
  return up_text(data, with_site ? render_site_hint(read_site_hint(data["site"])) : std::string());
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
