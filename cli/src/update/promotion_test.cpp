/*
 * Checks that replacing the program and its receipt can stop after any counted file operation and
 * still be recovered. The fixture signs an old and a new release with a test key and keeps their
 * files in a temporary folder. Its run_until wraps the real disk in a WatchedFs that throws Crash
 * after a chosen operation; recovery then runs on the plain disk, and the expect methods judge
 * what the folder holds. Other tests plant leftover files directly, or check receipt history, file
 * modes and mounted programs. Tests that loop over states empty the folder before each one.
 */
#include "cli/src/update/promotion.hpp"

#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/services/release/receipt_checks.hpp"
#include "testing/release_signer.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using testing::ManifestFields;

// The texts differ in content and length, so a partial copy such as "#!new pro" equals neither and
// has neither digest.
constexpr std::string_view kOld = "#!old program\n";
constexpr std::string_view kNew = "#!new program, a little longer\n";

// Stands in for a killed process. Unlike a real kill, throwing it still runs the destructors on
// the way out.
struct Crash {};

// Every file of a folder with its bytes and mode.
std::map<std::string, std::pair<std::string, unsigned>> snapshot(const fs::path& folder) {
  std::map<std::string, std::pair<std::string, unsigned>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    auto bytes = disk_promotion_fs().read(entry.path());
    // A folder or link cannot be read as a regular file, so it shows up as "<unreadable>" and
    // still takes part in comparisons.
    files[name] = {bytes ? *bytes : "<unreadable>", disk_promotion_fs().status(entry.path()).mode};
  }
  return files;
}

SignedRelease evidence_of(const testing::ReleaseFiles& files) { return {files.manifest, files.sums, files.signature}; }

// A binary B holding the old release with its receipt, and the pending promotion to the new one.
class Promotion : public ::testing::Test {
 protected:
  // The order matters: the fields must be filled before signing, and the old receipt parsed before
  // the pending one is built on it. The new release names the old commit as an ancestor and has
  // the higher pipeline number, 8 after 7. The asset digests are those of kOld and kNew, so the
  // receipts can verify against the planted bytes.
  Promotion() {
    old_fields_.source_sha = std::string(40, '1');
    old_fields_.pipeline_iid = 7;
    old_fields_.assets = {{std::string(platform_asset()), sha256_hex(kOld)}};
    new_fields_.source_sha = std::string(40, '2');
    new_fields_.older_ancestors = {old_fields_.source_sha};
    new_fields_.pipeline_iid = 8;
    new_fields_.assets = {{std::string(platform_asset()), sha256_hex(kNew)}};
    old_files_ = testing::sign_release(signer_, old_fields_);
    new_files_ = testing::sign_release(signer_, new_fields_);
    key_ = *parse_signing_key(signer_.public_pem());
    old_receipt_text_ = testing::receipt_text(old_files_, old_files_, old_fields_, "anchored_existing");
    old_receipt_ = *read_promotion_receipt(old_receipt_text_);
    // These two digests let recovery tell which binary it finds: the previous one, the target or a
    // stranger.
    pending_.previous_digest = sha256_hex(kOld);
    pending_.target_digest = sha256_hex(kNew);
    pending_.receipt = build_promotion_receipt(&old_receipt_, evidence_of(new_files_), evidence_of(new_files_),
                                               "promote", std::nullopt, *parse_release_manifest(new_files_.manifest),
                                               1766000100);
  }

  void install_old() {
    dir_.write("tavrel", kOld, 0755);
    dir_.write("tavrel.promotion.json", old_receipt_text_);
  }

  // What the update does for a new release once it holds the lock.
  void promote(PromotionFs& fs) {
    // The pending record comes first, so a stop during the swap leaves the digests and receipt
    // that recovery needs. It is removed last, because while it exists the promotion counts as
    // unfinished.
    ASSERT_TRUE(write_pending_promotion(fs, bin_, pending_));
    ASSERT_TRUE(swap_binary(fs, bin_, kNew));
    ASSERT_TRUE(write_promotion_receipt(fs, bin_, pending_.receipt, &key_));
    ASSERT_TRUE(remove_leftover_file(fs, pending_promotion_path(bin_)));
  }

  // Runs `steps` on a disk that stops after operation `k` (never when k is 0); the number of
  // operations that ran.
  // With `torn`, a file the stopping operation created keeps only half its bytes, as a power
  // cut before the flush may leave it.
  template <class Steps>
  std::size_t run_until(std::size_t k, Steps&& steps, bool torn = false) {
    // The callback throws once operation `k` has taken effect, so its result stays on disk and the
    // later steps do not run.
    WatchedFs watched(disk_promotion_fs(), [this, k, torn](std::size_t n, const std::string& what) {
      if (n != k) return;
      if (torn && what.starts_with("create ")) {
        // The seven characters of "create " are cut off to leave the file's name.
        const fs::path created = dir_.file(what.substr(7));
        // Whole-number division: the 31 bytes of kNew become 15.
        fs::resize_file(created, fs::file_size(created) / 2);
      }
      throw Crash{};
    });
    try {
      steps(watched);
    } catch (const Crash&) {
    }
    return watched.count();
  }

  // The receipt must be the old text byte for byte. Other leftovers, such as a staged
  // ".tavrel.new", are not looked at here.
  bool is_old() const {
    return dir_.read("tavrel") == kOld && !dir_.exists("tavrel.promotion.json.pending") &&
           dir_.read("tavrel.promotion.json") == old_receipt_text_;
  }

  // The new bytes, executable, a receipt that verifies for them and nothing left beside them
  // but the temporary record files of stopped writes, which stay for a person to inspect.
  void expect_new() const {
    EXPECT_EQ(dir_.read("tavrel"), kNew);
    // All three execute bits must be set, not just one of them.
    EXPECT_EQ(dir_.mode("tavrel") & 0111, 0111u);
    auto verified = verify_installed_binary(bin_, key_);
    ASSERT_TRUE(verified) << verified.error();
    // Verification alone would not show which release the receipt describes; the commit does.
    EXPECT_EQ(verified->receipt.installed.source_sha, new_fields_.source_sha);
    std::set<std::string> names;
    // Matches "tavrel.promotion.json.new.99.3" and the same form with ".pending" before ".new".
    // The pending record itself does not match, so one left behind fails the comparison below.
    const std::regex temporary(R"(tavrel\.promotion\.json(\.pending)?\.new\.[0-9]+\.[0-9]+)");
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (!std::regex_match(name, temporary)) names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"tavrel", "tavrel.promotion.json"}));
  }

  // Only two outcomes pass: wholly old or wholly new. Old bytes beside a new receipt or a pending
  // record fail is_old() and then fail expect_new().
  void expect_explained(const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_TRUE(dir_.exists("tavrel"));
    const std::string bytes = dir_.read("tavrel");
    ASSERT_TRUE(bytes == kOld || bytes == kNew) << "B is partial: " << bytes;
    if (is_old()) return;
    expect_new();
  }

  testing::TempDir dir_;
  // Members are initialised in the order they are declared, so `dir_` must stay above this line.
  fs::path bin_ = dir_.file("tavrel");
  testing::TestKey signer_;
  SigningKey key_{};
  ManifestFields old_fields_, new_fields_;
  testing::ReleaseFiles old_files_, new_files_;
  std::string old_receipt_text_;
  PromotionReceipt old_receipt_;
  PendingPromotion pending_;
};

TEST_F(Promotion, AStopAfterAnyOperationLeavesTheOldOrTheNewBinaryAndTheNextUpdatePasses) {
  install_old();
  // A run without a stop counts the operations, which sets the range of the loop below.
  const std::size_t n = run_until(0, [&](PromotionFs& fs) { promote(fs); });
  // Guards the loop: if the operations were no longer counted, it would pass while testing almost
  // nothing.
  ASSERT_GE(n, 7u);
  expect_new();
  // The first half stops cleanly, the second half tears the created file. With n = 7, k from 0 to
  // 7 gives clean stops 0 to 7, and k from 8 to 15 gives torn stops 0 to 7. Stop 0 is a full run.
  for (std::size_t k = 0; k <= 2 * n + 1; ++k) {
    const bool torn = k > n;
    const std::size_t stop = torn ? k - n - 1 : k;
    SCOPED_TRACE((torn ? "torn, stopped after operation " : "stopped after operation ") + std::to_string(stop));
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    install_old();
    run_until(stop, [&](PromotionFs& fs) { promote(fs); }, torn);
    ASSERT_TRUE(dir_.exists("tavrel"));
    // Recovery uses the plain disk, as the next start of the program would after the stop.
    auto recovered = recover_interrupted_promotion(disk_promotion_fs(), bin_, key_);
    ASSERT_TRUE(recovered) << recovered.error().message;
    expect_explained("after recovery");
    // The next update, whatever state the recovery found.
    if (is_old()) promote(disk_promotion_fs());
    // Both paths must end here: either recovery finished the promotion, or it went back to the old
    // state and the update has just run again.
    expect_new();
  }
}

TEST_F(Promotion, AStopInsideTheRecoveryIsFinishedByTheNextRecovery) {
  install_old();
  const std::size_t n = run_until(0, [&](PromotionFs& fs) { promote(fs); });
  // Stopping after operation n would leave a finished promotion, and k = 0 would mean no stop, so
  // both are left out.
  for (std::size_t k = 1; k < n; ++k) {
    // How many operations the recovery of this state takes.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    install_old();
    run_until(k, [&](PromotionFs& fs) { promote(fs); });
    // Counting the recovery's operations uses up the interrupted state, so it is saved here and
    // written back, modes included, for each `j`.
    const auto planted = snapshot(dir_.path());
    const std::size_t m = run_until(0, [&](PromotionFs& fs) { ASSERT_TRUE(recover_interrupted_promotion(fs, bin_, key_)); });
    for (std::size_t j = 1; j <= m; ++j) {
      SCOPED_TRACE("promotion stopped after " + std::to_string(k) + ", recovery after " + std::to_string(j));
      for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
      for (const auto& [name, file] : planted) dir_.write(name, file.first, file.second);
      // The result is dropped because the stop throws out of the call before it can return one.
      run_until(j, [&](PromotionFs& fs) { (void)recover_interrupted_promotion(fs, bin_, key_); });
      auto again = recover_interrupted_promotion(disk_promotion_fs(), bin_, key_);
      ASSERT_TRUE(again) << again.error().message;
      expect_explained("after the second recovery");
    }
  }
}

// Both digests are the same here, since the binary already holds the new bytes and only a receipt
// is to be added. There is no earlier receipt, hence the null pointer.
TEST_F(Promotion, AnchoringBytesInPlaceStopsOnlyBetweenNoReceiptAndAVerifiedOne) {
  dir_.write("tavrel", kNew, 0755);
  PendingPromotion anchor;
  anchor.previous_digest = sha256_hex(kNew);
  anchor.target_digest = sha256_hex(kNew);
  anchor.receipt = build_promotion_receipt(nullptr, evidence_of(new_files_), evidence_of(new_files_),
                                           "anchored_existing", std::nullopt,
                                           *parse_release_manifest(new_files_.manifest), 1766000100);
  auto steps = [&](PromotionFs& fs) {
    ASSERT_TRUE(write_pending_promotion(fs, bin_, anchor));
    ASSERT_TRUE(finish_promotion(fs, bin_, anchor, &key_));
  };
  const std::size_t n = run_until(0, steps);
  for (std::size_t k = 1; k <= n; ++k) {
    SCOPED_TRACE("stopped after operation " + std::to_string(k));
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    dir_.write("tavrel", kNew, 0755);
    run_until(k, steps);
    ASSERT_TRUE(recover_interrupted_promotion(disk_promotion_fs(), bin_, key_));
    // Without a receipt, the record must be gone too and the binary untouched, as if nothing had
    // begun. With one, the full check for the new state applies.
    if (!dir_.exists("tavrel.promotion.json")) {
      EXPECT_FALSE(dir_.exists("tavrel.promotion.json.pending"));
      EXPECT_EQ(dir_.read("tavrel"), kNew);
      continue;
    }
    expect_new();
  }
}

TEST_F(Promotion, RecoveryOfPlantedFilesFinishesUndoesOrStopsTouchingNothing) {
  // An empty optional means the file is not planted. In `bin_after` it marks the cases that stop,
  // where the whole folder is compared instead.
  struct Case {
    const char* name;
    std::optional<std::string_view> bin, staged, backup;
    bool receipt_backup = false;
    int code;  // 0: recovered; otherwise only the receipt may have been written before the stop
    const char* message;
    std::optional<std::string_view> bin_after;
    bool pending = true;
  };
  // The binary's content decides the outcome. kOld in place is undone, and kNew in place or fully
  // staged is finished. An unknown binary, half a staged file with no binary, or a backup of some
  // other program stops with code 8.
  const Case cases[] = {
      {"swap not begun", kOld, "#!old pro", std::nullopt, false, 0, "", kOld},
      {"binary renamed aside, staged complete", std::nullopt, kNew, kOld, false, 0, "", kNew},
      {"new binary in place, backup left", kNew, std::nullopt, kOld, false, 0, "", kNew},
      {"new binary and a receipt backup of a crash", kNew, std::nullopt, std::nullopt, true, 0, "", kNew},
      {"someone else's binary", "#!other\n", std::nullopt, std::nullopt, false, 8,
       "has an interrupted promotion with an unknown binary state; nothing further was changed", std::nullopt},
      {"no binary, half a staged file", std::nullopt, "#!new pro", kOld, false, 8,
       "has an interrupted promotion with an unknown binary state", std::nullopt},
      {"new binary, backup of another binary", kNew, std::nullopt, "#!other\n", false, 8,
       "tavrel.old: staged file is not the expected binary; preserved", std::nullopt},
      {"no pending record", kOld, "#!old pro", kOld, true, 0, "", kOld, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    if (c.bin) dir_.write("tavrel", *c.bin, 0755);
    if (c.staged) dir_.write(".tavrel.new", *c.staged, 0755);
    if (c.backup) dir_.write("tavrel.old", *c.backup, 0755);
    // The repeated "promotion" is the backup's real name; the receipt replacement test expects the
    // same one.
    if (c.receipt_backup) dir_.write("tavrel.promotion.promotion.json.old", old_receipt_text_);
    if (c.pending) dir_.write("tavrel.promotion.json.pending", pending_promotion_text(pending_));
    // Planted in each case before the snapshot, so recovery is also shown to leave it alone.
    dir_.write("tavrel.promotion.json.new.99.3", "{half");
    const auto before = snapshot(dir_.path());
    auto recovered = recover_interrupted_promotion(disk_promotion_fs(), bin_, key_);
    if (c.code == 0) {
      ASSERT_TRUE(recovered) << recovered.error().message;
      // A temporary record a stopped write left is kept for a person to inspect.
      EXPECT_EQ(dir_.read("tavrel.promotion.json.new.99.3"), "{half");
      // Without a pending record recovery has nothing to go by, so even a staged file and both
      // backups must stay as they were.
      if (!c.pending) {
        EXPECT_EQ(snapshot(dir_.path()), before);
        continue;
      }
      fs::remove(dir_.file("tavrel.promotion.json.new.99.3"));
      if (c.bin_after == kNew) expect_new();
      else EXPECT_TRUE(dir_.read("tavrel") == kOld && !dir_.exists("tavrel.promotion.json.pending"));
      continue;
    }
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().code, c.code);
    EXPECT_NE(recovered.error().message.find(c.message), std::string::npos) << recovered.error().message;
    auto after = snapshot(dir_.path());
    // Recovery may write the receipt before it meets a backup it does not know. No case plants a
    // receipt, so only the later snapshot needs the entry removed.
    after.erase("tavrel.promotion.json");
    EXPECT_EQ(after, before);
  }
}

TEST_F(Promotion, RecoveryRefusesRecordsItCannotTrust) {
  testing::TestKey other;
  // A valid key that did not sign the release, so the third case fails on the signature and not on
  // the record's form.
  const SigningKey other_key = *parse_signing_key(other.public_pem());
  struct Case {
    const char* name;
    std::function<void()> plant;
    const SigningKey* key;
    const char* message;
  };
  const Case cases[] = {
      {"a folder named like the record", [&] { dir_.mkdir("tavrel.promotion.json.pending"); }, &key_,
       "tavrel.promotion.json.pending: pending promotion is not a regular file"},
      {"a record that does not read", [&] { dir_.write("tavrel.promotion.json.pending", "{\"format\":1}"); }, &key_,
       "invalid pending promotion: "},
      {"a receipt of another key",
       [&] { dir_.write("tavrel.promotion.json.pending", pending_promotion_text(pending_)); }, &other_key,
       "release receipt signature is invalid"},
  };
  // Each refusal must give code 8 and keep both the record and the binary, so a person can still
  // look into it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    dir_.write("tavrel", kOld, 0755);
    c.plant();
    auto recovered = recover_interrupted_promotion(disk_promotion_fs(), bin_, *c.key);
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().code, 8);
    EXPECT_NE(recovered.error().message.find(c.message), std::string::npos) << recovered.error().message;
    EXPECT_TRUE(dir_.exists("tavrel.promotion.json.pending"));
    EXPECT_EQ(dir_.read("tavrel"), kOld);
  }
}

TEST_F(Promotion, TheReceiptReplacementKeepsABackupOnlyWhileItIsUnderWay) {
  install_old();
  // An equal receipt is left alone, and a leftover backup beside it goes.
  dir_.write("tavrel.promotion.promotion.json.old", "left by a crash");
  ASSERT_TRUE(write_promotion_receipt(disk_promotion_fs(), bin_, old_receipt_, &key_));
  EXPECT_FALSE(dir_.exists("tavrel.promotion.promotion.json.old"));
  // A backup beside a receipt that would change stops the write and is preserved.
  dir_.write("tavrel.promotion.promotion.json.old", "left by a crash");
  auto blocked = write_promotion_receipt(disk_promotion_fs(), bin_, pending_.receipt, &key_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, 8);
  EXPECT_EQ(blocked.error().message,
            dir_.file("tavrel.promotion.promotion.json.old").string() + ": existing backup must be inspected; preserved");
  // The refusal comes before the receipt is touched.
  EXPECT_EQ(dir_.read("tavrel.promotion.json"), old_receipt_text_);
}

TEST_F(Promotion, SwapKeepsTheModeAndFirstInstallsCreateTheBinary) {
  // 0750 differs from the 0755 used elsewhere, so a swap that set a fixed mode would be noticed.
  dir_.write("tavrel", kOld, 0750);
  ASSERT_TRUE(swap_binary(disk_promotion_fs(), bin_, kNew));
  EXPECT_EQ(dir_.read("tavrel"), kNew);
  EXPECT_EQ(dir_.mode("tavrel"), 0750u);
  EXPECT_FALSE(dir_.exists("tavrel.old"));
  EXPECT_FALSE(dir_.exists(".tavrel.new"));

  const fs::path fresh = dir_.file("fresh");
  ASSERT_TRUE(swap_binary(disk_promotion_fs(), fresh, kNew));
  EXPECT_EQ(dir_.read("fresh"), kNew);
  // There is no old mode to keep on a first install, so only the owner's execute bit is required.
  EXPECT_NE(dir_.mode("fresh") & 0100, 0u);

  // The first backup name whose metadata cannot be read is taken, even when the system refuses
  // to look at it: here "<B>.old" is a folder and "<B>.old.1" is one character too long.
  const std::string longest(250, 'b');
  // File names are commonly limited to 255 bytes. Here 250 + 4 for ".old" is 254 and fits, while
  // ".old.1" makes 256 and does not.
  dir_.write(longest, kOld, 0755);
  dir_.mkdir(longest + ".old");
  // A file inside keeps the folder from being empty, so the name cannot be freed by a plain
  // removal.
  dir_.write(longest + ".old/kept", "");
  auto too_long = swap_binary(disk_promotion_fs(), dir_.file(longest), kNew);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, 1);
  EXPECT_EQ(too_long.error().message, dir_.file(longest + ".old.1").string() + ": " +
                                          std::make_error_code(std::errc::filename_too_long).message());
  // The failure must come before the old binary is moved or replaced.
  EXPECT_EQ(dir_.read(longest), kOld);

  // The link leads to a regular file, yet the swap must refuse it: the target's own kind counts,
  // not what it points to.
  fs::create_symlink(bin_, dir_.file("link"));
  auto refused = swap_binary(disk_promotion_fs(), dir_.file("link"), kNew);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 8);
  EXPECT_NE(refused.error().message.find("update target is not a regular file"), std::string::npos);
}

TEST(PromotionReceipt, HistoryKeepsTheNewest100AndAClockBefore1970Records1) {
  PromotionReceipt previous;
  // Each entry has its own number as pipeline number and time, so the checks below can tell which
  // one was dropped.
  for (std::uint64_t i = 1; i <= 100; ++i) previous.history.push_back({"promote", std::string(40, 'a'), i, {}, i});
  ReleaseManifest manifest;
  manifest.source_sha = std::string(40, 'b');
  manifest.pipeline_iid = 101;
  // Entry 101 joins the 100 earlier ones, entry 1 falls out, and 2 to 101 remain. The last
  // argument is the clock: -5 cannot be an unsigned time and is recorded as 1.
  const PromotionReceipt receipt = build_promotion_receipt(&previous, {}, {}, "promote", std::nullopt, manifest, -5);
  ASSERT_EQ(receipt.history.size(), 100u);
  EXPECT_EQ(receipt.history.front().pipeline_iid, 2u);
  EXPECT_EQ(receipt.history.back().pipeline_iid, 101u);
  EXPECT_EQ(receipt.history.back().at_unix_secs, 1u);
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

TEST(MountedProgram, TheMountTableNamesAMountedFile) {
  // In this table the fourth field is the path inside the mounted file system and the fifth is the
  // mount point. A space is written as the octal escape \040. The last line has too few fields and
  // must do no harm.
  const std::string_view mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 8:1 /home/me/tavrel /usr/local/bin/tavrel rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "31 22 8:1 /x /opt/my\\040tools/tavrel rw - ext4 /dev/sda1 rw\n"
      "short line\n";
  EXPECT_TRUE(mountinfo_lists(mountinfo, "/usr/local/bin/tavrel"));
  EXPECT_TRUE(mountinfo_lists(mountinfo, "/opt/my tools/tavrel"));
  // Paths that differ only by a "." part are the same place.
  EXPECT_TRUE(mountinfo_lists(mountinfo, "/usr/local/bin/./tavrel"));
  // The folder above a mount point does not count, nor does the source path from the fourth field.
  // The escaped spelling does not match either, because the table's entry is decoded before
  // comparing.
  EXPECT_FALSE(mountinfo_lists(mountinfo, "/usr/local/bin"));
  EXPECT_FALSE(mountinfo_lists(mountinfo, "/home/me/tavrel"));
  EXPECT_FALSE(mountinfo_lists(mountinfo, "/opt/my\\040tools/tavrel"));
}

// The rename onto a mounted program would fail only after the staged file was written: the swap
// says why before it writes anything.
TEST(MountedProgram, ASwapOntoAMountedProgramWritesNothing) {
  // A real mount usually needs special rights, so only the answer is faked. The other operations
  // still go to the disk and are counted by the base class.
  struct Mounted final : WatchedFs {
    Mounted() : WatchedFs(disk_promotion_fs(), nullptr) {}
    bool is_mount_point(const std::filesystem::path&) override { return true; }
  } fs;
  testing::TempDir dir;
  const auto bin = dir.write("tavrel", "#!old\n", 0755);
  const auto swapped = swap_binary(fs, bin, "#!new\n");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message,
            bin.string() + ": something is mounted onto the program, so no rename can replace it: nothing was changed");
  EXPECT_EQ(swapped.error().next, "update the file mounted there instead, or install the program where nothing is mounted over it");
  // No counted operation ran, and the folder holds just the binary, so not even a staged file was
  // left.
  EXPECT_EQ(fs.count(), 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace tavrel
