/*
 * Runs the tray's opening decision against a fake command-line program whose answers are set for
 * each case, and checks whether the wizard opened and what the memory and the settings then say.
 * Each case runs twice, once with the decision asking the program and once with the startup read
 * handed over, and must end the same. The calls recorded by the fake show which questions were
 * asked. The start-at-login entry is followed through a failure, a success and a repeat.
 */
#include "desktop/src/ops/wizard_opening.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/ops/wizard_memory.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

constexpr std::string_view kWelcome =
    R"({"type":"result","ok":true,"data":{"steps":[{"name":"login","state":"todo"}]}})";
constexpr std::string_view kAllDone =
    R"({"type":"result","ok":true,"data":{"steps":[{"name":"login","state":"done"},{"name":"vm_up","state":"done"}]}})";
constexpr std::string_view kNeedsFrom = R"({"type":"result","ok":false,"code":2,"error":"no address"})";
// A failed check beside an overall state other than connected: this is not warnings only, so the
// decision has to go on to the plan.
constexpr std::string_view kDoctorFails =
    R"({"type":"result","ok":false,"code":11,"data":{"overall":"netbird_down","checks":[{"id":"vpn","state":"fail"}]}})";
constexpr std::string_view kDoctorWarns =
    R"({"type":"result","ok":true,"data":{"overall":"degraded","checks":[{"id":"vpn","state":"ok"},{"id":"ca","state":"warn"}]}})";

TEST(WizardOpening, TheDecisionAtTheTraysStart) {
  struct Case {
    std::string name;
    std::string memory;  // wizard.json, empty for none
    bool facts;          // setup.json present
    std::string doctor;
    std::string plan;    // setup plan --vm
    bool opened;
    bool marked_done;
    bool runs_nothing = false;
  };
  // In the case with done memory, `resume` is true but `vm` is false and `restart` is missing. The
  // pending branch is passed over, `resume` also blocks the early return for `done`, and so the
  // doctor is asked; its warnings alone then mark the wizard done.
  const Case cases[] = {
      {"a restart is pending, no lab address known", R"({"resume":true,"restart":true})", false, "", std::string(kNeedsFrom),
       true, false},
      {"a restart was pending, all is done now", R"({"resume":true,"restart":true})", false, "", std::string(kAllDone), false,
       true},
      {"the program set this computer up already", "", true, "", "", false, true, true},
      {"a closed window's run with done memory still asks", R"({"resume":true,"vm":false,"done":true})", false,
       std::string(kDoctorWarns), std::string(kWelcome), false, true},
      {"warnings only", "", false, std::string(kDoctorWarns), std::string(kWelcome), false, true},
      {"never set up", "", false, std::string(kDoctorFails), std::string(kWelcome), true, false},
      {"closed once without a run", R"({"opened":true})", false, std::string(kDoctorFails), std::string(kWelcome), false,
       false},
      {"nothing left to set up", "", false, std::string(kDoctorFails), std::string(kAllDone), false, true},
  };
  // Asked by the decision itself (the tray without an icon), or read once by the tray's first
  // look and handed over: the same decision, and then nothing of that read is asked again.
  for (const bool handed : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (handed ? ", the tray's read handed over" : ""));
    testing::FakeTavrel fake;
    testing::TempDir dir;
    if (!c.memory.empty()) dir.write("conf/wizard.json", c.memory);
    if (c.facts) dir.write("tavrel/setup.json", "{}");
    if (!c.doctor.empty()) fake.answer("doctor --no-workspace", c.doctor);
    if (!c.plan.empty()) fake.answer("setup plan --vm", c.plan);
    fake.answer("vm list", R"({"type":"result","ok":true,"data":{"vms":[{"name":"dev"}]}})");
    int opened = 0;
    WizardOpening opening;
    opening.cli.path = fake.program();
    opening.settings = dir.file("conf/settings.json");
    opening.setup_facts = dir.file("tavrel/setup.json");
    opening.open_wizard = [&] { ++opened; };
    if (handed) {
      // With no doctor answer the parse fails and `read.doctor` stays empty, as if the doctor had
      // given nothing. The empty context must not count as a computer that is set up, or the never
      // set up case would not open.
      opening.startup_read = [&] {
        StartupRead read;
        // The fake knows no version: the context of a program that did not say it.
        read.context = Context{};
        if (auto doctor = records::parse_json_value(c.doctor)) read.doctor = read_doctor_result((*doctor)["data"]);
        return read;
      };
    }
    open_wizard_when_pending(opening);
    EXPECT_EQ(opened, c.opened ? 1 : 0);
    // Memory that already had `done` keeps it whatever the decision was, so it is expected there
    // too. The settings start without their flag, so wizard_done in the next check shows this
    // decision alone.
    EXPECT_EQ(read_wizard_state(dir.file("conf/wizard.json")).done, c.marked_done || c.memory.find("\"done\":true") != std::string::npos);
    EXPECT_EQ(parse_settings(opening.settings).wizard_done, c.marked_done);
    if (c.runs_nothing) {
      EXPECT_EQ(fake.calls(), "");
    }
    if (handed) {
      // Only the questions that the handed read answers are barred; `setup plan` may still be
      // asked.
      for (const char* asked : {"--version", "describe", "whoami", "doctor"}) {
        EXPECT_EQ(fake.calls().find(asked), std::string::npos) << asked << " in " << fake.calls();
      }
    }
  }
}

TEST(WizardOpening, StartAtLoginIsSwitchedOnOnce) {
  testing::TempDir dir;
  const auto settings = dir.file("settings.json");
  int switched = 0;
  const auto switch_on = [&]() -> std::expected<void, std::string> {
    ++switched;
    return {};
  };
  // This callback does not touch `switched`, so the count of 1 at the end stands for the one
  // success; the third call finds the flag set and never reaches its callback.
  switch_on_start_at_login_once(settings, [] { return std::expected<void, std::string>(std::unexpected(std::string("no autostart folder"))); });
  EXPECT_FALSE(parse_settings(settings).start_at_login_set) << "a failure is tried again at the next start";
  switch_on_start_at_login_once(settings, switch_on);
  EXPECT_TRUE(parse_settings(settings).start_at_login_set);
  // The person switched it off since: later starts leave it so.
  switch_on_start_at_login_once(settings, switch_on);
  EXPECT_EQ(switched, 1);
}

}  // namespace
}  // namespace tavrel::desktop
