/*
 * Pins the digest format and the input checks from the outside. The task helper builds a valid
 * task from fixed identifiers, and the tests hash it, read its sealed text or spoil one field at a
 * time. The expected digests come from a separate Python script, so a change in key order,
 * escaping or separators shows up as a mismatch even if the C++ code agrees with itself. The
 * literal text in the second digest test then shows where such a mismatch lies.
 */
#include "devkit/src/kit/execution_task.hpp"

#include <gtest/gtest.h>

namespace tavrel::kit {
namespace {

// 64 lower-case hex digits, the exact form that task_seal_text demands of an owner key.
const std::string kOwner = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Also used as the request id in the transition test, where any canonical UUID will do.
const std::string kDelegation = "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b";
const std::string kEpoch = "11111111-2222-4333-8444-555555555555";
const std::string kNonce = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The same tasks as testdata/task_digests.py builds.
ExecutionClaimTask task(ExecutionClaimRole role, std::string head, ExecutionClaimContext context, std::optional<ExecutionReviewSnapshot> review,
                        std::string title, std::string description, AgentKind agent = AgentKind::codex) {
  // sha256 stays empty in the returned task; a test that needs a match fills it in itself.
  ExecutionClaimTask t;
  t.agent = agent;
  t.claim.context = std::move(context);
  // Revision 5 lies within the accepted range but is not part of the digest, so the expected
  // hashes do not depend on it.
  t.claim.delegation = ExecutionDelegationReceipt{kOwner, kDelegation, 5, ExecutionDelegationState::active};
  t.claim.epoch = kEpoch;
  t.claim.run_id = "run-7";
  t.claim.project_id = 42;
  t.claim.issue_iid = 1001;
  t.claim.role = role;
  t.claim.head = std::move(head);
  t.claim.host = "runner-1.lab";
  t.claim.generation = 3;
  t.claim.nonce = kNonce;
  // Revision, state and the two timestamps are not digested either. They hold plausible values
  // here, and IgnoresFieldsOutsideTheDigest changes them.
  t.claim.revision = 8;
  t.claim.state = ExecutionClaimState::reserved;
  t.claim.created_ms = 1700000000000;
  t.claim.updated_ms = 1700000001000;
  t.title = std::move(title);
  t.description = std::move(description);
  t.review = std::move(review);
  return t;
}

ExecutionClaimProvenance provenance(ExecutionNativeAttestation attestation) {
  // Aggregate initialization fills the fields by position, in the order the struct declares them.
  // Several neighbours are strings, so swapping two of those in the struct would still compile and
  // silently change the digests.
  return {kEpoch, "run-6", 2, kNonce, "runner-2.lab", AgentKind::claude, std::string(32, '0'), std::string(64, 'a'),
          std::string(64, 'b'), std::move(attestation)};
}

const AttestationPinnedConfig kPinned{ExecutionNativeProvider::anthropic, "m-1", std::string(64, 'c')};

// The cases together cover the three context kinds and the three attestation kinds, a task with a
// review and tasks without, and both agents.
TEST(TaskDigest, MatchesAnIndependentCanonicalForm) {
  struct Case {
    std::string name;
    ExecutionClaimTask task;
    std::string sha256;  // python3 devkit/src/kit/testdata/task_digests.py
  };
  // The first finding has a line number and quotes that need escaping; the second has no line and
  // a non-ASCII letter. One review thus exercises both forms of "line" and both ways of writing
  // text.
  const ExecutionReviewSnapshot review{"abc123", ExecutionPublicationLens::security_scope, ExecutionReviewVerdict::changes, "m-2",
                              {"m-1", "m-2"}, 9001,
                              {{"F1", "src/a.py", 12, "SQL built from \"input\"", "use parameters"},
                               {"F2", "README.md", std::nullopt, "typo \u00e0 corriger", "fix it"}}};
  const Case cases[] = {
      {"initial author, plain",
       task(ExecutionClaimRole::author, "abc123", ContextInitialAuthor{"issue-1001"}, std::nullopt, "Fix the login",
            "Plain description."),
       "32609fd02fe526e066a2dae528e2f2f5136f2b87fe535159eb95214d906dab96"},
      {"escapes and non-ASCII",
       task(ExecutionClaimRole::author, "abc123", ContextInitialAuthor{"feature/\u00e9t\u00e9"}, std::nullopt,
            "Quote \" backslash \\ tab \t \u00fcber \u2603 \U0001F600",
            std::string("line1\nline2\r\n\b\f\x01\x1f\x7f end \u2028")),
       "8a8a0e14559eb3b48eb0b45b9785f818eb9bce719ff103f6bc55f59cb9be5c51"},
      {"fix author with review",
       task(ExecutionClaimRole::author, "def456",
            ContextFixAuthor{"issue-1001", 77, "pub-1", "abc123", std::string(64, 'd')}, review, "Address review",
            "See the findings."),
       "4db6619243ab0217936d216b3a803b13ab5063744ff110347e0821080467cec7"},
      {"reviewer with telemetry provenance",
       task(ExecutionClaimRole::reviewer, "def456",
            ContextReviewer{provenance(AttestationNativeTelemetry{ExecutionNativeProvider::openai, "gpt", std::string(64, 'e')}),
                            "issue-1001", 77, "pub-2", ExecutionPublicationLens::general},
            std::nullopt, "Review", "", AgentKind::claude),
       "474b77bad9d9bf123a9361718230964cece631bf06bbf22441c91030d4a68b2b"},
      {"reviewer with unknown attestation",
       task(ExecutionClaimRole::reviewer, "def456",
            ContextReviewer{provenance(AttestationUnknown{}), "b", 1, "p", ExecutionPublicationLens::general}, std::nullopt,
            "Review", "d"),
       "ecce4dd54f18636b35d0b3477d48f21dfc0bbe61e5af49af78a09810121e172b"},
      {"reviewer with pinned config",
       task(ExecutionClaimRole::reviewer, "h", ContextReviewer{provenance(kPinned), "b", 1, "p", ExecutionPublicationLens::security_scope},
            std::nullopt, "t", "d"),
       "237b70c4919e152d612555ac8380e48ae46008479d19d47a77b4d262f9abd71e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares an optional with a string: a refused task gives an empty optional, which equals no
    // string, so it fails here without being dereferenced.
    EXPECT_EQ(task_digest(c.task), c.sha256);
    // The table is const, so the digest goes into a copy. sha256 is not an input to the digest, so
    // filling it in leaves the hash unchanged.
    ExecutionClaimTask with_digest = c.task;
    with_digest.sha256 = c.sha256;
    EXPECT_TRUE(task_digest_matches(with_digest));
  }
}

// Compares the text itself, not its hash, so a failure prints the differing bytes. The empty
// "available" list and the finding without a line show how absent data is written.
TEST(TaskDigest, WritesEscapesAndNullLineAsSpecified) {
  ExecutionReviewSnapshot review{"h", ExecutionPublicationLens::general, ExecutionReviewVerdict::approve, "m", {}, 1,
                        {{"F", "p", std::nullopt, "d", "f"}}};
  auto input = task_seal_text(task(ExecutionClaimRole::author, "h", ContextInitialAuthor{"b"}, review, "a\nb", "\x01"));
  // ASSERT ends the test here if there is no text, before the dereference below.
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(*input,
            "[\"" + kEpoch + "\",\"run-7\",42,1001,\"author\",\"h\",\"runner-1.lab\",3,\"" + kNonce + "\",\"" +
                kDelegation + "\",\"" + kOwner +
                "\",\"codex\",{\"kind\":\"initial_author\",\"branch\":\"b\"},"
                "{\"head\":\"h\",\"lens\":\"general\",\"verdict\":\"approve\",\"model\":\"m\",\"available\":[],"
                "\"note_id\":1,\"findings\":[{\"id\":\"F\",\"path\":\"p\",\"line\":null,\"description\":\"d\","
                "\"fix\":\"f\"}]},\"a\\nb\",\"\\u0001\"]");
}

// Changes the undigested fields in one go and expects the same text. A claim can thus move from
// reserved to running, or its delegation be revoked, without invalidating the digest of its task.
TEST(TaskDigest, IgnoresFieldsOutsideTheDigest) {
  const ExecutionClaimTask base = task(ExecutionClaimRole::author, "h", ContextInitialAuthor{"b"}, std::nullopt, "t", "d");
  ExecutionClaimTask other = base;
  other.claim.state = ExecutionClaimState::running;
  other.claim.revision = 99;
  other.claim.created_ms = 1;
  other.claim.updated_ms = 2;
  other.claim.invocation = std::string(32, 'f');
  other.claim.delegation->state = ExecutionDelegationState::revoked;
  // The new value must itself be in range, since task_seal_text checks the revision although it
  // does not write it.
  other.claim.delegation->revision = 6;
  // The digest cannot cover the field that stores it, or filling that field in would change the
  // result.
  other.sha256 = "x";
  EXPECT_EQ(task_seal_text(base), task_seal_text(other));
}

// Each row makes one change to a valid task, so a refusal can come only from that change. Rows at
// a limit are paired with rows just past it, which pins the bounds to the exact value.
TEST(TaskDigest, RefusesTasksUnfitToDigest) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(ExecutionClaimTask&);
    bool digested;
  };
  const Case cases[] = {
      {"no delegation", [](ExecutionClaimTask& t) { t.claim.delegation.reset(); }, false},
      {"no context", [](ExecutionClaimTask& t) { t.claim.context.reset(); }, false},
      {"upper-case delegation id",
       [](ExecutionClaimTask& t) { t.claim.delegation->delegation_id = "6F1C2B3A-4D5E-4F60-8A9B-0C1D2E3F4A5B"; }, false},
      {"owner key of 63 digits", [](ExecutionClaimTask& t) { t.claim.delegation->owner_key.pop_back(); }, false},
      {"owner key upper case",
       [](ExecutionClaimTask& t) { t.claim.delegation->owner_key = std::string(64, 'A'); }, false},
      {"revision 0", [](ExecutionClaimTask& t) { t.claim.delegation->revision = 0; }, false},
      {"revision 2^53", [](ExecutionClaimTask& t) { t.claim.delegation->revision = 9007199254740992ull; }, false},
      {"revision 2^53-1", [](ExecutionClaimTask& t) { t.claim.delegation->revision = 9007199254740991ull; }, true},
      {"title of 4096 bytes of two-byte letters",
       [](ExecutionClaimTask& t) {
         t.title.clear();
         // 2048 letters of two bytes each make exactly 4096 bytes, which is accepted. The next row
         // has 4095 + 2 = 4097 bytes but only 4096 characters, so a limit counted in characters
         // would wrongly let it pass.
         for (int i = 0; i < 2048; ++i) t.title += "\u00e9";
       },
       true},
      {"title of 4097 bytes", [](ExecutionClaimTask& t) { t.title = std::string(4095, 'a') + "\u00e9"; }, false},
      {"description of 256 KiB", [](ExecutionClaimTask& t) { t.description = std::string(262144, 'x'); }, true},
      {"description over 256 KiB", [](ExecutionClaimTask& t) { t.description = std::string(262145, 'x'); }, false},
      {"ill-formed UTF-8", [](ExecutionClaimTask& t) { t.description = "\xff"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row so that one row's change does not carry over to the next.
    ExecutionClaimTask t = task(ExecutionClaimRole::author, "h", ContextInitialAuthor{"b"}, std::nullopt, "t", "d");
    c.change(t);
    EXPECT_EQ(task_seal_text(t).has_value(), c.digested);
    if (!c.digested) {
      // A task that cannot be digested must not match, whatever its sha256 holds.
      EXPECT_FALSE(task_digest_matches(t));
    }
  }
}

// The starting transition already sits on both limits, generation 1 and revision 2^53-1, and has
// no invocation. Its acceptance therefore covers the edges of the range and the optional field.
TEST(ExecutionClaimTransition, ChecksIdsNumbersAndInvocation) {
  const ExecutionClaimTransition good{kEpoch, kDelegation, 1, 9007199254740991ull, kNonce, ExecutionClaimState::running, std::nullopt};
  EXPECT_TRUE(validate_claim_transition(good));
  struct Case {
    std::string name;
    void (*change)(ExecutionClaimTransition&);
    bool valid;
  };
  // The rejected ids each break one rule. The epoch has an upper-case last digit, the request id
  // has the right length of 36 but a letter where index 8 needs a dash, and the nonce is cut to 35
  // characters.
  const Case cases[] = {
      {"invocation of 32 hex digits", [](ExecutionClaimTransition& t) { t.invocation = std::string(32, 'a'); }, true},
      {"invocation upper case", [](ExecutionClaimTransition& t) { t.invocation = std::string(32, 'A'); }, false},
      {"invocation of 31 digits", [](ExecutionClaimTransition& t) { t.invocation = std::string(31, 'a'); }, false},
      {"generation 0", [](ExecutionClaimTransition& t) { t.expected_generation = 0; }, false},
      {"revision 2^53", [](ExecutionClaimTransition& t) { t.expected_revision = 9007199254740992ull; }, false},
      {"upper-case epoch", [](ExecutionClaimTransition& t) { t.expected_epoch = "11111111-2222-4333-8444-55555555555A"; }, false},
      {"request id without dashes", [](ExecutionClaimTransition& t) { t.request_id = std::string(36, 'a'); }, false},
      {"nonce too short", [](ExecutionClaimTransition& t) { t.nonce.pop_back(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy keeps the rows independent of each other and of their order.
    ExecutionClaimTransition t = good;
    c.change(t);
    EXPECT_EQ(validate_claim_transition(t), c.valid);
  }
}

}  // namespace
}  // namespace tavrel::kit
