// The guest's computer name made its fleet host's, through scripted guest answers.

#include "cli/src/vm/enrol/guest_rename.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel::eph {
namespace {

// Runs the rename against a fake hypervisor that answers scripts by a piece of their text and
// records runs and sleeps, so no real guest or waiting is involved. The fixture's contexts count
// the renewals of guest access, which shows whether a wait reached its end. The tests cover the
// name rules, a guest already named, a full rename, and a wait that runs out.
constexpr const char* kGuestRename = "Rename-Computer";
// Must stay the same text as the poll script in `wait_for_guest_name`, or the scripted answers and
// the run counts no longer meet it.
constexpr const char* kPoll = "Write-Output ([Environment]::MachineName)";

TEST(WindowsComputerName, Rules) {
  // "abcdefghijklmno" has 15 characters, the longest allowed; the refused list holds the same name
  // with a sixteenth.
  for (const char* good : {"dev-vm-01", "1devvm", "A", "abcdefghijklmno"}) EXPECT_TRUE(is_windows_computer_name(good)) << good;
  for (const char* bad : {"-devvm", "devvm-", "12345", "abcdefghijklmnop", "", "dev_vm", "dév"}) {
    EXPECT_FALSE(is_windows_computer_name(bad)) << bad;
  }
}

class GuestRenameTest : public ::testing::Test {
 protected:
  EnrolContext context(std::uint32_t minutes) {
    EnrolContext ctx{lock_vm(dir_.path(), "dev1").value(), hypervisor_, dir_.path(), "dev1", GuestCredential::none(), minutes, {}, {}, {}};
    // The callback counts in the fixture, not in the context, so the count outlives each context a
    // test makes.
    ctx.restore_guest_access = [this]() -> VmDone {
      ++restored_;
      return {};
    };
    return ctx;
  }

  testing::TempDir dir_;
  testing::FakeHypervisor hypervisor_{"libvirt"};
  int restored_ = 0;
  StringWriter out_;
  StringWriter err_;
  Output output_{out_, err_, true};
};

TEST_F(GuestRenameTest, SameNameInAnotherCaseIsNoRename) {
  // The answer has no "renamed-from=" line, which is how the script reports that the name already
  // fits.
  hypervisor_.on_guest(kGuestRename, std::string("done\n"));
  EnrolContext ctx = context(20);
  ASSERT_TRUE(rename_guest_computer(output_, ctx, "dev-vm-01"));
  EXPECT_EQ(out_.text(), "");
  EXPECT_FALSE(ctx.renamed);
  EXPECT_TRUE(hypervisor_.runs_with(kPoll).empty());
  // The script compares with PowerShell's -ne, which ignores case, and quotes the name.
  const std::string script = hypervisor_.runs_with(kGuestRename).at(0).script;
  EXPECT_NE(script.find("if ($env:COMPUTERNAME -ne 'dev-vm-01') { Rename-Computer -NewName 'dev-vm-01'"), std::string::npos);
  EXPECT_NE(script.find("shutdown.exe /r /t 5 /d p:4:1"), std::string::npos);
}

TEST_F(GuestRenameTest, RenamedWaitsForTheNewNameThenRenewsAccess) {
  // The marker is not on the first line and its value ends in a blank and a carriage return; the
  // report below must still hold the bare "WIN-ABC".
  hypervisor_.on_guest(kGuestRename, std::string("WARNING: x\r\nrenamed-from=WIN-ABC \r\n"));
  // Two polls fail as if the guest were restarting and the third succeeds: three sleeps of 10
  // seconds, the 30000 ms expected below. The good answer begins with an empty line and is in
  // capitals, and must match all the same.
  hypervisor_.on_guest(kPoll, std::unexpected(testing::guest_error("restarting")), 2);
  hypervisor_.on_guest(kPoll, std::string("\nDEV-VM-01 \n"));
  EnrolContext ctx = context(20);
  ASSERT_TRUE(rename_guest_computer(output_, ctx, "dev-vm-01"));
  EXPECT_EQ(*ctx.renamed, (nlohmann::json{{"from", "WIN-ABC"}, {"to", "dev-vm-01"}}));
  EXPECT_EQ(ctx.step, "vm.renaming");
  EXPECT_NE(out_.text().find("the VM's computer WIN-ABC renamed dev-vm-01, as its ov host: waiting for its restart (up to 20 minutes)"),
            std::string::npos);
  EXPECT_EQ(hypervisor_.runs_with(kPoll).size(), 3u);
  EXPECT_EQ(hypervisor_.slept_ms, 30000);
  EXPECT_EQ(restored_, 1);
}

TEST_F(GuestRenameTest, PollsForTheGuestWaitThenFails) {
  struct Case {
    std::uint32_t minutes;
    std::size_t polls;
  };
  // 20 * 60 / 10 = 120 and 1 * 60 / 10 = 6 polls; 0 minutes would give none and is raised to 1.
  for (const Case& c : {Case{20, 120}, Case{1, 6}, Case{0, 1}}) {
    SCOPED_TRACE(c.minutes);
    // Forgets the previous round's runs, so the count below belongs to this case alone.
    hypervisor_.guest_runs.clear();
    hypervisor_.on_guest(kPoll, std::string("OLD\n"));
    EnrolContext ctx = context(c.minutes);
    auto waited = wait_for_guest_name(ctx, "dev-vm-01");
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message,
              "dev1 did not come back as dev-vm-01 within " + std::to_string(c.minutes) + " minutes of its restart");
    EXPECT_EQ(hypervisor_.runs_with(kPoll).size(), c.polls);
  }
  // The guest kept answering "OLD" in each round, so access was never renewed.
  EXPECT_EQ(restored_, 0);
  EnrolContext ctx = context(20);
  // An impossible name is refused before a script is built, so this needs no scripted answer.
  auto refused = rename_guest_if_needed(ctx, "not_a_name");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "not_a_name cannot be a Windows computer name (1 to 15 letters, digits or hyphens)");
}

}  // namespace
}  // namespace tavrel::eph
