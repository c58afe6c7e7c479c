// `alerts`: the alerts the portal turned into GitLab issues, read once as the signed-in person.

#include <cstdint>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/monitoring/monitoring.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel::monitoring {

using grammar::Arg;
using nlohmann::json;

namespace {

// On one line: a line break in a value would show as a line of its own, an alert that is not.
std::string alert_text(const json& alert, const char* key) {
  if (!alert.is_object()) return "-";
  auto it = alert.find(key);
  return it != alert.end() && it->is_string() ? one_line(it->get_ref<const std::string&>()) : "-";
}

// A JSON integer in the signed 64-bit range; anything else (a fraction, a text, 2^63 and up) is 0.
std::int64_t integer_member(const json& alert, const char* key) {
  if (!alert.is_object()) return 0;
  auto it = alert.find(key);
  if (it == alert.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return 0;
}

}  // namespace

std::string alerts_request_path(std::string_view status, const std::optional<std::string>& area) {
  std::string path = "/api/alerts?status=" + percent_encode(status);
  if (auto pair = query_pair_nonempty({"area", area})) path += "&" + *pair;
  return path;
}

std::string render_alerts(const json& answer) {
  std::string text;
  if (answer.is_object()) {
    auto alerts = answer.find("alerts");
    if (alerts != answer.end() && alerts->is_array()) {
      for (const json& alert : *alerts) {
        text += alert_text(alert, "severity") + " " + alert_text(alert, "status") + " " +
                alert_text(alert, "area") + " " + alert_text(alert, "alertname") + " [" +
                alert_text(alert, "instance") + "] #" + std::to_string(integer_member(alert, "issue_iid")) +
                " x" + std::to_string(integer_member(alert, "count")) + " " + alert_text(alert, "issue_url") + "\n";
      }
    }
  }
  return text.empty() ? "no alerts\n" : text;
}

void add_alerts_grammar(grammar::Command& alerts) {
  alerts.with_arg(Arg::option("status", "status", "STATUS", "firing (default), resolved or all").with_default("firing"))
      .with_arg(Arg::option("area", "area", "AREA", "Only this area: corvexa, portal or miltrane"));
}

std::expected<AlertsArgs, CommandError> read_alerts_args(const grammar::Matches& matches) {
  return AlertsArgs{TAVREL_TRY(required_value(matches, "status")), matches.value("area")};
}

Outcome run_alerts_command(const grammar::Matches& matches, RunContext& ctx) {
  const AlertsArgs args = TAVREL_TRY(read_alerts_args(matches));
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));
  const std::string path = alerts_request_path(args.status, args.area);
  auto answer = send_portal_read(client, PortalRead::get(path));
  if (!answer) {
    CommandError failure = std::move(answer.error());
    if (failure.data && failure.data->is_object()) {
      auto error = failure.data->find("error");
      if (error != failure.data->end() && error->is_string()) failure.message = one_line(error->get_ref<const std::string&>());
    }
    // The list outgrew what one answer may hold: fewer alerts at once is the way through.
    if (failure.code == exit_code::kUnavailable &&
        failure.message.ends_with("the answer is larger than " + std::to_string(kMaxPortalJsonBytes) + " bytes"))
      failure = with_next_hint(std::move(failure),
                               "list fewer at once: --area corvexa, portal or miltrane, and --status firing or resolved");
    return std::unexpected(std::move(failure));
  }
  return ctx.out.emit_result(*answer, render_alerts(*answer));
}

}  // namespace tavrel::monitoring
