// The small pieces: the published image tags, line pins, and whether vm up must pull first.

#include "cli/src/vm/images/small_records.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "testing/image_fixture.hpp"
#include "cli/src/vm/images/image_lines.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// Covers three small decisions around VM images: reading published image records from the portal,
// turning line names in a desired state into versions, and telling whether a VM needs its image
// pulled. The first goes through a loopback server, the second works on values in memory, and the
// third on files in a temporary directory. Within a test the steps build on each other, so a
// reply, a desired state or a file set up earlier still counts for the expectations further down.
TEST(SmallRecords, PublishedImageTags) {
  testing::TestCa ca;
  testing::LoopbackServer portal(ca);
  testing::EnvBuilder env;
  testing::FakeClock clock;
  PortalHost host{clock, curl_client_factory()};
  // No variant: no request, even without a session.
  EXPECT_EQ(sync_vm_image_tags(env.config_dir(), env.build(), host, {}).value().size(), 0u);
  testing::sign_in_for_test(env.config_dir(), ca, portal.url(), clock.unix_seconds());
  // The first record has a `size` that DevvmImage does not hold and lacks a digest, the second has
  // a null digest. Neither makes the read fail, and the null arrives as an empty optional.
  portal.on("GET", "/api/devvm/images",
            Reply{200, R"({"images":[{"variant":"ws2025-core","found":false,"size":3},{"variant":"other","found":true,"digest":null,"pushed_at":"t"}],"generated_at":"t"})"});
  auto images = sync_vm_image_tags(env.config_dir(), env.build(), host, {"ws2025-core", "other"});
  ASSERT_TRUE(images) << images.error();
  ASSERT_EQ(images->size(), 2u);
  EXPECT_FALSE((*images)[0].found);
  EXPECT_FALSE((*images)[1].digest);
  EXPECT_EQ((*images)[1].pushed_at, "t");
  EXPECT_EQ(portal.requests().back().target, "/api/devvm/images?variants=ws2025-core,other");
  // A variant read from a hand-edited record cannot add a parameter or another variant to the query.
  ASSERT_TRUE(sync_vm_image_tags(env.config_dir(), env.build(), host, {"ws2025-core", "a&admin=1,b#c"}));
  // The comma between variants stays bare while one inside a variant becomes %2C, so the separator
  // and the content cannot be confused.
  EXPECT_EQ(portal.requests().back().target, "/api/devvm/images?variants=ws2025-core,a%26admin%3D1%2Cb%23c");
  // An empty list is still refused when `generated_at` is absent, and the error names the request
  // with its query.
  portal.on("GET", "/api/devvm/images", Reply{200, R"({"images":[]})"});
  auto odd = sync_vm_image_tags(env.config_dir(), env.build(), host, {"x"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "/api/devvm/images?variants=x: missing field `generated_at`");
}

TEST(SmallRecords, LinePinsResolveOrFail) {
  LinesByApp lines;
  lines["portal"].lines["next"] = {{"4.2.0-next.18", std::nullopt, std::nullopt}};
  DesiredState desired;
  desired.apps = {{"portal", "next"}, {"billing", "10.1.0"}, {"web", "off"}};
  EXPECT_TRUE(names_a_line(desired));
  auto resolved = resolve_line_choices(desired, lines);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->apps.at("portal"), "4.2.0-next.18");
  EXPECT_EQ(resolved->apps.at("web"), "off");
  // The lines hold builds for portal alone, so one application without a build fails the whole
  // resolution.
  desired.apps["web"] = "release";
  auto failed = resolve_line_choices(desired, lines);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "web has no build on the release line yet");
  // Line names are matched by case: "Next" does not count as one.
  EXPECT_FALSE(names_a_line(DesiredState{.apps = {{"a", "Next"}, {"b", "1.0"}}}));
}

TEST(SmallRecords, WhetherVmUpMustPullFirst) {
  testing::TempDir dir;
  const auto root = dir.path();
  EXPECT_TRUE(needs_image_pull(root, "dev", "ws2025-core", true));
  dir.write("vms/dev/vm.json", R"({"name":"dev","variant":"ws2025-core","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})");
  EXPECT_FALSE(needs_image_pull(root, "dev", "ws2025-core", true));  // its disks are in use
  dir.write("ws2025-core/manifest.json", testing::valid_manifest("ws2025-core", testing::kQcow2Sha, 3).dump());
  // The manifest without its disk is not enough, and the record of dev has no say for another VM.
  EXPECT_TRUE(needs_image_pull(root, "new", "ws2025-core", true));
  dir.write("ws2025-core/disk-aaaaaaaaaaaa.qcow2", "abc");
  dir.write("ws2025-core/disk-aaaaaaaaaaaa.qcow2.sha256", testing::kQcow2Sha + "\n");
  EXPECT_FALSE(needs_image_pull(root, "new", "ws2025-core", true));
  // The marker is the pull's business: the disk that is here is what the VM is made from.
  dir.write("ws2025-core/disk-aaaaaaaaaaaa.qcow2.sha256", std::string(64, 'A'));
  EXPECT_FALSE(needs_image_pull(root, "new", "ws2025-core", true));
  EXPECT_TRUE(needs_image_pull(root, "new", "ws2025-core", false));  // no vhdx for Hyper-V
}

}  // namespace
}  // namespace tavrel
