// The enrolment API's records, the enrolment record's file and the step progress.

#include "cli/src/vm/enrol/eph_records.hpp"

#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/vm/core/vm_lock.hpp"

namespace tavrel::eph {

namespace {

using nlohmann::json;
using records::Node;
using records::ObjectReader;

std::optional<bool> read_capability(const Node& node) {
  ObjectReader r(node, "EphCapability");
  bool enabled = r.required<bool>("enabled");
  return r.finish(enabled);
}

// The password goes straight into an InputSecret, so the robot record does not hold it as a plain
// string.
std::optional<EphRobot> read_robot(const Node& node) {
  ObjectReader r(node, "EphRobot");
  EphRobot robot;
  robot.username = r.required<std::string>("username");
  robot.password = InputSecret(r.required<std::string>("password"));
  return r.finish(std::move(robot));
}

std::optional<EphIdentity> read_identity(const Node& node) {
  ObjectReader r(node, "EphIdentity");
  EphIdentity id;
  id.host = r.required<std::string>("host");
  id.env = r.required<std::string>("env");
  id.domain = r.required<std::string>("domain");
  id.created_at = r.required<std::uint64_t>("created_at");
  id.expires_at = r.required<std::uint64_t>("expires_at");
  id.bootstrap_host_yaml = r.required<std::string>("bootstrap_host_yaml");
  id.robot = r.required("enrollment_robot", read_robot);
  return r.finish(std::move(id));
}

// The state stays free text, so a name this program does not know still reaches decide_enrolment,
// which answers kReplace. The host file and the error may be absent; for a record not yet
// installed, a missing host file also means kReplace.
std::optional<EphStatus> read_status(const Node& node) {
  ObjectReader r(node, "EphStatus");
  EphStatus s;
  s.host = r.required<std::string>("host");
  s.env = r.required<std::string>("env");
  s.domain = r.required<std::string>("domain");
  s.state = r.required<std::string>("state");
  s.expires_at = r.required<std::uint64_t>("expires_at");
  s.host_yaml = r.optional<std::string>("host_yaml");
  s.error = r.optional<std::string>("error");
  return r.finish(std::move(s));
}

}  // namespace

// A refused name returns its error before a path exists, so callers cannot send a request for it.
// "a?b" gives kEphPath followed by "/a%3Fb"; ".." gives the error.
std::expected<std::string, CommandError> eph_host_path(std::string_view host) {
  // The host comes from the portal's answer or the kept record: it must not name another route.
  return std::string(kEphPath) + "/" + TAVREL_TRY(portal_path_segment(host, "fleet host"));
}

std::expected<bool, CommandError> decode_eph_capability(const json& answer) {
  return decode_portal_json(answer, kEphPath, read_capability);
}

std::expected<EphIdentity, CommandError> decode_eph_identity(const json& answer) {
  return decode_portal_json(answer, kEphPath, read_identity);
}

// Takes the path from the caller because a status is read at its host's own address, whereas the
// other two answers belong to kEphPath.
std::expected<EphStatus, CommandError> decode_eph_status(const json& answer, std::string_view path) {
  return decode_portal_json(answer, path, read_status);
}

json eph_join_json(const EphJoinRequest& request) {
  json body = {{"host_key", request.host_key}, {"apps", json(request.apps)}};
  // An empty list is left out, not sent as []: a join without installs holds just "host_key" and
  // "apps".
  if (!request.install.empty()) body["install"] = request.install;
  return body;
}

std::string eph_enrolment_text(const EphEnrolment& record) {
  // ordered_json keeps the members in the order written here; the plain json type would sort them
  // by name.
  nlohmann::ordered_json j;
  j["host"] = record.host;
  j["env"] = record.env;
  j["domain"] = record.domain;
  j["host_key"] = record.host_key;
  j["created_at"] = record.created_at;
  j["expires_at"] = record.expires_at;
  j["installed"] = record.installed;
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
  // default handler would throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, CommandError> write_eph_enrolment(const VmLock& held, const std::filesystem::path& root,
                                                      const EphEnrolment& record) {
  // The VM's name comes from the held lock, so the file written is that of the VM which the caller
  // has locked.
  const std::filesystem::path path = eph_enrolment_path(root, held.name());
  auto written = write_state_file(path, eph_enrolment_text(record));
  if (!written) return fail(exit_code::kUnexpected, "cannot write " + written.error().message);
  return {};
}

void remove_eph_enrolment(const VmLock& held, const std::filesystem::path& root) {
  std::error_code ec;
  // The error_code overload does not throw, and a missing file is no error. Other failures are
  // dropped, so the caller cannot tell whether the record is gone.
  std::filesystem::remove(eph_enrolment_path(root, held.name()), ec);
}

void emit_enrol_step(Output& out, EnrolContext& ctx, std::string_view key, const json& args, std::string_view message) {
  out.emit_progress(ctx.name, key, 6, 6, std::nullopt, args, message);
  // The step stays until the next one replaces it, so after a failure the context still names the
  // step that was under way.
  ctx.step = std::string(key);
}

}  // namespace tavrel::eph
