/*
 * Exercises the update guard against real files and locks in temporary directories. The reason and
 * evidence tests are tables whose expected messages are compared word for word in most cases. The
 * recovery test plants a signed pending promotion and shows which evidence may clear it. The lock
 * test asks for the lock from a forked child, because a system call filter cannot be taken off
 * again and would otherwise stay with the test process.
 */
#include "cli/src/update/update_guard.hpp"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/services/release/release_verify.hpp"
#include "cli/src/update/promotion.hpp"
#include "testing/release_signer.hpp"
#include "testing/temp_dir.hpp"
#include "testing/program_driver.hpp"

namespace tavrel {
namespace {

TEST(UpdateReasons, AReasonIsNonBlankAtMost1024BytesWithoutControlCharacters) {
  struct Case {
    const char* name;
    std::string value;
    bool ok;
  };
  // The UTF-8 case has 511 + 2 + 511 = 1024 bytes but only 1023 characters, so it sits exactly on
  // the limit when bytes are counted.
  const Case cases[] = {
      {"1024 bytes", std::string(1024, 'r'), true},
      {"1025 bytes", std::string(1025, 'r'), false},
      {"1024 bytes counted in UTF-8", std::string(511, 'r') + "\xc3\xa9" + std::string(511, 'r'), true},
      {"only spaces", "   ", false},
      {"a tab inside", "a\tb", false},
      {"a trailing line feed", "reason\n", false},
      {"DEL", "a\x7f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pointers to members run each case through all three options, one at a time with the other
    // two unset, so the rule cannot drift apart between them.
    for (auto field : {&UpdateArgs::bootstrap_reason, &UpdateArgs::rollback_reason, &UpdateArgs::rebuild_reason}) {
      UpdateArgs args;
      args.*field = c.value;
      auto checked = check_update_reason(args);
      EXPECT_EQ(checked.has_value(), c.ok);
      if (!checked) {
        EXPECT_EQ(checked.error().code, 2);
        // Only the ending is compared, because the message begins with the name of the option
        // under test.
        EXPECT_TRUE(checked.error().message.ends_with(" needs a nonempty reason of at most 1024 bytes without control characters"));
      }
    }
  }
}

// Covers the two stages in turn: first the form of the options alone, then the match between
// well-formed evidence and a release.
TEST(UpdateReasons, BootstrapEvidenceIsTheReviewedDigestAndCommitOfThatVeryRelease) {
  const std::string digest(64, 'a');
  const std::string commit(40, 'c');
  struct Case {
    const char* name;
    std::optional<std::string> reason, asset, source;
    const char* error;
  };
  // An upper-case digest has the right length and is still refused, since only lowercase hex is
  // accepted. The 12-digit commit shows that an abbreviated SHA is not enough.
  const Case cases[] = {
      {"evidence without a reason", std::nullopt, digest, std::nullopt,
       "--bootstrap-asset-sha256 and --bootstrap-source-sha only apply with --bootstrap-reason"},
      {"a reason without a digest", "r", std::nullopt, std::nullopt,
       "--bootstrap-reason needs --bootstrap-asset-sha256 (64 lowercase hex digits)"},
      {"an upper-case digest", "r", std::string(64, 'A'), std::nullopt,
       "--bootstrap-reason needs --bootstrap-asset-sha256 (64 lowercase hex digits)"},
      {"a short commit", "r", digest, std::string(12, 'c'),
       "--bootstrap-source-sha must be a full lowercase 40-digit commit SHA"},
      {"digest and commit", "r", digest, commit, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateArgs args;
    args.bootstrap_reason = c.reason;
    args.bootstrap_asset_sha256 = c.asset;
    args.bootstrap_source_sha = c.source;
    auto evidence = parse_bootstrap_evidence(args);
    if (!c.error) {
      // Two tests in one: the call succeeded, and the optional inside it holds evidence. A success
      // with an empty optional would mean that no bootstrap was asked for.
      ASSERT_TRUE(evidence && *evidence);
      EXPECT_EQ((*evidence)->source_sha, commit);
      continue;
    }
    ASSERT_FALSE(evidence);
    EXPECT_EQ(evidence.error().code, 2);
    EXPECT_EQ(evidence.error().message, c.error);
    EXPECT_EQ(evidence.error().next,
              "review the release with `tavrel update --check`, then pass its asset digest and source commit");
  }

  // Only the commit is filled in, as check_bootstrap_evidence reads nothing else from the
  // manifest.
  ReleaseManifest manifest;
  manifest.source_sha = commit;
  struct Match {
    const char* name;
    std::optional<std::string> source;
    const ReleaseManifest* manifest;
    std::string published;
    const char* why;
  };
  // The evidence digest is the same in every case, so the first one fails through the published
  // digest alone although its commit matches. The two passing cases are a legacy release without a
  // commit and a release whose digest and commit both agree.
  const Match matches[] = {
      {"another signed digest", commit, &manifest, std::string(64, 'b'),
       "the signed asset digest differs from --bootstrap-asset-sha256"},
      {"no commit for a release that names one", std::nullopt, &manifest, digest,
       "the release names a source commit: pass the reviewed --bootstrap-source-sha"},
      {"another commit", std::string(40, 'd'), &manifest, digest, "the release source differs from --bootstrap-source-sha"},
      {"a commit for a legacy release", commit, nullptr, digest,
       "the release has no authenticated source metadata to match --bootstrap-source-sha"},
      {"a legacy release without a commit", std::nullopt, nullptr, digest, nullptr},
      {"the reviewed release", commit, &manifest, digest, nullptr},
  };
  for (const Match& m : matches) {
    SCOPED_TRACE(m.name);
    auto checked = check_bootstrap_evidence(BootstrapEvidence{digest, m.source}, m.manifest, m.published);
    if (!m.why) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, 8);
    EXPECT_EQ(checked.error().message, std::string("bootstrap not authorized: ") + m.why + "; nothing changed");
  }
}

// The order of the three calls matters: the two refusals must leave the record in place, so that
// the last call still has something to recover.
TEST(UpdateReasons, ABootstrapRecoversOnlyThePendingPromotionOfItsOwnRelease) {
  testing::TempDir dir;
  const auto bin = dir.write("tavrel", "#!old\n", 0755);
  testing::TestKey signer;
  const SigningKey key = *parse_signing_key(signer.public_pem());
  testing::ManifestFields fields;
  fields.assets = {{std::string(platform_asset()), sha256_hex("#!new\n")}};
  const auto files = testing::sign_release(signer, fields);
  const SignedRelease evidence{files.manifest, files.sums, files.signature};
  // The binary on disk still has the previous digest, so this record describes a promotion that
  // was interrupted before the swap.
  PendingPromotion pending;
  pending.previous_digest = sha256_hex("#!old\n");
  pending.target_digest = sha256_hex("#!new\n");
  pending.receipt = build_promotion_receipt(nullptr, evidence, evidence, "bootstrap", "adopt",
                                            *parse_release_manifest(files.manifest), 1766000000);
  // The name has to be the one pending_promotion_path gives for `bin`; otherwise no record is
  // found and all three calls succeed without doing anything.
  dir.write("tavrel.promotion.json.pending", pending_promotion_text(pending));

  // The commit is right and only the digest is wrong, so the refusal comes from the digest.
  auto other = recover_pending_for_bootstrap(disk_promotion_fs(), BootstrapEvidence{std::string(64, 'e'), fields.source_sha},
                                             bin, key);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, 8);
  EXPECT_EQ(other.error().message,
            dir.file("tavrel.promotion.json.pending").string() + ": unexpected pending promotion for another release; nothing changed");
  // The digest is right this time, but without a commit the record cannot be tied to the release.
  auto without_commit =
      recover_pending_for_bootstrap(disk_promotion_fs(), BootstrapEvidence{pending.target_digest, std::nullopt}, bin, key);
  EXPECT_FALSE(without_commit);
  EXPECT_TRUE(dir.exists("tavrel.promotion.json.pending"));

  auto own = recover_pending_for_bootstrap(disk_promotion_fs(), BootstrapEvidence{pending.target_digest, fields.source_sha},
                                           bin, key);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_FALSE(dir.exists("tavrel.promotion.json.pending"));
  // Recovery clears the record and leaves the old binary, since the new one had never been put in
  // place.
  EXPECT_EQ(dir.read("tavrel"), "#!old\n");
}

// Runs `body` in a child process, with the system refusing every file lock there as a filesystem
// without locks does when `no_locks`; returns what the child wrote back.
std::string in_child(bool no_locks, const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  // The child works on a copy of this process's memory, so `body` can use what it captured by
  // reference, but its changes do not come back; only the text sent through the pipe does.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (no_locks) {
      // Loads the system call number and compares it with flock. On a match the jump offset is 0,
      // so the next instruction returns ENOLCK; otherwise one instruction is skipped and the call
      // is allowed.
      sock_filter code[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOLCK & SECCOMP_RET_DATA)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
      // An unprivileged process may install a filter only after giving up new privileges, hence
      // the order. If either step fails the child exits with 3, which the parent reports as "child
      // failed".
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        ::_exit(3);
    }
    // What follows ends the child with _exit, so it runs no exit handlers and does not flush
    // output buffers inherited from the parent.
    const std::string text = body();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent's write end is closed before this, since the read ends only when no process holds
  // the pipe open for writing.
  const std::string text = testing::read_until_end(pipe_fds[0], "the guarded child's report");
  ::close(pipe_fds[0]);
  const int status = testing::wait_for_exit(pid, "the guarded child");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

// A lock another update holds and a lock the filesystem cannot give are both exit 7, each with
// its own words: only the first is "another update".
TEST(UpdateLock, BusyAndUnavailableLocksAreToldApart) {
  testing::TempDir dir;
  const auto bin = dir.file("tavrel");
  struct Case {
    const char* name;
    bool no_locks;
    bool held_elsewhere;
    std::string message;
  };
  // Both cases end in exit 7. In the second, the first attempt looks busy, and it is the repeated
  // attempt in lock_promotion that brings out the ENOLCK text.
  const Case cases[] = {
      {"held by another update", false, true, "another update is running for " + bin.string()},
      {"no locks on this filesystem", true, false,
       "cannot lock updates for " + bin.string() + ": " + std::strerror(ENOLCK)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the `if` so that the lock stays held while the child tries for it, and is
    // let go at the end of the iteration.
    std::optional<LockFile> other;
    if (c.held_elsewhere) {
      auto first = lock_promotion(bin);
      ASSERT_TRUE(first) << first.error().message;
      other.emplace(std::move(*first));
    }
    // The child opens the lock file anew, and flock treats that as a separate holder, so the lock
    // taken by its parent does conflict.
    const std::string seen = in_child(c.no_locks, [&] {
      auto got = lock_promotion(bin);
      return got ? std::string("held") : std::to_string(got.error().code) + " " + got.error().message;
    });
    EXPECT_EQ(seen, "7 " + c.message);
  }
  // Once free, the lock is taken again.
  EXPECT_EQ(in_child(false, [&] { return lock_promotion(bin) ? std::string("held") : std::string("refused"); }), "held");
}

}  // namespace
}  // namespace tavrel
