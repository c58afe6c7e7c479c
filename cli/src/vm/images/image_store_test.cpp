// The image store's paths, the pending-download record and the two ways disks leave the store.

#include <gtest/gtest.h>

#include "testing/image_fixture.hpp"
#include "cli/src/vm/images/image_prune.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "testing/temp_dir.hpp"
#include "cli/src/base/store/read_file.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::kQcow2Sha;
using testing::kVhdxSha;
using testing::TempDir;
using testing::valid_manifest;

const std::string kVariant = "ws2025-core";

json vm_json(const std::string& name, const std::string& variant, const std::string& base) {
  return {{"name", name}, {"variant", variant}, {"hypervisor", "libvirt"}, {"base", base},
          {"overlay", "/x/disk.qcow2"}, {"memory_mib", 8192}, {"cpus", 4}};
}

TEST(ImageStore, DiskPathsAndPartialNames) {
  const std::filesystem::path root = "/r";
  EXPECT_EQ(image_disk_path(root, kVariant, false, kVhdxSha), root / kVariant / "disk-0123456789ab.vhdx");
  EXPECT_EQ(partial_disk_path(image_disk_path(root, kVariant, false, kVhdxSha), false).filename(),
            "disk-0123456789ab.vhdx.zst.part");
  EXPECT_EQ(partial_disk_path(image_disk_path(root, kVariant, true, kQcow2Sha), true).filename(),
            "disk-aaaaaaaaaaaa.qcow2.part");
  // The 13th byte continues a character: the text is taken whole rather than cut inside it.
  EXPECT_EQ(image_disk_path(root, kVariant, true, "abcdefghijk\xc3\xa9z").filename(), "disk-abcdefghijk\xc3\xa9z.qcow2");
}

TEST(ImageStore, PendingDownloadSentenceAndWhenItIsNoneAtAll) {
  TempDir dir;
  const auto root = dir.path();
  json newer = valid_manifest(kVariant, std::string(64, 'b'), 1000, "9999999999990" + std::string(51, 'd'));
  newer["created_at"] = "2026-12-10";
  ASSERT_TRUE(write_pending_download(root, kVariant, newer.dump(), 42500000000ull, "tavrel vm pull --windows ws2025-core"));
  EXPECT_TRUE(dir.read("ws2025-core/pending.json").starts_with("{\"command\":"));
  EXPECT_FALSE(write_pending_download(root, kVariant, "{not json", 1, "x"));

  // No pulled image, no partial file yet.
  EXPECT_EQ(pending_download_message(root, kVariant, false).value_or(""),
            "a newer image of ws2025-core (2026-12-10) is being downloaded (0.0/42.5 GB): no image of it is complete "
            "here; run `tavrel vm pull --windows ws2025-core` to finish it, then `tavrel vm apply` (or `tavrel vm rm` "
            "and `tavrel vm up`) to make the VM from it");
  // A partial file counts as done bytes; the pulled image is named by its build time.
  std::filesystem::resize_file(dir.write("ws2025-core/disk-999999999999.vhdx.zst.part", ""), 12340000000ull);
  dir.write("ws2025-core/manifest.json", valid_manifest().dump());
  auto msg = pending_download_message(root, kVariant, false).value_or("");
  EXPECT_NE(msg.find("(12.3/42.5 GB): the VM is made from the image of 2026-12-01T10:00:00Z; run"), std::string::npos) << msg;
  // For qcow2 both manifests name other disks, but with the same disk the pending one is stale.
  json same = valid_manifest();
  same["created_at"] = "later";
  dir.write("ws2025-core/pending.json", json{{"manifest", same}}.dump());
  EXPECT_FALSE(read_pending_download(root, kVariant, false));
  // Without layer_size and command: 0.0 and the plain pull command; another variant: nothing.
  dir.write("ws2025-core/pending.json", json{{"manifest", newer}}.dump());
  auto p = read_pending_download(root, kVariant, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->total_bytes, 0u);
  EXPECT_EQ(p->command, "tavrel vm pull");
  dir.write("ws2025-core/pending.json", json{{"manifest", valid_manifest("ws2022")}}.dump());
  EXPECT_FALSE(read_pending_download(root, kVariant, true));

  clear_pending_download(root, kVariant);
  EXPECT_FALSE(dir.exists("ws2025-core/pending.json"));
  EXPECT_FALSE(dir.exists("ws2025-core/disk-999999999999.vhdx.zst.part"));
  EXPECT_TRUE(dir.exists("ws2025-core/manifest.json"));
}

// The kept image as a hypervisor needs it: no manifest, a refused one (its failure, not absent),
// and the disk judged by its size and its trimmed marker.
TEST(ImageStore, TheLocalImageStateTellsAbsentRefusedAndAWholeDisk) {
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // none: no manifest.json
    std::uint64_t disk_size;              // 0: no disk file
    std::optional<std::string> marker;    // none: no marker file
    const char* expect;                   // "absent", "refused", "present" or "missing"
  };
  const std::string manifest = valid_manifest().dump();
  const Case cases[] = {
      {"no manifest", std::nullopt, 1000, std::string(kQcow2Sha), "absent"},
      {"a manifest of another variant", valid_manifest("ws2022").dump(), 1000, std::string(kQcow2Sha), "refused"},
      {"a manifest that is no JSON", std::string("{cut"), 1000, std::string(kQcow2Sha), "refused"},
      {"the marker ends with a line end", manifest, 1000, std::string(kQcow2Sha) + "\n", "present"},
      {"the disk one byte short", manifest, 999, std::string(kQcow2Sha), "missing"},
      {"no marker", manifest, 1000, std::nullopt, "missing"},
      {"a marker of another digest", manifest, 1000, std::string(kVhdxSha), "missing"},
      {"no disk file", manifest, 0, std::string(kQcow2Sha), "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.path() / kVariant);
    if (c.manifest) dir.write("ws2025-core/manifest.json", *c.manifest);
    const auto disk = image_disk_path(dir.path(), kVariant, true, kQcow2Sha);
    if (c.disk_size) std::filesystem::resize_file(dir.write(disk.lexically_relative(dir.path()).string(), ""), c.disk_size);
    if (c.marker) dir.write(disk_marker_path(disk).lexically_relative(dir.path()).string(), *c.marker);

    auto state = local_image_state(dir.path(), kVariant, true);
    const std::string got = !state ? "refused" : !*state ? "absent" : (*state)->disk_present ? "present" : "missing";
    EXPECT_EQ(got, c.expect);
    if (!state) {
      EXPECT_FALSE(state.error().empty());
    }
    // `vm up` pulls exactly when it finds no disk to make the VM from: the preparation makes it
    // from any disk file of a valid manifest, so only then is a pull credential worth fetching.
    const bool disk_file = c.manifest == manifest && c.disk_size != 0;
    EXPECT_EQ(needs_image_pull(dir.path(), "dev", kVariant, true), !disk_file);
    EXPECT_EQ(find_pulled_disk(dir.path(), kVariant, true).has_value(), disk_file);
  }
}

TEST(ImageStore, FoldersWithoutARecord) {
  TempDir dir;
  EXPECT_TRUE(vm_folders_without_record(dir.path()).empty());
  dir.write("vms/good/vm.json", vm_json("good", kVariant, "/b").dump());
  dir.mkdir("vms/empty");
  dir.write("vms/broken/vm.json", "{");
  dir.write("vms/plain-file", "x");
  auto folders = vm_folders_without_record(dir.path());
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::filesystem::path>{dir.file("vms/broken"), dir.file("vms/empty")}));
}

// A store with the current disks of both kinds, an older vhdx with leftovers, and an unrelated file.
struct Store {
  TempDir dir;
  std::filesystem::path old_vhdx, current_vhdx, current_qcow2;
  Store() {
    dir.write("ws2025-core/manifest.json", valid_manifest().dump());
    current_vhdx = dir.write("ws2025-core/disk-0123456789ab.vhdx", "new", 0444);
    dir.write("ws2025-core/disk-0123456789ab.vhdx.sha256", kVhdxSha);
    current_qcow2 = dir.write("ws2025-core/disk-aaaaaaaaaaaa.qcow2", "q", 0444);
    old_vhdx = dir.write("ws2025-core/disk-ffffffffffff.vhdx", "old-disk", 0444);
    dir.write("ws2025-core/disk-ffffffffffff.vhdx.sha256", "f");
    dir.write("ws2025-core/disk-ffffffffffff.vhdx.zst.part", "zz");
    dir.write("ws2025-core/disk-ffffffffffff.vhdx.part", "ppp");
    dir.write("ws2025-core/notes.vhdx", "n");
  }
};

TEST(ImagePrune, SupersededDisksGoUnlessAVmNeedsThem) {
  {
    Store s;
    PruneOutcome out = prune_superseded_disks(s.dir.path(), kVariant, false, s.current_vhdx);
    ASSERT_EQ(out.freed.size(), 1u);
    EXPECT_EQ(out.freed[0].path, s.old_vhdx);
    EXPECT_EQ(out.freed[0].bytes, 8u + 2u + 3u);
    EXPECT_TRUE(out.kept.empty());
    for (const char* gone : {"disk-ffffffffffff.vhdx", "disk-ffffffffffff.vhdx.sha256", "disk-ffffffffffff.vhdx.zst.part",
                             "disk-ffffffffffff.vhdx.part"}) {
      EXPECT_FALSE(s.dir.exists(std::string("ws2025-core/") + gone)) << gone;
    }
    EXPECT_TRUE(s.dir.exists("ws2025-core/notes.vhdx"));
    EXPECT_TRUE(s.dir.exists("ws2025-core/disk-aaaaaaaaaaaa.qcow2"));
    EXPECT_EQ(describe_prune_outcome(out), "removed the superseded " + s.old_vhdx.string() + " (0.0 GB freed)\n");
  }
  {
    Store s;
    s.dir.write("vms/dev/vm.json", vm_json("dev", kVariant, "/elsewhere/disk-ffffffffffff.vhdx").dump());
    PruneOutcome out = prune_superseded_disks(s.dir.path(), kVariant, false, s.current_vhdx);
    EXPECT_TRUE(out.freed.empty());
    ASSERT_EQ(out.kept.size(), 1u);
    EXPECT_EQ(describe_prune_outcome(out), "kept " + s.old_vhdx.string() + ": the VM dev is made from it\n");
    EXPECT_EQ(prune_outcome_to_json(out)["kept"][0]["command"], nullptr);
  }
  {
    Store s;
    s.dir.mkdir("vms/lost");
    PruneOutcome out = prune_superseded_disks(s.dir.path(), kVariant, false, s.current_vhdx);
    ASSERT_EQ(out.kept.size(), 1u);
    EXPECT_EQ(out.kept[0].reason,
              s.dir.file("vms/lost").string() + " has no readable vm.json, so whether it is made from this disk is unknown");
    EXPECT_EQ(out.kept[0].command, "Remove-Item -Force -LiteralPath '" + s.old_vhdx.string() + "', '" + s.old_vhdx.string() + ".sha256'");
    EXPECT_TRUE(s.dir.exists("ws2025-core/disk-ffffffffffff.vhdx"));
  }
}

TEST(ImagePrune, RemovalCommandsQuoteForTheirShell) {
  TempDir dir("it's");
  dir.write("vms/lost/x", "");
  auto disk = dir.write("v/disk-111111111111.qcow2", "d");
  PruneOutcome q = prune_superseded_disks(dir.path(), "v", true, dir.file("v/disk-222222222222.qcow2"));
  ASSERT_EQ(q.kept.size(), 1u);
  std::string quoted = disk.string();
  size_t at = quoted.find('\'');
  quoted.replace(at, 1, "'\\''");
  EXPECT_EQ(q.kept[0].command, "rm -f '" + quoted + "' '" + quoted + ".sha256'");
}

TEST(ImagePrune, VmPruneOfAFreeImageRemovesItsFolder) {
  Store s;
  s.dir.write("ws2025-core/pending.json", "{}");
  auto data = prune_image(s.dir.path(), kVariant);
  ASSERT_TRUE(data) << data.error().message;
  // Each marker goes with its disk, which comes first in path order, so only the other seven
  // files of the image are listed and counted; notes.vhdx is none of them, and it stays with
  // its folder.
  EXPECT_EQ((*data)["removed"].size(), 7u);
  EXPECT_EQ((*data)["freed_bytes"], valid_manifest().dump().size() + 85 - 64 - 1 - 1);
  EXPECT_TRUE(s.dir.exists("ws2025-core/notes.vhdx"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.dir.file("ws2025-core")), {}), 1);
  EXPECT_FALSE(data->contains("used"));
  auto again = prune_image(s.dir.path(), kVariant);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["removed"], json::array());
  EXPECT_EQ((*again)["freed_bytes"], 0);
  EXPECT_EQ(prune_image_text(*again), "nothing pulled of ws2025-core\n");
}

TEST(ImagePrune, VmPruneRemovesOnlyAPulledImageAndOnlyItsFiles) {
  // The VM root's own folders hold records, keys and live locks, never an image: whatever their
  // content, prune leaves them as they are.
  struct Case {
    const char* folder;
    bool image;  // it holds a pulled image
    int code;    // 0 when prune answers
  };
  const Case cases[] = {
      {"vms", false, 2}, {"eph", false, 2}, {"site-cert", false, 2}, {"locks", false, 2}, {"desired", false, 2},
      {"stray", false, 0},  // a folder of a variant's name that no pull made
      {"ws2025-core", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    TempDir dir;
    const std::string f = c.folder;
    // What a pull leaves, and what else a folder of the root may hold.
    if (c.image) {
      dir.write(f + "/manifest.json", valid_manifest().dump());
      dir.write(f + "/manifest.digest", "sha256:x\n");
      dir.write(f + "/pending.json", "{}");
      dir.write(f + "/disk-0123456789ab.vhdx", "disk", 0444);
      dir.write(f + "/disk-0123456789ab.vhdx.sha256", kVhdxSha);
      dir.write(f + "/disk-aaaaaaaaaaaa.qcow2.part", "pp");
      dir.write(f + "/disk-aaaaaaaaaaaa.vhdx.zst.part", "zz");
    } else {
      dir.write(f + "/manifest.json", "{}");  // a name alone makes no image
    }
    const std::vector<std::string> kept_names = {"dev.json", "dev.crt", "dev.key", "dev.lock", "vm.json"};
    for (const auto& name : kept_names) dir.write(f + "/" + name, "keep");
    auto data = prune_image(dir.path(), c.folder);
    if (c.code != 0) {
      ASSERT_FALSE(data);
      EXPECT_EQ(data.error().code, c.code);
      EXPECT_EQ(data.error().message, f + " is no image variant");
    } else {
      ASSERT_TRUE(data) << data.error().message;
    }
    for (const auto& name : kept_names) EXPECT_EQ(read_file_text(dir.file(f + "/" + name)), "keep") << name;
    if (c.image) {
      EXPECT_EQ((*data)["removed"].size(), 6u);  // the marker goes with its disk
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file(f)), {}),
                static_cast<std::ptrdiff_t>(kept_names.size()));
    } else {
      EXPECT_TRUE(dir.exists(f + "/manifest.json"));
      if (data) {
        EXPECT_EQ(prune_image_text(*data), "nothing pulled of " + f + "\n");
      }
    }
  }
}

TEST(ImagePrune, VmPruneOfAUsedImageKeepsTheCurrentDisks) {
  Store s;
  s.dir.write("vms/dev/vm.json", vm_json("dev", kVariant, s.current_vhdx.string()).dump());
  auto data = prune_image(s.dir.path(), kVariant);
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["used"], "the VM dev is made from it");
  EXPECT_EQ((*data)["removed"], json::array({s.old_vhdx.string()}));
  EXPECT_TRUE(s.dir.exists("ws2025-core/manifest.json"));
  EXPECT_TRUE(s.dir.exists("ws2025-core/disk-0123456789ab.vhdx"));
  EXPECT_TRUE(s.dir.exists("ws2025-core/disk-aaaaaaaaaaaa.qcow2"));
  EXPECT_TRUE(prune_image_text(*data).starts_with("kept the pulled image ws2025-core: the VM dev is made from it\nremoved the superseded "));
  // A VM says the image stays even where nothing of it can be read: nothing is pruned.
  s.dir.write("vms/dev2/vm.json", vm_json("dev2", "other", "/elsewhere/disk-ffffffffffff.vhdx").dump());
  auto unread = prune_image(s.dir.path(), "other");
  ASSERT_TRUE(unread);
  EXPECT_EQ((*unread)["used"], "the VM dev2 is made from it");
  EXPECT_EQ((*unread)["removed"], json::array());
  EXPECT_EQ(prune_image_text(*unread), "kept the pulled image other: the VM dev2 is made from it\n");
  for (const char* bad : {"WS2025", ".hidden"}) {
    auto r = prune_image(s.dir.path(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 2);
  }
}

TEST(ImagePrune, TheTextReadsAnyAnswer) {
  struct Case {
    json data;
    std::string text;
  } cases[] = {
      {json{{"variant", "v"}, {"removed", {"/a"}}, {"freed_bytes", 31234567890}},
       "removed the pulled image v (31.2 GB freed); tavrel vm pull brings it back\n"},
      {json{{"variant", "v"}, {"removed", {"/a"}}, {"freed_bytes", -5}},
       "removed the pulled image v (0.0 GB freed); tavrel vm pull brings it back\n"},
      {json{{"variant", "v"}, {"removed", {"/a"}}}, "removed the pulled image v (0.0 GB freed); tavrel vm pull brings it back\n"},
      {json{{"variant", "v"}, {"used", nullptr}, {"removed", "x"}}, "nothing pulled of v\n"},
      {json{{"variant", 3}, {"used", "u"}, {"report", 1}}, "kept the pulled image : u\n"},
      {json::array(), "nothing pulled of \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.dump());
    EXPECT_EQ(prune_image_text(c.data), c.text);
  }
}

}  // namespace
}  // namespace tavrel
