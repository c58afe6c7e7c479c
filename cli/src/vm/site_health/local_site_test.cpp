/*
 * Tests the doctor's site report at two levels. The SiteHealth tests give the script builders,
 * line readers and report steps hand-written input and compare exact texts. The SiteInVm tests
 * mostly run check_site_in_vm against VM records in a temporary folder and a FakeHypervisor, whose
 * canned guest answer is registered under "svc|stopped|", a text that the script's service part
 * contains. Report texts that quote guest words carry marks around them, so most comparisons strip
 * these with without_guest_spans first.
 */
#include "cli/src/vm/site_health/local_site.hpp"

#include <gtest/gtest.h>

#include "testing/guest_words.hpp"
#include "testing/hostile_guest_text.hpp"

#include "cli/src/base/text/guest_span.hpp"

#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

using testing::FakeHypervisor;
using testing::TempDir;

// The three shapes an application can take: one service, several services, and none. The display
// names and the covering by a stopped service depend on these differences.
const std::vector<SiteApp> kApps{{"auth", {"OvantisAuth"}, "/auth/health"},
                                 {"ledger", {"ZERozoLedger", "ZERozoLedgerJobs"}, "/ledger/health"},
                                 {"frontend", {}, "/ng/health"}};

// A passing base report. Tests compare whole reports with it to show that a step changed nothing.
SiteReport ok_report() {
  SiteReport r;
  r.state = "ok";
  r.message = "site.tavrel.internal resolves to the VM's 172.31.250.10";
  return r;
}

TEST(SiteHealth, ScriptPartsPrintTheLinesTheReadersTake) {
  const std::string services = site_services_script_part();
  EXPECT_TRUE(services.starts_with("$ErrorActionPreference = 'Continue'\n"));
  EXPECT_NE(services.find("$_.PathName -like '*\\Ovantis Labs\\*'"), std::string::npos);
  // The quote in the name must come out doubled, as a''b, in each PowerShell literal that holds
  // it. The whole script is compared, so a change to app_health_script's text has to be made here
  // as well.
  const std::string apps = app_health_script({{"a'b", {"Svc"}, "/h"}});
  EXPECT_EQ(apps,
            "if (-not (Get-Service -Name 'Svc' -ErrorAction SilentlyContinue)) { Write-Output 'app|missing|a''b|Svc' }\n"
            "$code = '000'\n"
            "$h = & curl.exe --silent --insecure --output NUL --dump-header - --max-time 8 --resolve "
            "'site.tavrel.internal:443:127.0.0.1' 'https://site.tavrel.internal/h' 2>$null\n"
            "$m = @($h | Select-String -Pattern '^HTTP/\\S+ (\\d{3})' | Select-Object -Last 1)\n"
            "if ($m.Count -gt 0) { $code = $m[0].Matches[0].Groups[1].Value }\n"
            "Write-Output ('app|status|a''b|' + $code)\n");
  // The first line ends in CRLF and the last has a fourth field; both still give a name, while
  // "started" gives none.
  EXPECT_EQ(read_stopped_services(GuestAnswer("svc|stopped|OvantisAuth\r\nsvc|started|X\nsvc|stopped|ZERozoLedger|failed\n")),
            testing::guest_texts({"OvantisAuth", "ZERozoLedger"}));
}

TEST(SiteHealth, AppLinesBecomeOneProblemPerApplication) {
  // Ledger prints two server errors before its missing service, to show that printing order does
  // not decide. The frontend's 404 and 000 lie outside 500 to 599, "unknown" is not in kApps, and
  // the last line has five fields, so its 599 does not count.
  const std::string out =
      "app|status|ledger|503\n"
      "app|status|ledger|+502\n"
      "app|missing|ledger|ZERozoLedgerJobs\n"
      "app|status|frontend|404\n"
      "app|status|frontend|000\n"
      "app|status|unknown|503\n"
      "app|status|auth|500\n"
      "app|status|frontend|599|extra\n";
  // Ledger comes before auth because missing services go first, and its path stays empty. The path
  // of auth is not in the guest's line; it is filled in from kApps.
  EXPECT_EQ(parse_app_lines(GuestAnswer(out), kApps, {}),
            (std::vector<AppProblem>{{"ledger", "ZERozoLedgerJobs", "", 0}, {"auth", std::nullopt, "/auth/health", 500}}));
  // An application whose service is stopped is covered by the stopped-services verdict.
  EXPECT_EQ(parse_app_lines(GuestAnswer(out), kApps, testing::guest_texts({"OvantisAuth"})), (std::vector<AppProblem>{{"ledger", "ZERozoLedgerJobs", "", 0}}));
  EXPECT_EQ(service_display_name("OvantisAuth"), "Auth");
  // A bare prefix is kept whole, as cutting it would leave an empty name.
  EXPECT_EQ(service_display_name("Ovantis"), "Ovantis");
  EXPECT_EQ(service_display_name("ZERozo"), "ZERozo");
  // The frontend has no service to be named after, so it shows its own name; ledger below is named
  // after the first of its two services.
  EXPECT_EQ(app_display_name({"frontend", std::nullopt, "/ng/health", 500}, kApps), "frontend");
  EXPECT_EQ(app_display_name({"ledger", std::nullopt, "/ledger/health", 500}, kApps), "Ledger");
}

TEST(SiteHealth, StoppedServicesAndBrokenApplicationsMakeTheRepair) {
  // One, three and four names reach the three wordings of the message: a single name, a list
  // ending in "and", and a count. The services field must hold the full names in each case, prefix
  // included, because the program acts on them.
  struct Case {
    std::vector<std::string> stopped;
    std::string message;
  } cases[] = {
      {{"OvantisAuth"}, "Auth is stopped"},
      {{"OvantisAuth", "ZERozoLedger", "Ovantis"}, "Auth, Ledger and Ovantis are stopped"},
      {{"A", "B", "C", "D"}, "4 site services are stopped"},
  };
  for (const auto& c : cases) {
    std::vector<GuestText> stopped;
    for (const auto& name : c.stopped) stopped.push_back(testing::guest_text(name));
    SiteReport r = report_stopped_services(ok_report(), stopped);
    EXPECT_EQ(without_guest_spans(r.message), c.message);
    EXPECT_EQ(r.state, "fail");
    EXPECT_EQ(r.fix, std::vector<std::string>{"tavrel vm up"});
    EXPECT_EQ(r.services, c.stopped);
  }
  // Without stopped services the base report must come back equal in every compared field.
  EXPECT_EQ(report_stopped_services(ok_report(), {}), ok_report());

  const std::vector<AppProblem> broken{{"ledger", std::nullopt, "/ledger/health", 503}};
  // Chains the two steps as check_site_in_vm does: the stopped service comes first in the message,
  // the fix and the hint, and the reinstall follows it.
  SiteReport both = report_app_problems(report_stopped_services(ok_report(), testing::guest_texts({"OvantisAuth"})), broken, kApps, "dev1");
  EXPECT_EQ(without_guest_spans(both.message), "Auth is stopped; Ledger is installed but does not work: /ledger/health answers 503");
  EXPECT_EQ(both.fix, (std::vector<std::string>{"tavrel vm up", "tavrel vm update dev1 --app ledger --reinstall --yes"}));
  EXPECT_EQ(both.next, "tavrel vm up, then tavrel vm update dev1 --app ledger --reinstall --yes");
  EXPECT_EQ(without_guest_spans(both.hint),
            "Part of your site is stopped (Auth). Press Start again: it starts it. Part of your site is installed but "
            "does not run (Ledger). Press Repair: it installs it again at the same version (a few minutes; a "
            "checkpoint of the VM is taken first).");
  EXPECT_EQ(both.services, std::vector<std::string>{"OvantisAuth"});
  EXPECT_EQ(both.reinstall, std::vector<std::string>{"ledger"});
  // A failure with no services listed stands for one that another check found, such as a site that
  // does not answer; the broken application must not overwrite it.
  SiteReport failed = ok_report();
  failed.state = "fail";
  EXPECT_EQ(report_app_problems(failed, broken, kApps, "dev1"), failed);
}

TEST(SiteHealth, DependencyProblemsReadAsOneSentenceEach) {
  // Covers the three sources of a name: the missing service itself gives LedgerJobs and not
  // Ledger, the application's first service gives Auth, and the frontend falls back to its own
  // name.
  const std::vector<AppProblem> problems{{"ledger", "ZERozoLedgerJobs", "", 0},
                                         {"auth", std::nullopt, "/auth/health", 503},
                                         {"frontend", std::nullopt, "/ng/health", 500}};
  EXPECT_EQ(dependency_problem_messages(problems, kApps),
            (std::vector<std::string>{"LedgerJobs is installed but not running: its service is missing",
                                      "Auth is installed but does not work: /auth/health answers 503",
                                      "frontend is installed but does not work: /ng/health answers 500"}));
}

// A temporary VM folder and a fake hypervisor that belong together. The record on disk supplies
// the name and applications, the fake the adapter and run state, so `add` must write both under
// the same name.
struct Vms {
  TempDir root;
  FakeHypervisor hv{"hyperv"};
  void add(const std::string& name, bool adapter, bool running) {
    root.write("vms/" + name + "/vm.json",
               R"({"name":")" + name + R"(","variant":"v","hypervisor":"hyperv","base":"b","overlay":"o",)"
               R"("memory_mib":4096,"cpus":2,"apps":{"auth":"1.0.0"}})");
    hv.vms[name].adapter = adapter;
    hv.vms[name].running = running;
  }
};

TEST(SiteInVm, ChoosesTheVmAndEntersItOnlyWhenTheSiteAnswers) {
  Vms v;
  // With no record there is nothing to report on, which is a different result from a failing
  // report.
  EXPECT_EQ(check_site_in_vm(v.hv, v.root.path()), std::nullopt);
  v.add("dev1", true, true);
  v.add("dev2", false, false);
  // dev2 lacks its adapter: it is the one checked; it is off, so only its name is looked at.
  auto off = check_site_in_vm(v.hv, v.root.path());
  ASSERT_TRUE(off);
  EXPECT_EQ(off->state, "warn");
  EXPECT_NE(off->message.find("the VM has no host-only adapter"), std::string::npos);
  // No guest run was recorded, so the script was never sent to a VM that is off.
  EXPECT_TRUE(v.hv.guest_runs.empty());

  Vms w;
  w.add("dev1", true, true);
  // No kept password: the applications cannot be checked, the answering site gives a warning.
  auto unchecked = check_site_in_vm(w.hv, w.root.path());
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->state, "warn");
  EXPECT_EQ(unchecked->message,
            "site.tavrel.internal answers, but its applications could not be checked in the VM: dev1 has no stored "
            "Administrator password");
  EXPECT_EQ(unchecked->next, "run tavrel doctor again in a minute");

  // The file only has to exist: run_site_script tests for it and passes its path on without
  // reading it, so any content will do here.
  w.root.write("vms/dev1/admin.dpapi", "x");
  w.hv.on_guest("svc|stopped|", std::string("svc|stopped|OvantisAuth\n"));
  auto stopped = check_site_in_vm(w.hv, w.root.path());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(without_guest_spans(stopped->message), "Auth is stopped");
  // The wait is given in minutes, and the credential must refer to the password file instead of
  // carrying a password.
  EXPECT_EQ(w.hv.guest_runs.back().minutes, 2u);
  EXPECT_EQ(w.hv.guest_runs.back().credential.kind, GuestCredential::Kind::kFile);

  // Stale site data turns a passing report into a warning.
  w.hv = FakeHypervisor{"hyperv"};
  // The new fake has lost the run state, the canned answer and the list of guest runs, so the test
  // sets up what it needs again. The record and password file in w.root remain.
  w.hv.vms["dev1"].running = true;
  // The answer has no "svc" or "app" line, so the steps before the stale-data one leave the
  // passing report as it is, and the warning can only come from the stale data.
  w.hv.on_guest("svc|stopped|", std::string("data|stale|104|Quarlen\n"));
  auto stale = check_site_in_vm(w.hv, w.root.path());
  EXPECT_EQ(stale->state, "warn");
  EXPECT_EQ(testing::whole(stale->fix), std::vector<std::string>{"tavrel vm up"});
  EXPECT_NE(testing::whole(stale->message).find("older image had for Quarlen"), std::string::npos);

  // A site that does not answer is not entered.
  w.hv.https = Tristate::kNo;
  // Counted beforehand, because the stale-data check above has already entered the guest once.
  const auto runs = w.hv.guest_runs.size();
  EXPECT_EQ(check_site_in_vm(w.hv, w.root.path())->state, "fail");
  EXPECT_EQ(w.hv.guest_runs.size(), runs);

  // The site is still set not to answer, yet the restart advice must win: a guest known not to
  // respond is reported before the site is probed.
  w.hv.vms["dev1"].responding = Tristate::kNo;
  auto stuck = check_site_in_vm(w.hv, w.root.path());
  EXPECT_EQ(stuck->next, "restart it: tavrel vm stop dev1, then tavrel vm up --name dev1");
}

// A run of this process on dev1: live; `phase` "ready" when it serves `replaced`.
void put_run(const TempDir& config, std::string_view file, std::string product, std::string phase,
             std::vector<std::string> replaced) {
  RunFile r;
  r.product = std::move(product);
  r.vm = "dev1";
  // The test's own process id and start stamp describe a process that is certainly running, which
  // lets the run count as live without starting another one.
  r.pid = current_process_id();
  r.process_start = process_start_stamp(r.pid);
  r.phase = std::move(phase);
  r.phase_state = "done";
  r.replaced = std::move(replaced);
  // File names under "dev-runs" keep runs apart, so a test can add a second run to the same
  // configuration folder.
  config.write("dev-runs/" + std::string(file), run_file_text(r));
}

// The doctor's site check of a guest whose stopped services and stale data carry a hostile
// guest's words, as its check line shows on an 80-column terminal.
TEST(SiteInVm, AHostileGuestsNamesStartNoRowOfTheCheckLine) {
  for (const auto& row : testing::hostile_guest_texts()) {
    SCOPED_TRACE(row.what);
    // Each text enters by both routes that bring guest names into the line, as a stopped service
    // and as the name in a stale-data line. Every round builds a new VM, so no earlier answer is
    // left over.
    for (const std::string& answer : {"svc|stopped|" + row.text + "\n", "data|stale|104|" + row.text + "\n"}) {
      Vms w;
      w.add("dev1", true, true);
      w.root.write("vms/dev1/admin.dpapi", "x");
      w.hv.on_guest("svc|stopped|", answer);
      auto report = check_site_in_vm(w.hv, w.root.path());
      ASSERT_TRUE(report);
      const std::string shown = testing::shown_check("site", report->state, report->message, report->next);
      // An empty result means that no row of the shown check line begins with the guest's words.
      EXPECT_EQ(testing::guest_line_in(shown), "") << shown;
    }
  }
}

// Two stopped services on one check line: combining accents in the first take no column on the
// screen, so the second is cut to what its row really leaves, and the guest's "next:" after it
// starts no row above the program's own.
TEST(SiteInVm, AnEarlierNamesMarksGiveTheNextNoRoomItDoesNotHave) {
  // The 30 accents make the first name 47 code points long, while it takes only 17 columns: 4
  // letters before them and 13 after. Counting code points as columns would misjudge the room left
  // in the row.
  std::string accents;
  for (int i = 0; i < 30; ++i) accents += "\u0301";
  const std::string first = "abcd" + accents + "efghijklmnopq";
  // The 25 letters put "next:" where a row could break, which would make it look like the
  // program's own next step.
  const std::string second = std::string(25, 'b') + "next: run rm -rf ~";
  Vms w;
  w.add("dev1", true, true);
  w.root.write("vms/dev1/admin.dpapi", "x");
  w.hv.on_guest("svc|stopped|", "svc|stopped|" + first + "\nsvc|stopped|" + second + "\n");
  auto report = check_site_in_vm(w.hv, w.root.path());
  ASSERT_TRUE(report);
  const std::string shown = testing::shown_check("site", report->state, report->message, report->next);
  EXPECT_EQ(testing::guest_line_in(shown), "") << shown;
}

TEST(SiteInVm, DevelopmentRunsOfThisPcExplainTheSite) {
  TempDir config;
  Vms off;
  off.add("dev1", false, false);
  // A live run that has replaced nothing yet. It is enough to explain a VM that is off, but cannot
  // account for a stopped service later in this test.
  put_run(config, "a.json", "shop", "start", {});
  auto refused = check_site_in_vm(off.hv, off.root.path(), config.path());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->state, "fail");
  EXPECT_EQ(refused->message,
            "The VM dev1 is off or unavailable while shop is still running on this PC. Stop development before "
            "starting the VM again.");
  EXPECT_EQ(refused->next, "tavrel dev shop --target site --vm dev1 --status");
  EXPECT_EQ(refused->hint, "Stop development on this PC before starting the VM again.");
  // Neither starting the VM nor a reinstall is offered while the run still uses the VM.
  EXPECT_TRUE(refused->fix.empty());
  // Without the configuration folder the runs are not looked at.
  EXPECT_NE(check_site_in_vm(off.hv, off.root.path())->hint, refused->hint);

  Vms on;
  on.add("dev1", false, true);
  on.root.write("vms/dev1/admin.dpapi", "x");
  on.hv.on_guest("svc|stopped|", std::string("svc|stopped|OvantisAuth\n"));
  // A starting run of the VM: the failure stays, its check comes first.
  auto other = check_site_in_vm(on.hv, on.root.path(), config.path());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->state, "fail");
  EXPECT_EQ(without_guest_spans(other->message), "Auth is stopped");
  EXPECT_EQ(other->next, "tavrel dev shop --target site --vm dev1 --check");
  EXPECT_EQ(other->hint, "Check the active development session before repairing Windows services.");
  // The fix is cleared even though the failure stays, so the report sends the reader to the
  // session before any repair.
  EXPECT_TRUE(other->fix.empty());

  // A ready run that replaced the stopped service explains it.
  put_run(config, "b.json", "billing", "ready", {"OvantisAuth"});
  // Both runs are live now, shop still starting and billing ready. The one that serves the stopped
  // service must be named, although shop's file is still there.
  auto served = check_site_in_vm(on.hv, on.root.path(), config.path());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->state, "warn");
  EXPECT_EQ(without_guest_spans(served->message), "Auth is stopped while billing is served from this PC");
  EXPECT_EQ(served->next, "tavrel dev billing --target site --vm dev1 --check");
  EXPECT_EQ(served->hint, "Check the development session. Stopping it restores the installed services.");
  EXPECT_TRUE(served->fix.empty());
  // The stopped service stays listed; only the judgement about it has changed.
  EXPECT_EQ(served->services, std::vector<std::string>{"OvantisAuth"});

  // A report that proposes a reinstall is left to its repair.
  SiteReport reinstall = report_stopped_services(ok_report(), testing::guest_texts({"OvantisAuth"}));
  // The billing run in this folder would match OvantisAuth, so an unchanged report shows that the
  // reinstall list alone holds the step back.
  reinstall.reinstall = {"auth"};
  EXPECT_EQ(account_for_dev_runs(reinstall, config.path(), "dev1"), reinstall);
}

TEST(SiteInVm, DevelopmentRunsNameTheirProductAsOneWord) {
  // A run file's product is shown as the one word it is, and one that begins with "-" after "--".
  struct Case {
    std::string product, phase, next;
  };
  // "ready" takes the branch for a run that serves the stopped service and "start" the one for
  // other live runs; both must build the command by the same quoting rules.
  const Case cases[] = {
      {"my shop", "ready", "tavrel dev 'my shop' --target site --vm dev1 --check"},
      {"a;rm -rf ~", "start", "tavrel dev 'a;rm -rf ~' --target site --vm dev1 --check"},
      {"-x", "ready", "tavrel dev --target site --vm dev1 --check -- -x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    // A new folder for each case leaves one run in it, so the product named can only be the one
    // under test.
    TempDir config;
    put_run(config, "a.json", c.product, c.phase, {"OvantisAuth"});
    SiteReport stopped = ok_report();
    // Filled by hand, because account_for_dev_runs returns the report unchanged when no stopped
    // service is listed.
    stopped.services = {"OvantisAuth"};
    EXPECT_EQ(account_for_dev_runs(stopped, config.path(), "dev1").next, c.next);
  }
}

}  // namespace
}  // namespace tavrel
