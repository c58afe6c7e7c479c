/*
 * Checks the overview status from raw answers to the finished JSON. Most tests feed literal doctor
 * data through the real reader and then the pure decision step with a fixed clock, so neither a
 * program nor the time of day affects them. The tables vary the overall word, the checks, the
 * VPN's reason and the skew, and compare the headline and the needs. The last test runs the whole
 * path against a fake program with scripted answers, including records that are not ok and runs
 * that give no record.
 */
#include "desktop/src/ops/status.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "testing/fake_tavrel.hpp"

namespace tavrel::desktop {
namespace {

// A fixed clock lets the rows on end times sit exactly on a limit or one second beside it.
constexpr std::int64_t kNow = 1'800'000'000;

// `id` and `state` are written after `extra` is taken over, so they replace members of the same
// name in it.
nlohmann::json check(std::string id, std::string state, nlohmann::json extra = nlohmann::json::object()) {
  extra["id"] = std::move(id);
  extra["state"] = std::move(state);
  return extra;
}

// Dereferences the reading at once, so the checks given must be readable. Because it is the real
// reader, "connected" with a failing check arrives in the tests as "degraded".
DoctorReport report_of(std::string overall, nlohmann::json checks) {
  return *read_doctor_result({{"overall", std::move(overall)}, {"checks", std::move(checks)}});
}

TEST(OverviewStatus, ReadingTheDoctorAnswer) {
  // The first check has no state and no summary, so it shows the default "skip" and the fallback
  // to `message`. The second has a number as its id. The third has both texts, of which `summary`
  // wins, and a fraction as its end time, which is dropped without losing the check.
  const auto report = read_doctor_result(
      {{"overall", "connected"},
       {"checks",
        {{{"id", "session"}, {"message", "ok until noon"}, {"expires_at", 42}, {"fix", {{"commands", {"tavrel login"}}}}},
         {{"id", 7}, {"state", "fail"}},
         {{"id", "ca"}, {"state", "fail"}, {"summary", "no CA"}, {"message", "ignored"}, {"expires_at", 1.5},
          {"action", "repair_ca"}, {"cause", "missing"}}}}});
  ASSERT_TRUE(report);
  // A failing check turns "connected" into "degraded"; the check without a text id is passed over.
  EXPECT_EQ(report->overall, "degraded");
  ASSERT_EQ(report->checks.size(), 2u);
  EXPECT_EQ(report->checks[0].state, "skip");
  EXPECT_EQ(report->checks[0].summary, "ok until noon");
  EXPECT_EQ(report->checks[0].expires_at, 42);
  EXPECT_EQ(report->checks[0].repair, std::vector<std::string>{"tavrel login"});
  EXPECT_EQ(report->checks[1].summary, "no CA");
  EXPECT_EQ(report->checks[1].expires_at, std::nullopt);
  EXPECT_EQ(report->checks[1].action, "repair_ca");
  EXPECT_EQ(report->checks[1].cause, "missing");
  EXPECT_FALSE(read_doctor_result({{"overall", 3}}));
  EXPECT_FALSE(read_doctor_result(nlohmann::json::array()));
  // A missing `checks` member reads as an empty list, unlike the member of a wrong type below.
  EXPECT_EQ(read_doctor_result({{"overall", "connected"}})->checks.size(), 0u);
  // A check it cannot read is a report it cannot read, never one without that check: a failing
  // one left out would read "connected".
  for (const nlohmann::json& checks : {nlohmann::json("none"), nlohmann::json::array({"not a check"}),
                                       nlohmann::json::array({{{"id", "site"}, {"state", "fail"}, {"fix", {{"commands", {"x", 3}}}}}})}) {
    // The three inputs are a text in place of the list, an entry that is no object, and a check
    // whose second command is a number.
    SCOPED_TRACE(checks.dump());
    EXPECT_FALSE(read_doctor_result({{"overall", "connected"}, {"checks", checks}}));
  }
  // One item alone: without a text id it does not read; an id alone reads as skipped.
  EXPECT_FALSE(read_check_record({{"state", "ok"}}));
  EXPECT_FALSE(read_check_record("site"));
  const auto bare = read_check_record({{"id", "x"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->state, "skip");
  EXPECT_EQ(bare->summary, "");
  EXPECT_TRUE(bare->repair.empty());
}

// The largest unsigned value is the row that guards the conversion: it does not fit a signed
// 64-bit count and must read as none, not wrap round to a negative time.
TEST(OverviewStatus, AnEndTimeIsAWholeNumberOfSecondsFromZeroUp) {
  struct Case {
    std::string name;
    nlohmann::json expires_at;
    std::optional<std::int64_t> read;
  };
  const std::vector<Case> cases = {
      {"zero", 0, 0},
      {"the largest time kept", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {"below zero", -5, std::nullopt},
      {"past the largest time kept", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {"a text", "1700000000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DoctorReport report = report_of("connected", {{{"id", "session"}, {"state", "ok"}, {"expires_at", c.expires_at}}});
    // An unusable end time costs only the time. The check itself has to survive, or a bad number
    // could hide a failing check.
    ASSERT_EQ(report.checks.size(), 1u);
    EXPECT_EQ(report.checks[0].expires_at, c.read);
  }
}

// Compares the hero as a whole object, so a member too many fails a row just as a wrong one does.
// The needs are compared one by one, since each row fixes only three of them.
TEST(OverviewStatus, HeroNeedsAndPrimaryAction) {
  struct Case {
    std::string name;
    std::string overall;
    nlohmann::json checks;
    nlohmann::json vpn;  // null for no VPN state
    std::optional<Skew> skew;
    nlohmann::json hero;
    nlohmann::json primary;  // needs.primary
    bool repair;
    std::string lab;
  };
  const nlohmann::json none;
  const nlohmann::json gitlab = {{"action", "connect_gitlab"}};
  // A list of one check is spelled `json::array({...})`, because plain braces round a single JSON
  // value may copy that value instead of making a list, depending on the compiler. Neighbouring
  // rows often differ in one fact. With `gitlab` failing and `workspace` warning, both asking for
  // "connect_gitlab", that is the action; take the action away from `workspace` and the answer
  // falls to "repair". Likewise a warning `session` turns a warnings-only report from no action
  // into "sign_in", while the headline stays "attention".
  const std::vector<Case> cases = {
      {"a failing check under connected", "connected", nlohmann::json::array({check("ca", "fail")}), none, Skew::kOk,
       {{"tone", "warn"}, {"key", "degraded"}, {"primary", "repair"}, {"warns", nlohmann::json::array()}}, "repair",
       true, "reachable"},
      {"warnings only", "degraded", {check("ca", "warn"), check("pc_disk", "ok"), check("vm_disk", "warn")}, none,
       std::nullopt, {{"tone", "info"}, {"key", "attention"}, {"primary", none}, {"warns", {"ca", "vm_disk"}}}, none,
       false, "reachable"},
      {"warnings only, the session warns", "degraded", {check("ca", "warn"), check("session", "warn")}, none,
       std::nullopt, {{"tone", "info"}, {"key", "attention"}, {"primary", "sign_in"}, {"warns", {"ca", "session"}}},
       "sign_in", false, "reachable"},
      {"both problems want the code host", "degraded", {check("gitlab", "fail", gitlab), check("workspace", "warn", gitlab)},
       none, Skew::kOk, {{"tone", "warn"}, {"key", "gitlab"}, {"primary", "connect_gitlab"}, {"warns", nlohmann::json::array()}},
       "connect_gitlab", true, "reachable"},
      {"one problem wants something else", "degraded", {check("gitlab", "fail", gitlab), check("workspace", "warn")},
       none, Skew::kOk, {{"tone", "warn"}, {"key", "degraded"}, {"primary", "repair"}, {"warns", nlohmann::json::array()}},
       "repair", true, "reachable"},
      {"VPN login ended", "netbird_down", nlohmann::json::array({check("netbird_connected", "fail")}), {{"reason", "login_ended"}}, Skew::kOk,
       {{"tone", "warn"}, {"key", "vpn_expired"}, {"primary", "vpn_renew"}, {"warns", nlohmann::json::array()}},
       "vpn_renew", true, "unknown"},
      // The repair installs the VPN program, as the tray's menu offers it.
      {"VPN not installed", "netbird_down", nlohmann::json::array({check("netbird_installed", "fail")}),
       {{"reason", "not_installed"}}, Skew::kOk,
       {{"tone", "warn"}, {"key", "vpn_missing"}, {"primary", "repair"}, {"warns", nlohmann::json::array()}}, "repair",
       true, "unknown"},
      // Only the VPN's own reason names the program missing; the checks alone leave the VPN to turn on.
      {"VPN program missing by the doctor only", "netbird_down", nlohmann::json::array({check("netbird_installed", "fail")}), none, Skew::kOk,
       {{"tone", "warn"}, {"key", "netbird_down"}, {"primary", "vpn_on"}, {"warns", nlohmann::json::array()}}, "vpn_on",
       true, "unknown"},
      {"VPN off, the setup never ran", "netbird_down", nlohmann::json::array({check("setup", "fail")}), {{"reason", "disconnected"}},
       Skew::kOk, {{"tone", "warn"}, {"key", "netbird_down"}, {"primary", "vpn_on"}, {"warns", nlohmann::json::array()}},
       "vpn_on", true, "unknown"},
      {"VPN off, no VPN state", "netbird_down", nlohmann::json::array(), none, Skew::kOk,
       {{"tone", "warn"}, {"key", "netbird_down"}, {"primary", "vpn_on"}, {"warns", nlohmann::json::array()}}, "vpn_on",
       true, "unknown"},
      {"no routes", "no_routes", nlohmann::json::array(), none, Skew::kOk,
       {{"tone", "bad"}, {"key", "no_routes"}, {"primary", "repair"}, {"warns", nlohmann::json::array()}}, "repair",
       true, "unreachable"},
      {"session expired", "session_expired", nlohmann::json::array(), none, Skew::kOk,
       {{"tone", "warn"}, {"key", "session_expired"}, {"primary", "sign_in"}, {"warns", nlohmann::json::array()}},
       "sign_in", true, "reachable"},
      {"connected, setup left", "connected", nlohmann::json::array({check("setup", "warn")}), none, Skew::kOk,
       {{"tone", "warn"}, {"key", "setup_left"}, {"primary", "setup"}, {"warns", nlohmann::json::array()}}, "setup",
       false, "reachable"},
      {"connected", "connected", nlohmann::json::array({check("ca", "ok")}), none, Skew::kOk,
       {{"tone", "ok"}, {"key", "connected"}, {"primary", none}, {"warns", nlohmann::json::array()}}, none, false,
       "reachable"},
      {"an overall word nobody knows", "sideways", nlohmann::json::array(), none, Skew::kOk,
       {{"tone", "idle"}, {"key", "unknown"}, {"primary", none}, {"warns", nlohmann::json::array()}}, none, true,
       "reachable"},
      {"outdated program: the hero asks for the update only", "no_routes", nlohmann::json::array(), none,
       Skew::kOutdated, {{"tone", "warn"}, {"key", "update_needed"}, {"primary", "update"}}, "repair", true,
       "unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null cell becomes an absent state here, not a JSON null handed on as one.
    const auto vpn = c.vpn.is_null() ? std::nullopt : std::optional(c.vpn);
    const nlohmann::json status = build_overview_status(report_of(c.overall, c.checks), vpn, c.skew, kNow);
    EXPECT_EQ(status.at("hero"), c.hero);
    // Checked apart from the hero because the two can differ: in the outdated row the hero says
    // "update" while the needs still say "repair".
    EXPECT_EQ(status.at("needs").at("primary"), c.primary);
    EXPECT_EQ(status.at("needs").at("repair"), c.repair);
    EXPECT_EQ(status.at("needs").at("lab"), c.lab);
    // The state passed in comes back as it was. A partial one such as {"reason": "login_ended"} is
    // not filled up with the other keys at this step.
    EXPECT_EQ(status.at("vpn"), c.vpn);
  }
}

// No row passes a VPN state and the skew is the same throughout, so the results depend on the
// overall word, the checks and the clock alone.
TEST(OverviewStatus, SessionAndVpnExpiryNeeds) {
  struct Case {
    std::string name;
    std::string overall;
    nlohmann::json checks;
    bool sign_in;
    bool session_ok;
    nlohmann::json session_expires_at;
    nlohmann::json vpn_ends_soon;
  };
  const auto at = [](std::int64_t t) { return nlohmann::json{{"expires_at", t}}; };
  const nlohmann::json none;
  // The session rows step through ok, warn and fail: a warning asks for a sign-in but keeps the
  // end time, a failure hides it. An expired overall beside a check that is ok gives true for both
  // `sign_in` and `session_ok`. The VPN rows stand on the limits: `kNow` + 172800 is reported, one
  // second more is not, an end equal to `kNow` is already past, and a VPN that is down reports no
  // end at all.
  const std::vector<Case> cases = {
      {"no session check", "connected", nlohmann::json::array(), false, true, none, none},
      {"session ok with its end", "connected", nlohmann::json::array({check("session", "ok", at(kNow + 60))}), false, true, kNow + 60, none},
      {"session warns", "degraded", nlohmann::json::array({check("session", "warn", at(kNow + 60))}), true, false, kNow + 60, none},
      {"session fails", "degraded", nlohmann::json::array({check("session", "fail", at(kNow + 60))}), true, false, none, none},
      {"overall session expired", "session_expired", nlohmann::json::array({check("session", "ok", at(kNow + 60))}), true, true, none, none},
      {"VPN ends in exactly two days", "connected", nlohmann::json::array({check("netbird_expiry", "ok", at(kNow + 172800))}), false, true,
       none, kNow + 172800},
      {"VPN ends a second later", "connected", nlohmann::json::array({check("netbird_expiry", "ok", at(kNow + 172801))}), false, true, none,
       none},
      {"VPN end already past", "connected", nlohmann::json::array({check("netbird_expiry", "warn", at(kNow))}), false, true, none, none},
      {"VPN down", "netbird_down", nlohmann::json::array({check("netbird_expiry", "ok", at(kNow + 60))}), false, true, none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied out by value, because the status it is taken from is a temporary gone after this
    // line.
    const nlohmann::json needs = build_overview_status(report_of(c.overall, c.checks), std::nullopt, Skew::kOk, kNow)["needs"];
    EXPECT_EQ(needs.at("sign_in"), c.sign_in);
    EXPECT_EQ(needs.at("session_ok"), c.session_ok);
    EXPECT_EQ(needs.at("session_expires_at"), c.session_expires_at);
    EXPECT_EQ(needs.at("vpn_ends_soon"), c.vpn_ends_soon);
  }
}

TEST(OverviewStatus, GroupsByAreaWorstFirstWithMaskedSummaries) {
  // The seven checks fall into four areas: `vm_disk` and `site` into vm, `tailscale` into vpn,
  // `pc_clock` and `pc_disk` into pc, `portal` and `herdr` into portal. None belongs to lab, so
  // that area must be absent from the order.
  const DoctorReport report = report_of(
      "degraded",
      {check("vm_disk", "ok"), check("tailscale", "ok"), check("pc_clock", "warn"),
       check("portal", "ok", {{"summary", "token: abc"}}), check("site", "fail"), check("pc_disk", "fail"),
       check("herdr", "skip")});
  const nlohmann::json status = build_overview_status(report, std::nullopt, Skew::kOk, kNow);
  std::vector<std::string> order;
  for (const auto& group : status.at("groups")) order.push_back(group.at("area"));
  // Fail groups first (pc before vm by the area order), then the rest in area order.
  EXPECT_EQ(order, (std::vector<std::string>{"pc", "vm", "vpn", "portal"}));
  const nlohmann::json& pc = status["groups"][0];
  EXPECT_EQ(pc.at("problems").size(), 2u);
  // `pc_clock` warns and stands earlier in the input than the failing `pc_disk`, so this order can
  // only come from the sort by state.
  EXPECT_EQ(pc["problems"][0].at("id"), "pc_disk");
  EXPECT_EQ(pc["problems"][1].at("id"), "pc_clock");
  EXPECT_EQ(pc.at("ok_count"), 0);
  const nlohmann::json& portal = status["groups"][3];
  // The skipped `herdr` counts as ok beside `portal`. Both rank the same, so the stable sort
  // leaves `portal` first in the list read below.
  EXPECT_EQ(portal.at("ok_count"), 2);
  EXPECT_EQ(portal["ok"][0].at("summary"), "token: [hidden]");
  // The flat list keeps the doctor's order, where `portal` is the fourth entry. It must be masked
  // there as well as in its group, since both copies reach the reader.
  EXPECT_EQ(status["doctor"]["checks"][3].at("summary"), "token: [hidden]");
  EXPECT_EQ(status["doctor"]["checks"][3].at("expires_at"), nullptr);
  // A missing action has no key at all, while the missing end time above is present as null.
  EXPECT_FALSE(status["doctor"]["checks"][3].contains("action"));
  EXPECT_EQ(status["doctor"]["overall"], "degraded");
}

TEST(OverviewStatus, ReadStatusAsksTheProgram) {
  testing::FakeTavrel fake;
  Cli cli;
  cli.path = fake.program();
  // The doctor answers ok false when a check fails; the VPN that is down answers ok false too.
  fake.answer("doctor --no-workspace",
              R"({"type":"result","ok":false,"code":1,"data":{"overall":"netbird_down","checks":[{"id":"netbird_connected","state":"fail"}]}})");
  fake.answer("vpn status",
              R"({"type":"result","ok":false,"code":3,"error":"VPN is off","data":{"state":"off","reason":"needs_login","next":"tavrel vpn renew"}})");
  // Both records are not ok and yet carry data, which has to be enough to build a status.
  const auto status = read_status(cli, true, Skew::kOk);
  ASSERT_TRUE(status) << status.error();
  // `expires_at` was not in the scripted answer and appears as null; the record's error text and
  // code are not carried along.
  EXPECT_EQ(status->at("vpn"), (nlohmann::json{{"state", "off"}, {"reason", "needs_login"}, {"expires_at", nullptr},
                                              {"next", "tavrel vpn renew"}}));
  // The reason "needs_login" counts as an ended sign-in, so the action becomes "vpn_renew" and the
  // headline follows from it.
  EXPECT_EQ(status->at("hero").at("key"), "vpn_expired");
  // The VPN card's own question fails with the record's text instead.
  EXPECT_EQ(run_cli_json(cli, {"vpn", "status"}).error(), "VPN is off");

  // Without the capability the VPN is not asked.
  const std::string before = fake.calls();
  const auto without = read_status(cli, false, Skew::kOk);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->at("vpn"), nullptr);
  // The doctor's answer is the same as before; without the VPN's reason the headline can only say
  // that the VPN is down.
  EXPECT_EQ(without->at("hero").at("key"), "netbird_down");
  EXPECT_EQ(fake.calls().substr(before.size()).find("vpn"), std::string::npos);

  fake.answer("doctor --no-workspace", R"({"type":"result","ok":false,"code":2,"error":"doctor broke","data":{}})");
  // The empty data holds no `overall`, so there is no report, and as the record is not ok its own
  // error text is given.
  EXPECT_EQ(read_status(cli, true, Skew::kOk).error(), "doctor broke");
  fake.answer("doctor --no-workspace", "no result at all");
  // Without a result record the run itself fails. Only the failure is asserted, not its wording.
  EXPECT_FALSE(read_status(cli, false, Skew::kOk));
  fake.answer("vpn status", "@exit 2");
  // A VPN question that ends without a record gives none instead of an error, which is how
  // `read_status` can go on without it.
  EXPECT_EQ(read_vpn_status(cli), std::nullopt);
}

}  // namespace
}  // namespace tavrel::desktop
