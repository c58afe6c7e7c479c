// The fleet's enrolment answers: the portal's capability, identity and host status, the agent's
// install report and its activity line from the guest. Any answer is read or refused; a refusal
// never repeats a planted robot password or guest output; an identity kept as the enrolment
// record is written and read again as the same values; a failed install names only the
// applications that were asked for.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "cli/src/vm/enrol/agent_install.hpp"
#include "cli/src/vm/enrol/eph_records.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/site/agent_activity.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/planted.hpp"

namespace {

using namespace tavrel;

// The answers as the portal gives them; `planted` when the secret was put in every value.
void answers(std::string_view text, bool planted) {
  auto value = records::parse_json_value(text);
  if (!value) return;
  if (!planted) answers(fuzz::plant_in_values(*value), true);
  auto repeats = [&](const CommandError& error) { return planted && fuzz::holds_secret(error.message); };
  if (auto capability = eph::decode_eph_capability(*value); !capability)
    fuzz::check(!repeats(capability.error()), "a refusal never repeats the answer");
  if (auto status = eph::decode_eph_status(*value, "/api/devvm/eph/dev-1"); !status)
    fuzz::check(!repeats(status.error()), "a refusal never repeats the answer");
  auto identity = eph::decode_eph_identity(*value);
  if (!identity) {
    fuzz::check(!repeats(identity.error()), "a refusal never repeats the robot's password");
    return;
  }
  EphEnrolment record;
  record.host = identity->host;
  record.env = identity->env;
  record.domain = identity->domain;
  record.host_key = "ssh-ed25519 AAAA";
  record.created_at = static_cast<std::int64_t>(identity->created_at & 0x7fffffffffffffffULL);
  record.expires_at = static_cast<std::int64_t>(identity->expires_at & 0x7fffffffffffffffULL);
  const std::string kept = eph::eph_enrolment_text(record);
  fuzz::check(is_valid_utf8(kept), "the record is UTF-8");
  auto again = records::parse_json_value(kept);
  fuzz::check(again.has_value(), "the record is JSON");
  fuzz::check((*again)["host"] == record.host && (*again)["env"] == record.env && (*again)["domain"] == record.domain &&
                  (*again)["created_at"] == record.created_at && (*again)["expires_at"] == record.expires_at,
              "written and read again is equal");
}

void guest_output(std::string_view text) {
  const std::map<std::string, std::string> apps = {{"core-api", "1.4.0"}};
  auto report = eph::read_install_report(text, "dev1", apps);
  if (!report) {
    const std::string& message = report.error().message;
    fuzz::check(is_valid_utf8(message), "a failure is UTF-8");
    const std::size_t at = message.rfind("failed: ");
    if (at != std::string::npos) fuzz::check(message.substr(at + 8) == "core-api", "only asked applications are named");
  }
  if (auto activity = parse_agent_activity(GuestAnswer(std::string(text)))) {
    fuzz::check(is_valid_utf8(quote_guest_line(activity->second)), "an activity line is worded in UTF-8");
    if (auto problem = describe_service_problem(activity->first)) fuzz::check(is_valid_utf8(*problem), "a problem is UTF-8");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  answers(text, false);
  // The guest's output comes as its runner hands it over: decoded as UTF-8.
  guest_output(utf8_lossy(text));
  const std::string planted = fuzz::plant_secret(text, "");
  auto report = eph::read_install_report(planted, "dev1", {});
  fuzz::check(report.has_value() || !fuzz::holds_secret(report.error().message), "a failure never repeats the guest");
  return 0;
}
