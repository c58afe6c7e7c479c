/*
 * Turns the doctor's answer and the VPN's state into the one JSON value behind the overview. Raw
 * answers are first read into a report, where a failing check overrules "connected". The primary
 * action is then chosen from the overall word, the checks and the VPN's reason, and the headline
 * is worded partly from that action, so the action has to be settled first. Grouping and the tests
 * for a problem share one ranking of states. Reading and deciding work on values passed in; only
 * the functions given a `Cli` run a program.
 */
#include "desktop/src/ops/status.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <thread>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/mask.hpp"
#include "desktop/src/ops/shared.hpp"

namespace tavrel::desktop {
namespace {

constexpr std::chrono::seconds kLimit(120);
constexpr std::int64_t kVpnEndsSoonSeconds = 172800;
// The positions are the numbers `area_of` returns and also the order of groups that are equally
// bad, so reordering this list means renumbering the table there.
constexpr std::array<std::string_view, 5> kAreas = {"vpn", "portal", "lab", "pc", "vm"};

std::optional<std::string> status_text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

// Lower is worse, so an ascending sort puts failures first. Any other word, such as "ok", "skip"
// or one not known here, ranks 2 and counts as no problem.
int state_rank(const std::string& state) {
  if (state == "fail") return 0;
  if (state == "warn") return 1;
  return 2;
}

bool is_problem(const DoctorCheck& check) { return state_rank(check.state) < 2; }

// Exact ids are tried first, then the "vm" prefix, and what is left falls to 3, "pc". So "vm_disk"
// gives 4, while a new check id without a row here shows under "pc" instead of vanishing.
std::size_t area_of(std::string_view id) {
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 15> kTable = {{
      {"tailscale", 0}, {"netbird_expiry", 0}, {"netbird_session", 0}, {"netbird_installed", 0},
      {"netbird_connected", 0}, {"herdr", 1}, {"portal", 1}, {"gitlab", 1}, {"session", 1},
      {"workspace", 1}, {"ca", 2}, {"ca_store", 2}, {"lab_network", 2}, {"netbird_range", 2},
      {"netbird_routes", 2},
  }};
  for (const auto& [name, area] : kTable) {
    if (name == id) return area;
  }
  if (id == "site" || id.starts_with("vm")) return 4;
  return 3;
}

// With duplicate ids the first check wins. The pointer aims into `report`, so it holds only as
// long as the report lives and its list is not changed.
const DoctorCheck* find_check(const DoctorReport& report, std::string_view id) {
  for (const DoctorCheck& check : report.checks) {
    if (check.id == id) return &check;
  }
  return nullptr;
}


// Summaries stay raw in the records and are masked at this step, on their way into JSON. A missing
// `expires_at` is written as null, but a missing `action` or `cause` leaves its key out, so
// readers must test for those two.
nlohmann::json check_json(const DoctorCheck& check) {
  nlohmann::json out = {{"id", check.id},
                        {"state", check.state},
                        {"summary", mask_secret_values(check.summary)},
                        {"expires_at", nullptr},
                        {"repair", check.repair}};
  if (check.expires_at) out["expires_at"] = *check.expires_at;
  if (check.action) out["action"] = *check.action;
  if (check.cause) out["cause"] = *check.cause;
  return out;
}

// Sorts twice: the checks of an area by state, then the areas by their worst check. Both sorts are
// stable, so ties keep the doctor's order inside a group and the order of `kAreas` between groups:
// with vm and pc failing and vpn fine, the result is pc, vm, vpn.
nlohmann::json build_groups(const DoctorReport& report) {
  struct Group {
    std::size_t area;
    int worst;
    std::vector<const DoctorCheck*> checks;
  };
  std::vector<Group> groups;
  for (std::size_t area = 0; area < kAreas.size(); ++area) {
    Group group{area, 2, {}};
    for (const DoctorCheck& check : report.checks) {
      if (area_of(check.id) == area) group.checks.push_back(&check);
    }
    // An area without checks gets no group, which also keeps `front()` below valid.
    if (group.checks.empty()) continue;
    std::stable_sort(group.checks.begin(), group.checks.end(),
                     [](const DoctorCheck* a, const DoctorCheck* b) { return state_rank(a->state) < state_rank(b->state); });
    group.worst = state_rank(group.checks.front()->state);
    groups.push_back(std::move(group));
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.worst < b.worst; });
  nlohmann::json out = nlohmann::json::array();
  for (const Group& group : groups) {
    nlohmann::json problems = nlohmann::json::array();
    nlohmann::json ok = nlohmann::json::array();
    for (const DoctorCheck* check : group.checks) (is_problem(*check) ? problems : ok).push_back(check_json(*check));
    out.push_back({{"area", kAreas[group.area]}, {"problems", problems}, {"ok_count", ok.size()}, {"ok", ok}});
  }
  return out;
}

// Returns the first action that fits; none means there is nothing to offer. An absent `vpn_reason`
// equals no word, so a VPN that is down without a reason ends at "vpn_on".
std::optional<std::string> primary_action(const DoctorReport& report, const std::optional<std::string>& vpn_reason) {
  const std::string& overall = report.overall;
  const DoctorCheck* session = find_check(report, "session");
  if (overall == "degraded") {
    // A session that merely warns is enough: signing in goes ahead of the other actions even when
    // no check fails.
    if (session && is_problem(*session)) return "sign_in";
    bool any_problem = false;
    bool all_gitlab = true;
    for (const DoctorCheck& check : report.checks) {
      if (!is_problem(check)) continue;
      any_problem = true;
      all_gitlab = all_gitlab && check.action == "connect_gitlab";
    }
    // `all_gitlab` starts true, so without `any_problem` a degraded report holding no problem
    // check would ask for the code host.
    if (any_problem && all_gitlab) return "connect_gitlab";
    if (has_warnings_only(report.checks)) return std::nullopt;
    return "repair";
  }
  if (overall == "no_routes") return "repair";
  if (overall == "netbird_down") {
    // Without the VPN program there is nothing to turn on: the repair installs it, as the tray offers.
    if (vpn_reason == "not_installed") return "repair";
    if (is_login_expired_code(vpn_reason)) return "vpn_renew";
    return "vpn_on";
  }
  if (overall == "session_expired") return "sign_in";
  // Reached for "connected" and for words not matched above, so a setup left undone waits until
  // VPN, routes and session are settled.
  const DoctorCheck* setup = find_check(report, "setup");
  if (setup && is_problem(*setup)) return "setup";
  return std::nullopt;
}

// The order of the branches matters. The "connect_gitlab" action is tested before the
// warnings-only case, so two warnings that both want the code host read "gitlab" and not
// "attention".
nlohmann::json build_hero(const DoctorReport& report, const std::optional<std::string>& primary,
                          const std::optional<std::string>& vpn_reason, std::optional<Skew> skew) {
  // An outdated program outranks every other headline. This value carries no `warns` member,
  // unlike the one at the end.
  if (skew == Skew::kOutdated) return {{"tone", "warn"}, {"key", "update_needed"}, {"primary", "update"}};
  const std::string& overall = report.overall;
  const bool warns = has_warnings_only(report.checks);
  std::string key;
  std::string tone;
  if (primary == "connect_gitlab") {
    key = "gitlab", tone = "warn";
  } else if (overall == "degraded" && warns) {
    key = "attention", tone = "info";
  } else if (overall == "degraded") {
    key = "degraded", tone = "warn";
  } else if (overall == "connected" && primary == "setup") {
    key = "setup_left", tone = "warn";
  } else if (overall == "connected") {
    key = "connected", tone = "ok";
  } else if (overall == "no_routes") {
    key = "no_routes", tone = "bad";
  } else if (overall == "netbird_down" && vpn_reason == "not_installed") {
    key = "vpn_missing", tone = "warn";
  } else if (overall == "netbird_down" && primary == "vpn_renew") {
    key = "vpn_expired", tone = "warn";
  } else if (overall == "netbird_down") {
    key = "netbird_down", tone = "warn";
  } else if (overall == "session_expired") {
    key = "session_expired", tone = "warn";
  } else {
    key = "unknown", tone = "idle";
  }
  nlohmann::json warn_ids = nlohmann::json::array();
  if (key == "attention") {
    for (const DoctorCheck& check : report.checks) {
      if (check.state == "warn") warn_ids.push_back(check.id);
    }
  }
  return {{"tone", tone}, {"key", key}, {"primary", primary ? nlohmann::json(*primary) : nlohmann::json()},
          {"warns", warn_ids}};
}

}  // namespace

// Optional members of a wrong type read as missing, but `commands` is strict: a list such as ["x",
// 3] rejects the whole check.
std::optional<DoctorCheck> read_check_record(const nlohmann::json& value) {
  auto id = status_text_member(value, "id");
  if (!id) return std::nullopt;
  DoctorCheck check;
  check.id = std::move(*id);
  check.state = status_text_member(value, "state").value_or("skip");
  check.summary = status_text_member(value, "summary").or_else([&] { return status_text_member(value, "message"); }).value_or("");
  // `find` is valid on `value` here because a text `id` was found in it, which only an object can
  // have.
  if (const auto it = value.find("expires_at"); it != value.end()) check.expires_at = whole_from_zero(*it);
  if (const auto fix = value.find("fix"); fix != value.end() && fix->is_object()) {
    if (const auto commands = fix->find("commands"); commands != fix->end()) {
      const auto listed = read_list(*commands, Members::texts());
      if (!listed) return std::nullopt;
      for (const nlohmann::json& command : *listed) check.repair.push_back(command.get<std::string>());
    }
  }
  check.action = status_text_member(value, "action");
  check.cause = status_text_member(value, "cause");
  return check;
}

std::optional<DoctorReport> read_doctor_result(const nlohmann::json& data) {
  const auto overall = status_text_member(data, "overall");
  if (!overall) return std::nullopt;
  DoctorReport report{*overall, {}};
  // A check it cannot read makes a report it cannot read, never one that found nothing wrong; one
  // without a text id names nothing the desktop acts on and is passed over.
  const auto checks = read_list_or_none(records::member_or_null(data, "checks"), Members::objects());
  if (!checks) return std::nullopt;
  for (const nlohmann::json& entry : *checks) {
    // Tested ahead of `read_check_record`, which answers none both for a missing id and for
    // unreadable commands; only the second may reject the report.
    if (!status_text_member(entry, "id")) continue;
    auto check = read_check_record(entry);
    if (!check) return std::nullopt;
    report.checks.push_back(std::move(*check));
  }
  // Has to follow the loop, since it looks at the checks that were kept. Warnings leave
  // "connected" as it is, and other overall words stay as the doctor gave them.
  if (report.overall == "connected" &&
      std::any_of(report.checks.begin(), report.checks.end(), [](const DoctorCheck& c) { return c.state == "fail"; })) {
    report.overall = "degraded";
  }
  return report;
}

std::expected<DoctorReport, std::string> run_doctor(const Cli& cli) {
  const auto run = run_cli(cli, {"doctor", "--no-workspace"}, std::nullopt, kLimit, {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  auto report = read_doctor_result(run->data);
  // A record that is ok but holds no report has no error to quote, so it gets the fixed wording.
  if (!report) return std::unexpected(run->ok ? std::string(kUnexpectedAnswer) : cli_error_text(*run));
  return std::move(*report);
}

// Data that is no object gives four nulls, so callers get an object with these keys in either
// case.
nlohmann::json vpn_state_from_data(const nlohmann::json& data) {
  nlohmann::json out = nlohmann::json::object();
  for (const char* key : {"state", "reason", "expires_at", "next"}) {
    out[key] = data.is_object() && data.contains(key) ? data.at(key) : nlohmann::json();
  }
  return out;
}

std::optional<nlohmann::json> read_vpn_status(const Cli& cli) {
  const auto run = run_cli(cli, {"vpn", "status"}, std::nullopt, kLimit, {});
  if (!run) return std::nullopt;
  return vpn_state_from_data(run->data);
}

nlohmann::json build_overview_status(const DoctorReport& report, const std::optional<nlohmann::json>& vpn,
                                     std::optional<Skew> skew, std::int64_t now) {
  const bool has_vpn = vpn && vpn->is_object();
  const std::optional<std::string> vpn_reason = has_vpn ? status_text_member(*vpn, "reason") : std::nullopt;
  const std::string& overall = report.overall;

  nlohmann::json checks = nlohmann::json::array();
  for (const DoctorCheck& check : report.checks) checks.push_back(check_json(check));

  const DoctorCheck* session = find_check(report, "session");
  const DoctorCheck* setup = find_check(report, "setup");
  const DoctorCheck* expiry = find_check(report, "netbird_expiry");
  const auto primary = primary_action(report, vpn_reason);

  nlohmann::json needs = nlohmann::json::object();
  // Wider than the primary action: for "session_expired" without any checks the primary is
  // "sign_in" while this is still true.
  needs["repair"] = overall != "connected" && !has_warnings_only(report.checks);
  // Not the opposite of `session_ok`: an overall "session_expired" beside a session check that is
  // ok makes both true.
  needs["sign_in"] = overall == "session_expired" || (session && is_problem(*session));
  needs["setup"] = setup && is_problem(*setup);
  needs["lab"] = overall == "no_routes" ? "unreachable" : overall == "netbird_down" ? "unknown" : "reachable";
  needs["session_ok"] = !session || !is_problem(*session);
  needs["session_expires_at"] = nullptr;
  // A warning session still shows its end; a failed or expired one does not, since that time no
  // longer tells how long the sign-in lasts.
  if (session && session->state != "fail" && overall != "session_expired" && session->expires_at) {
    needs["session_expires_at"] = *session->expires_at;
  }
  needs["primary"] = primary ? nlohmann::json(*primary) : nlohmann::json();
  needs["vpn_ends_soon"] = nullptr;
  // The limit is inclusive: with `now` at 1800000000 an end of 1800172800 is reported and
  // 1800172801 is not. An end equal to `now` counts as past.
  if (expiry && expiry->expires_at && overall != "netbird_down" && *expiry->expires_at > now &&
      *expiry->expires_at - now <= kVpnEndsSoonSeconds) {
    needs["vpn_ends_soon"] = *expiry->expires_at;
  }

  return {{"doctor", {{"overall", overall}, {"checks", checks}}},
          {"vpn", has_vpn ? *vpn : nlohmann::json()},
          {"groups", build_groups(report)},
          {"needs", needs},
          {"hero", build_hero(report, primary, vpn_reason, skew)}};
}

std::expected<nlohmann::json, std::string> read_status(const Cli& cli, bool vpn_capability, std::optional<Skew> skew) {
  std::optional<nlohmann::json> vpn;
  std::thread vpn_question;
  if (vpn_capability) vpn_question = guarded_thread("the VPN's status", [&] { vpn = read_vpn_status(cli); });
  auto report = run_doctor(cli);
  // Joined before any return, because the thread writes to `vpn` on this stack and destroying a
  // joinable thread terminates the program. It also makes the read of `vpn` below free of a race.
  if (vpn_question.joinable()) vpn_question.join();
  // Only the doctor can fail the status; a VPN question without an answer just leaves `vpn` empty.
  if (!report) return std::unexpected(report.error());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return build_overview_status(*report, vpn, skew, now);
}

bool has_warnings_only(const std::vector<DoctorCheck>& checks) {
  bool warn = false;
  for (const DoctorCheck& check : checks) {
    // One failure settles the answer whatever warned before it: warn, ok gives true, while warn,
    // fail gives false.
    if (check.state == "fail") return false;
    warn = warn || check.state == "warn";
  }
  return warn;
}

}  // namespace tavrel::desktop
