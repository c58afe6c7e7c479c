/*
 * These tests build step records with `make_step_record`, turn them into check records with
 * `check_from_step` or `checks_from_steps`, and compare the members that come out and the one word
 * `overall_state` gives for a list. Login ends and the current time are small numbers passed in as
 * arguments, so the results depend on no clock. The last test goes through a real `Output` over
 * string writers, to compare the line written with the record kept.
 */
#include "cli/src/services/checks/check_model.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/output/output.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The message is derived from the name, so a test can tell which step a summary came from: the
// name "ca" gives "msg ca".
StepRecord step(std::string_view name, std::string_view state, std::optional<std::string> next = {},
                json args = json::object()) {
  return make_step_record(name, state, std::move(args), "msg " + std::string(name), next);
}

TEST(FixCommandRule, OnlyPlainCommandsOfThisSystemAreOffered) {
  struct Case {
    std::string next;
    bool runnable;
  };
  // The first word must match as a whole, so "tavrelx doctor" is refused although it begins with
  // an allowed word. Leading spaces are skipped when that word is looked for, while a text of
  // spaces alone has no first word and is refused.
  const Case cases[] = {
      {"netbird up --management-url https://nb.lab.example:443", true},
      {"tavrel doctor --fix", true},
      {"sudo apt-get install git", true},
      {"winget install --id Netbird.Netbird -e", true},
      {"  tavrel login", true},
      {"tavrel setup --from <get address>", false},
      {"git config --global user.email", false},
      {"ssh tavrel-ws", false},
      {"tavrel setup && tavrel doctor", false},
      {"tavrel login; rm -rf /", false},
      {"tavrel x $(id)", false},
      {"tavrel x `id`", false},
      {"tavrel x 'a'", false},
      {"tavrel x \"a\"", false},
      {"tavrel x\nrm", false},
      {"tavrel x\r", false},
      {"tavrel x | sh", false},
      {"tavrel x > f", false},
      {"tavrel x a,b", false},
      {"certutil -user -addstore Root \"C:\\ca.crt\"", false},
      {"tavrelx doctor", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    EXPECT_EQ(is_runnable_fix_command(c.next), c.runnable);
    // The same text goes in as the `next` of a failed step, which ties the record to the rule: a
    // refused text gives no "command" member at all, rather than a trimmed or quoted one.
    CheckResult check = check_from_step(step("netbird_connected", "fail", c.next), {}, {});
    EXPECT_EQ(check["fix"].contains("command"), c.runnable);
    if (c.runnable) {
      // The command is copied as it stands, so the two spaces before "tavrel login" are still
      // there.
      EXPECT_EQ(check["fix"]["command"], c.next);
    }
  }
}

TEST(CheckFromStep, KeepsTheStepAndAddsItsClientMembers) {
  StepRecord s = step("netbird_connected", "fail", "netbird up --management-url https://nb.example");
  // Both ends are given, yet this check belongs to neither, which is why "expires_at" must be
  // absent below.
  CheckResult check = check_from_step(s, 99, 77);
  for (const auto& [key, value] : s.items()) EXPECT_EQ(check[key], value) << key;
  EXPECT_EQ(check["id"], "netbird_connected");
  EXPECT_EQ(check["summary"], "msg netbird_connected");
  EXPECT_EQ(check["fix"], (json{{"command", "netbird up --management-url https://nb.example"},
                                {"doc", "docs/runbooks/connect.md"}}));
  EXPECT_FALSE(check.contains("expires_at"));
  EXPECT_EQ(s["key"], "netbird_connected.fail");
}

TEST(CheckFromStep, WorkspaceStepsNeverOfferACommand) {
  // "tavrel ws start ws-a-b" would pass the command rule by itself, so the empty fix can only come
  // from the step's name.
  CheckResult check = check_from_step(step("workspace", "fail", "tavrel ws start ws-a-b"), {}, {});
  EXPECT_EQ(check["fix"], json::object());
}

TEST(CheckFromStep, DocumentationForUnsettledNetbirdAndSessionLines) {
  struct Case {
    StepRecord step;
    bool doc;
  };
  // A state that is absent, or is the number 3 instead of a text, counts as unsettled and so still
  // gets the documentation page.
  json no_state = step("netbird_expiry", "ok");
  no_state.erase("state");
  json text_less_state = step("session", "ok");
  text_less_state["state"] = 3;
  // Netbird names match by their beginning, so "netbirdx" gets the page, but the session name must
  // match exactly, so "sessions" does not. The states "ok" and "skip" count as settled.
  const Case cases[] = {
      {step("netbird_session", "fail"), true},
      {step("netbird_expiry", "warn"), true},
      {step("netbirdx", "warn"), true},
      {step("session", "fail", "tavrel login"), true},
      {step("netbird_installed", "ok"), false},
      {step("session", "skip"), false},
      {step("sessions", "fail"), false},
      {step("gitlab", "fail"), false},
      {no_state, true},
      {text_less_state, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.dump());
    EXPECT_EQ(check_from_step(c.step, {}, {})["fix"].contains("doc"), c.doc);
  }
}

TEST(CheckFromStep, SiteCommandsHintsActionsAndCauses) {
  // The inner braces make "fix" an array of one text. The site step passes it on as "commands"
  // even when its state is "ok"; an empty array, or the same array on another step, adds no such
  // member.
  CheckResult site = check_from_step(step("site", "ok", {}, {{"fix", {"tavrel vm up"}}}), {}, {});
  EXPECT_EQ(site["fix"]["commands"], json::array({"tavrel vm up"}));
  EXPECT_FALSE(check_from_step(step("site", "warn", {}, {{"fix", json::array()}}), {}, {})["fix"]
                   .contains("commands"));
  EXPECT_FALSE(check_from_step(step("other", "warn", {}, {{"fix", {"tavrel vm up"}}}), {}, {})["fix"]
                   .contains("commands"));

  CheckResult reboot = check_from_step(
      step("reboot_pending", "warn", {}, {{"action", "restart_pc"}, {"hint", "Save your work."},
                                          {"cause", ""}}),
      {}, {});
  EXPECT_EQ(reboot["action"], "restart_pc");
  EXPECT_EQ(reboot["hint"], "Save your work.");
  // An empty cause is kept, whereas the record below drops an empty hint, a null cause and an
  // action other than the known "restart_pc".
  EXPECT_EQ(reboot["cause"], "");

  CheckResult other = check_from_step(
      step("site", "warn", {}, {{"action", "reinstall"}, {"hint", ""}, {"cause", nullptr}}), {}, {});
  EXPECT_FALSE(other.contains("action"));
  EXPECT_FALSE(other.contains("hint"));
  EXPECT_FALSE(other.contains("cause"));
}

TEST(CheckFromStep, EndsGoToTheirOwnLinesOnly) {
  // The two ends differ, 10 for the VPN login and 20 for the session, so that a mix-up between
  // them would show.
  CheckResult session_ok = check_from_step(step("session", "ok"), 10, 20);
  EXPECT_EQ(session_ok["expires_at"], 20);
  EXPECT_FALSE(session_ok["fix"].contains("doc"));
  CheckResult session_fail = check_from_step(step("session", "fail", "tavrel login"), 10, 20);
  EXPECT_EQ(session_fail["fix"]["command"], "tavrel login");
  EXPECT_EQ(session_fail["fix"]["doc"], "docs/runbooks/connect.md");
  EXPECT_EQ(check_from_step(step("netbird_expiry", "ok"), 10, 20)["expires_at"], 10);
  EXPECT_EQ(check_from_step(step("netbird_session", "ok"), 10, 20)["expires_at"], 10);
  EXPECT_FALSE(check_from_step(step("netbird_connected", "ok"), 10, 20).contains("expires_at"));
  // Without a session end the member is left out; the VPN's 10 does not stand in for it.
  EXPECT_FALSE(check_from_step(step("session", "ok"), 10, {}).contains("expires_at"));
  // A member of that name already in the step stays as it was.
  json own = step("os", "ok");
  own["expires_at"] = 5;
  EXPECT_EQ(check_from_step(own, 10, 20)["expires_at"], 5);
}

TEST(CheckFromStep, MalformedStepsStillGiveARecord) {
  // The empty object has no state either, yet its fix stays empty: a missing state brings the
  // documentation page only to Netbird and session names.
  for (const json& bad : {json("text"), json::array(), json(nullptr), json::object()}) {
    SCOPED_TRACE(bad.dump());
    CheckResult check = check_from_step(bad, 1, 2);
    EXPECT_EQ(check["id"], "");
    EXPECT_EQ(check["summary"], nullptr);
    EXPECT_EQ(check["fix"], json::object());
  }
  EXPECT_TRUE(checks_from_steps({}, 1, 2).empty());
}

// The end is set on the finished record because `check_from_step` takes an unsigned number and
// could not carry the negative end that one case needs.
json expiry_check(std::string_view state, json expires_at) {
  CheckResult check = check_from_step(step("netbird_expiry", state), {}, {});
  check["expires_at"] = std::move(expires_at);
  return check;
}

TEST(OverallState, FirstMatchingRuleDecides) {
  const std::uint64_t now = 1000;
  auto checks_of = [](std::vector<StepRecord> steps) { return checks_from_steps(steps, {}, {}); };
  struct Case {
    std::string what;
    std::vector<CheckResult> checks;
    std::string_view word;
  };
  // With `now` at 1000, an unsettled expiry line that ends at 1000 has ended, while 1001 has not
  // and is merely "degraded". An end of 995 on an "ok" line changes nothing. A failed session
  // counts as expired only when its next command is "tavrel login". For a repeated id the first
  // record decides the specific word, but the later failure still keeps the list from being
  // "connected".
  const Case cases[] = {
      {"empty", {}, "connected"},
      {"ok and skip", checks_of({step("os", "ok"), step("ca", "skip")}), "connected"},
      {"not installed", checks_of({step("netbird_installed", "fail")}), "netbird_down"},
      {"connected and range fail",
       checks_of({step("netbird_connected", "fail"), step("netbird_range", "fail")}), "netbird_down"},
      {"session line of netbird", checks_of({step("netbird_session", "fail")}), "netbird_down"},
      {"login ended now", {expiry_check("warn", now)}, "netbird_down"},
      {"login ends in a second", {expiry_check("warn", now + 1)}, "degraded"},
      {"ended but ok state", {expiry_check("ok", now - 5)}, "connected"},
      {"ended with a negative end", {expiry_check("warn", -1)}, "degraded"},
      {"portal session", checks_of({step("session", "fail", "tavrel login")}), "session_expired"},
      {"portal session other fix", checks_of({step("session", "fail", "tavrel doctor")}), "degraded"},
      {"netbird before session",
       checks_of({step("session", "fail", "tavrel login"), step("netbird_connected", "fail")}),
       "netbird_down"},
      {"session before routes",
       checks_of({step("netbird_range", "fail"), step("session", "fail", "tavrel login")}),
       "session_expired"},
      {"range only", checks_of({step("netbird_range", "fail")}), "no_routes"},
      {"routes only", checks_of({step("os", "warn"), step("netbird_routes", "fail")}), "no_routes"},
      {"only the first of an id counts",
       checks_of({step("netbird_connected", "ok"), step("netbird_connected", "fail")}), "degraded"},
      {"warn", checks_of({step("ca", "ok"), step("tailscale", "warn")}), "degraded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(overall_state(c.checks, now), c.word);
  }
}

TEST(StepRecords, RecordingWritesTheLineAndKeepsTheStep) {
  StringWriter out_text, err_text;
  // The flag makes the output write JSON, which the parse below relies on.
  Output out(out_text, err_text, true);
  StepList steps;
  // The args are an array on purpose: the record must hold an empty object instead.
  record_setup_step(steps, out, "git_helper", "fail", json::array(), "not configured",
                    std::string("tavrel doctor --fix"));
  // An assertion that ends the test here keeps `steps[0]` from being read out of an empty list.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0], (json{{"name", "git_helper"}, {"state", "fail"}, {"key", "git_helper.fail"},
                            {"args", json::object()}, {"message", "not configured"},
                            {"next", "tavrel doctor --fix"}}));
  // The parser throws if anything but white space follows the first value, so this also shows that
  // exactly one line was written.
  json line = json::parse(out_text.text());
  EXPECT_EQ(line["type"], "step");
  // Setup's and doctor's lines carry the state under "state", as their records do.
  EXPECT_EQ(line["state"], "fail");
  EXPECT_FALSE(line.contains("status")) << line.dump();
  EXPECT_EQ(line["next"], "tavrel doctor --fix");

  // The middle record has no name, so three records give two names.
  std::vector<json> failed = {steps[0], json{{"state", "fail"}}, step("ca", "fail")};
  EXPECT_TRUE(is_failed_check(steps[0]));
  EXPECT_FALSE(is_failed_check(json("fail")));
  EXPECT_EQ(failed_check_names(failed), (std::vector<std::string>{"git_helper", "ca"}));
}

}  // namespace
}  // namespace tavrel
