// The human texts of the change road's answers: golden files for the environment list, the two
// forms of one environment and a plan (padding by characters, "-" for what is absent), then
// tables of the shapes that leave a part out.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "cli/src/fleet_changes/fleet_changes.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel::fleet_changes {
namespace {

using nlohmann::json;

// Reads the file in binary through stream buffer iterators, so spaces, line feeds and multi-byte
// characters arrive unchanged and the golden comparison is exact to the byte. A file that cannot
// be opened gives an empty string here; the failure then shows at the caller, as a parse error for
// a .json name or a text mismatch for a .txt one.
std::string testdata(const std::string& name) {
  std::ifstream in(testing::source_dir() + "/cli/src/fleet_changes/testdata/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each name stands for a pair in testdata: "envs" parses envs.json as the portal's answer and
// expects exactly envs.txt. To add a golden case, add both files and a row whose request type
// matches the answer.
TEST(EnvironmentsText, GoldenAnswers) {
  struct Case {
    FleetRequest request;
    std::string name;
  } cases[] = {
      {EnvironmentList{}, "envs"},
      {EnvironmentDetail{"préprod"}, "env"},
      {EnvironmentDetail{"future"}, "env_defined"},
      {Plan{}, "plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A malformed .json throws out of the loop, so the rows after it do not run; a wrong text
    // fails its own row and the loop goes on.
    EXPECT_EQ(render_fleet_environments(c.request, json::parse(testdata(c.name + ".json"))), testdata(c.name + ".txt"));
  }
}

TEST(EnvironmentsText, ShapesThatLeaveAPartOut) {
  // Only the subcommand word is set, so ref stays empty: the id 1 in the expected text of show
  // comes from the answer, not from the request.
  const Change list{ChangeCommand{.word = ChangeCommand::Word::kList}};
  const Change process{ChangeCommand{.word = ChangeCommand::Word::kProcess}};
  const Change show{ChangeCommand{.word = ChangeCommand::Word::kShow}};
  // The expected texts pin the padding: "lab" with ten spaces and "1.5.0" with eight both fill
  // thirteen characters. They also pin how odd values read: can_request as the string "yes" does
  // not count as true, needs_approvals of -1 leaves the plan ready, and blockers of null, false or
  // 0 are no blockers, while a bare string or an object is one.
  struct Case {
    FleetRequest request;
    std::string answer;
    std::string text;
  } cases[] = {
      {EnvironmentList{}, R"({"environments":[]})", "no environments\n"},
      {EnvironmentList{}, R"("odd")", "no environments\n"},
      {EnvironmentList{}, R"([{"name":"lab","servers":1,"applications":1,"pending_changes":0,"needs_approvals":0,
                               "server_problems":{"failing":0,"unreachable":0}}])",
       "lab          1 servers, 1 applications, 0 pending, no change yet; approvals needed: 0\n"},
      {EnvironmentDetail{"lab"}, R"({"name":"lab","needs_approvals":0,"can_request":"yes"})",
       "lab (approvals needed: 0; you cannot request changes)\nno changes\n"},
      {EnvironmentDetail{"lab"}, R"({"name":"lab","connected":false})", "lab (defined, not connected)\n"},
      {VersionList{"lab", "web"}, R"([{"version":"1.5.0","published":true,"signed":true,"current_on":["web-01","web-02"]},
                                     {"version":"1.6.0-rc1","current_on":[]}])",
       "1.5.0        published, signed; runs on web-01, web-02\n1.6.0-rc1    not published, not signed\n"},
      // An empty name keeps its place in a joined list.
      {VersionList{"lab", "web"}, R"([{"version":"1","current_on":["","web-02"]}])",
       "1            not published, not signed; runs on , web-02\n"},
      {VersionList{"lab", "web"}, "[]", "no versions\n"},
      {VersionList{"lab", "web"}, "{}", "no versions\n"},
      {LabMachines{}, "null", "-"},
      {LabMachineCreate{"m1"}, R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {Plan{}, R"({"summary":"","needs_approvals":0})", "\nready: it runs as soon as it is requested\n"},
      {Plan{}, "[]", "-\nready: it runs as soon as it is requested\n"},
      {Plan{}, R"({"summary":{"text":"s"},"blockers":[{"text":"web-01 is offline","fix":"start it"},{"code":"x"}],
                  "needs_approvals":1})",
       "s\n  blocker: web-01 is offline (fix: start it)\n" R"(  blocker: {"code":"x"} (fix: -))" "\n"
       "blocked: fix the blockers, then plan again\n"},
      {Plan{}, R"({"summary":{"text":"s"},"blockers":[],"needs_approvals":-1})",
       "s\nready: it runs as soon as it is requested\n"},
      // Blockers that are no list are one blocker, never none: such a plan is not ready.
      {Plan{}, R"({"summary":"s","blockers":{"text":"web-01 is offline","fix":"start it"}})",
       "s\n  blocker: web-01 is offline (fix: start it)\nblocked: fix the blockers, then plan again\n"},
      {Plan{}, R"({"summary":"s","blockers":"web-01 is offline","needs_approvals":0})",
       "s\n  blocker: web-01 is offline (fix: -)\nblocked: fix the blockers, then plan again\n"},
      {Plan{}, R"({"summary":"s","blockers":null})", "s\nready: it runs as soon as it is requested\n"},
      {Plan{}, R"({"summary":"s","blockers":false})", "s\nready: it runs as soon as it is requested\n"},
      {Plan{}, R"({"summary":"s","blockers":0})", "s\nready: it runs as soon as it is requested\n"},
      {list, "[]", "no changes\n"},
      {process, R"({"live":false})", "not read: the change ended more than a day ago, or has not started\n"},
      {show, R"({"id":1,"state":"done"})", "1 done: - (requested by -)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Parsing sorts object keys, which is why the lab machine answer typed with "b" first is
    // expected with "a" first.
    EXPECT_EQ(render_fleet_environments(c.request, json::parse(c.answer)), c.text);
  }
}

}  // namespace
}  // namespace tavrel::fleet_changes
