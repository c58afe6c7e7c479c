/*
 * Exercises the delivery proofs with stamp files in a temporary folder and with hand-made GitLab
 * JSON. Most tests walk a table of cases in which an empty reason stands for success, and compare
 * the full error text, so rewording a message in the code breaks them. `stamp` and `mr` build the
 * valid input and each case spoils one part of it. The fixture shas are told apart by their first
 * twelve digits, as the expected messages show: a for `kHead`, b for `kBase`, c for `kOlder`.
 */
#include "cli/src/services/loop_delivery/delivery.hpp"

#include <gtest/gtest.h>

#include "testing/delivery_scene.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using namespace delivery_fixture;
using nlohmann::json;

// An empty `pass` or `verifier` drops its line, while the head and base lines are always written
// for the fixture's shas.
std::string stamp(std::string_view pass, std::string_view verifier, std::string_view eol = "\n") {
  std::string text;
  for (const std::string& line : {std::string(pass), "head " + kHead, "base " + kBase, std::string(verifier)})
    if (!line.empty()) text += line + std::string(eol);
  return text;
}

// `update` replaces whole top-level keys, so `extra` can add a pipeline or overwrite "sha", but a
// "diff_refs" in it would replace the nested object entirely.
json mr(json extra = json::object()) {
  json value{{"sha", kHead}, {"diff_refs", {{"base_sha", kBase}}}};
  value.update(extra);
  return value;
}

// The CRLF case also reverses the order of the lines and leaves PASS unterminated, which shows
// that position does not count. The byte 0xff cannot occur in UTF-8, and such a file is reported
// just like an absent one.
TEST(DeliveryStamps, StampFilesAreCheckedRuleByRule) {
  testing::TempDir dir;
  // `head` and `base` are what the checker is asked about; `content` is what lies on disk, so the
  // two can disagree.
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    std::string head;
    std::optional<std::string> base;
    std::optional<std::string> reason;
  } cases[] = {
      {"a valid stamp", stamp("PASS", "gate offline-v4"), kHead, kBase, std::nullopt},
      {"CRLF lines, no final line feed", "gate offline-v3\r\nhead " + kHead + "\r\nbase " + kBase + "\r\nPASS", kHead,
       kBase, std::nullopt},
      {"PASS with a blank", stamp("PASS ", "gate offline-v4"), kHead, kBase, "the stamp has no PASS line"},
      {"an offline-v2 verifier", stamp("PASS", "gate offline-v2"), kHead, kBase,
       "the stamp has no known verifier version (gate offline-v3 or later)"},
      {"another base", stamp("PASS", "gate offline-v4"), kHead, kOlder,
       "the stamp's base is not the merge base cccccccccccc"},
      {"no merge base", stamp("PASS", "gate offline-v4"), kHead, std::nullopt,
       "GitLab gave no merge base for the merge request"},
      {"a short merge base", stamp("PASS", "gate offline-v4"), kHead, "bbbb", "GitLab gave no merge base for the merge request"},
      {"a head that would climb out", std::nullopt, "../" + kHead, kBase, "`../" + kHead + "` is not a full commit sha"},
      {"no file", std::nullopt, kHead, kBase, "no stamp file"},
      {"not UTF-8", "PASS\n\xff\n", kHead, kBase, "no stamp file"},
      {"the stamp the loop writes", loop_verify_stamp_text(kHead, kBase), kHead, kBase, std::nullopt},
      {"the loop's stamp of another base", loop_verify_stamp_text(kHead, kOlder), kHead, kBase,
       "the stamp's base is not the merge base " + kBase.substr(0, 12)},
  };
  // The constructor of `VerifyStampFolder` is private, so the test has to get its folder through
  // the environment variable, as other callers do.
  const auto stamps = resolve_verify_stamp_dir(Env({{"TAVREL_VERIFY_DIR", dir.path().string()}}, "."));
  ASSERT_TRUE(stamps);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one file name, so a stamp left by the case before would turn "no file" into
    // a success.
    std::filesystem::remove(dir.file(kHead));
    // Written under `kHead` whatever `c.head` says. The "../" head is refused as text, before a
    // file is looked for.
    if (c.content) dir.write(kHead, *c.content);
    const StampResult result = check_stamp_base(*stamps, c.head, c.base);
    if (c.reason) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.reason);
    } else {
      ASSERT_TRUE(result) << result.error();
      // The outer value says proven, the inner one says that a time is known; both are needed
      // before the double dereference below.
      ASSERT_TRUE(*result);
      // The file was written moments ago, so its time in Unix seconds must be above this floor; a
      // zero or tiny value would fail.
      EXPECT_GT(**result, 1'600'000'000u);
    }
  }
  // Covers a carriage return in the middle and a last line without a line feed.
  EXPECT_TRUE(stamp_has_line("a\r\nPASS", "PASS"));
  // v3 stands first in the text, yet v4 is the answer, so the search goes by version and not by
  // line.
  EXPECT_EQ(stamp_verifier_version("gate offline-v3\ngate offline-v4\n"), "gate offline-v4");
}

// The CI cases set no stamp folder, so a success there can come from the pipeline alone. When the
// fallback does not apply, the reason stays the one found before it.
TEST(DeliveryStamps, TheMergeRequestsStampAndTheCiFallback) {
  testing::TempDir dir;
  const json green_head{{"head_pipeline", {{"status", "success"}, {"sha", kHead}}}};
  // Green, but for another commit: the fallback must refuse it although the status is "success".
  const json green_older{{"head_pipeline", {{"status", "success"}, {"sha", kOlder}}}};
  struct Case {
    const char* what;
    Env::Vars vars;
    json merge_request;
    std::optional<std::string> reason;
  } cases[] = {
      {"no folder", {}, mr(), "neither TAVREL_VERIFY_DIR nor HOME is set"},
      {"an empty folder variable falls back to HOME", {{"TAVREL_VERIFY_DIR", ""}, {"HOME", dir.path().string()}}, mr(),
       "no stamp file"},
      {"without HOME, the Windows home is no folder", {{"USERPROFILE", dir.path().string()}}, mr(),
       "neither TAVREL_VERIFY_DIR nor HOME is set"},
      {"no diff_refs", {{"TAVREL_VERIFY_DIR", dir.path().string()}}, json{{"sha", kHead}},
       "GitLab gave no merge base for the merge request"},
      {"CI verify with a green head pipeline of the head", {{"TAVREL_CI_VERIFY", "1"}}, mr(green_head), std::nullopt},
      {"CI verify with a green pipeline of an older sha", {{"TAVREL_CI_VERIFY", "1"}}, mr(green_older),
       "neither TAVREL_VERIFY_DIR nor HOME is set"},
      {"a green head pipeline without CI verify", {}, mr(green_head), "neither TAVREL_VERIFY_DIR nor HOME is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StampResult result = read_local_verify_stamp(Env(c.vars, "."), c.merge_request);
    if (c.reason) {
      ASSERT_FALSE(result);
      // The prefix shows the first twelve digits of the head, and the reason sits between the
      // colon and the advice.
      EXPECT_EQ(result.error(), "no valid local verify stamp for aaaaaaaaaaaa: " + *c.reason +
                                    "; run `just verify` on that commit and push");
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_FALSE(*result);  // proven without a stamp time
    }
  }
  // Written only after the table has run, because its HOME case uses the same folder and expects
  // "no stamp file".
  dir.write(".cache/tavrel/verify/" + kHead, stamp("PASS", "gate offline-v4"));
  // With TAVREL_VERIFY_DIR unset, this also proves the path below HOME.
  EXPECT_TRUE(read_local_verify_stamp(Env({{"HOME", dir.path().string()}}, "."), mr()));
  EXPECT_EQ(describe_local_stamp(Env({{"HOME", dir.path().string()}}, "."), mr()), "base " + kBase + " gate offline-v4");
  // The description applies no other rule: a stamp without PASS still names its verifier.
  dir.write(".cache/tavrel/verify/" + kHead, "gate offline-v3\n");
  EXPECT_EQ(describe_local_stamp(Env({{"HOME", dir.path().string()}}, "."), mr()), "base " + kBase + " gate offline-v3");
  // Without "diff_refs" there is no merge base to put into the description, even though the stamp
  // on disk names a verifier.
  EXPECT_FALSE(describe_local_stamp(Env({{"HOME", dir.path().string()}}, "."), json{{"sha", kHead}}));
  // A numeric sha is treated as missing, so no file name is formed from it.
  EXPECT_FALSE(describe_local_stamp(Env({{"HOME", dir.path().string()}}, "."), mr({{"sha", 7}})));
}

// A stamp pointer selects local delivery and null selects CI. The local case with a green pipeline
// and an invalid stamp stays not green: the pipeline fallback belongs to
// `read_local_verify_stamp`, not to `head_proof_state`.
TEST(DeliveryProof, HeadProofStatesInBothDeliveryModes) {
  // The 5 is an arbitrary time; only the presence of a result matters to these functions.
  const StampResult valid = std::optional<std::uint64_t>(5);
  const StampResult invalid = std::unexpected(std::string("no stamp file"));
  // Takes the sha as well, so that a case can pair a status with the head or with an older commit.
  const auto pipeline = [](const char* status, const std::string& sha) {
    return mr({{"head_pipeline", {{"status", status}, {"sha", sha}}}});
  };
  struct Case {
    const char* what;
    json merge_request;
    // Points at the results declared above, which must stay alive while the table is used.
    const StampResult* stamp;
    std::optional<HeadProof> proof;
  } cases[] = {
      {"a draft", mr({{"draft", true}}), &valid, std::nullopt},
      {"work in progress", mr({{"work_in_progress", true}}), nullptr, std::nullopt},
      {"local: a valid stamp", pipeline("running", kHead), &valid, HeadProof::kGreen},
      {"local: the head's pipeline failed", pipeline("failed", kHead), &valid, HeadProof::kNotGreen},
      {"local: an older pipeline failed", pipeline("failed", kOlder), &valid, HeadProof::kGreen},
      {"local: no valid stamp", pipeline("success", kHead), &invalid, HeadProof::kNotGreen},
      {"ci: success", pipeline("success", kOlder), nullptr, HeadProof::kGreen},
      {"ci: waiting for a runner", pipeline("waiting_for_resource", kHead), nullptr, HeadProof::kPending},
      {"ci: canceled", pipeline("canceled", kHead), nullptr, HeadProof::kNotGreen},
      {"ci: no pipeline", mr(), nullptr, HeadProof::kNotGreen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(head_proof_state(c.merge_request, c.stamp), c.proof);
  }
  // Both a failed pipeline and a valid stamp are given, and the failure wins.
  EXPECT_EQ(local_verify_status(pipeline("failed", kHead), &valid), "failed");
  // An invalid stamp gives no status at all; "failed" is kept for a failed pipeline.
  EXPECT_EQ(local_verify_status(mr(), &invalid), std::nullopt);
}

// The id 7.5 is there because 7 is trusted: rounding it down would let that author through. For
// another base, the message names the merge base that was wanted, b's, and not the one in the
// description.
TEST(DeliveryProof, VerifyCommitStatusesProveTheHeadOnlyFromTrustedAuthors) {
  // Starts from a status that passes each check, so a refusal can be traced to the one field a
  // case replaces. An "author" in `extra` replaces the whole object, username included.
  const auto status = [](json extra) {
    json value{{"name", "tavrel/verify"},
               {"sha", kHead},
               {"status", "success"},
               {"author", {{"id", 100}, {"username", "tavrel-agent"}}},
               {"description", "base " + kBase + " gate offline-v4"},
               {"created_at", "2026-12-28T10:00:00Z"}};
    // `status({})` passes a null value, and `update` accepts only objects.
    if (extra.is_object()) value.update(extra);
    return value;
  };
  // 100 is the author in the default status; 7 is a second entry, used by the case where a later
  // status wins.
  const std::vector<std::uint64_t> trusted = {100, 7};
  struct Case {
    const char* what;
    json statuses;
    // Holds either the expected creation time or the expected reason, so one comparison covers
    // both outcomes.
    std::expected<std::string, std::string> answer;
  } cases[] = {
      {"the bot's status", json::array({status({})}), "2026-12-28T10:00:00Z"},
      {"a null sha counts as the head's", json::array({status({{"sha", nullptr}, {"created_at", "t2"}})}), "t2"},
      {"another sha is ignored", json::array({status({{"sha", kOlder}})}),
       std::unexpected("no `tavrel/verify` commit status on the head")},
      {"another author", json::array({status({{"author", {{"id", 55}, {"username", "mallory"}}}})}),
       std::unexpected("the `tavrel/verify` status was set by mallory (id 55), neither the dispatcher's bot nor in "
                       "TAVREL_VERIFY_STATUS_AUTHORS")},
      {"a fractional id is shown as it is", json::array({status({{"author", {{"id", 7.5}, {"username", "y"}}}})}),
       std::unexpected("the `tavrel/verify` status was set by y (id 7.5), neither the dispatcher's bot nor in "
                       "TAVREL_VERIFY_STATUS_AUTHORS")},
      {"an author without id", json::array({status({{"author", {{"username", "x"}}}})}),
       std::unexpected("the `tavrel/verify` status was set by x (id ?), neither the dispatcher's bot nor in "
                       "TAVREL_VERIFY_STATUS_AUTHORS")},
      {"failed", json::array({status({{"status", "failed"}})}), std::unexpected("the `tavrel/verify` status is failed")},
      {"another base", json::array({status({{"description", "base " + kOlder + " gate offline-v4"}})}),
       std::unexpected("the `tavrel/verify` status is for another merge base than bbbbbbbbbbbb")},
      {"an old verifier", json::array({status({{"description", "base " + kBase + " gate offline-v2"}})}),
       std::unexpected("the `tavrel/verify` status has no known verifier version")},
      {"no creation time", json::array({status({{"created_at", 5}})}),
       std::unexpected("the `tavrel/verify` status has no creation time")},
      {"a later good one wins over an earlier refusal",
       json::array({status({{"status", "failed"}}), status({{"author", {{"id", 7}}}, {"created_at", "t3"}})}), "t3"},
      {"the last refusal is the reason",
       json::array({status({{"status", "failed"}}), status({{"status", nullptr}})}),
       std::unexpected("the `tavrel/verify` status is unknown")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_verify_commit_status(c.statuses, mr(), trusted), c.answer);
  }
  // The status itself is good, but the merge base is checked before the list is read, so nothing
  // in the list can help.
  EXPECT_EQ(check_verify_commit_status(json::array({status({})}), json{{"sha", kHead}}, trusted),
            std::unexpected(std::string("GitLab gave no merge base for the merge request")));
}

TEST(DeliveryProof, OwnerAreasAndDependencyManifests) {
  // The labels come in the opposite order to the result, which shows that the table decides.
  EXPECT_EQ(owner_area_key({"owner::portal", "owner::corvexa"}), "corvexa+portal");
  // "owner::Portal" differs in case and is ignored without spoiling the label that does match.
  EXPECT_EQ(owner_area_key({"owner::miltrane", "owner::Portal"}), "miltrane");
  EXPECT_FALSE(owner_area_key({"agent::ready"}));
  // The refused paths each miss by a little: a suffix after a known name, a missing ".txt", or a
  // small first letter.
  struct Case {
    const char* path;
    bool manifest;
  } cases[] = {{"requirements-dev.txt", true}, {"requirements.txt", true}, {"docs/package.json.md", false},
               {"web/package.json", true},     {"portal/Cargo.lock", true}, {"requirements", false},
               {"cargo.toml", false},          {"a/requirements.txt.bak", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_dependency_manifest(c.path), c.manifest);
  }
}

// The lengths 39 and 41 sit on either side of 40. "../" with 37 letters is exactly 40 characters
// long, so only the digit test can refuse it.
TEST(DeliveryStamps, FullCommitShas) {
  struct Case {
    std::string text;
    bool full;
  } cases[] = {{std::string(40, 'a'), true},  {std::string(64, 'F'), true}, {std::string(39, 'a'), false},
               {std::string(41, 'a'), false}, {std::string(40, 'g'), false}, {"../" + std::string(37, 'a'), false},
               {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_full_commit_sha(c.text), c.full);
  }
}

}  // namespace
}  // namespace tavrel
