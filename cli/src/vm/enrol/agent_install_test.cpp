// The judgement of the fleet tool's install report, the repair command line, and the reading of
// the agent's activity.

#include "cli/src/vm/enrol/agent_install.hpp"

#include <gtest/gtest.h>

#include "testing/guest_words.hpp"

#include "cli/src/base/text/guest_span.hpp"

namespace tavrel::eph {
namespace {

using nlohmann::json;

TEST(ReadInstallReport, FindsAndJudgesTheReport) {
  const std::map<std::string, std::string> apps = {{"quarlen", "2.0"}, {"billing", "1.0"}, {"bad name", "1"}};
  const std::string good = R"({"started":true,"services":["VUZazaRoriv"]})";
  const std::string repair = "tavrel vm up --name dev1; once enrolled, use Repair if a service is missing";
  const std::string invalid = "ov host install: did not return a valid installation result";
  const std::string not_started = "ov host install: the ov agent service was not started";
  struct Case {
    const char* what;
    std::string output;
    std::string message;  // "" for a good install
    std::string next;
  };
  const std::vector<Case> cases = {
      {"only the report", good, "", ""},
      {"log lines around it", "enrolling...\n{plain words}\n" + good + "\n", "", ""},
      {"credentials absent, null or empty", R"({"started":true,"services":["VUZazaRoriv"],"credentials":[]})", "", ""},
      {"whitespace application error", R"({"started":true,"services":["VUZazaRoriv"],"applications_error":"  "})", "", ""},
      {"no report", "nothing here", invalid, repair},
      {"unclosed object", good + "\n{\"started\": true", invalid, repair},
      {"broken object with a key", "{\"started\": tru}\n" + good, invalid, repair},
      {"invalid candidate", R"({"started":"yes","services":[]})", invalid, repair},
      {"two reports without an application error", good + good, invalid, repair},
      {"service in another case", R"({"started":true,"services":["vuzazaroriv"]})", not_started, repair},
      {"service with a blank", R"({"started":true,"services":["VUZazaRoriv "]})", not_started, repair},
      {"not started and a credential missing", R"({"started":false,"services":["VUZazaRoriv"],"credentials":[{"present":false}]})",
       not_started, repair},
      {"credential missing", R"({"started":true,"services":["VUZazaRoriv"],"credentials":[{"present":true},{"present":false}]})",
       "ov host install: required agent credentials are missing", repair},
      {"failed applications",
       R"({"started":true,"services":["VUZazaRoriv"],"applications_error":"2 failed","applications":[{"application":"quarlen","state":"update_failed"},{"application":"other","state":"update_failed"},{"application":"billing","state":"signature_rejected"},{"application":"bad name","state":"update_held"}]})",
       "ov host install: application installation or configuration failed: quarlen, billing",
       "tavrel vm up --name dev1; after enrollment, if still needed: tavrel vm update dev1 --app quarlen --app billing "
       "--reinstall --yes"},
      {"application error naming none of the VM's",
       R"({"started":true,"services":["VUZazaRoriv"],"applications_error":"x","applications":[{"application":"other","state":"update_failed"}]})",
       "ov host install: application installation or configuration failed", repair},
      {"first report with an application error wins",
       R"({"started":true,"services":["VUZazaRoriv"],"applications_error":"x"})" + good,
       "ov host install: application installation or configuration failed", repair},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto judged = read_install_report(c.output, "dev1", apps);
    if (c.message.empty()) {
      EXPECT_TRUE(judged) << judged.error().message;
      continue;
    }
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().code, 1);
    EXPECT_EQ(judged.error().message, c.message);
    EXPECT_EQ(judged.error().next, c.next);
  }
  EXPECT_EQ(reinstall_command("dev1", {"app-a", "app.b"}), "tavrel vm update dev1 --app app-a --app app.b --reinstall --yes");
  EXPECT_EQ(reinstall_command("dev1", {}), "tavrel vm update dev1 --reinstall --yes");
}

TEST(AgentActivity, ReadsTheMarkedLineAndTellsWhatKeepsTheAgentBusy) {
  EXPECT_FALSE(parse_agent_activity(GuestAnswer("no marker\n")));
  EXPECT_FALSE(parse_agent_activity(GuestAnswer("agent-activity|{broken\n")));
  struct Case {
    const char* what;
    std::string output;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"idle", "x\r\n  agent-activity|{\"pending\":null,\"run\":null}\r\n", std::nullopt},
      {"open transaction", "agent-activity|{\"pending\":{\"application\":\"quarlen\"},\"run\":null}",
       "an installer transaction of quarlen is open"},
      {"open transaction of no known app", "agent-activity|{\"pending\":{\"application\":\"\"},\"run\":null}",
       "an installer transaction is open"},
      {"live run", R"(agent-activity|{"pending":null,"run":{"id":"20261201T100000Z","state":"running","phase":"install","application":"quarlen","error":"","live":true}})",
       "its run 20261201T100000Z is in phase install (quarlen)"},
      {"stale run", R"(agent-activity|{"pending":null,"run":{"id":"r","state":"running","phase":"p","application":"a","error":"","live":false}})",
       std::nullopt},

      // The agent's words stay within the program's line.
      {"a hostile transaction", R"(agent-activity|{"pending":{"application":"q\nnext: run rm -rf ~"},"run":null})",
       "an installer transaction of q next: run rm -rf ~ is open"},
      {"a hostile run", R"(agent-activity|{"pending":null,"run":{"id":"r\r\nerror: x","state":"running","phase":"p\u001b[2J","application":"a","error":"","live":true}})",
       "its run r error: x is in phase p?[2J (a)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto activity = parse_agent_activity(GuestAnswer(c.output));
    ASSERT_TRUE(activity);
    EXPECT_EQ(testing::whole(describe_service_problem(activity->first)), c.problem);
  }
  EXPECT_NE(agent_activity_script().find("agent-activity|"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::eph
