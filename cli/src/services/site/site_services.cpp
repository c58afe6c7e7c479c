#include "cli/src/services/site/site_services.hpp"

#include <algorithm>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

bool nothing_answers(const SiteCheck& check) {
  return check.state == "fail" && check.message.find("nothing answers HTTPS there") != std::string::npos;
}

void add_once(std::vector<GuestText>& list, const GuestText& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

std::optional<std::string> site_services_problem(const SiteServices& s) {
  if (s.error) return "the site did not come back: the guest could not be asked about its services: " + *s.error;
  if (!s.stopped.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, reason] : s.stopped) names.push_back(name);
    return "the site did not come back: " + std::to_string(names.size()) + " service" + (names.size() == 1 ? "" : "s") +
           " did not start (" + join_texts(names, ", ") + ")";
  }
  if (nothing_answers(s.check))
    return "the site did not come back: every service runs, but " + s.check.message +
           (s.check.next ? ": " + *s.check.next : std::string());
  return std::nullopt;
}

json site_services_data(const SiteServices& s) {
  json stopped = json::array();
  for (const auto& [name, reason] : s.stopped) stopped.push_back({{"name", name}, {"reason", reason}});
  return {{"started", s.started},
          {"stopped", stopped},
          {"unknown", s.error ? json(*s.error) : json(nullptr)},
          {"answering", !nothing_answers(s.check)}};
}

std::optional<CommandError> check_site_services(const SiteServices& services, std::string_view step_key,
                                                std::string_view vm) {
  auto problem = site_services_problem(services);
  if (!problem) return std::nullopt;
  CommandError error = with_next_hint(new_command_error(exit_code::kUnexpected, *problem),
                                      shown_command({"tavrel", "vm", "up", "--name", vm}));
  return with_error_data(std::move(error),
                         {{"step", step_key},
                          {"name", vm},
                          {"services", site_services_data(services)},
                          {"hint", "Your site's programs did not all start. Press Start again; if it stays so, restart the VM."}});
}

json read_error_tracking_lines(const GuestAnswer& output) {
  std::vector<GuestText> reporting, off, restarted, not_restarted;
  for (const GuestText& line : GuestReader::marked_lines(output, "errors|")) {
    const auto f = GuestReader::fields(line, '|');
    if (f.size() != 4) continue;
    add_once(f[0] == "on" ? reporting : off, f[1]);
    if (f[3] == "restarted") restarted.push_back(f[2]);
    else if (f[3] == "not restarted") not_restarted.push_back(f[2]);
  }
  GuestRecord out;
  out.set("reporting", reporting);
  out.set("off", off);
  out.set("restarted", restarted);
  out.set("not_restarted", not_restarted);
  return out;
}

}  // namespace tavrel
