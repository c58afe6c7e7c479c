/*
 * Drives the site probes mostly through the two hypervisor classes, with a fake runner that
 * answers for curl and certutil and records each call. The tests compare both the verdict and the
 * exact arguments, since the arguments carry the address pin and the certificate options. Time
 * comes from a fake clock, so the retry budget is tested without waiting. The trust store test
 * also runs the real openssl, which must be installed.
 */
#include "cli/src/services/hypervisor/site_probes.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/services/hypervisor/hyperv.hpp"
#include "cli/src/services/hypervisor/libvirt.hpp"
#include "testing/test_ca.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;

// Spelled out instead of built from the constants of the code under test, so a change of name,
// port or address shows up as a failure.
const std::string kPin = "site.tavrel.internal:443:172.31.250.10";

// Words instead of enum values let the case tables hold plain strings and make a failed comparison
// readable.
std::string tri(Tristate t) { return t == Tristate::kYes ? "yes" : t == Tristate::kNo ? "no" : "unknown"; }

TEST(SiteProbes, EachHostAsksItsCurl) {
  struct Case {
    std::string name;
    bool windows;
    FakeAnswer answer;
    std::string responds, trusted;
  };
  // One curl answer serves both questions in a row, which shows where they part: exit code 28
  // means "no" for responding but "unknown" for trust.
  const Case cases[] = {
      {"hyperv answers", true, FakeAnswer::ok(), "yes", "yes"},
      {"libvirt refused certificate", false, FakeAnswer::exit(60), "no", "no"},
      {"handshake failure", false, FakeAnswer::exit(35), "no", "no"},
      {"timeout is not a verdict on trust", false, FakeAnswer::exit(28), "no", "unknown"},
      {"no curl", true, FakeAnswer::not_started(), "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::VmFake fake;
    const std::string curl = c.windows ? "curl.exe" : "curl";
    fake.runner.on_any(curl, c.answer);
    auto host = select_hypervisor(c.windows, Env({}, "/"), fake.vm);
    EXPECT_EQ(tri(host->site_responds()), c.responds);
    EXPECT_EQ(tri(host->site_trusted_by_ca("/ca/lab.pem")), c.trusted);
    const auto calls = fake.runner.calls_to(curl);
    // ASSERT, not EXPECT: the lines below index both calls and must not run when one is absent.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--silent", "--insecure", "--head", "--max-time",
                                                       "8", "--resolve", kPin,
                                                       "https://site.tavrel.internal/"}));
    // The trust request has no "--insecure"; with it curl would accept the certificate whatever
    // the CA file holds.
    EXPECT_EQ(calls[1].args,
              (std::vector<std::string>{"--ssl-no-revoke", "--cacert", "/ca/lab.pem", "--silent", "--head",
                                        "--max-time", "8", "--resolve", kPin, "https://site.tavrel.internal/"}));
  }
}

TEST(SiteProbes, PathStatusRetriesWithinItsBudget) {
  testing::VmFake fake;
  // The first try fails with no output and the second brings a status line, so the probe has to go
  // on after a try without a status.
  fake.runner.on_any("curl", FakeAnswer::exit(7), 1);
  fake.runner.on_any("curl", FakeAnswer::ok("HTTP/1.1 302 Found\r\nLocation: /login"), 1);
  LibvirtHypervisor libvirt("bridge=virbr0", fake.vm);
  EXPECT_EQ(libvirt.site_path_status("/health"), 302);
  const auto calls = fake.runner.calls_to("curl");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--silent", "--insecure", "--max-time", "4",
                                                     "--output", "/dev/null", "--dump-header", "-",
                                                     "--resolve", kPin,
                                                     "https://site.tavrel.internal/health"}));
  // One pause between two tries: none comes before the first or after the one that succeeded.
  EXPECT_EQ(fake.clock.sleeps(), (std::vector<std::chrono::milliseconds>{1500ms}));

  // Slow tries: the third would start after the 8 seconds, so it is not made.
  testing::VmFake slow;
  // Each curl start costs 4000 ms of fake time. The first ends at 4000, the pause leads to 5500,
  // and the second ends at 9500, where another pause would pass 8000.
  slow.runner.on_match("curl.exe", [&](const testing::FakeCall&) {
    slow.clock.advance(4000ms);
    return true;
  }, FakeAnswer::ok("no status here"));
  HyperVHypervisor hyperv(slow.vm);
  EXPECT_EQ(hyperv.site_path_status("/"), std::nullopt);
  const auto slow_calls = slow.runner.calls_to("curl.exe");
  EXPECT_EQ(slow_calls.size(), 2u);
  // Index 5 is the value after "--output", the device that takes the body on Windows.
  EXPECT_EQ(slow_calls[0].args[5], "NUL");
}

TEST(SiteProbes, PathStatusIsTheFirstStatusLineThatReads) {
  struct Case {
    std::string name, headers;
    std::optional<int> status;
  };
  // The rows pin down the parser's limits: 1000 is accepted because only the 16-bit range counts,
  // and an interim 100 wins over the later 503 because the first readable line decides.
  const Case cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nServer: x", 200},
      {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Service Unavailable", 100},
      {"a line that does not read is passed over", "HTTP/1.1 abc\r\nHTTP/2 502", 502},
      {"words apart by a tab or several blanks", "HTTP/2\t404\r\n", 404},
      {"several blanks", "HTTP/1.1   301 Moved", 301},
      {"four digits still fit", "HTTP/1.1 1000 odd", 1000},
      {"more than 16 bits", "HTTP/1.1 65536 odd", std::nullopt},
      {"a status of 0 is none, a later line counts", "HTTP/1.1 000 x\r\nHTTP/1.1 204 No Content", 204},
      {"a sign is no decimal number", "HTTP/1.1 +200 OK", std::nullopt},
      {"a line that begins with a blank is no status line", "Server: x\r\n HTTP/1.1 200 OK", std::nullopt},
      {"no status line", "Server: x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::VmFake fake;
    // The same answer serves every try, so rows that expect no status go through the retries
    // before they give up.
    fake.runner.on_any("curl", FakeAnswer::ok(c.headers));
    LibvirtHypervisor libvirt("bridge=virbr0", fake.vm);
    EXPECT_EQ(libvirt.site_path_status("/"), c.status);
  }
}

TEST(SiteProbes, WindowsTrustStoreByThumbprint) {
  testing::TestCa ca;
  // The thumbprint is what openssl reports for the certificate, without its colons.
  LocalRunner local(Env::from_process());
  auto openssl = local.run_program("openssl", {"x509", "-in", ca.ca_path().string(), "-noout",
                                               "-fingerprint", "-sha1"});
  ASSERT_TRUE(openssl && openssl->success);
  // openssl prints a label, "=", then hex pairs parted by colons; what remains after the cut and
  // the erase is the bare thumbprint.
  std::string expected = openssl->stdout_text.substr(openssl->stdout_text.find('=') + 1);
  std::erase(expected, ':');
  EXPECT_EQ(certificate_thumbprint(ca.ca_pem()), expected);
  EXPECT_EQ(certificate_thumbprint("no certificate"), std::nullopt);

  struct Case {
    std::string name;
    std::optional<FakeAnswer> user, machine;
    std::string trusted;
  };
  // An absent `machine` answer marks rows where the user's store alone must decide: it holds the
  // CA, or certutil did not start.
  const Case cases[] = {
      {"user store", FakeAnswer::ok(), std::nullopt, "yes"},
      {"machine store", FakeAnswer::exit(1), FakeAnswer::ok(), "yes"},
      {"neither", FakeAnswer::exit(1), FakeAnswer::exit(1), "no"},
      {"no certutil", FakeAnswer::not_started(), std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::VmFake fake;
    fake.runner.on("certutil", {"-user", "-verifystore", "Root", expected}, *c.user);
    if (c.machine) fake.runner.on("certutil", {"-verifystore", "Root", expected}, *c.machine);
    HyperVHypervisor hyperv(fake.vm);
    EXPECT_EQ(tri(hyperv.ca_trusted_in_os(ca.ca_path())), c.trusted);
  }
  testing::VmFake none;
  HyperVHypervisor hyperv(none.vm);
  EXPECT_EQ(tri(hyperv.ca_trusted_in_os("/no/such/ca.pem")), "unknown");
  LibvirtHypervisor libvirt("bridge=virbr0", none.vm);
  EXPECT_EQ(tri(libvirt.ca_trusted_in_os(ca.ca_path())), "unknown");
  // Neither question may start a program: the missing file ends the Windows check before certutil,
  // and the libvirt host answers unknown without a call.
  EXPECT_TRUE(none.runner.calls().empty());
}

}  // namespace
}  // namespace tavrel
