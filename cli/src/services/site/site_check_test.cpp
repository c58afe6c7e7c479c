/*
 * Pins down how observations about the local site become a verdict with a state, a message, a next
 * step, fix commands and a hint. The diagnosis tests feed hand-made observations straight in,
 * while the probe test gathers them from a fake hypervisor and a temporary folder, so no VM or
 * network is needed. The retry test replaces HTTP with a table of canned status codes. Expected
 * texts are spelled out in full, so a change of wording fails here as surely as a change of logic.
 */
#include "cli/src/services/site/site_check.hpp"

#include <map>
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

using testing::FakeHypervisor;
using testing::TempDir;
using T = Tristate;

const std::string kHost = "site.tavrel.internal";
const std::vector<std::string> kRepair{"tavrel setup --vm", "tavrel vm up"};
const std::vector<std::string> kUp{"tavrel vm up"};
const std::string kRepairHint =
    "Press Repair: it fixes this PC's network and then the VM's (Windows asks once for permission).";
const std::string kVpnHint = "Check that this PC is connected to the lab (its VPN); the site's name comes from the lab.";
// Starts in lower case because it is used in two places: alone as the whole next step, and as the
// tail after "remove it; " when another address won.
const std::string kLabDns =
    "the lab's DNS answers it only while this PC is connected to the lab (Netbird): run tavrel doctor, or connect "
    "with tavrel connect";

TEST(SiteDiagnosis, ObservationsGiveStateNextStepAndFix) {
  struct Case {
    const char* what;
    // The braces hold, in order: the resolved addresses, whether an old hosts-file line was found,
    // then whether the adapter exists, HTTPS answers, the certificate is the VM's own, and this PC
    // trusts its CA. kUnknown never counts against the site.
    SiteProbe probe;
    std::string state, message;
    std::optional<std::string> next;
    std::vector<std::string> fix;
    std::string hint;
  } cases[] = {
      {"all well, also with an IPv6 address", {{"fd00::1", "172.31.250.10"}, false, T::kYes, T::kYes, T::kYes, T::kYes},
       "ok", kHost + " resolves to the VM's 172.31.250.10", std::nullopt, {}, ""},
      {"unknowns are not faults", {{"172.31.250.10"}, false, T::kUnknown, T::kUnknown, T::kUnknown, T::kUnknown},
       "ok", kHost + " resolves to the VM's 172.31.250.10", std::nullopt, {}, ""},
      {"both causes", {{"172.31.250.10"}, true, T::kNo, T::kYes, T::kYes, T::kYes}, "warn",
       kHost + " resolves to the VM's 172.31.250.10, but a line of the old hosts-file mechanism (# tavrel vm begin) "
               "may answer for it; the VM has no host-only adapter",
       "tavrel setup --vm, then tavrel vm up", kRepair, kRepairHint},
      {"no HTTPS", {{"172.31.250.10"}, false, T::kYes, T::kNo, T::kUnknown, T::kUnknown}, "fail",
       kHost + " resolves to the VM's 172.31.250.10, but nothing answers HTTPS there (the site may still be starting)",
       "wait a minute and run tavrel doctor again; if it stays so, tavrel vm up", kUp,
       "Your site is still starting: wait a minute. If it does not answer then, press Start again."},
      {"shared certificate", {{"172.31.250.10"}, false, T::kYes, T::kYes, T::kNo, T::kUnknown}, "warn",
       kHost + " answers with a certificate that is not this VM's own (the image's shared one): browsers warn",
       "tavrel vm up (it installs the VM's own once the ov agent in it is idle)", kUp,
       "Your site does not use its own certificate yet, so the browser warns. Press Start again: it installs it "
       "(Windows may ask once to trust it)."},
      {"untrusted CA", {{"172.31.250.10"}, false, T::kYes, T::kYes, T::kYes, T::kNo}, "warn",
       kHost + " serves this VM's own certificate, but this PC does not trust its CA yet: browsers warn",
       "tavrel vm up (answer Yes when Windows asks to trust the site's CA)", kUp,
       "This PC does not trust your site's certificate yet, so the browser warns. Press Repair and answer Yes when "
       "Windows asks to trust it."},
      {"mapped IPv6 is not the address", {{"::ffff:172.31.250.10"}, false, T::kYes, T::kUnknown, T::kUnknown, T::kUnknown},
       "fail", kHost + " resolves to ::ffff:172.31.250.10 here, not to the VM's 172.31.250.10",
       "a hosts-file line or another DNS naming it wins over the lab's DNS: remove it; " + kLabDns, {}, kVpnHint},
      {"other addresses", {{"10.0.0.5", "10.0.0.6"}, false, T::kYes, T::kUnknown, T::kUnknown, T::kUnknown}, "fail",
       kHost + " resolves to 10.0.0.5, 10.0.0.6 here, not to the VM's 172.31.250.10",
       "a hosts-file line or another DNS naming it wins over the lab's DNS: remove it; " + kLabDns, {}, kVpnHint},
      {"no name, no cause", {{}, false, T::kYes, T::kUnknown, T::kUnknown, T::kUnknown}, "warn",
       kHost + " does not resolve here, not to the VM's 172.31.250.10", kLabDns, {}, kVpnHint},
      {"no name, a cause", {{}, false, T::kNo, T::kUnknown, T::kUnknown, T::kUnknown}, "fail",
       kHost + " does not resolve here, not to the VM's 172.31.250.10 (the VM has no host-only adapter)",
       "tavrel setup --vm, then tavrel vm up", kRepair, kRepairHint},
  };
  for (const auto& c : cases) {
    const SiteCheck got = diagnose_site(c.probe);
    // Streaming the case's label names the failing row, and EXPECT lets the remaining fields and
    // rows still be compared.
    EXPECT_EQ(got.state, c.state) << c.what;
    EXPECT_EQ(got.message, c.message) << c.what;
    EXPECT_EQ(got.next, c.next) << c.what;
    EXPECT_EQ(got.fix, c.fix) << c.what;
    EXPECT_EQ(got.hint, c.hint) << c.what;
  }
}

TEST(SiteDiagnosis, WarningLineAndPredicates) {
  SiteCheck ok;
  ok.state = "ok";
  EXPECT_EQ(site_warning_line(ok), std::nullopt);
  // The state is the last member of this positional list. Without a next step the warning is the
  // bare message; with one, as in the check below, the step follows after ": ".
  SiteCheck bare{"the message", {}, "", {}, {}, std::nullopt, "warn"};
  EXPECT_EQ(site_warning_line(bare), "the message");
  EXPECT_EQ(site_warning_line(untrusted_site_ca_check()),
            kHost + " serves this VM's own certificate, but this PC does not trust its CA yet: browsers warn: tavrel vm "
                    "up (answer Yes when Windows asks to trust the site's CA)");
  EXPECT_TRUE(is_ca_untrusted(untrusted_site_ca_check()));
  EXPECT_FALSE(is_vm_not_responding(untrusted_site_ca_check()));
  const SiteCheck stuck = vm_not_responding_check("dev1");
  EXPECT_TRUE(is_vm_not_responding(stuck));
  EXPECT_EQ(stuck.next, "restart it: tavrel vm stop dev1, then tavrel vm up --name dev1 (what was not saved in the VM is lost)");
}

TEST(SiteProbeRun, AsksOnlyWhatCanChangeTheAnswer) {
  TempDir root;
  FakeHypervisor hv;
  hv.vms["dev1"].running = true;
  hv.serves_ca = Tristate::kYes;
  // Distrust is set from the start, so the first "ok" shows that trust was not consulted, rather
  // than that it was fine.
  hv.os_trusts_ca = Tristate::kNo;
  // No CA file: the certificate and trust are not asked, so the state stays ok.
  EXPECT_EQ(probe_site_https(hv, root.path(), "dev1", Tristate::kUnknown).state, "ok");
  root.write("site-cert/dev1.crt", "pem");
  EXPECT_TRUE(is_ca_untrusted(probe_site_https(hv, root.path(), "dev1", Tristate::kUnknown)));
  // A VM that is off gets its name checked only.
  hv.https = Tristate::kNo;
  // The last argument says whether the VM runs. The same dead HTTPS is ignored with kNo and a
  // failure with kYes.
  EXPECT_EQ(probe_site_https(hv, root.path(), "dev1", Tristate::kNo).state, "ok");
  EXPECT_EQ(probe_site_https(hv, root.path(), "dev1", Tristate::kYes).state, "fail");
  // A running guest that lost its heartbeat.
  hv.vms["dev1"].responding = Tristate::kNo;
  // HTTPS is still dead here, so this also pins that the lost heartbeat is reported ahead of the
  // missing HTTPS answer.
  EXPECT_TRUE(is_vm_not_responding(probe_site_https(hv, root.path(), "dev1", Tristate::kUnknown)));
}

// Only a 404 on a path other than "/" earns a second request, with one trailing slash added or
// taken away: "/api//" becomes "/api/", not "/api". The second answer counts if there is one, even
// another 404; otherwise the first 404 stands.
TEST(PathRetry, A404IsAskedOnceInTheOtherForm) {
  struct Case {
    const char* path;
    std::map<std::string, std::optional<std::uint16_t>> answers;  // absent: no answer
    std::vector<std::string> asked;
    std::optional<std::uint16_t> counts;
  };
  const Case cases[] = {
      {"/", {{"/", 404}}, {"/"}, 404},
      {"/api", {{"/api", 404}, {"/api/", 200}}, {"/api", "/api/"}, 200},
      {"/api/", {{"/api/", 404}, {"/api", 301}}, {"/api/", "/api"}, 301},
      {"/api", {{"/api", 404}, {"/api/", 404}}, {"/api", "/api/"}, 404},
      {"/api", {{"/api", 404}}, {"/api", "/api/"}, 404},  // the retry got no answer
      {"/api//", {{"/api//", 404}, {"/api/", 200}}, {"/api//", "/api/"}, 200},
      {"/api", {{"/api", 500}}, {"/api"}, 500},
      {"/api", {}, {"/api"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> asked;
    auto counts = probe_with_trailing_slash_retry(c.path, [&](std::string_view p) -> std::optional<std::uint16_t> {
      // Recording each request lets the comparison below check the number and order of requests,
      // not just the final status.
      asked.emplace_back(p);
      auto it = c.answers.find(std::string(p));
      return it == c.answers.end() ? std::nullopt : it->second;
    });
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(counts, c.counts);
  }
}

}  // namespace
}  // namespace tavrel
