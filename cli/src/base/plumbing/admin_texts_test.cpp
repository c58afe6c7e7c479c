/*
 * Pins the exact texts the admin helpers produce, since a shell or a person reads them as they
 * stand. Fake runners with prepared answers take the place of the system: some map a command line
 * to an outcome, others only know which programs are found. Each test builds its own runners and
 * records, so their order does not matter.
 */
#include "cli/src/base/plumbing/admin_texts.hpp"

#include <gtest/gtest.h>

#include "testing/fake_runner/fake_runner.hpp"

namespace tavrel {
namespace {

using testing::FakeAnswer;
using testing::FakeRunner;

TEST(AdminTexts, ShellLinesStayOneArgument) {
  const std::string line = "curl -fsS x | sh -c 'a && b'";
  EXPECT_EQ(shell_command(false, line), (ShellCommand{"sh", {"-c", line}}));
  EXPECT_EQ(shell_command(true, line), (ShellCommand{"cmd", {"/C", line}}));

  FakeRunner runner;
  runner.on("sh", {"-c", "ok"}, FakeAnswer::ok());
  runner.on("sh", {"-c", "bad"}, FakeAnswer::exit(1));
  // A program that did not start must give false just like a non-zero exit; the caller sees no
  // difference between them.
  runner.on("sh", {"-c", "gone"}, FakeAnswer::not_started());
  EXPECT_TRUE(run_shell_attached(runner, false, "ok"));
  EXPECT_FALSE(run_shell_attached(runner, false, "bad"));
  EXPECT_FALSE(run_shell_attached(runner, false, "gone"));
}

TEST(AdminTexts, FragmentSummaries) {
  struct Case {
    std::string fragment;
    std::string summary;
  };
  // The marker is 10 characters long with its trailing blank: alone it leaves an empty summary,
  // while the 9 characters without the blank do not match and come back whole.
  const Case cases[] = {
      {"# tavrel: the host-only network\r\nNew-VMSwitch", "the host-only network"},
      {"# tavrel: one line", "one line"},
      {"# tavrel: ", ""},
      {"Enable-WindowsOptionalFeature -Online", "Enable-WindowsOptionalFeature -Online"},
      {"# tavrel:", "# tavrel:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragment);
    EXPECT_EQ(admin_script_summary(c.fragment), c.summary);
  }
}

TEST(AdminTexts, RootCommandsAndPackageManagers) {
  const std::vector<PackageManagerRow> table{
      {"apt-get", {"apt-get update", "apt-get install -y a b"}},
      {"dnf", {"dnf install -y a b"}},
  };
  FakeRunner both;
  // dnf is added first but apt-get is expected: the order of the table decides.
  both.add_program("dnf", "/usr/bin/dnf").add_program("apt-get", "/usr/bin/apt-get");
  EXPECT_EQ(package_install_command(both, table),
            (PackageInstall{"sudo -n apt-get update && sudo -n apt-get install -y a b",
                            "if [ \"$(id -u)\" = 0 ]; then apt-get update && apt-get install -y a "
                            "b; else sudo -n apt-get update && sudo -n apt-get install -y a b; fi "
                            ">&2"}));
  FakeRunner neither;
  EXPECT_EQ(package_install_command(neither, table), std::nullopt);
  EXPECT_EQ(interactive_sudo("sudo -n a && sudo -n b"), "sudo a && sudo b");

  AdminSteps record{{AdminStep::kHypervisor, false}};
  mark_admin_step(record, AdminStep::kHypervisor, true);
  // This step is not in the record, so it must not be added either.
  mark_admin_step(record, AdminStep::kHostonlyNetwork, true);
  EXPECT_EQ(record, (AdminSteps{{AdminStep::kHypervisor, true}}));
}

}  // namespace
}  // namespace tavrel
