/*
 * Tests the plan from single step names up to the object the page receives. The first tests call
 * the grouping, building and correcting functions on JSON made by hand. The PlanFixture tests
 * point a Cli at a FakeTavrel, register an answer for each command line, and compare the plan, and
 * in places the recorded calls, with what those answers should lead to. Settings and the wizard's
 * memory lie in temporary folders, so marks written by one test stay out of another.
 */
#include "desktop/src/ops/wizard_plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "cli/src/base/host/program_search.hpp"
#include "desktop/src/core/settings.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using Json = nlohmann::json;

// `seconds` is a Json value and not a number type, so that a test can pass a negative, a fraction
// or an unsigned value too large for the signed count.
Json step(std::string name, std::string state, Json seconds = 0) {
  return {{"name", std::move(name)}, {"state", std::move(state)}, {"est_seconds", std::move(seconds)}};
}

// The pointer goes into `plan` itself, so it holds only while that plan lives and its groups stay
// as they are. The tests dereference it directly, which relies on the id being one of the six.
const Json* group(const Json& plan, std::string_view id) {
  for (const Json& g : plan["groups"]) {
    if (g["id"] == id) return &g;
  }
  return nullptr;
}

TEST(SetupGroups, NamesAndStates) {
  struct Case {
    std::string name;
    std::optional<std::string> group;
  };
  // "vm_network" and "vm_up" share a prefix but not a group: the first is an exact name, the
  // second falls through to the prefix "vm". "spare" matches neither table.
  for (const Case& c : std::vector<Case>{{"vm_network", "vmtools"},
                                         {"netbird_install", "vpn"},
                                         {"git_helper", "git"},
                                         {"vm_up", "site"},
                                         {"hyperv_feature", "vmtools"},
                                         {"libvirt_group", "vmtools"},
                                         {"ca_store", "cert"},
                                         {"mise", "git"},
                                         {"spare", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(step_group(c.name), c.group);
  }
  // The three "ca" and "ca_store" estimates are each bad in another way: below zero, a fraction,
  // and above the signed range. "spare" belongs to no group.
  const Json steps = {step("login", "done"), step("netbird", "needs_browser", 30), step("vm_network", "needs_admin", 60),
                      step("vm_image", "todo", 600), step("ca", "done", -3), step("ca_store", "needs_reboot", 2.5),
                      step("ca", "done", std::numeric_limits<std::uint64_t>::max()), step("spare", "todo", 5)};
  const Json groups = plan_groups(steps, true);
  // Stops the test here on a wrong size, because the lines below index up to the sixth entry.
  ASSERT_EQ(groups.size(), 6u);
  // "spare" is not among the steps and its 5 seconds are missing from the 30, since a step of no
  // group enters no record.
  EXPECT_EQ(groups[0], (Json{{"id", "vpn"}, {"state", "todo"}, {"est_seconds", 30}, {"admin", false}, {"browser", true},
                             {"steps", {"netbird"}}}));
  // A waiting restart wins over a done step; bad estimates count nothing.
  EXPECT_EQ(groups[1]["state"], "reboot");
  // All three estimates of this group are refused, so the sum stays at its start.
  EXPECT_EQ(groups[1]["est_seconds"], 0);
  EXPECT_EQ(groups[2]["state"], "done");
  // No step falls into this group, and an empty group reads "done".
  EXPECT_EQ(groups[3], (Json{{"id", "git"}, {"state", "done"}, {"est_seconds", 0}, {"admin", false}, {"browser", false},
                             {"steps", Json::array()}}));
  // One step at "needs_admin" is enough to set the flag.
  EXPECT_EQ(groups[4]["admin"], true);
  EXPECT_EQ(groups[5]["est_seconds"], 600);
  // Six groups less "vmtools" and "site".
  EXPECT_EQ(plan_groups(steps, false).size(), 4u);
  EXPECT_TRUE(step_in_group("site", step("vm_up", "todo")));
  EXPECT_FALSE(step_in_group("vmtools", step("vm_up", "todo")));
  // A name that is no text gives no group, and no group matches nothing.
  EXPECT_FALSE(step_in_group("vpn", Json{{"name", 7}, {"state", "todo"}}));
  // The step of no group is setup's own.
  EXPECT_EQ(plan_seconds(steps, false), 35);
  // 60 for "vm_network" and 600 for "vm_image". The 35 above is 30 for "netbird" and 5 for
  // "spare".
  EXPECT_EQ(plan_seconds(steps, true), 660);
  // Estimates past what is counted stay at the largest count, never wrap below zero.
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  // The first estimate fills the count completely; the second then finds no room and must leave it
  // there.
  const Json huge = {step("ca", "todo", kMost), step("ca_store", "todo", kMost)};
  EXPECT_EQ(plan_seconds(huge, false), kMost);
  EXPECT_EQ(plan_groups(huge, false)[1]["est_seconds"], kMost);
}

TEST(SetupPlan, ObjectFromTheAnswer) {
  struct Case {
    std::string name;
    Json data;
    std::string screen;
    bool setup_left, vm_left;
  };
  // One done step for each of setup's four groups; the VM groups have none and so read "done" too.
  const Json all_done = {step("login", "done"), step("ca", "done"), step("netbird", "done"), step("git_helper", "done")};
  Json vm_todo = all_done;
  // Opens only the VM tools, which must raise `vm_left` and leave `setup_left` alone.
  vm_todo.push_back(step("oras", "todo"));
  // The workspace case also sets `reboot`, to show which of the two wins. In the last case the
  // open "login" step makes both flags true, because `vm_left` covers setup's groups as well.
  const Case cases[] = {
      {"no steps at all", Json::object(), "done", false, false},
      {"the VM tools left", {{"steps", vm_todo}}, "done", false, true},
      {"a workspace", {{"steps", vm_todo}, {"workspace", true}, {"reboot", true}}, "workspace", false, true},
      {"sign-out only", {{"steps", all_done}, {"sign_out", true}, {"reboot", false}}, "reboot", false, false},
      {"the string true is no restart", {{"steps", {step("login", "todo")}}, {"reboot", "true"}}, "welcome", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // value() throws when there is no plan, which fails the test at once.
    const Json plan = build_plan_object(c.data, std::nullopt).value();
    EXPECT_EQ(plan["screen"], c.screen);
    EXPECT_EQ(plan["setup_left"], c.setup_left);
    EXPECT_EQ(plan["vm_left"], c.vm_left);
    EXPECT_TRUE(plan["steps"].is_array());
    EXPECT_EQ(plan["developer"], nullptr);
  }
  // The items are mixed on purpose: the two VM ones must come out in `vm_admin` in their given
  // order, and the rest, even the one with the number 3 as id, in `admin`.
  const Json plan = build_plan_object(
      {{"admin", {{{"id", "hostonly_network"}, {"reason", "r"}, {"done", false}}, {{"id", "lab_ca"}}, {{"id", 3}},
                  {{"id", "hypervisor"}}}},
       {"disk_needed", {{"bytes", 5}, {"source", "image"}}}},
      "no Hyper-V (next: x)").value();
  EXPECT_EQ(plan["vm_admin"], (Json{{{"id", "hostonly_network"}, {"reason", "r"}, {"done", false}}, {{"id", "hypervisor"}}}));
  EXPECT_EQ(plan["admin"], (Json{{{"id", "lab_ca"}}, {{"id", 3}}}));
  // Giving a reason is what turns `vm_possible` off; the reason is passed on word for word.
  EXPECT_EQ(plan["vm_possible"], false);
  EXPECT_EQ(plan["vm_why"], "no Hyper-V (next: x)");
  EXPECT_EQ(plan["disk_needed"]["bytes"], 5);
}

TEST(SetupPlan, Corrections) {
  // Builds a new plan at each call, because the corrections change theirs in place. It also serves
  // as the expected value where nothing may change. Both VM groups start as "done".
  const auto fresh = [] {
    return build_plan_object({{"steps", {step("oras", "done"), step("vm_up", "done")}}}, std::nullopt).value();
  };
  const auto checks = [](std::string state, std::vector<std::string> commands) {
    // The failing "vpn" check carries the very command that is looked for. It must have no effect,
    // since only the "site" check counts.
    return std::vector<DoctorCheck>{{"vpn", "fail", "", std::nullopt, {"tavrel setup --vm"}, {}, {}},
                                    {"site", std::move(state), "", std::nullopt, std::move(commands), {}, {}}};
  };
  Json plan = fresh();
  // The matching command comes second, so the search has to go on past the first one.
  apply_site_check(plan, checks("fail", {"tavrel vm up", "tavrel setup --vm"}));
  EXPECT_EQ((*group(plan, "vmtools"))["state"], "todo");
  EXPECT_EQ((*group(plan, "vmtools"))["admin"], true);
  EXPECT_EQ(plan["vm_left"], true);
  // Applied to the plan that is already corrected, so a second host-only item would show in the
  // next comparison.
  apply_site_check(plan, checks("fail", {"tavrel setup --vm"}));
  EXPECT_EQ(plan["vm_admin"], (Json{{{"id", "hostonly_network"}, {"reason", nullptr}, {"done", false}}}))
      << "the host-only item once";
  // Either half alone is not enough: a good check with the command, or a failed check without it.
  for (const auto& unchanged : {checks("ok", {"tavrel setup --vm"}), checks("fail", {"tavrel vm up"})}) {
    Json p = fresh();
    apply_site_check(p, unchanged);
    // Compares whole plans, so a change to any member would be noticed.
    EXPECT_EQ(p, fresh());
  }
  plan = fresh();
  // Having a VM must leave the plan as it was.
  apply_vm_list(plan, true);
  EXPECT_EQ(plan, fresh());
  apply_vm_list(plan, false);
  EXPECT_EQ((*group(plan, "site"))["state"], "todo");
  EXPECT_EQ(plan["vm_left"], true);
}

// Every group reads "done" from this answer: "account" and "site" by their steps, the other four
// because they have none.
constexpr std::string_view kDonePlan =
    R"({"type":"result","ok":true,"data":{"steps":[{"name":"login","state":"done"},{"name":"vm_up","state":"done"}]}})";

struct PlanFixture : ::testing::Test {
  testing::FakeTavrel fake;
  testing::TempDir dir;
  Cli cli;
  // Made from `dir`, which must stay declared above it, as members are initialised in the order of
  // their declaration.
  std::filesystem::path settings = dir.file("settings.json");
  PlanFixture() { cli.path = fake.program(); }
};

TEST_F(PlanFixture, NoAddressTriesTheKeptPortalOnce) {
  const std::string no_address = R"({"type":"result","ok":false,"code":2,"error":"no get address"})";
  fake.answer("setup plan --vm", no_address + "\n@exit 2");
  fake.answer("setup plan --vm --from https://portal.example", R"({"type":"result","ok":false,"code":2,"error":"still none"})");
  // The kept address must be https, or kept_portal_address gives no fallback and the second run
  // does not happen.
  ASSERT_TRUE(save_settings(settings, Settings{.portal = "https://portal.example"}));
  auto plan = build_wizard_plan(cli, settings, std::nullopt);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ((*plan)["screen"], "needs_from");
  EXPECT_EQ((*plan)["error"], "still none");
  EXPECT_EQ((*plan)["go_on"], false);
  EXPECT_EQ((*plan)["hint"], nullptr);
  EXPECT_EQ((*plan)["default_from"], kDefaultGetAddress);
  // Exactly two runs, in this order. `doctor`, `whoami` and `vm list` are missing because a plan
  // without an address returns before the corrections.
  EXPECT_EQ(fake.calls(), "setup plan --vm --json\nsetup plan --vm --from https://portal.example --json\n");
  // Without an https fallback the first answer stands.
  ASSERT_TRUE(save_settings(settings, Settings{.portal = "http://portal.example"}));
  // Calls plan_setup directly with no fallback, so the text of the first answer must come through.
  auto again = plan_setup(cli, std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["error"], "no get address");
}

// A kept portal that fails as no lab opens the lab screen with it and why; one that knows no
// address either is the plain lab screen of that answer.
TEST_F(PlanFixture, AKeptPortalThatIsNotTheLabOpensTheLabScreenWithItAndWhy) {
  struct Case {
    std::string name;
    std::string answer;
    std::string error;
    // Whether the plan carries the tried address, which the page needs only when that address
    // itself was refused.
    bool tried;
  };
  const std::vector<Case> cases = {
      {"refused as no get server", R"({"type":"result","ok":false,"code":7,"error":"not a get server: HTTP 404"})",
       "not a get server: HTTP 404", true},
      {"still no address", R"({"type":"result","ok":false,"code":2,"error":"still none"})", "still none", false},
      {"an answer that is no result", "<html>portal</html>", "", true},
  };
  const std::string no_address = R"({"type":"result","ok":false,"code":2,"error":"no get address"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeTavrel fake_here;
    fake_here.answer("setup plan --vm", no_address + "\n@exit 2");
    // Needed because a refusal other than code 2 makes plan_setup ask again without `--vm`, and
    // that reading starts without an address once more before it tries the portal.
    fake_here.answer("setup plan", no_address + "\n@exit 2");
    fake_here.answer("setup plan --vm --from https://portal.example", c.answer);
    fake_here.answer("setup plan --from https://portal.example", c.answer);
    ASSERT_TRUE(save_settings(settings, Settings{.portal = "https://portal.example"}));
    auto plan = build_wizard_plan(cli, settings, std::nullopt);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ((*plan)["screen"], "needs_from");
    // Code 2 from the portal takes the plain path, which leaves the member out altogether instead
    // of setting it to null.
    EXPECT_EQ((*plan).contains("tried"), c.tried);
    if (c.tried) {
      EXPECT_EQ((*plan)["tried"], "https://portal.example");
    }
    // Tested first, since reading a null as a string would throw below.
    ASSERT_TRUE((*plan)["error"].is_string());
    EXPECT_TRUE((*plan)["error"].get<std::string>().starts_with(c.error)) << (*plan)["error"];
    EXPECT_FALSE((*plan)["error"].get<std::string>().empty());
    EXPECT_EQ((*plan)["default_from"], kDefaultGetAddress);
  }
}

TEST_F(PlanFixture, RefusedVmPartPlansWithoutIt) {
  // Code 6 is not the missing address, so it is taken as the reason against the VM part and a
  // second plan is asked for.
  fake.answer("setup plan --vm", R"({"type":"result","ok":false,"code":6,"error":"no Hyper-V","next":"tavrel doctor"})");
  fake.answer("setup plan", kDonePlan);
  fake.answer("whoami", R"({"type":"result","ok":true,"data":{"roles":["admin"]}})");
  auto plan = plan_setup(cli, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ((*plan)["vm_possible"], false);
  // The reason joins the answer's error with its next step.
  EXPECT_EQ((*plan)["vm_why"], "no Hyper-V (next: tavrel doctor)");
  EXPECT_EQ((*plan)["developer"], true);
  // Neither the doctor nor the VM list is asked about a VM that cannot be.
  EXPECT_EQ(fake.calls(), "setup plan --vm --json\nsetup plan --json\nwhoami --json\n");
}

TEST_F(PlanFixture, FullPlanWithItsCorrections) {
  fake.answer("setup plan --vm --from https://get.lab.example", kDonePlan);
  // The answer has `ok` false and still carries a report, and the correction must come from that
  // report.
  fake.answer("doctor --no-workspace",
              R"({"type":"result","ok":false,"code":11,"data":{"overall":"degraded","checks":[{"id":"site","state":"fail","fix":{"commands":["tavrel setup --vm"]}}]}})");
  // A refused `whoami` does not fail the plan; `developer` stays null.
  fake.answer("whoami", R"({"type":"result","ok":false,"code":4,"error":"signed out"})");
  fake.answer("vm list", R"({"type":"result","ok":true,"data":{"vms":[]}})");
  auto plan = plan_setup(cli, "https://get.lab.example", std::nullopt);
  ASSERT_TRUE(plan) << plan.error();
  // The screen was chosen from the steps before the corrections, so it stays "done" while
  // `vm_left` below is true.
  EXPECT_EQ((*plan)["screen"], "done");
  // This group is reopened by the doctor's check, the next one by the empty VM list.
  EXPECT_EQ((*group(*plan, "vmtools"))["state"], "todo");
  EXPECT_EQ((*group(*plan, "site"))["state"], "todo");
  EXPECT_EQ((*plan)["vm_left"], true);
  EXPECT_EQ((*plan)["developer"], nullptr);
  for (const auto& args : fake.words()) EXPECT_EQ(args.back(), "--json");
}

TEST_F(PlanFixture, TheVmListMakesTheSiteLeftUnlessItListsAVm) {
  struct Case {
    std::string name, answer, site;
  };
  const Case cases[] = {
      {"no VM", R"({"type":"result","ok":true,"data":{"vms":[]}})", "todo"},
      {"one VM", R"({"type":"result","ok":true,"data":{"vms":[{"name":"dev"}]}})", "done"},
      {"an answer without a list of VMs", R"({"type":"result","ok":true,"data":{}})", "todo"},
      {"a failed listing", R"({"type":"result","ok":false,"code":7,"error":"no hypervisor"})", "done"},
      // VMs it cannot read are not "no site yet": the listing says nothing, as a failed one.
      {"VMs that are no VM", R"({"type":"result","ok":true,"data":{"vms":[null,5]}})", "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.answer("setup plan --vm", kDonePlan);
    fake.answer("vm list", c.answer);
    auto plan = plan_setup(cli, std::nullopt, std::nullopt);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ((*group(*plan, "site"))["state"], c.site);
    // All groups are done beforehand, so the flag follows the site alone.
    EXPECT_EQ((*plan)["vm_left"], c.site == "todo");
  }
}

TEST_F(PlanFixture, HostileAddressesStartNothing) {
  struct Case {
    std::string from, error;
  };
  // Each address must be refused as a whole, including the one that hides a flag behind a line
  // break.
  for (const Case& c : std::vector<Case>{{"http://get.lab.example", "only https addresses are opened"},
                                         {"-x", "only https addresses are opened"},
                                         {"https://", "not a web address"},
                                         {"https://get.lab.example/\n--vm", "not a web address"},
                                         {"", "only https addresses are opened"}}) {
    SCOPED_TRACE(c.from);
    auto plan = build_wizard_plan(cli, settings, c.from);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.error);
  }
  // The address is checked before the first run, so the program was not started.
  EXPECT_EQ(fake.calls(), "");
  // The failed plan returns before the mark, so no memory file appears.
  EXPECT_FALSE(dir.exists("wizard.json"));
}

TEST_F(PlanFixture, GoOnAndTheMarksOfThePlan) {
  struct Case {
    std::string name;
    std::string memory;  // wizard.json before
    std::string answer;  // setup plan --vm
    bool go_on;
    bool done_after;
    bool flag_after;
  };
  const std::string welcome = R"({"type":"result","ok":true,"data":{"steps":[{"name":"login","state":"todo"}]}})";
  const std::string vm_left =
      R"({"type":"result","ok":true,"data":{"steps":[{"name":"login","state":"done"},{"name":"oras","state":"todo"}]}})";
  const std::string reboot =
      R"({"type":"result","ok":true,"data":{"reboot":true,"steps":[{"name":"login","state":"todo"}]}})";
  // The two resumed runs go on for different reasons, `restart` and `vm`. The due restart holds
  // the run back although the memory matches. In the last case every step is done, but the open
  // resume mark keeps both `done` and the settings' flag off.
  const Case cases[] = {
      {"first start", "", welcome, false, false, false},
      {"after a restart", R"({"resume":true,"restart":true})", welcome, true, false, false},
      {"the site was being made", R"({"resume":true,"vm":true})", vm_left, true, false, false},
      {"the restart is still due", R"({"resume":true,"restart":true})", reboot, false, false, false},
      {"done, nothing to resume", R"({"opened":true})", std::string(kDonePlan), false, true, true},
      {"done while a run resumes", R"({"resume":true})", std::string(kDonePlan), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, because build_wizard_plan writes the memory and may set the flag,
    // and neither may reach the next case.
    testing::TempDir folder;
    const auto file = folder.file("settings.json");
    if (!c.memory.empty()) folder.write("wizard.json", c.memory);
    fake.answer("setup plan --vm", c.answer);
    // One VM is listed so that the site is not reopened, which would change `vm_left` and with it
    // `go_on`.
    fake.answer("vm list", R"({"type":"result","ok":true,"data":{"vms":[{"name":"dev"}]}})");
    auto plan = build_wizard_plan(cli, file, std::nullopt);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ((*plan)["go_on"], c.go_on);
    EXPECT_EQ((*plan)["os"], kHostIsWindows ? "windows" : "linux");
    EXPECT_EQ((*plan)["memory"]["opened"], true);
    EXPECT_EQ((*plan)["memory"]["done"], c.done_after);
    // Reads the file as well, to show that the answer and what was stored agree.
    EXPECT_EQ(read_wizard_state(folder.file("wizard.json")).done, c.done_after);
    EXPECT_EQ(parse_settings(file).wizard_done, c.flag_after);
  }
  // A memory that cannot be written fails nothing, and the answer says what the file holds.
  testing::TempDir folder;
  // A folder in the file's place makes writing the memory fail.
  std::filesystem::create_directories(folder.file("wizard.json"));
  fake.answer("setup plan --vm", welcome);
  auto plan = build_wizard_plan(cli, folder.file("settings.json"), std::nullopt);
  ASSERT_TRUE(plan) << plan.error();
  // The memory is read again after the mark, so a mark that failed must not show as `opened`.
  EXPECT_EQ((*plan)["memory"]["opened"], false);
}

TEST_F(PlanFixture, RunFailuresAreTheAnswer) {
  // This run ends without a result, so the error comes back at once and no plan without the VM is
  // asked for.
  fake.answer("setup plan --vm", "@exit 3");
  auto plan = plan_setup(cli, std::nullopt, std::nullopt);
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().find("tavrel"), std::string::npos) << plan.error();
  // Both readings are refused here: the first text would become the VM's reason, but the error
  // given back must be that of the second.
  fake.answer("setup plan --vm", R"({"type":"result","ok":false,"code":6,"error":"no VM"})");
  fake.answer("setup plan", R"({"type":"result","ok":false,"code":5,"error":"broken","next":"tavrel doctor"})");
  plan = plan_setup(cli, std::nullopt, std::nullopt);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "broken (next: tavrel doctor)");
}

}  // namespace
}  // namespace tavrel::desktop
