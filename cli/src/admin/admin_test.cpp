// `admin` against the kit's stateful fake of the administration API: the exact requests each
// subcommand sends, its human text, the confirmations that send nothing, the plan id that ties a
// group change to its preview, the refusal of people outside the administrators' group, and the
// invitation copied to the clipboard with its link and password kept out of the data.

#include "cli/src/admin/admin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_admin_portal.hpp"
#include "testing/portal_family_fixture.hpp"
#include "testing/program_driver.hpp"
#include "testing/wrong_shapes.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeAdminPortal;
using testing::FakeAnswer;
using Call = FakeAdminPortal::Call;

// Starts each test signed in, with two accounts the tests refer to by id: ann, enabled and in
// "devs", and bob, disabled and in "devs" and "po".
class AdminTest : public testing::PortalFamilyTest {
 protected:
  AdminTest() : PortalFamilyTest({{"admin", build_admin_subcommands, run_admin_command, true}}), portal_(server_) {
    sign_in();
    portal_.add_user("kc-ann", "ann", {"devs"});
    portal_.add_user("kc-bob", "bob", {"devs", "po"}, false);
  }

  // A folder on PATH holding the named clipboard programs (empty files: the fake runner plays
  // them by their path).
  std::string clipboard_path(const std::vector<std::string>& programs) {
    // PATH becomes this one folder, so a clipboard program installed on the machine running the
    // tests is never found. The files are empty but have mode 0755, as a search for programs needs
    // executables.
    const auto bin = env_.temp().mkdir("bin");
    for (const auto& program : programs) env_.temp().write("bin/" + program, "", 0755);
    env_.set("PATH", bin.string());
    return bin.string();
  }

  // Built on `server_`, which belongs to the base class and so exists before it. A test may still
  // register its own answer on `server_` for a route and get that one instead.
  FakeAdminPortal portal_;
};

// The cases share one stateful portal and depend on their order. The first invitation of cy
// succeeds and the same line again says "already"; eve is created, then purged. The audit numbers
// count up across cases, from audit-3 at the creation of eve to audit-10 at the new Labs group, so
// a change inserted in between shifts those after it.
TEST_F(AdminTest, EachSubcommandSendsItsExactRequestAndPrintsItsText) {
  // An empty `text` means the output is not compared; the request is checked in every case.
  struct Case {
    std::vector<std::string> args;
    Call call;
    std::string text;
  };
  // Some values are chosen for their handling: the first email has spaces around it and is sent
  // trimmed, "--grace-days 0" must arrive as 0 and not null, and "--group a,b" is one group whose
  // name holds a comma. A dry run with --copy passes though no clipboard exists here.
  const Case cases[] = {
      {{"admin", "invite", "cy", "--role", "external", "--first-name", "Cy", "--last-name", "Doe", "--email", "  c@x.test "},
       {"POST", "/api/admin/people/invite",
        R"({"dry_run":false,"email":"c@x.test","first_name":"Cy","last_name":"Doe","role":"external","username":"cy"})"},
       "cy invited as external, expires 2027-01-27\ntemporary password (shown once): Temp-cy-1\n"
       "next: tavrel admin invite-link cy\n"},
      {{"admin", "invite", "cy", "--role", "external", "--first-name", "Cy", "--last-name", "Doe", "--email", "c@x.test"},
       {"POST", "/api/admin/people/invite",
        R"({"dry_run":false,"email":"c@x.test","first_name":"Cy","last_name":"Doe","role":"external","username":"cy"})"},
       "cy already has that role\n"},
      {{"admin", "invite", "dee", "--role", "po", "--first-name", "D", "--last-name", "E", "--email", "d@x", "--dry-run",
        "--copy"},
       {"POST", "/api/admin/people/invite",
        R"({"dry_run":true,"email":"d@x","first_name":"D","last_name":"E","role":"po","username":"dee"})"},
       "dry run: {\"invite\":\"dee\",\"role\":\"po\"}\nnext: tavrel admin invite dee\n"},
      {{"admin", "invite-link", "ann"}, {"POST", "/api/admin/people/ann/invite-link", R"({"lang":null})"}, ""},
      {{"admin", "invite-link", "ann", "--lang", "es"},
       {"POST", "/api/admin/people/ann/invite-link", R"({"lang":"es"})"},
       "[es] ann: https://portal.test/invite/ann-2\n(valid until 2026-12-31T00:00:00Z; the previous link no longer works)\n"},
      {{"admin", "extend", "ann"}, {"POST", "/api/admin/people/ann/extend", R"({"dry_run":false})"},
       "ann expires 2027-01-27\n"},
      {{"admin", "extend", "ann", "--dry-run"}, {"POST", "/api/admin/people/ann/extend", R"({"dry_run":true})"},
       "dry run: \"extend ann\"\n"},
      {{"admin", "offboard", "bob", "--grace-days", "0"},
       {"POST", "/api/admin/people/bob/offboard/preview", R"({"grace_days":0,"plan_id":null})"},
       "offboarding bob would:\n  disable the account\n  delete workspaces (after 2027-01-04)\n"
       "next: tavrel admin offboard bob --plan plan-bob\n"},
      {{"admin", "offboard", "bob", "--plan", "plan-bob", "--dry-run"},
       {"POST", "/api/admin/people/bob/offboard/preview", R"({"grace_days":null,"plan_id":"plan-bob"})"}, ""},
      {{"admin", "offboard", "bob", "--plan", "plan-bob"},
       {"POST", "/api/admin/people/bob/offboard?wait=true", R"({"grace_days":null,"plan_id":"plan-bob"})"},
       "off-1 started: running\n"},
      {{"admin", "users", "list", "--search", "a b&c", "--per-page", "20"},
       {"GET", "/api/admin/users?search=a+b%26c&per_page=20", ""},
       "ann              kc-ann                   enabled\nbob              kc-bob                   disabled\n"
       "cy               kc-cy                    enabled\n"},
      {{"admin", "users", "list", "--page", "0"}, {"GET", "/api/admin/users?page=0", ""}, ""},
      {{"admin", "users", "show", "kc-ann"}, {"GET", "/api/admin/users/kc-ann", ""},
       "ann              kc-ann                   enabled\ngroups: devs\n"},
      {{"admin", "users", "create", "eve", "--first-name", "E", "--last-name", "V", "--group", "a,b", "--group", "po"},
       {"POST", "/api/admin/users", R"({"email":null,"first_name":"E","groups":["a,b","po"],"last_name":"V","username":"eve"})"},
       "created eve              kc-eve                   enabled\ntemporary password (shown once): Temp-eve-1\n"
       "audited: audit-3\n"},
      {{"admin", "users", "update", "kc-ann", "--first-name", "Ann", "--clear-email"},
       {"PATCH", "/api/admin/users/kc-ann", R"({"email":null,"first_name":"Ann"})"}, ""},
      {{"admin", "users", "update", "kc-ann", "--disable", "--yes"},
       {"PATCH", "/api/admin/users/kc-ann", R"({"enabled":false})"},
       "updated ann              kc-ann                   disabled\naudited: audit-5\n"},
      {{"admin", "users", "delete", "kc-bob", "--yes"}, {"DELETE", "/api/admin/users/kc-bob", ""},
       "kc-bob: disabled\naudited: audit-6\n"},
      {{"admin", "users", "reset-password", "kc-ann", "--yes"}, {"POST", "/api/admin/users/kc-ann/reset-password", ""},
       "kc-ann: password reset, sessions ended: 2\ntemporary password (shown once): Temp-ann-2\naudited: audit-7\n"},
      {{"admin", "users", "logout", "kc-ann", "--yes"}, {"POST", "/api/admin/users/kc-ann/logout", ""},
       "kc-ann: signed out (1 sessions)\naudited: audit-8\n"},
      {{"admin", "users", "delete", "kc-eve", "--purge", "--yes"}, {"DELETE", "/api/admin/users/kc-eve?purge=1", ""},
       "kc-eve: deleted\naudited: audit-9\n"},
      {{"admin", "groups"}, {"GET", "/api/admin/groups", ""}, "devs                 2 members\npo                   1 members\n"},
      {{"admin", "lab-groups", "create", "l/1", "--name", "Lab\tOne"},
       {"POST", "/api/admin/lab-groups", R"({"display_name":"Lab\tOne","slug":"l/1"})"},
       "created lab group: l/1 — Lab One — GitLab: unlinked\naudited: audit-10\n"},
      {{"admin", "lab-groups", "member-add", "l/1", "kc-ann"},
       {"POST", "/api/admin/lab-groups/l%2F1/members", R"({"id":"kc-ann"})"}, ""},
      {{"admin", "lab-groups", "member-add", "l/1", "kc-bob", "--role", "admin"},
       {"POST", "/api/admin/lab-groups/l%2F1/members", R"({"id":"kc-bob","role":"admin"})"}, ""},
      {{"admin", "lab-groups"}, {"GET", "/api/admin/lab-groups", ""},
       "l/1 — Lab One — GitLab: unlinked\n  ann (kc-ann, viewer)\n  bob (kc-bob, admin)\n"},
      {{"admin", "audit", "--target", "a b&limit=1", "--limit", "5000"},
       {"GET", "/api/admin/audit?target=a%20b%26limit%3D1&limit=5000", ""}, ""},
      {{"admin", "audit", "--target", "", "--limit", "2"}, {"GET", "/api/admin/audit?limit=2", ""}, ""},
      {{"admin", "audit-verify"}, {"GET", "/api/admin/audit/verify", ""}, ""},
      {{"admin", "tick", "--yes"}, {"POST", "/api/admin/people/tick", ""}, "started 0, reminded 2, errors 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Forgets the requests of earlier cases, so the comparison below sees this case alone.
    portal_.clear_calls();
    ASSERT_EQ(run(c.args), 0) << err_.text();
    // Compares the whole list, so a second, unexpected request fails the case as much as a wrong
    // one.
    EXPECT_EQ(portal_.calls(), std::vector<Call>{c.call});
    if (!c.text.empty()) {
      EXPECT_EQ(out_.text(), c.text);
    }
  }
  // The purge removed the account it named.
  EXPECT_EQ(portal_.user("kc-eve"), json(nullptr));
}

// Uses answers written by hand, since the stateful fake would not produce such odd ones: members
// left out, lists of the wrong type, and texts with line breaks that must not start a line of
// their own.
TEST_F(AdminTest, PeopleAndLedgerAnswersRenderWithTheirFallbacks) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;    // decoded, as the route is matched
    std::string target;  // raw, as sent
    std::string answer;
    std::string text;
  };
  // Many cases differ in a single missing or odd member. A plan without "delete_after" prints
  // "(after )", a group without a count prints "null members", and an operation described without
  // "cli" still takes an empty line. The forged "next:" texts must end up inside the line they
  // came in.
  const Case cases[] = {
      {{"admin", "offboardings", "--active", "--person", ""}, "GET", "/api/admin/people/offboardings",
       "/api/admin/people/offboardings?active=true&person=",
       R"({"offboardings":[{"id":"op-1","username":"bob","state":"failing","deletion":"2027-01-04"}]})",
       "op-1                         bob        failing   deletion 2027-01-04\n"},
      {{"admin", "offboardings", "--person", "first-last"}, "GET", "/api/admin/people/offboardings",
       "/api/admin/people/offboardings?active=false&person=first-last", R"({})", "no offboarding\n"},
      {{"admin", "offboarding", "op_1"}, "GET", "/api/admin/people/offboardings/op_1", "/api/admin/people/offboardings/op_1",
       R"({"operation":{"state":"failing","steps":[{"name":"gitlab","status":"failed","error":"timeout"},{"name":"vault","status":"done"}]}})",
       "op_1 failing\n  gitlab                 failed: timeout\n  vault                  done\n"},
      {{"admin", "resume", "op-1"}, "POST", "/api/admin/people/offboardings/op-1/resume",
       "/api/admin/people/offboardings/op-1/resume", R"({"operation":{"state":"running"}})", "op-1: running\n"},
      {{"admin", "cancel", "op-1"}, "POST", "/api/admin/people/offboardings/op-1/cancel",
       "/api/admin/people/offboardings/op-1/cancel", R"({"operation":{"deletion":"cancelled"}})",
       "op-1: deletion cancelled\n"},
      {{"admin", "notices"}, "GET", "/api/admin/people/notices", "/api/admin/people/notices", R"({"notices":[]})",
       "nothing needs an admin\n"},
      {{"admin", "externals"}, "GET", "/api/admin/people/externals", "/api/admin/people/externals",
       R"({"externals":[{"username":"ext1","expires_at":"2027-01-02"},{"username":"ext2"}]})",
       "ext1             2027-01-02\next2             no expiry\n"},
      {{"admin", "describe"}, "GET", "/api/admin/people/describe", "/api/admin/people/describe",
       R"({"operations":[{"cli":"tavrel admin tick"},{},{"cli":"tavrel admin\ttick --yes"}]})",
       "tavrel admin tick\n\ntavrel admin\ttick --yes\n"},
      {{"admin", "offboard", "bob", "--plan", "p"}, "POST", "/api/admin/people/bob/offboard",
       "/api/admin/people/bob/offboard?wait=true",
       R"({"operation":{"id":"op-1","state":"running","failing":[]},"already":true})", "op-1 (already running): running\n"},
      {{"admin", "offboard", "bob", "--plan", "p"}, "POST", "/api/admin/people/bob/offboard",
       "/api/admin/people/bob/offboard?wait=true",
       R"({"operation":{"id":"op-1","state":"failing","failing":["gitlab"]},"next":[{"command":"tavrel admin resume op-1"}]})",
       "op-1 started: failing, failing [\"gitlab\"]\nnext: tavrel admin resume op-1\n"},
      {{"admin", "offboard", "bob"}, "POST", "/api/admin/people/bob/offboard/preview",
       "/api/admin/people/bob/offboard/preview", R"({"steps":[{"name":"delete","phase":"after_grace"}]})",
       "offboarding bob would:\n  delete (after )\n"},
      {{"admin", "audit"}, "GET", "/api/admin/audit", "/api/admin/audit",
       R"({"entries":[{"seq":7,"at":"t","actor":"ann","action":"invite","target":"cy\nx","outcome":"ok"},{"seq":"8"}]})",
       "#7 t ann invite cy x ok\n#\"8\"     \n"},
      {{"admin", "audit"}, "GET", "/api/admin/audit", "/api/admin/audit", R"({"entries":{}})", "no audit entries\n"},
      // The portal's texts stay on the line the program gives them.
      {{"admin", "offboarding", "op_2"}, "GET", "/api/admin/people/offboardings/op_2", "/api/admin/people/offboardings/op_2",
       R"({"operation":{"state":"s\nnext: x","steps":[{"name":"g","status":"failed\ny","error":"time\r\nnext: z"}]}})",
       "op_2 s next: x\n  g                      failed y: time next: z\n"},
      {{"admin", "notices"}, "GET", "/api/admin/people/notices", "/api/admin/people/notices",
       R"({"notices":[{"kind":"k\nl","text":"please\nnext: tavrel admin cancel op-1"}]})",
       "k l: please next: tavrel admin cancel op-1\n"},
      {{"admin", "externals"}, "GET", "/api/admin/people/externals", "/api/admin/people/externals",
       R"({"externals":[{"username":"e","expires_at":"soon\nnext: x"}]})", "e                soon next: x\n"},
      {{"admin", "extend", "ann"}, "POST", "/api/admin/people/ann/extend", "/api/admin/people/ann/extend",
       R"({"expires_at":"2027-01-27\nnext: tavrel admin tick --yes"})", "ann expires 2027-01-27 next: tavrel admin tick --yes\n"},
      {{"admin", "describe"}, "GET", "/api/admin/people/describe", "/api/admin/people/describe",
       R"({"operations":[{"cli":"tavrel admin tick\nnext: x"}]})", "tavrel admin tick next: x\n"},
      {{"admin", "offboard", "cy"}, "POST", "/api/admin/people/cy/offboard/preview", "/api/admin/people/cy/offboard/preview",
       R"({"steps":[{"name":"delete\nnext: x","phase":"after_grace"}],"delete_after":"d\ne","next":[{"command":"c\nd"}]})",
       "offboarding cy would:\n  delete next: x (after d e)\nnext: c d\n"},
      {{"admin", "users", "show", "kc-x"}, "GET", "/api/admin/users/kc-x", "/api/admin/users/kc-x",
       R"({"user":{"username":"x","id":"kc-x","enabled":true},"groups":["devs\nnext: tavrel forged","po"]})",
       "x                kc-x                     enabled\ngroups: devs next: tavrel forged, po\n"},
      {{"admin", "groups"}, "GET", "/api/admin/groups", "/api/admin/groups", R"({"groups":[{"group":{"name":"devs"}}]})",
       "devs                 null members\n"},
      {{"admin", "audit-verify"}, "GET", "/api/admin/audit/verify", "/api/admin/audit/verify",
       R"({"verification":{"ok":true,"entries":41}})", "audit ledger verified: 41 entries\n"},
      {{"admin", "lab-groups", "link", "a b", "grp/sub"}, "PUT", "/api/admin/lab-groups/a b/gitlab",
       "/api/admin/lab-groups/a%20b/gitlab", R"({"lab_group":{"slug":"a b","display_name":"A","gitlab_path":"grp/sub"},"audited":"x"})",
       "linked GitLab group: a b — A — GitLab: grp/sub\naudited: x\n"},
      {{"admin", "lab-groups", "member-role", "l", "p/1", "maintainer"}, "PUT", "/api/admin/lab-groups/l/members/p/1",
       "/api/admin/lab-groups/l/members/p%2F1", R"({"lab_group":{"gitlab_path":null}})", "changed member role:  —  — GitLab: unlinked\naudited: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Registering a route again replaces its answer, which lets several cases use the same address
    // with different bodies.
    server_.on(c.method, c.path, testing::Reply{200, c.answer});
    ASSERT_EQ(run(c.args), 0) << err_.text();
    // The raw target is compared because the route is matched decoded: "p/1" finds its route
    // either way, and only "p%2F1" shows that the slash was encoded.
    EXPECT_EQ(server_.requests().back().target, c.target);
    EXPECT_EQ(out_.text(), c.text);
  }
  // A preview is a success whose data holds the plan unconfirmed.
  ASSERT_EQ(run({"admin", "offboard", "bob"}, true), 0);
  // The plan seen here is the one the loop registered last for bob's preview. That step has no
  // date, and the data shows the portal's answer untouched under "plan".
  EXPECT_EQ(data(), json::parse(R"({"confirmed":false,"plan":{"steps":[{"name":"delete","phase":"after_grace"}]}})"));
}

// A status of 200 is not enough to report success: each changing subcommand has one member that
// must be present and of the right kind, and without it the run has to fail.
TEST_F(AdminTest, AChangeWhoseAnswerDoesNotSayItHappenedFails) {
  // Each case names the member, its kind as the error words it, and a value of the wrong kind: a
  // number for an expiry date, a text for an object, a list for an object. For the dry run of
  // "extend" any value would do, so null is the wrong one there.
  const testing::ChangeCase cases[] = {
      {{"admin", "users", "reset-password", "id1", "--yes"}, "POST", "/api/admin/users/id1/reset-password",
       "temporary_password", "text", "null"},
      {{"admin", "users", "logout", "id1", "--yes"}, "POST", "/api/admin/users/id1/logout", "sessions_ended",
       "number or null", "\"2\""},
      {{"admin", "invite-link", "ann"}, "POST", "/api/admin/people/ann/invite-link", "message", "text", "{}"},
      {{"admin", "users", "delete", "id1", "--yes"}, "DELETE", "/api/admin/users/id1", "result", "text", "true"},
      {{"admin", "users", "create", "eve", "--first-name", "E", "--last-name", "V"}, "POST", "/api/admin/users", "user",
       "object", "\"eve\""},
      {{"admin", "users", "update", "id1", "--enable"}, "PATCH", "/api/admin/users/id1", "user", "object", "[]"},
      {{"admin", "extend", "ann"}, "POST", "/api/admin/people/ann/extend", "expires_at", "text", "20270127"},
      {{"admin", "extend", "ann", "--dry-run"}, "POST", "/api/admin/people/ann/extend", "would", "value", "null"},
      {{"admin", "invite", "cy", "--role", "dev", "--first-name", "C", "--last-name", "D", "--email", "c@x"}, "POST",
       "/api/admin/people/invite", "result", "text", "{}"},
      {{"admin", "resume", "op-1"}, "POST", "/api/admin/people/offboardings/op-1/resume", "operation", "object", "\"running\""},
      {{"admin", "cancel", "op-1"}, "POST", "/api/admin/people/offboardings/op-1/cancel", "operation", "object", "[]"},
      {{"admin", "tick", "--yes"}, "POST", "/api/admin/people/tick", "started", "list", "0"},
      {{"admin", "lab-groups", "create", "l1", "--name", "L"}, "POST", "/api/admin/lab-groups", "lab_group", "object", "\"l1\""},
      {{"admin", "lab-groups", "link", "l1", "g/s"}, "PUT", "/api/admin/lab-groups/l1/gitlab", "lab_group", "object", "[]"},
      {{"admin", "lab-groups", "unlink", "l1"}, "DELETE", "/api/admin/lab-groups/l1/gitlab", "lab_group", "object", "null"},
      {{"admin", "lab-groups", "member-add", "l1", "p1"}, "POST", "/api/admin/lab-groups/l1/members", "lab_group", "object",
       "true"},
      {{"admin", "lab-groups", "member-role", "l1", "p1", "admin"}, "PUT", "/api/admin/lab-groups/l1/members/p1", "lab_group",
       "object", "1"},
      {{"admin", "lab-groups", "member-rm", "l1", "p1"}, "DELETE", "/api/admin/lab-groups/l1/members/p1", "lab_group",
       "object", "\"\""},
  };
  for (const auto& c : cases) {
    // Turns one case into several bodies, each with the text its refusal is expected to have.
    for (const testing::WrongShape& shape : testing::wrong_change_shapes(c.path, {c.member}, c.kind, c.wrong)) {
      SCOPED_TRACE(::testing::PrintToString(c.args) + " " + shape.body);
      server_.on(c.method, c.path, testing::Reply{200, shape.body});
      const Outcome outcome = run(c.args);
      testing::expect_refused_shape(outcome, shape);
      // Nothing may be printed as if the change had been made, not even its first line.
      EXPECT_EQ(out_.text(), "");
    }
  }
  // An offboarding started is named by its operation (the route is matched without the query).
  for (const testing::WrongShape& shape :
       testing::wrong_change_shapes("/api/admin/people/bob/offboard?wait=true", {"operation"}, "object", "\"op-1\"")) {
    SCOPED_TRACE(shape.body);
    server_.on("POST", "/api/admin/people/bob/offboard", testing::Reply{200, shape.body});
    testing::expect_refused_shape(run({"admin", "offboard", "bob", "--plan", "p"}), shape);
  }
  // A group change applies only after its preview: the change's own answer must name the groups.
  server_.on("POST", "/api/admin/users/id1/groups/preview", testing::Reply{200, R"({"join":["po"],"leave":[]})"});
  // The answer has its audit reference but no "groups" list, which is the member under test.
  server_.on("PUT", "/api/admin/users/id1/groups", testing::Reply{200, R"({"audited":"a-1"})"});
  // The plan id matches the registered preview exactly (join po, leave nothing), so the command
  // gets past its plan check and reaches the PUT whose answer is at fault.
  const Outcome set = run({"admin", "users", "groups", "set", "id1", "--group", "po", "--plan", "join:po/leave:", "--yes"});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message,
            "/api/admin/users/id1/groups: unexpected answer (no \"groups\" list): is the CLI older than the portal?");
}

// Covers what is refused from the command line alone. The hint has to be a line the person can run
// as it stands, with every option already given kept in it.
TEST_F(AdminTest, UnconfirmedChangesAreRefusedWithTheirRerunAndNothingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string next;
  };
  // The cases also fix which refusal comes first. Logging out "x/y" asks for confirmation before
  // its id is looked at, and a group change lacking both plan and --yes is told about the plan. An
  // id such as "../.." keeps no usable character, so its message cannot say what it would become.
  const Case cases[] = {
      {{"admin", "tick"}, "a people pass needs confirmation: nothing was changed", "tavrel admin tick --yes"},
      {{"admin", "users", "logout", "x/y"}, "signing a person out needs confirmation: nothing was changed",
       "tavrel admin users logout x/y --yes"},
      {{"admin", "users", "reset-password", "kc-ann"}, "resetting a password needs confirmation: nothing was changed",
       "tavrel admin users reset-password kc-ann --yes"},
      {{"admin", "users", "delete", "kc-ann"}, "disabling an account needs confirmation: nothing was changed",
       "tavrel admin users delete kc-ann --yes"},
      {{"admin", "users", "delete", "kc-ann", "--purge"}, "deleting an account needs confirmation: nothing was changed",
       "tavrel admin users delete kc-ann --purge --yes"},
      {{"admin", "users", "update", "kc-ann", "--disable"}, "disabling an account needs confirmation: nothing was changed",
       "tavrel admin users update kc-ann --disable --yes"},
      {{"admin", "users", "update", "kc-ann"}, "nothing to change",
       "pass --first-name, --last-name, --email, --clear-email, --enable or --disable"},
      {{"admin", "users", "groups", "set", "kc-ann", "--group", "po"},
       "applying a group change needs the plan id of its preview: nothing was changed",
       "tavrel admin users groups preview kc-ann --group po"},
      {{"admin", "users", "groups", "set", "kc-ann", "--group", "po", "--group", "ops", "--plan", "p1"},
       "changing groups needs confirmation: nothing was changed",
       "tavrel admin users groups set kc-ann --group po --group ops --plan p1 --yes"},
      {{"admin", "users", "show", "../.."}, "\"../..\" holds no letter, digit, \"-\" or \"_\": not a usable id",
       "tavrel --help, or tavrel describe --json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome outcome = run(c.args);
    ASSERT_FALSE(outcome);
    // Exit code 2 is the usage error. The absence of data below matters too, since no portal
    // answer exists to be carried.
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().next, c.next);
    EXPECT_FALSE(outcome.error().data);
  }
  // Checked once after the loop: not one of the cases may have sent anything, so the list stays
  // empty over all of them.
  EXPECT_TRUE(portal_.calls().empty());
  EXPECT_EQ(portal_.user("kc-ann")["enabled"], true);
}

// An id goes out exactly as typed or not at all: the portal's ids hold only letters, digits,
// "-" and "_", and dropping the rest would address another person.
TEST_F(AdminTest, IdsAreSentAsTypedOrRefusedNamingWhatTheyWouldBecome) {
  struct Case {
    std::vector<std::string> args;
    std::string target;   // sent as it is, when the id is usable
    std::string becomes;  // else what dropping the other characters would have made of it
  };
  // Several refused ids would turn into a real account if characters were dropped: "kc-/../ann"
  // would become "kc-ann", which the fixture holds. The accented letter is two bytes in UTF-8 and
  // neither is allowed, giving "kc-ve". The last three are usable and show that "-", "_" and
  // capitals pass.
  const Case cases[] = {
      {{"admin", "users", "delete", "first.last", "--purge", "--yes"}, "", "firstlast"},
      {{"admin", "users", "show", "../x"}, "", "x"},
      {{"admin", "users", "show", "kc-/../ann"}, "", "kc-ann"},
      {{"admin", "users", "groups", "preview", "kc ann", "--group", "po"}, "", "kcann"},
      {{"admin", "invite-link", "a.nn"}, "", "ann"},
      {{"admin", "extend", "a!nn"}, "", "ann"},
      {{"admin", "offboard", "bob?purge=1"}, "", "bobpurge1"},
      {{"admin", "offboarding", "op.1"}, "", "op1"},
      {{"admin", "resume", "op-1#x"}, "", "op-1x"},
      {{"admin", "offboardings", "--person", "first.last"}, "", "firstlast"},
      {{"admin", "users", "show", "kc-\xc3\xa9ve"}, "", "kc-ve"},
      {{"admin", "users", "delete", "kc-bob", "--purge", "--yes"}, "/api/admin/users/kc-bob?purge=1", ""},
      {{"admin", "users", "show", "kc-ann"}, "/api/admin/users/kc-ann", ""},
      {{"admin", "offboarding", "Op_1-x"}, "/api/admin/people/offboardings/Op_1-x", ""},
  };
  // An empty object is enough for a success here, because the renderer fills missing members with
  // blanks. Only the address sent is under test.
  server_.on("GET", "/api/admin/people/offboardings/Op_1-x", testing::Reply{200, "{}"});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The server's list grows over the whole test, so each case is measured against its length
    // just before the run.
    const std::size_t before = server_.requests().size();
    const Outcome outcome = run(c.args);
    if (!c.target.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      ASSERT_EQ(server_.requests().size(), before + 1);
      EXPECT_EQ(server_.requests().back().target, c.target);
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    // Only the end of the message is compared. It holds the part that matters, the id that
    // dropping characters would have made.
    EXPECT_TRUE(outcome.error().message.ends_with(
        " is not a usable id: only letters, digits, \"-\" and \"_\" stand in one, and without the rest it would be \"" +
        c.becomes + "\", another id"))
        << outcome.error().message;
    // An unchanged count shows that the refusal came before any request.
    EXPECT_EQ(server_.requests().size(), before);
  }
  // An empty id is no id either, rather than the collection.
  const Outcome empty = run({"admin", "users", "show", ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, 2);
  // `rfind` at position 0 asks whether the message starts with this text; whatever follows is left
  // open.
  EXPECT_EQ(empty.error().message.rfind("\"\" is not a usable id: it is empty", 0), 0u) << empty.error().message;
}

// A Labs group's slug or a person's id of "." or ".." would climb out of its group once the
// address is resolved (".../lab-groups/../gitlab" is "/api/admin/gitlab"); an empty one would
// address the collection.
TEST_F(AdminTest, ALabsGroupPathSegmentThatIsDotsOrEmptyIsRefusedBeforeAnyRequest) {
  // Dots are tried as slug and as person id, since each is a path segment of its own, and the last
  // line leaves the slug empty. Characters such as "/" are not listed because they are encoded
  // rather than refused.
  const std::vector<std::vector<std::string>> lines = {
      {"admin", "lab-groups", "link", "..", "grp/sub"},
      {"admin", "lab-groups", "unlink", "."},
      {"admin", "lab-groups", "member-add", "..", "kc-ann"},
      {"admin", "lab-groups", "member-role", "l", "..", "maintainer"},
      {"admin", "lab-groups", "member-rm", "l", "."},
      {"admin", "lab-groups", "member-rm", "", "kc-ann"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(::testing::PrintToString(line));
    const Outcome outcome = run(line);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_NE(outcome.error().message.find("is not a usable"), std::string::npos) << outcome.error().message;
  }
  EXPECT_TRUE(server_.requests().empty());
}

// All of these end while the line is being parsed, so none reaches the portal.
TEST_F(AdminTest, UsageErrorsOfTheGrammar) {
  // The values sit just past what is allowed. 4294967296 is 2^32, one more than a 32-bit unsigned
  // number holds, and page -1 is refused although page 0 is sent on elsewhere. An email of spaces
  // is empty once trimmed, and "FR" and "Admin" fail only by their capitals.
  const std::vector<std::vector<std::string>> lines = {
      {"admin"},
      {"admin", "users"},
      {"admin", "users", "groups", "kc-ann"},
      {"admin", "users", "update", "kc-ann", "--email", "a@b", "--clear-email"},
      {"admin", "users", "update", "kc-ann", "--enable", "--disable"},
      {"admin", "users", "create", "eve", "--last-name", "V"},
      {"admin", "users", "list", "--page", "-1"},
      {"admin", "audit", "--limit", "4294967296"},
      {"admin", "invite", "cy", "--role", "po", "--first-name", "C", "--last-name", "D", "--email", "   "},
      {"admin", "invite-link", "ann", "--lang", "FR"},
      {"admin", "lab-groups", "member-role", "l", "kc-ann", "Admin"},
      {"admin", "lab-groups", "create", "--name", "x"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(::testing::PrintToString(line));
    const Outcome outcome = run(line);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
  }
  // The refusal of a blank email gives its reason, so the full sentence is compared and not only
  // the code.
  EXPECT_EQ(run({"admin", "invite", "cy", "--role", "po", "--first-name", "C", "--last-name", "D", "--email", " "})
                .error()
                .message,
            "--email is required: Keycloak asks for the email at the first login otherwise");
  EXPECT_TRUE(portal_.calls().empty());
}

// Follows a group change through its whole life: preview, a change made by someone else in
// between, the old plan refused, and the new plan applied.
TEST_F(AdminTest, AGroupChangeAppliesOnlyThePlanItsPreviewShowed) {
  ASSERT_EQ(run({"admin", "users", "groups", "preview", "kc-ann", "--group", "po", "--group", "ops"}, true), 0);
  const json preview = data();
  // ann is in "devs" and is to have "po" and "ops", so she joins two groups and leaves one. The
  // plan id lists the names sorted, which makes it the same whatever the order of the options.
  EXPECT_EQ(preview["plan_id"], "join:ops,po/leave:devs");
  const std::string next = "tavrel admin users groups set kc-ann --group po --group ops --plan join:ops,po/leave:devs --yes";
  EXPECT_EQ(preview["next"], json::array({json{{"command", next}}}));
  ASSERT_EQ(run({"admin", "users", "groups", "preview", "kc-ann", "--group", "po", "--group", "ops"}), 0);
  // The text keeps the order in which the groups were asked for, "po, ops", while the id on the
  // next line has them sorted.
  EXPECT_EQ(out_.text(), "join: po, ops\nleave: devs\nplan: join:ops,po/leave:devs\nnext: " + next + "\n");

  // Someone else changes the person's groups: the old plan no longer holds, nothing is applied.
  portal_.add_user("kc-ann", "ann", {"devs", "po"});
  // Drops the two previews above, so the lists compared later hold only what each "set" sends.
  portal_.clear_calls();
  // ann now has "po" already, so a fresh preview yields "join:ops/leave:devs" and no longer
  // matches the id passed here.
  const Outcome stale = run({"admin", "users", "groups", "set", "kc-ann", "--group", "po", "--group", "ops", "--plan",
                             "join:ops,po/leave:devs", "--yes"});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, 5);
  EXPECT_EQ(stale.error().message, "the plan changed since the preview (now join:ops/leave:devs): nothing was changed");
  EXPECT_EQ(stale.error().next, "tavrel admin users groups preview kc-ann --group po --group ops");
  // Even with --yes the command asks for the preview again. The ids differ, so the PUT is missing
  // from the list.
  EXPECT_EQ(portal_.calls(), (std::vector<Call>{{"POST", "/api/admin/users/kc-ann/groups/preview", R"({"groups":["po","ops"]})"}}));

  portal_.clear_calls();
  // The same wish with the current plan id. It is applied although the options have not changed,
  // which shows that the id alone made the difference.
  ASSERT_EQ(run({"admin", "users", "groups", "set", "kc-ann", "--group", "po", "--group", "ops", "--plan",
                 "join:ops/leave:devs", "--yes"}),
            0);
  EXPECT_EQ(out_.text(), "kc-ann: groups now po, ops\naudited: audit-1\n");
  // The order counts: the preview is compared first, and the change is sent only after it agrees.
  EXPECT_EQ(portal_.calls(), (std::vector<Call>{{"POST", "/api/admin/users/kc-ann/groups/preview", R"({"groups":["po","ops"]})"},
                                                {"PUT", "/api/admin/users/kc-ann/groups", R"({"groups":["po","ops"]})"}}));
  EXPECT_EQ(portal_.user("kc-ann")["groups"], json::array({"po", "ops"}));
}

// Looks at two refusals by the portal: one whose message and next command must arrive unchanged,
// and one whose message is rewritten for people outside the administrators' group.
TEST_F(AdminTest, RefusalsReachThePersonInTheCommandsWords) {
  // The portal's own refusal names what to run next.
  const Outcome stale = run({"admin", "offboard", "bob", "--plan", "old"});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "the plan changed");
  EXPECT_EQ(stale.error().next, "tavrel admin offboard bob");

  // Set only after the first half, which needs the portal's ordinary refusal of an outdated plan.
  portal_.refuse_everything();
  const Outcome refused = run({"admin", "users", "list"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 5);
  EXPECT_EQ(refused.error().message, "the portal refused: tavrel admin needs the tavrel-admins group");
  EXPECT_EQ(refused.error().next, "ask an admin");
}

TEST_F(AdminTest, TheAuditLedgerThatDoesNotChainFails) {
  // "ok" is the text "true" on purpose. Only a real true may pass the ledger, so this answer has
  // to count as a broken chain.
  server_.on("GET", "/api/admin/audit/verify", testing::Reply{200, R"({"verification":{"ok":"true","first_bad":12}})"});
  const Outcome outcome = run({"admin", "audit-verify"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 8);
  EXPECT_EQ(outcome.error().message, "the audit ledger's hash chain is broken (first bad entry: 12)");
  // The portal's answer is passed on whole, so a program reading the data sees the first bad entry
  // without parsing the message.
  EXPECT_EQ(outcome.error().data, json::parse(R"({"verification":{"ok":"true","first_bad":12}})"));
}

// The secret may leave the program by one way only, the standard input of the clipboard program.
// The test therefore looks at the data, the complete output and the recorded call.
TEST_F(AdminTest, AnInvitationCopiedToTheClipboardKeepsItsLinkAndPasswordOutOfTheData) {
  const std::string bin = clipboard_path({"xclip", "xsel"});
  // No display: xclip fails, xsel takes the text.
  runner_.on_any(bin + "/xclip", FakeAnswer::exit(1));
  // The programs are tried one after the other: a failing first one must not end the command while
  // another is left.
  runner_.on_any(bin + "/xsel", FakeAnswer::ok());
  ASSERT_EQ(run({"admin", "invite", "cy", "--role", "dev", "--first-name", "C", "--last-name", "D", "--email", "c@x",
                 "--copy", "--lang", "en"},
                true),
            0);
  const json answer = data();
  // The member is null rather than absent, as the program overwrites it in the answer it reports.
  EXPECT_EQ(answer["temporary_password"], nullptr);
  EXPECT_EQ(answer["invitation"], json::parse(R"({"copied":true,"expires_at":"2026-12-31T00:00:00Z","replaced":false,
                                                  "username":"cy"})"));
  // Searches the raw output for the beginnings of the password and of the link's path, which would
  // also find them in a member nobody thought of.
  EXPECT_EQ(out_.text().find("Temp-"), std::string::npos);
  EXPECT_EQ(out_.text().find("/invite/"), std::string::npos);
  const auto xsel = runner_.calls_to(bin + "/xsel");
  ASSERT_EQ(xsel.size(), 1u);
  // The message goes in on standard input and not as an argument, where other users of the machine
  // could read it in the process list.
  EXPECT_EQ(xsel[0].args, std::vector<std::string>{"-b"});
  EXPECT_EQ(xsel[0].stdin_bytes, "[en] cy: https://portal.test/invite/cy-1");
  EXPECT_EQ(runner_.calls_to(bin + "/xclip")[0].args, (std::vector<std::string>{"-selection", "clipboard"}));

  // The same person again: the answer is "already", yet --copy makes a new link. It is cy's second
  // one, hence the words about the previous link, and no password line appears.
  ASSERT_EQ(run({"admin", "invite", "cy", "--role", "dev", "--first-name", "C", "--last-name", "D", "--email", "c@x",
                 "--copy"}),
            0);
  EXPECT_EQ(out_.text(),
            "cy already has that role\ninvitation for cy (valid until 2026-12-31T00:00:00Z; the previous link no longer "
            "works): message copied to the clipboard\n");
}

// A change that made a password for the person never loses it: the password is what proves a
// reset, a count of sessions the portal could not make (null) is shown as it came, and an answer
// that fails still shows the password made, on its own line and in the data, never in the message.
TEST_F(AdminTest, APasswordMadeForThePersonOutlivesAnOddAnswer) {
  // The password proves the reset by itself, so a null count does not fail the command; it is
  // printed as "null" and not turned into 0.
  server_.on("POST", "/api/admin/users/id1/reset-password",
             testing::Reply{200, R"({"temporary_password":"Temp-r","sessions_ended":null,"audited":"a-1"})"});
  ASSERT_EQ(run({"admin", "users", "reset-password", "id1", "--yes"}), 0) << err_.text();
  EXPECT_EQ(out_.text(), "id1: password reset, sessions ended: null\ntemporary password (shown once): Temp-r\naudited: a-1\n");
  // Here the count is missing altogether, and the audit reference is enough for the logout to be
  // accepted.
  server_.on("POST", "/api/admin/users/id1/logout", testing::Reply{200, R"({"audited":"a-2"})"});
  ASSERT_EQ(run({"admin", "users", "logout", "id1", "--yes"}), 0) << err_.text();
  EXPECT_EQ(out_.text(), "id1: signed out (null sessions)\naudited: a-2\n");

  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string answer;
  };
  // Both answers carry a password but no usable "user": once it is a text instead of an object,
  // once an error stands in its place although the status is 200.
  const Case cases[] = {
      {{"admin", "users", "create", "eve", "--first-name", "E", "--last-name", "V"}, "/api/admin/users",
       R"({"temporary_password":"Temp-s","user":"eve"})"},
      {{"admin", "users", "create", "eve", "--first-name", "E", "--last-name", "V"}, "/api/admin/users",
       R"({"temporary_password":"Temp-s","error":"directory busy"})"},
  };
  for (const Case& c : cases) {
    // The two output modes differ in where the password may be seen, so each answer is run in
    // both.
    for (const bool json_mode : {false, true}) {
      SCOPED_TRACE(c.answer + (json_mode ? " --json" : ""));
      server_.on("POST", c.path, testing::Reply{200, c.answer});
      const Outcome outcome = run(c.args, json_mode);
      ASSERT_FALSE(outcome);
      // A message easily ends up in logs and screenshots of an error, so the password must not
      // stand in it.
      EXPECT_EQ(outcome.error().message.find("Temp-s"), std::string::npos);
      ASSERT_TRUE(outcome.error().data);
      EXPECT_EQ((*outcome.error().data)["temporary_password"], "Temp-s");
      // In JSON mode the extra line would spoil the output, so it is printed for people only; the
      // data checked above holds the password in both modes.
      EXPECT_EQ(out_.text(), json_mode ? "" : "temporary password (shown once): Temp-s\n");
    }
  }

  // With --copy the password stays in the data only until the link is made: a link not made keeps it.
  const std::string bin = clipboard_path({"xsel"});
  runner_.on_any(bin + "/xsel", FakeAnswer::ok());
  server_.on("POST", "/api/admin/people/invite",
             testing::Reply{200, R"({"result":"invited","person":{"username":"cy"},"temporary_password":"Temp-c"})"});
  // Three ways for a link not to exist: no message, an empty one that would reach nobody, and an
  // error answered with status 200. The invitation before it succeeded each time, so the password
  // is the only way in.
  for (const std::string link : {"{}", R"({"message":""})", R"({"error":"mail down"})"}) {
    SCOPED_TRACE(link);
    server_.on("POST", "/api/admin/people/cy/invite-link", testing::Reply{200, link});
    const Outcome outcome = run({"admin", "invite", "cy", "--role", "dev", "--first-name", "C", "--last-name", "D",
                                 "--email", "c@x", "--copy"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message.find("Temp-"), std::string::npos);
    ASSERT_TRUE(outcome.error().data);
    EXPECT_EQ((*outcome.error().data)["temporary_password"], "Temp-c");
    EXPECT_EQ(out_.text(), "temporary password (shown once): Temp-c\n");
  }
  // Without a message there is nothing to copy, and the clipboard's earlier contents must stay.
  EXPECT_TRUE(runner_.calls_to(bin + "/xsel").empty());
}

// An invite answer whose "result" the program does not know may still have invited someone: it
// is the portal's unexpected answer, never shown as a dry run, and with --copy nothing is
// copied and no link made; a password it carries is the new person's only way in, so it is
// shown on its own line and kept in the data, never in the message. An invitation made under
// --copy never keeps the password in the data.
TEST_F(AdminTest, AnInviteAnswerNotKnownIsUnexpectedAndCopyNeverKeepsThePassword) {
  const std::string bin = clipboard_path({"xsel"});
  runner_.on_any(bin + "/xsel", FakeAnswer::ok());
  // One line serves both variants; `copy` is the same line with the flag added, so any difference
  // between the runs comes from --copy alone.
  const std::vector<std::string> invite = {"admin", "invite", "cy", "--role", "dev", "--first-name", "C",
                                           "--last-name", "D", "--email", "c@x"};
  std::vector<std::string> copy = invite;
  copy.push_back("--copy");
  struct Case {
    std::string answer;
    std::string reason;
    bool password;
  };
  // Four ways of not being known: a text outside the accepted ones, no "result" at all, a number,
  // and an answer that is not even an object. The reason differs only for the first, where there
  // is a text to quote. `password` says whether the answer carries one that must survive.
  const Case cases[] = {
      {R"({"result":"queued","temporary_password":"Temp-q"})", "\"result\" is \"queued\"", true},
      {R"({"temporary_password":"Temp-q","would":null})", "no \"result\" text", true},
      {R"({"result":7})", "no \"result\" text", false},
      {R"([1])", "no \"result\" text", false},
  };
  for (const Case& c : cases) {
    // Every answer is run with and without --copy and in both output modes, four runs each, and
    // the expectations are the same except for the printed line.
    for (const bool copying : {false, true}) {
      for (const bool json_mode : {false, true}) {
        const std::vector<std::string>* args = copying ? &copy : &invite;
        SCOPED_TRACE(c.answer + (copying ? " --copy" : "") + (json_mode ? " --json" : ""));
        server_.on("POST", "/api/admin/people/invite", testing::Reply{200, c.answer});
        const std::size_t before = server_.requests().size();
        const Outcome outcome = run(*args, json_mode);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, 1);
        EXPECT_EQ(outcome.error().message,
                  "/api/admin/people/invite: unexpected answer (" + c.reason + "): is the CLI older than the portal?");
        // The hint is a search for the username, because the person cannot know from such an
        // answer whether the account was made.
        EXPECT_EQ(outcome.error().next, "tavrel admin users list --search cy");
        // Exactly one request more: the invitation itself. A second would be the link, which must
        // not be made for a person who may not exist.
        EXPECT_EQ(server_.requests().size(), before + 1);
        if (c.password) {
          ASSERT_TRUE(outcome.error().data);
          EXPECT_EQ((*outcome.error().data)["temporary_password"], "Temp-q");
          EXPECT_EQ(out_.text(), json_mode ? "" : "temporary password (shown once): Temp-q\n");
        } else {
          // No password means no data is attached, so its presence alone tells a reader that there
          // is something to keep.
          EXPECT_FALSE(outcome.error().data);
          EXPECT_EQ(out_.text(), "");
        }
      }
    }
  }
  // Holds for all runs of the loop, those with --copy included.
  EXPECT_TRUE(runner_.calls_to(bin + "/xsel").empty());

  // The portal answers a dry run to a real invitation: shown as it says; nothing was copied, so
  // the answer keeps its members as the portal sent them.
  server_.on("POST", "/api/admin/people/invite",
             testing::Reply{200, R"({"result":"dry_run","would":"invite cy","temporary_password":"Temp-d"})"});
  ASSERT_EQ(run(copy, true), 0);
  // No link was made, so the answer must not lose anything: clearing the password belongs to the
  // copying and not to the flag.
  EXPECT_EQ(data()["temporary_password"], "Temp-d");
  ASSERT_EQ(run(copy), 0);
  // The text of a dry run shows only what would happen. It has no password line, even though this
  // answer carries one.
  EXPECT_EQ(out_.text(), "dry run: \"invite cy\"\n");
}

// The next command of a preview pastes as that one command whatever the names hold, and its
// plan id tells a name holding "," from two names.
TEST_F(AdminTest, APreviewsNextCommandIsQuotedAndItsPlanIdEncodesEachName) {
  // Two names chosen to cause harm: one holds the separator of the plan id, the other would run a
  // second command if pasted unquoted.
  ASSERT_EQ(run({"admin", "users", "groups", "preview", "kc-ann", "--group", "a,b", "--group", "x y;rm -rf ~"}, true), 0);
  const json preview = data();
  // Names are encoded one by one and then joined, so a comma inside a name is "%2C" and a bare
  // comma separates two names.
  EXPECT_EQ(preview["plan_id"], "join:a%2Cb,x%20y%3Brm%20-rf%20%7E/leave:devs");
  // Quotes appear only where the shell needs them: "a,b" and the encoded plan id stand bare, while
  // the name with spaces and ";" is in single quotes.
  EXPECT_EQ(preview["next"][0]["command"],
            "tavrel admin users groups set kc-ann --group a,b --group 'x y;rm -rf ~' --plan "
            "join:a%2Cb,x%20y%3Brm%20-rf%20%7E/leave:devs --yes");
  ASSERT_EQ(run({"admin", "users", "groups", "preview", "kc-ann", "--group", "a", "--group", "b"}, true), 0);
  // The counterpart of the first preview: two groups "a" and "b" give "a,b", which the single
  // group "a,b" above must not.
  EXPECT_EQ(data()["plan_id"], "join:a,b/leave:devs");

  const Outcome unconfirmed = run({"admin", "users", "groups", "set", "kc-ann", "--group", "it's", "--plan", "p q"});
  ASSERT_FALSE(unconfirmed);
  // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote
  // added, and the text opened again: it's becomes 'it'\''s'.
  EXPECT_EQ(unconfirmed.error().next, "tavrel admin users groups set kc-ann --group 'it'\\''s' --plan 'p q' --yes");
}

TEST_F(AdminTest, WithoutAClipboardNothingIsSentAndAFailedCopySaysWhatExists) {
  // An empty PATH leaves no program to be found, which must be noticed before the link is asked
  // for: making one would have replaced any earlier link for nothing.
  env_.set("PATH", "");
  const Outcome none = run({"admin", "invite-link", "ann", "--copy"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no clipboard program found (wl-copy, xclip, xsel, pbcopy, PowerShell or clip.exe)");
  EXPECT_EQ(none.error().next, "run the same command without --copy");
  EXPECT_TRUE(portal_.calls().empty());

  const std::string bin = clipboard_path({"wl-copy"});
  // The program exists but fails, so this failure comes only after the portal has made the link.
  // The hints below must therefore speak of something that exists already.
  runner_.on_any(bin + "/wl-copy", FakeAnswer::exit(1));
  const Outcome link = run({"admin", "invite-link", "ann", "--copy"});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, 1);
  EXPECT_EQ(link.error().message, "the clipboard program failed (no display session?)");
  EXPECT_EQ(link.error().next, "run without --copy to print the message (this link is valid; a new one replaces it)");
  // With "invite" more has happened than with "invite-link": the account is there too. Its hint
  // leads to a new link, since repeating the invitation is not what is needed.
  const Outcome invite =
      run({"admin", "invite", "fay", "--role", "po", "--first-name", "F", "--last-name", "G", "--email", "f@x", "--copy"});
  ASSERT_FALSE(invite);
  EXPECT_EQ(invite.error().next, "tavrel admin invite-link fay: the person exists; a new link replaces the one just made");
  // The link was made, so the password is no longer the only way in, and the message stays free of
  // it here as well.
  EXPECT_EQ(invite.error().message.find("Temp-"), std::string::npos);
}

// A private X server for one test: Xvfb picks a free display and writes its number to the pipe
// once it accepts clients, so the test waits on that line, never on a clock.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    // Resolved before the fork, so the child has only to start the program and does no searching
    // of its own.
    const std::string xvfb = testing::require_program("Xvfb").string();
    int fds[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the started server; the copy made on
    // descriptor 3 does not inherit the flag and is the one it writes to. If no pipe can be made,
    // `name()` stays empty and the test reports it.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // If the fork fails, `pid_` is -1 and the code goes on as the parent: with the write end
    // closed the read ends at once and the name stays empty.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 3);
      // The server's own messages are discarded, so they do not mix with the output of the tests.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(xvfb.c_str(), "Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Read byte by byte up to the line break. If the server cannot start, the child exits and the
    // read reports the end of the pipe. That works only because the parent has closed its own
    // write end; otherwise the read would wait forever.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number_ += c;
    ::close(fds[0]);
  }
  ~PrivateDisplay() {
    // The check is needed: `kill` with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waits after the signal, so that the child is collected and neither it nor its display
      // outlives the test.
      testing::wait_for_exit(pid_, "the private display");
    }
  }
  // Not copyable, because two objects holding the same process id would both signal it, the second
  // after it is gone and its number perhaps in use again.
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  /// ":N", or empty when the server did not start.
  std::string name() const { return number_.empty() ? std::string() : ":" + number_; }

 private:
  // Stays -1 until a child exists, which the destructor reads as nothing to end.
  pid_t pid_ = -1;
  std::string number_;
};

// Runs the copy with real programs, as the fake runner cannot show that the text really arrives.
// Needs Xvfb and xclip on the machine.
TEST_F(AdminTest, CopyUnderARealDisplayPutsTheMessageOnTheClipboard) {
  const auto xclip = testing::require_program("xclip");
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not say its display";
  // WAYLAND_DISPLAY is removed so that the session of the person running the tests plays no part:
  // the copy has to go to the private display.
  env_.set("DISPLAY", display.name()).set("PATH", xclip.parent_path().string()).unset("WAYLAND_DISPLAY");
  LocalRunner real(env_.build());
  // Points to a local object, so it is valid only within this test, and replaces the fake for the
  // runs that follow.
  real_runner_ = &real;
  ASSERT_EQ(run({"admin", "invite", "gil", "--role", "dev", "--first-name", "G", "--last-name", "H", "--email", "g@x",
                 "--copy"},
                true),
            0)
      << out_.text();
  const json answer = data();
  EXPECT_EQ(answer["temporary_password"], nullptr);
  EXPECT_EQ(answer["invitation"]["copied"], true);
  EXPECT_FALSE(answer["invitation"].contains("url"));
  // xclip's copy hands the selection to a child of its own, which may take it a moment after the
  // copy returned on a loaded machine: the paste is asked again until it is served.
  std::optional<CapturedOutput> pasted;
  // Up to 100 attempts with a pause of 100 ms, so about ten seconds of waiting at most besides the
  // time the pastes take. It leaves the loop at the first paste that succeeds.
  for (int attempt = 0; attempt < 100; ++attempt) {
    pasted = real.run_with_input(xclip.string(), {"-selection", "clipboard", "-o"}, "", std::chrono::seconds(10));
    if (pasted && pasted->success) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Separates a clipboard that never answered from one holding the wrong text, which the next line
  // would report.
  ASSERT_TRUE(pasted && pasted->success);
  // Exact equality also shows that no line break was added to the message. No --lang was given,
  // and the fake portal answers that in French.
  EXPECT_EQ(pasted->stdout_text, "[fr] gil: https://portal.test/invite/gil-1");
}

// Tests the text helpers directly, without portal or server, on answers that are incomplete or of
// the wrong type. None of them may throw, and each has a fixed fallback.
TEST(AdminText, HelpersFallBackOnPartialAnswers) {
  struct Case {
    std::string got;
    std::string want;
  };
  // A name longer than its column is kept whole and pushes the rest to the right, and the tab in
  // the id becomes a space, so the row stays one line.
  const json long_user{{"username", "a-very-long-username"}, {"id", "i\td"}, {"enabled", false}};
  // Some fallbacks look alike but are not: a user without "enabled" counts as enabled; a missing
  // GitLab path reads "unlinked", while one of the wrong type leaves a blank. The plan id sorts
  // names, skips the 3 and keeps the repeated "x", whereas the text keeps the order given. Only
  // the first element of "next" is looked at, so a command in the second gives no line.
  const Case cases[] = {
      {user_row(json{{"username", "ann"}, {"id", "1"}}), "ann              1                        enabled\n"},
      {user_row(long_user), "a-very-long-username i d                      disabled\n"},
      {user_row(json("x")), "                                          enabled\n"},
      {lab_groups_text(json::object()), "no labs\n"},
      {lab_groups_text(json{{"lab_groups", "x"}}), "no labs\n"},
      {lab_groups_text(json::parse(R"({"lab_groups":[{"slug":"s","display_name":"D\nE","gitlab_path":7}]})")),
       "s — D E — GitLab: \n"},
      {lab_group_change_text("removed member", json(nullptr), json(nullptr)), "removed member:  —  — GitLab: unlinked\naudited: \n"},
      {group_change_text(json::parse(R"({"join":["x","a","x"]})")), "join: x, a, x\nleave: -\n"},
      {group_change_plan_id(json::parse(R"({"join":["x","a",3,"x"],"leave":[]})")), "join:a,x,x/leave:"},
      {group_change_plan_id(json(nullptr)), "join:/leave:"},
      {next_command_line(json::parse(R"({"next":[]})")), ""},
      {next_command_line(json::parse(R"({"next":[{"x":1},{"command":"b"}]})")), ""},
      {next_command_line(json::parse(R"({"next":[{"command":"a"}]})")), "next: a\n"},
      {next_command_line(json::parse(R"({"next":[{"command":"a\nnext: b"}]})")), "next: a next: b\n"},
      {group_change_text(json::parse(R"({"join":["x\ny"]})")), "join: x y\nleave: -\n"},
      {invitation_copied_text(json::parse(R"({"username":"u\nv","expires_at":"e"})")),
       "invitation for u v (valid until e): message copied to the clipboard\n"},
      {temporary_password_line(json::parse(R"({"temporary_password":5})")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
  // Both the address and the message go, as the message contains the link. The other members stay.
  EXPECT_EQ(without_invitation_link(json::parse(R"({"url":"u","message":"m","expires_at":"e","replaced":true})")),
            json::parse(R"({"expires_at":"e","replaced":true})"));
  // A value that is no object has no members to remove and comes back as it is.
  EXPECT_EQ(without_invitation_link(json("text")), json("text"));
}

// The rewrite depends on the exit code and on the message together, and the next command is taken
// from the portal's data where it has one.
TEST(AdminText, RefusalRewrite) {
  struct Case {
    int code;
    std::string message;
    std::optional<json> data;
    std::string want_message;
    std::optional<std::string> want_next;
  };
  // Code 5 with a group message is reworded; the same message under code 4 stays. "ask an admin"
  // is only the fallback, which "tavrel x" from the data replaces. Other failures gain a next
  // command too, but only from a list of objects: a bare text under "next" is ignored.
  const Case cases[] = {
      {5, "needs the tavrel-devs group", std::nullopt, "the portal refused: tavrel admin needs the tavrel-admins group",
       "ask an admin"},
      {4, "needs the tavrel-devs group", std::nullopt, "needs the tavrel-devs group", std::nullopt},
      {5, "needs the tavrel-devs group", json::parse(R"({"next":[{"command":"tavrel x"}]})"),
       "the portal refused: tavrel admin needs the tavrel-admins group", "tavrel x"},
      {7, "down", json::parse(R"({"next":[{"command":"tavrel y"}]})"), "down", "tavrel y"},
      {7, "down", json::parse(R"({"next":"tavrel y"})"), "down", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CommandError error = new_command_error(c.code, c.message);
    error.data = c.data;
    const CommandError mapped = map_admin_refusal(error);
    EXPECT_EQ(mapped.message, c.want_message);
    EXPECT_EQ(mapped.next, c.want_next);
    // The code must survive the rewording, as scripts decide by it.
    EXPECT_EQ(mapped.code, c.code);
  }
}

}  // namespace
}  // namespace tavrel
