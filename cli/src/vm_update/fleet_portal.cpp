// The portal's fleet calls for one ephemeral host.

#include "cli/src/vm_update/fleet_portal.hpp"

#include "cli/src/portal/portal_request.hpp"
#include "cli/src/text/time.hpp"

namespace tavrel {

namespace {

using namespace std::chrono_literals;

// The fleet registers a request within its pipeline's run: at most 240 looks, 10 seconds apart.
constexpr int kRegistrationLooks = 240;

std::string text_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t time_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) return parse_rfc3339_signed(it->get<std::string>()).value_or(0);
  return 0;
}

}  // namespace

std::expected<FleetIdentity, CommandError> PortalFleet::fetch_host(std::string_view host) {
  const std::string path = "/api/devvm/eph/" + TAVREL_TRY(portal_path_segment(host, "the fleet host"));
  auto answer = TAVREL_TRY(send_portal_request_any(client_, "GET", path));
  if (answer.status == 404)
    return fail(with_error_data(new_command_error(exit_code::kUnexpected,
                                                  "the ov fleet does not know " + std::string(host)),
                                {{kFleetUnknownKey, true}}));
  if (answer.status < 200 || answer.status > 299) return fail(portal_refusal_error(client_, path, answer));
  if (!answer.body.is_object())
    return fail(exit_code::kUnexpected, path + ": unexpected answer (not an object): is the CLI older than the portal?");
  FleetIdentity identity;
  identity.state = text_member(answer.body, "state");
  identity.host = text_member(answer.body, "host");
  identity.env = text_member(answer.body, "env");
  identity.domain = text_member(answer.body, "domain");
  identity.expires_at = time_member(answer.body, "expires_at");
  identity.host_yaml = text_member(answer.body, "host_yaml");
  if (auto error = text_member(answer.body, "error"); !error.empty()) identity.error = error;
  return identity;
}

std::expected<FleetIdentity, CommandError> PortalFleet::fetch_fleet_identity(const VmUpdateTarget& vm) {
  auto enrolment = read_eph_enrolment(vm.root, vm.name);
  if (!enrolment) return fail(exit_code::kUnexpected, "the VM is not enrolled in the ov fleet");
  return fetch_host(enrolment->host);
}

std::expected<FleetIdentity, CommandError> PortalFleet::set_fleet_versions(Output& out, const VmUpdateTarget& vm,
                                                                           const AppVersions& versions,
                                                                           const std::vector<std::string>& install) {
  auto enrolment = read_eph_enrolment(vm.root, vm.name);
  if (!enrolment) return fail(exit_code::kUnexpected, "the VM is not enrolled in the ov fleet");
  const std::string& host = enrolment->host;
  const std::string path = "/api/devvm/eph/" + TAVREL_TRY(portal_path_segment(host, "the fleet host"));
  nlohmann::json body = {{"host_key", enrolment->host_key}, {"apps", versions}};
  if (!install.empty()) body["install"] = install;
  TAVREL_TRY(send_portal_request(client_, "PUT", path, body));
  out.emit_keyed_step("vm.eph_registering", {{"host", host}},
                      "the fleet registers " + host + " (its pipeline takes a few minutes)");
  for (int look = 0; look < kRegistrationLooks; ++look) {
    if (look > 0) vm.hypervisor.sleep(10s);
    auto identity = fetch_host(host);
    if (!identity) {
      if (fleet_does_not_know(identity.error()))
        return fail(exit_code::kUnexpected, "the ov fleet no longer has a record of " + host);
      return fail(std::move(identity.error()));
    }
    if (identity->state == "failed")
      return fail(exit_code::kUnexpected,
                  "the ov fleet refused the request for " + host + ": " + identity->error.value_or("no reason given"));
    if (identity->state != "registered") continue;
    if (identity->host_yaml.empty())
      return fail(exit_code::kUnexpected, "the ov fleet registered " + host + " without a host configuration");
    return identity;
  }
  return fail(exit_code::kUnexpected, host + " was not registered in 40 minutes");
}

}  // namespace tavrel
