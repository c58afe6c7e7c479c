#include "cli/src/services/site/agent_tool.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/output/output.hpp"
#include "testing/hostile_guest_text.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeHypervisor;

const std::string kIdle = "agent-activity|{\"pending\":null,\"run\":null}\n";
const std::string kBusy = "agent-activity|{\"pending\":{\"application\":\"crm\"},\"run\":null}\n";
constexpr const char* kRepo = "registry.lab.example/ov-tools/ov-windows-amd64";

std::string probe(const json& fields, const std::string& activity = kIdle) {
  return activity + "ov-probe|" + fields.dump() + "\n";
}

struct Tool {
  explicit Tool(bool json = true) : out{out_text, err_text, json} {}
  FakeHypervisor hv{"hyperv"};
  StringWriter out_text, err_text;
  Output out;
  json run() { return update_guest_fleet_agent(out, hv, "dev1", GuestCredential::none(), 20, kRepo); }
};

TEST(AgentTool, VersionsAndMarkerLines) {
  using V = std::tuple<unsigned, unsigned, unsigned>;
  EXPECT_EQ(parse_tool_version("ov version 1.10.0"), V(1, 10, 0));
  EXPECT_EQ(parse_tool_version("  ov versionov version +1.2.3 "), V(1, 2, 3));
  EXPECT_EQ(parse_tool_version("1.2"), std::nullopt);
  EXPECT_EQ(parse_tool_version("1.2.x"), std::nullopt);
  EXPECT_EQ(read_tool_update_answer(GuestAnswer("a\r\n  ov-update|updated|1.2.3 \r\nov-update|no")), "updated|1.2.3");
  EXPECT_EQ(read_tool_update_answer(GuestAnswer("x ov-update|y")), std::nullopt);
}

TEST(AgentTool, TheProbeDecidesWhetherToUpdate) {
  const json fresh{{"installed", true}, {"current", "ov version 1.9.3"}, {"wanted", "1.10.0"}, {"digest", "sha256:abc"}, {"error", ""}};
  struct Case {
    const char* what;
    testing::ScriptedAnswer answer;
    json want;
  } cases[] = {
      {"no answer", std::string("nothing"), {{"outcome", "skipped"}, {"from", ""}, {"to", ""}, {"reason", "the VM did not say which ov it has"}}},
      {"no tool", probe({{"installed", false}, {"wanted", "1.0.0"}}),
       {{"outcome", "skipped"}, {"from", ""}, {"to", ""}, {"reason", "ov is not installed in the VM"}}},
      {"registry unreadable", probe({{"installed", true}, {"current", "1.0.0"}, {"error", "401"}}),
       {{"outcome", "skipped"}, {"from", "1.0.0"}, {"to", "1.0.0"}, {"reason", "the fleet's ov could not be read (401)"}}},
      {"digest without sha256", probe({{"installed", true}, {"current", "1.0.0"}, {"wanted", "1.1.0"}, {"digest", "md5:abcdef"}}),
       {{"outcome", "skipped"}, {"from", "1.0.0"}, {"to", "1.0.0"}, {"reason", "the fleet's ov could not be read ()"}}},
      {"numbers, not text", probe({{"installed", true}, {"current", "ov version 1.10.0"}, {"wanted", "1.9.3"}, {"digest", "sha256:abc"}}),
       {{"outcome", "current"}, {"from", "1.10.0"}, {"to", "1.10.0"}, {"reason", ""}}},
      {"busy agent", probe(fresh, kBusy),
       {{"outcome", "postponed"}, {"from", "1.9.3"}, {"to", "1.9.3"},
        {"reason", "agent busy (an installer transaction of crm is open), ov update postponed"}}},
  };
  for (const auto& c : cases) {
    Tool t;
    t.hv.on_guest("ov-probe|", c.answer);
    EXPECT_EQ(t.run(), c.want) << c.what;
    EXPECT_TRUE(t.hv.runs_with("ov-update|").empty()) << c.what;
    const std::string reason = c.want["reason"];
    EXPECT_EQ(t.out.warnings().size(), reason.empty() ? 0u : 1u) << c.what;
  }
}

// `vm up`'s warning when the fleet's tool cannot be read or the update does not take, a hostile
// guest's error within it, as the person sees it on an 80-column terminal.
TEST(AgentTool, AHostileGuestsErrorStartsNoRowOfTheWarning) {
  for (const auto& row : testing::hostile_guest_texts()) {
    SCOPED_TRACE(row.what);
    for (const bool update : {false, true}) {
      Tool t(false);
      if (update) {
        t.hv.on_guest("ov-probe|", probe({{"installed", true}, {"current", "1.0.0"}, {"wanted", "1.1.0"}, {"digest", "sha256:abc"}}));
        t.hv.on_guest("ov-update|", "ov-update|restored|" + row.text);
      } else {
        t.hv.on_guest("ov-probe|", probe({{"installed", true}, {"current", "1.0.0"}, {"error", row.text}}));
      }
      t.run();
      ASSERT_EQ(t.out.warnings().size(), 1u);
      EXPECT_EQ(testing::guest_line_in(t.err_text.text()), "") << t.err_text.text();
    }
  }
}

TEST(AgentTool, TheUpdateAnswers) {
  const json behind{{"installed", true}, {"current", "garbage"}, {"wanted", "1.10.0"}, {"digest", "sha256:abc"}};
  struct Case {
    testing::ScriptedAnswer answer;
    json want;
  } cases[] = {
      {std::string("ov-update|updated|whatever"), {{"outcome", "updated"}, {"from", "unknown"}, {"to", "1.10.0"}, {"reason", ""}}},
      {std::string("ov-update|restored|the new ov answered 'x' instead of 1.10.0"),
       {{"outcome", "restored"}, {"from", "unknown"}, {"to", "unknown"}, {"reason", "the new ov answered 'x' instead of 1.10.0"}}},
      {std::string("ov-update|busy|the ov agent started working since it was found idle"),
       {{"outcome", "postponed"}, {"from", "unknown"}, {"to", "unknown"},
        {"reason", "agent busy (the ov agent started working since it was found idle), ov update postponed"}}},
      {std::string("token request failed"),
       {{"outcome", "failed"}, {"from", "unknown"}, {"to", "unknown"}, {"reason", "the replacement said nothing"}}},
  };
  for (const auto& c : cases) {
    Tool t;
    // The probe script holds the update's marker nowhere, the update script holds it.
    t.hv.on_guest("ov-probe|", probe(behind));
    t.hv.on_guest("ov-update|", c.answer);
    EXPECT_EQ(t.run(), c.want);
    const auto updates = t.hv.runs_with("ov-update|");
    ASSERT_EQ(updates.size(), 1u);
    // The backup is named after the current version's text; the activity guard holds the probe's text.
    EXPECT_NE(updates[0].script.find("$backup = $ov + '.' + 'unknown' + '.bak'"), std::string::npos);
    EXPECT_NE(updates[0].script.find("-ne '{\"pending\":null,\"run\":null}'"), std::string::npos);
    EXPECT_NE(updates[0].script.find("$digest = 'sha256:abc'"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrel
