// The requests on a VM's fleet host and the registration wait.

#include "cli/src/vm/enrol/fleet_host.hpp"

#include <chrono>

#include "cli/src/vm/enrol/agent_install.hpp"
#include "cli/src/services/portal/portal_change.hpp"

namespace tavrel::eph {

namespace {

// Drives a VM's host through the portal: deletes it, reads its status, declares its key and
// applications, and polls until the fleet has registered it. Every request builds its route with
// `eph_host_path` first, so a refused host name fails before anything is sent. `join_fleet` ties
// the steps together: the declaration, then the wait, whose host file goes on to the agent's
// installation. A not-found refusal is an ordinary outcome for release and read, but during the
// wait it ends the join.
constexpr int kRegistrationReads = 240;
// The first read has no pause before it, so 240 reads span 239 pauses, 2390 seconds, plus the
// requests' own time. The timeout message spells out "40 minutes", so a change to either constant
// must change that text too.
constexpr std::chrono::seconds kRegistrationPause{10};

}  // namespace

bool is_not_found_answer(const CommandError& error) {
  // A refusal without data, or with data that is no object, counts as some other error; looking
  // the key up with `find` also makes a missing "code" plain false.
  if (!error.data || !error.data->is_object()) return false;
  auto code = error.data->find("code");
  return code != error.data->end() && *code == "not_found";
}

std::expected<void, CommandError> release_fleet_host(PortalClient& client, std::string_view host) {
  // The removal's answer is not read; a host already gone is released.
  const std::string path = TAVREL_TRY(eph_host_path(host));
  auto removed = send_portal_change_unread(client, PortalChange{ChangeMethod::kDelete, path});
  if (!removed && !is_not_found_answer(removed.error())) return std::unexpected(std::move(removed.error()));
  return {};
}

std::expected<std::optional<EphStatus>, CommandError> read_fleet_status(PortalClient& client, std::string_view host) {
  const std::string path = TAVREL_TRY(eph_host_path(host));
  auto answer = send_portal_read(client, PortalRead::get(path));
  if (!answer) {
    // An empty optional inside a successful result means an unknown host; other refusals stay
    // errors, so callers can tell the two apart.
    if (is_not_found_answer(answer.error())) return std::optional<EphStatus>{};
    return std::unexpected(std::move(answer.error()));
  }
  return std::optional<EphStatus>(TAVREL_TRY(decode_eph_status(*answer, path)));
}

std::expected<EphStatus, CommandError> put_fleet_join(PortalClient& client, std::string_view host,
                                                      const EphJoinRequest& request) {
  const std::string path = TAVREL_TRY(eph_host_path(host));
  return send_portal_change_read_by(client, PortalChange{ChangeMethod::kPut, path, eph_join_json(request)},
                                    [&](const nlohmann::json& answer) { return decode_eph_status(answer, path); });
}

std::expected<std::string, CommandError> wait_for_fleet_registration(Output& out, EnrolContext& ctx,
                                                                     PortalClient& client, std::string_view host) {
  const std::string h(host);
  emit_enrol_step(out, ctx, "vm.eph_registering", {{"host", h}},
                  "the fleet registers " + h + " (its pipeline takes a few minutes)");
  for (int read = 0; read < kRegistrationReads; ++read) {
    if (read > 0) ctx.hypervisor.sleep(kRegistrationPause);
    // Only a status that was read keeps the loop going: an error from the read ends the wait at
    // once, without another try.
    auto status = TAVREL_TRY(read_fleet_status(client, host));
    if (!status) return fail(exit_code::kUnexpected, "the fleet: " + h + " disappeared");
    if (status->state == "registered") {
      if (status->host_yaml) return *status->host_yaml;
      return fail(exit_code::kUnexpected, "the fleet: " + h + " is registered but gave no configuration");
    }
    // A state other than "registered" or "failed" counts as still in progress and is read again
    // after the pause.
    if (status->state == "failed") {
      return fail(exit_code::kUnexpected, "the fleet refused " + h + ": " + status->error.value_or("no reason given"));
    }
  }
  return fail(exit_code::kUnexpected, "the fleet: " + h + " was not registered in 40 minutes");
}

std::expected<void, CommandError> join_fleet(Output& out, EnrolContext& ctx, PortalClient& client, EphEnrolment& record,
                                             const std::map<std::string, std::string>& apps) {
  // The status in this answer is dropped; only the reads that follow decide. The declaration must
  // come first, since the wait gives up on a host the portal does not know.
  TAVREL_TRY(put_fleet_join(client, record.host, EphJoinRequest{record.host_key, apps, {}}));
  const std::string host_file = TAVREL_TRY(wait_for_fleet_registration(out, ctx, client, record.host));
  return install_fleet_agent(out, ctx, record, host_file, apps);
}

}  // namespace tavrel::eph
