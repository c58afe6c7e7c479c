/*
 * Checks choose_update_action as a decision table: every case gives the inputs of one update and
 * the whole choice expected from them, labelled with the number of the row that must decide. All
 * manifests are measured against one shared receipt whose installed and high-water release are the
 * same build, so the cases vary only in what is published, whether the receipt is passed, whether
 * the bytes match and which reason is given. Some inputs would also satisfy a later row, which
 * shows that the earlier one wins.
 */
#include "cli/src/update/update_action.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

const std::string kAsset(platform_asset());
// The repeated digit makes the expected text easy to follow: rows 4 and 10 report the high water
// as the first 12 digits of this SHA, bbbbbbbbbbbb.
const std::string kHwSha(40, 'b');
const std::string kOlderSha(40, 'a');
const std::string kNewerSha(40, 'c');
const std::string kHwDigest(64, '1');
const std::string kOtherDigest(64, '2');

// Project, channel and ref are fixed, so two manifests differ only in source, ancestry, pipeline
// IID and digest unless a field is changed afterwards. Each ancestor list passed in this test
// begins with the commit itself.
ReleaseManifest release(std::string sha, std::vector<std::string> ancestors, std::uint64_t iid, std::string digest) {
  ReleaseManifest m;
  m.format = 1;
  m.project = "lab/tavrel";
  m.channel = "beta";
  m.source_ref = "main";
  m.source_sha = std::move(sha);
  m.first_parent_ancestors = std::move(ancestors);
  m.pipeline_iid = iid;
  m.version = "1.0";
  m.assets = {{kAsset, std::move(digest)}};
  return m;
}

TEST(UpdateAction, TheFirstRowThatHoldsDecides) {
  const ReleaseManifest high = release(kHwSha, {kHwSha, kOlderSha}, 10, kHwDigest);
  VerifiedReceipt receipt;
  // Rows 4 and 10 expect no new action and show this recorded one again, as "promote; high-water
  // bbbbbbbbbbbb".
  receipt.receipt.action = "promote";
  receipt.installed = high;
  receipt.high_water = high;
  const ReleaseManifest same = high;
  // Commit, IID and digest stay those of the high water, so only the ref can make row 9 refuse.
  ReleaseManifest other_ref = high;
  other_ref.source_ref = "feature";
  // Its ancestors do not include the high-water commit, so it is no descendant: row 11 needs a
  // rollback reason, and in row 12 a rebuild reason does not take its place.
  const ReleaseManifest older = release(kOlderSha, {kOlderSha}, 9, kOtherDigest);
  // Lists the high-water commit among its ancestors, which is why row 13 promotes it without any
  // reason.
  const ReleaseManifest newer = release(kNewerSha, {kNewerSha, kHwSha}, 11, kOtherDigest);
  // IID 10 is not above the recorded 10, so row 14 refuses it even with a rebuild reason.
  const ReleaseManifest same_source_same_iid = release(kHwSha, {kHwSha}, 10, kOtherDigest);
  // IID 12 is above 10, and the digest is unchanged, so row 15 is a plain promote; the same IID
  // with another digest, below, depends on the rebuild reason (rows 16 and 17).
  const ReleaseManifest rebuilt_identical = release(kHwSha, {kHwSha}, 12, kHwDigest);
  const ReleaseManifest rebuilt_other = release(kHwSha, {kHwSha}, 12, kOtherDigest);

  // A null reason leaves that input unset, and a null action or error expects an empty optional. A
  // null published manifest is a release without source metadata.
  struct Case {
    const char* row;
    const ReleaseManifest* published;
    bool with_receipt;
    std::string digest;
    bool match;
    const char* bootstrap;
    const char* rollback;
    const char* rebuild;
    const char* promotion;
    const char* action;
    // Compared for refusals too: row 8 expects kPublished beside its error, while the other
    // refused rows expect kNone.
    NextHighWater high_water;
    const char* error;
  };
  // Rows 6 and 7 differ only in the bootstrap reason, 16 and 17 only in the rebuild reason. The
  // second case of row 14 publishes the manifest that row 10 finds already installed, but here the
  // bytes differ, as they do after a rollback, and a rollback reason does not get it accepted.
  const Case cases[] = {
      {"1", nullptr, false, kHwDigest, true, nullptr, nullptr, nullptr,
       "unknown: legacy signed release matches installed bytes", nullptr, NextHighWater::kNone, nullptr},
      {"2", nullptr, false, kHwDigest, false, "legacy", nullptr, nullptr,
       "legacy-bootstrap: source ordering remains unknown", "legacy-bootstrap", NextHighWater::kNone, nullptr},
      {"3", nullptr, false, kHwDigest, false, nullptr, nullptr, nullptr, "unknown", nullptr, NextHighWater::kNone,
       "this signed release predates authenticated source metadata; pass --bootstrap-reason after reviewing the legacy "
       "transition"},
      {"4", nullptr, true, kHwDigest, true, nullptr, nullptr, nullptr, "promote; high-water bbbbbbbbbbbb", nullptr,
       NextHighWater::kNone, nullptr},
      {"5", nullptr, true, kOtherDigest, false, "ignored", nullptr, nullptr, "unknown", nullptr, NextHighWater::kNone,
       "the portal release has no authenticated source metadata; it cannot replace a receipt-tracked binary"},
      {"6", &newer, false, kOtherDigest, true, "adopt", nullptr, nullptr, "bootstrap", "bootstrap",
       NextHighWater::kPublished, nullptr},
      {"7", &newer, false, kOtherDigest, true, nullptr, nullptr, nullptr, "anchored_existing", "anchored_existing",
       NextHighWater::kPublished, nullptr},
      {"8", &newer, false, kOtherDigest, false, nullptr, nullptr, nullptr, "unknown", nullptr,
       NextHighWater::kPublished,
       "installed source is unknown; pass --bootstrap-reason to establish the first monotonic receipt"},
      {"9", &other_ref, true, kHwDigest, false, "no help", nullptr, nullptr, "unknown", nullptr, NextHighWater::kNone,
       "published project/channel/ref differs from the verified receipt; bootstrap is required"},
      {"10", &same, true, kHwDigest, true, nullptr, nullptr, nullptr, "promote; high-water bbbbbbbbbbbb", nullptr,
       NextHighWater::kNone, nullptr},
      {"11", &older, true, kOtherDigest, false, nullptr, "incident 4", nullptr, "rollback", "rollback",
       NextHighWater::kKept, nullptr},
      {"12", &older, true, kOtherDigest, false, nullptr, nullptr, "not this", "unknown", nullptr, NextHighWater::kNone,
       "published source is not a descendant of the recorded high-water source; use --rollback-reason for an "
       "authorized rollback"},
      {"13", &newer, true, kOtherDigest, false, nullptr, nullptr, nullptr, "promote", "promote",
       NextHighWater::kPublished, nullptr},
      {"14", &same_source_same_iid, true, kOtherDigest, false, nullptr, nullptr, "why", "unknown", nullptr,
       NextHighWater::kNone, "a rebuild of the same source must have a newer pipeline IID"},
      {"14, the high water itself after a rollback", &same, true, kHwDigest, false, nullptr, "again", nullptr,
       "unknown", nullptr, NextHighWater::kNone, "a rebuild of the same source must have a newer pipeline IID"},
      {"15", &rebuilt_identical, true, kHwDigest, false, nullptr, nullptr, nullptr, "promote", "promote",
       NextHighWater::kPublished, nullptr},
      {"16", &rebuilt_other, true, kOtherDigest, false, nullptr, nullptr, "toolchain fix", "rebuild", "rebuild",
       NextHighWater::kPublished, nullptr},
      {"17", &rebuilt_other, true, kOtherDigest, false, nullptr, nullptr, nullptr, "unknown", nullptr,
       NextHighWater::kNone, "a different artifact for the same source needs --rebuild-reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("row ") + c.row);
    ActionInputs in;
    in.published = c.published;
    in.receipt = c.with_receipt ? &receipt : nullptr;
    in.asset = kAsset;
    in.published_digest = c.digest;
    in.bytes_match = c.match;
    if (c.bootstrap) in.bootstrap_reason = c.bootstrap;
    if (c.rollback) in.rollback_reason = c.rollback;
    if (c.rebuild) in.rebuild_reason = c.rebuild;
    const ActionChoice choice = choose_update_action(in);
    EXPECT_EQ(choice.promotion, c.promotion);
    EXPECT_EQ(choice.action, c.action ? std::optional<std::string>(c.action) : std::nullopt);
    EXPECT_EQ(choice.next_high_water, c.high_water);
    EXPECT_EQ(choice.error, c.error ? std::optional<std::string>(c.error) : std::nullopt);
    // The reason must come from the option that belongs to the action, not from whichever was
    // given. The suffix test covers both "bootstrap" and "legacy-bootstrap"; "promote" and
    // "anchored_existing" carry no reason.
    const char* reason = c.action == nullptr ? nullptr
                         : std::string_view(c.action) == "rollback" ? c.rollback
                         : std::string_view(c.action) == "rebuild" ? c.rebuild
                         : std::string_view(c.action).ends_with("bootstrap") ? c.bootstrap
                                                                             : nullptr;
    EXPECT_EQ(choice.reason, reason ? std::optional<std::string>(reason) : std::nullopt);
  }
}

}  // namespace
}  // namespace tavrel
