// The vm-image entry of the components list in each state of the store and the registry check.

#include "cli/src/vm/images/image_component.hpp"

#include <gtest/gtest.h>

#include "testing/image_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::TempDir;

// Checks describe_vm_image_component against a temporary image store whose files are written by
// hand. The first test varies the store: with or without a VM record, and with the disk whole,
// damaged or gone. The second keeps one store and changes only the registry's answer. This
// constant repeats the suffix from image_component_state word for word, so a change of wording
// there must be made here too.
const std::string kUnused =
    "; no VM is made from it, so there is nothing to update (the command is only how to pull it, tavrel vm prune "
    "removes what is left)";

// The variant is fixed to the one under test, so any record written here makes the image count as
// used.
void record_vm(const TempDir& dir, const std::string& name) {
  dir.write("vms/" + name + "/vm.json",
            json{{"name", name}, {"variant", "ws2025-core"}, {"hypervisor", "hyperv"}, {"base", "/b"}, {"overlay", "/o"},
                 {"memory_mib", 1}, {"cpus", 1}}
                .dump());
}

// A verified vhdx image: manifest, disk of the recorded size and its marker.
void pull(const TempDir& dir, const json& manifest = testing::valid_manifest("ws2025-core", testing::kQcow2Sha, 1000,
                                                                             testing::kVhdxSha, 3)) {
  // The three files must agree: "abc" has the 3 bytes the default manifest records, and the marker
  // holds the recorded hash. The marker does not have to be the real hash of "abc", since the
  // check compares size and marker.
  dir.write("ws2025-core/manifest.json", manifest.dump());
  dir.write("ws2025-core/disk-0123456789ab.vhdx", "abc");
  dir.write("ws2025-core/disk-0123456789ab.vhdx.sha256", testing::kVhdxSha);
}

TEST(ImageComponent, StatesOfTheStore) {
  {
    TempDir dir;
    auto e = describe_vm_image_component(dir.path(), "ws2025-core", false, std::nullopt);
    EXPECT_EQ(e.id, "vm-image:ws2025-core");
    EXPECT_EQ(e.update_command, "tavrel vm pull --windows ws2025-core");
    EXPECT_EQ(e.state, "unused");
    EXPECT_EQ(e.message, "never pulled here" + kUnused);
    // The same empty store moves from "unused" to "missing" once a VM is recorded, and the suffix
    // disappears.
    record_vm(dir, "vm1");
    e = describe_vm_image_component(dir.path(), "ws2025-core", false, std::nullopt);
    EXPECT_EQ(e.state, "missing");
    EXPECT_EQ(e.message, "never pulled here");
  }
  {
    TempDir dir;
    record_vm(dir, "vm1");
    pull(dir);
    dir.write("ws2025-core/disk-0123456789ab.vhdx", "abcd");  // one byte off
    EXPECT_EQ(describe_vm_image_component(dir.path(), "ws2025-core", false, std::nullopt).state, "broken");
    // The manifest and the marker stay behind, so only the absent disk separates this case from
    // the broken one above.
    std::filesystem::remove(dir.file("ws2025-core/disk-0123456789ab.vhdx"));
    auto e = describe_vm_image_component(dir.path(), "ws2025-core", false, std::nullopt);
    EXPECT_EQ(e.state, "missing");
    EXPECT_EQ(e.message, "manifest.json is left behind, disk.vhdx is not there");
  }
  {
    // No VM is recorded, yet the state is "ok", because only missing and broken images can become
    // "unused".
    TempDir dir;
    pull(dir);
    auto e = describe_vm_image_component(dir.path(), "ws2025-core", false, std::nullopt);
    EXPECT_EQ(e.state, "ok");
    EXPECT_EQ(e.installed, "sha256:0123456789ab");
    EXPECT_FALSE(e.available);
    EXPECT_EQ(e.message, "pulled 2026-12-01T10:00:00Z (--check-images compares it with the registry)");
  }
}

TEST(ImageComponent, RegistryChecks) {
  TempDir dir;
  record_vm(dir, "vm1");
  pull(dir);
  // A different vhdx hash alone makes the image outdated; the changed applications and release
  // feed the notes.
  json newer = testing::valid_manifest("ws2025-core", testing::kQcow2Sha, 1000, std::string(64, 'd'), 3);
  newer["apps"] = {{"billing", "10.3.0"}, {"web", "1.0"}};
  newer["windows"]["release"] = "2026";
  newer["created_at"] = "2026-12-10T00:00:00Z";
  Manifest signed_manifest = *validate_image_manifest(newer.dump(), "ws2025-core");
  auto e = describe_vm_image_component(dir.path(), "ws2025-core", false, RegistryCheck(signed_manifest));
  EXPECT_EQ(e.state, "outdated");
  EXPECT_EQ(e.available, "sha256:dddddddddddd");
  EXPECT_EQ(e.message, "a newer image (signed, built 2026-12-10T00:00:00Z) is published: tavrel vm recreate vm1 --yes "
                       "pulls it and makes vm1 again from it (what was written inside the VM is lost; its name, config "
                       "and site users' passwords are kept)");
  ASSERT_TRUE(e.notes);
  // Applications come in name order with Windows last. "portal" is only in the pulled image, so it
  // has no `to`; "web" is only in the published one, so it has no `from`.
  ASSERT_EQ(e.notes->size(), 4u);
  EXPECT_EQ((*e.notes)[0].title, "billing");
  EXPECT_EQ((*e.notes)[1].title, "portal");
  EXPECT_FALSE((*e.notes)[1].to);
  EXPECT_EQ((*e.notes)[2].title, "web");
  EXPECT_FALSE((*e.notes)[2].from);
  EXPECT_EQ((*e.notes)[3].title, "Windows");
  EXPECT_EQ((*e.notes)[3].to, "ServerDatacenterCore 2026");

  // A found tag without digest or date cannot be ordered against the pulled image, so the state
  // stays "ok".
  TagInfo tag{"ws2025-core", true, std::nullopt, std::nullopt, std::nullopt};
  e = describe_vm_image_component(dir.path(), "ws2025-core", false, RegistryCheck(tag));
  EXPECT_EQ(e.state, "ok");
  EXPECT_EQ(e.message, "not checked: the registry's ws2025-core and the pulled image carry no comparable build time");
  // This date is later than the pulled image's 2026-12-01, which is enough for "outdated"; with no
  // digest, `available` falls back to "newer".
  tag.published = "2026-12-20T00:00:00Z";
  e = describe_vm_image_component(dir.path(), "ws2025-core", false, RegistryCheck(tag));
  EXPECT_EQ(e.available, "newer");
  EXPECT_TRUE(e.message.starts_with("a newer image (published 2026-12-20T00:00:00Z) is published: tavrel vm recreate vm1"));
  EXPECT_EQ(describe_vm_image_component(dir.path(), "ws2025-core", false, RegistryCheck(CheckFailed{"oras is not installed"})).message,
            "not checked: oras is not installed");
}

}  // namespace
}  // namespace tavrel
