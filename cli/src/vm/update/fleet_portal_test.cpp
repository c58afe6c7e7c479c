// The update's fleet calls over the portal's enrolment API (the kit's fake portal): the versions
// declared with the repairs' install list and the registration waited for, and a host the fleet
// no longer knows.

#include "cli/src/vm/update/fleet_portal.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_fleet_portal.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

// Runs PortalFleet against a loopback portal with a fake hypervisor and clock, so neither a real
// VM nor a real wait is involved. One test takes the same port through three stages: versions
// declared, the status read back, then a status read for a host the fake fleet was not given. The
// enrolment file eph/dev1.json links them, since it names the host that is asked about.
constexpr std::int64_t kNow = 1'800'000'000;

TEST(PortalFleet, DeclaresVersionsWaitsForTheFleetAndTellsAnUnknownHost) {
  testing::TestCa ca;
  testing::LoopbackServer portal(ca);
  testing::FakeFleetPortal fleet(portal);
  testing::EnvBuilder env;
  testing::FakeClock clock;
  testing::sign_in_for_test(env.config_dir(), ca, portal.url(), clock.unix_seconds());
  const Env built = env.build();
  HttpClientFactory& http = curl_client_factory();
  testing::FakeHypervisor hv{"libvirt"};
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  const std::filesystem::path root = env.home() / "vms";
  std::filesystem::create_directories(root / "eph");
  // The file name has to match the VM name "dev1" used below. Its expiry is one day ahead, so the
  // 40 days expected later can only come from the portal's answer.
  std::ofstream(root / "eph" / "dev1.json") << nlohmann::json{{"host", "eph-1"},       {"env", "eph"},
                                                              {"domain", "try.lab"},  {"host_key", "x25519:key"},
                                                              {"created_at", kNow},   {"expires_at", kNow + 86400},
                                                              {"installed", true}}
                                                   .dump();
  auto client = portal_client(env.config_dir(), built, PortalHost{clock, http});
  ASSERT_TRUE(client) << client.error().message;
  // The port keeps a reference to the client, so the client must outlive it.
  PortalFleet port(eph::EnrolAccess{out, hv, root, env.config_dir(), built, clock, http, nullptr}, *client);
  VmUpdateTarget vm{hv, root, "dev1", GuestCredential::none(), 20, 2048};

  fleet.add_host("eph-1", {"registered", 2, "registered", {}, static_cast<std::uint64_t>(kNow + 40 * 86400)});
  auto identity = port.set_fleet_versions(out, vm, {{"ovlog", "1.0.0"}, {"quarlen", "3.1.4"}}, {"quarlen"});
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->state, "registered");
  EXPECT_EQ(identity->host, "eph-1");
  EXPECT_EQ(identity->host_yaml, "host: eph-1\n");
  EXPECT_EQ(identity->expires_at, kNow + 40 * 86400);
  // The body is compared as text, which works because nlohmann::json writes object keys in sorted
  // order. The host_key is the one from the enrolment file.
  EXPECT_EQ(fleet.joins().back(),
            R"({"apps":{"ovlog":"1.0.0","quarlen":"3.1.4"},"host_key":"x25519:key","install":["quarlen"]})");
  EXPECT_EQ(hv.slept_ms, 20000);  // two reads answered "registering", 10 s apart

  auto known = port.fetch_fleet_identity(vm);
  ASSERT_TRUE(known) << known.error().message;
  EXPECT_EQ(known->state, "registered");

  // Opening the stream truncates the former enrolment, and the temporary closes at the end of the
  // statement, so the next call reads the complete new file.
  std::ofstream(root / "eph" / "dev1.json") << nlohmann::json{{"host", "eph-gone"},   {"env", "eph"},
                                                              {"domain", "try.lab"},  {"host_key", "x25519:key"},
                                                              {"created_at", kNow},   {"expires_at", kNow + 86400},
                                                              {"installed", true}}
                                                   .dump();
  auto unknown = port.fetch_fleet_identity(vm);
  ASSERT_FALSE(unknown);
  // Checks the marker carried in the error's data and not the wording, which is shown only if the
  // check fails.
  EXPECT_TRUE(fleet_does_not_know(unknown.error())) << unknown.error().message;
}

}  // namespace
}  // namespace tavrel
