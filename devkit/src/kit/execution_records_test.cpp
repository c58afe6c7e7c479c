/*
 * Exercises the record readers, the reservation check and the writers through their public
 * functions. Most tests start from a well-formed record, apply one small change per table row and
 * compare only whether the result still reads or still validates, so each row pins a single rule.
 * The fixtures come in object and array form, since both must be accepted. Writer tests compare
 * the dumped text byte for byte, which ties the key order down as well. The grant tests also look
 * at the error text, as no other reader returns one.
 */
#include "devkit/src/kit/execution_records.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace tavrel::kit {
namespace {

using json = nlohmann::json;

// Lower-case with dashes, the form `validate_claim_reserve` asks for. It must stay above
// `kReserve`, which is built from it during start-up: variables like these are initialized from
// top to bottom within a source.
const std::string kUuid = "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b";
// Forty lower-case hexadecimal digits, the shorter of the two accepted lengths.
const std::string kHead = std::string(40, 'a');

// Returns a new value on each call, so a row may alter its copy without touching the next. Two
// optional members are filled in and `invocation` is null, which covers both ways of giving them.
json receipt() {
  return json{{"context", {{"kind", "initial_author"}, {"branch", "main"}}},
              {"delegation", {{"owner_key", std::string(64, '0')}, {"delegation_id", kUuid}, {"revision", 1},
                              {"state", "active"}}},
              {"epoch", kUuid},
              {"run_id", kUuid},
              {"project_id", 42},
              {"issue_iid", 7},
              {"role", "author"},
              {"head", kHead},
              {"host", "runner-1"},
              {"generation", 3},
              {"nonce", kUuid},
              {"revision", 8},
              {"state", "running"},
              {"invocation", nullptr},
              {"created_ms", 1700000000000},
              {"updated_ms", 1700000001000}};
}

// One-letter texts on purpose: the reader asks for strings, not for UUIDs or digests. The
// attestation has the one status that needs no further members.
json provenance() {
  return json{{"epoch", "e"},       {"run_id", "r"},      {"generation", 2},          {"nonce", "n"},
              {"host", "h"},        {"agent", "claude"},  {"invocation", "i"},        {"task_sha256", "t"},
              {"template_sha256", "p"}, {"attestation", {{"status", "unknown"}}}};
}

// The deepest fixture: receipt, context, provenance, attestation. Rows that alter its inner parts
// show that a fault several levels down still refuses the receipt.
json reviewer_context() {
  return json{{"kind", "reviewer"},      {"author_provenance", provenance()}, {"branch", "b"},
              {"merge_request_iid", 5},  {"author_publication_id", kUuid},    {"lens", "general"}};
}

// The receipt's members in declaration order, as the array form gives them.
json receipt_array() {
  // The keys are listed by hand because a JSON object iterates in sorted order, not in the order
  // of declaration. `at` throws if a name is missing from `receipt()`, so the two cannot drift
  // apart unnoticed.
  const json r = receipt();
  json a = json::array();
  for (const char* key : {"context", "delegation", "epoch", "run_id", "project_id", "issue_iid", "role", "head", "host",
                          "generation", "nonce", "revision", "state", "invocation", "created_ms", "updated_ms"})
    a.push_back(r.at(key));
  return a;
}

// The table covers the closed key set, both forms, number kinds and limits, exact words, and each
// kind of context. For instance 18446744073709551615 reads as a project, since the 2^53-1 limit
// belongs to the reservation check and not to the reader.
TEST(ClaimReceiptReading, ClosedRecordsOfExactKinds) {
  struct Case {
    const char* name;
    // Works on the receipt in place and may replace it entirely, as the array rows do.
    std::function<void(json&)> change;
    bool reads;
  };
  const Case cases[] = {
      {"as the portal gives it", [](json&) {}, true},
      {"the optional three null", [](json& r) { r["context"] = nullptr; r["delegation"] = nullptr; }, true},
      {"the optional three absent", [](json& r) { r.erase("context"); r.erase("delegation"); r.erase("invocation"); }, true},
      {"without updated_ms", [](json& r) { r.erase("updated_ms"); }, false},
      {"a key more, even null", [](json& r) { r["extra"] = nullptr; }, false},
      {"as its 16 values", [](json& r) { r = receipt_array(); }, true},
      {"15 values", [](json& r) { r = receipt_array(); r.erase(r.size() - 1); }, false},
      {"17 values", [](json& r) { r = receipt_array(); r.push_back(1); }, false},
      {"project 12.0", [](json& r) { r["project_id"] = 12.0; }, false},
      {"project as text", [](json& r) { r["project_id"] = "12"; }, false},
      {"project -1", [](json& r) { r["project_id"] = -1; }, false},
      {"project 2^64-1", [](json& r) { r["project_id"] = 18446744073709551615ull; }, true},
      {"created -5", [](json& r) { r["created_ms"] = -5; }, true},
      {"created 2^63", [](json& r) { r["created_ms"] = 9223372036854775808ull; }, false},
      {"state in other case", [](json& r) { r["state"] = "Running"; }, false},
      {"state not listed", [](json& r) { r["state"] = "claimed"; }, false},
      {"state start_intent", [](json& r) { r["state"] = "start_intent"; }, true},
      {"delegation without state", [](json& r) { r["delegation"].erase("state"); }, false},
      {"delegation state in other case", [](json& r) { r["delegation"]["state"] = "Active"; }, false},
      {"delegation revision 0, any key", [](json& r) { r["delegation"]["revision"] = 0; r["delegation"]["owner_key"] = "k"; }, true},
      {"initial author context with a member more", [](json& r) { r["context"]["lens"] = "general"; }, false},
      {"fix author context", [](json& r) {
         // The old head is free text here, which shows that the reader does not ask for a commit
         // name.
         r["context"] = {{"kind", "fix_author"}, {"branch", "b"}, {"merge_request_iid", 12}, {"review_publication_id", "p"},
                         {"expected_old_head", "any text"}, {"review_snapshot_sha256", "s"}};
       }, true},
      {"fix author iid 12.0", [](json& r) {
         // Differs from the row above in the number's kind: 12.0 is a floating-point value, and
         // being whole does not make it an integer.
         r["context"] = {{"kind", "fix_author"}, {"branch", "b"}, {"merge_request_iid", 12.0}, {"review_publication_id", "p"},
                         {"expected_old_head", "h"}, {"review_snapshot_sha256", "s"}};
       }, false},
      {"context as an array", [](json& r) { r["context"] = json::array({"initial_author", "main"}); }, true},
      {"context kind unknown", [](json& r) { r["context"]["kind"] = "fix"; }, false},
      {"reviewer context", [](json& r) { r["context"] = reviewer_context(); }, true},
      {"tag last, telemetry", [](json& r) {
         // Keys are stored sorted, so the tag ends up between `provider` and `telemetry_sha256`;
         // the reader has to find it by name and not by place.
         json c = reviewer_context();
         c["author_provenance"]["attestation"] = {{"provider", "google"}, {"model", "m"}, {"telemetry_sha256", "t"},
                                                  {"status", "native_telemetry"}};
         r["context"] = c;
       }, true},
      {"telemetry with a config digest", [](json& r) {
         // Fails on two counts: the telemetry digest this status requires is missing, and
         // `config_sha256` belongs to the other status.
         json c = reviewer_context();
         c["author_provenance"]["attestation"] = {{"provider", "google"}, {"model", "m"}, {"config_sha256", "t"},
                                                  {"status", "native_telemetry"}};
         r["context"] = c;
       }, false},
      {"unknown with a model", [](json& r) {
         // A status without members of its own must refuse even a member that is valid under the
         // other two.
         json c = reviewer_context();
         c["author_provenance"]["attestation"]["model"] = "m";
         r["context"] = c;
       }, false},
      {"status by its number", [](json& r) {
         // The number 1 selects the case with provider, model and configuration digest, which the
         // remaining three values fill in that order.
         json c = reviewer_context();
         c["author_provenance"]["attestation"] = json::array({1, "openai", "m", "c"});
         r["context"] = c;
       }, true},
      {"status number past the cases", [](json& r) {
         // The cases are 0, 1 and 2, so 3 is the first number outside them.
         json c = reviewer_context();
         c["author_provenance"]["attestation"] = {{"status", 3}};
         r["context"] = c;
       }, false},
      {"status with a dash", [](json& r) {
         // All its members are right; only the word's dash in place of the underscore makes it
         // fail.
         json c = reviewer_context();
         c["author_provenance"]["attestation"] = {{"status", "pinned-config"}, {"provider", "openai"}, {"model", "m"},
                                                  {"config_sha256", "c"}};
         r["context"] = c;
       }, false},
      {"provider as a unit object", [](json& r) {
         // The provider is written as `{"anthropic": null}`, which `unit_name` reduces to the bare
         // word.
         json c = reviewer_context();
         c["author_provenance"]["attestation"] = {{"status", "pinned_config"}, {"provider", {{"anthropic", nullptr}}},
                                                  {"model", "m"}, {"config_sha256", "c"}};
         r["context"] = c;
       }, true},
      {"provider as a number", [](json& r) {
         // Numbers stand for a status but not for a provider, so 0 is refused here although it
         // would be a valid position in a list.
         json c = reviewer_context();
         c["author_provenance"]["attestation"] = {{"status", "pinned_config"}, {"provider", 0}, {"model", "m"},
                                                  {"config_sha256", "c"}};
         r["context"] = c;
       }, false},
      {"lens with an underscore", [](json& r) { json c = reviewer_context(); c["lens"] = "security_scope"; r["context"] = c; }, false},
      {"lens security-scope", [](json& r) { json c = reviewer_context(); c["lens"] = "security-scope"; r["context"] = c; }, true},
      {"provenance generation -1", [](json& r) {
         // The refusal starts in the provenance and has to pass through the context, an optional
         // member, without being taken for an absent one.
         json c = reviewer_context();
         c["author_provenance"]["generation"] = -1;
         r["context"] = c;
       }, false},
      {"provenance with an eleventh key", [](json& r) {
         // The provenance has ten members, all still present and correct, so the surplus key alone
         // causes the refusal.
         json c = reviewer_context();
         c["author_provenance"]["extra"] = "x";
         r["context"] = c;
       }, false},
  };
  // Each row gets its own receipt, and `EXPECT` rather than `ASSERT` lets the remaining rows run
  // after a failure; the row's name says which one it was.
  for (const Case& c : cases) {
    json r = receipt();
    c.change(r);
    EXPECT_EQ(read_claim_receipt(r).has_value(), c.reads) << c.name;
  }
  // The table checks only whether a receipt reads. These lines check values as well: a time too
  // large for 32 bits comes through whole, and a null invocation becomes none.
  const auto read = read_claim_receipt(receipt());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->created_ms, 1700000000000);
  EXPECT_FALSE(read->invocation);
}

// Also shows what is not refused: the same claim twice gives two entries, and a host may have no
// roles.
TEST(ClaimInventoryReading, OneBadClaimOrHostRefusesTheWhole) {
  json inventory = {{"epoch", kUuid},
                    {"claims", json::array({receipt(), receipt()})},
                    {"hosts", json::array({{{"host", "a"}, {"roles", json::array()}, {"enabled", true}}})}};
  const auto read = read_claim_inventory(inventory);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->claims.size(), 2u);
  EXPECT_TRUE(read->hosts.front().roles.empty());
  // Each bad variant is a fresh copy with one change. The fault sits in the second claim, so a
  // reader that stopped after the first would be caught.
  json bad_claim = inventory;
  bad_claim["claims"][1]["role"] = "owner";
  EXPECT_FALSE(read_claim_inventory(bad_claim));
  json bad_host = inventory;
  bad_host["hosts"][0]["enabled"] = "true";
  EXPECT_FALSE(read_claim_inventory(bad_host));
  // An epoch with two empty lists is a complete inventory; the lists may be empty, though they may
  // not be left out.
  EXPECT_TRUE(read_claim_inventory(json{{"epoch", "e"}, {"claims", json::array()}, {"hosts", json::array()}}));
}

// The issue is 2^53-1, the highest number that may be sent, so the validity test that starts from
// this text also proves that the upper limit is included.
const std::string kReserve =
    R"({"intent":{"kind":"review","author_publication_id":")" + kUuid + R"(","lens":"security-scope"},)"
    R"("delegation_id":")" + kUuid + R"(","target_host":"runner-1","expected_epoch":")" + kUuid +
    R"(","request_id":")" + kUuid + R"(","project_id":1,"issue_iid":9007199254740991,"role":"reviewer","head":")" +
    kHead + R"("})";

// Writes the first `values` entries of a reservation in array form. Nine make a complete one,
// eight lack the head, and the tenth is a surplus value. The table has ten entries, so `values`
// must not exceed ten.
std::string reserve_array(std::size_t values) {
  const std::string all[] = {R"({"kind":"initial_author"})", '"' + kUuid + '"', R"("runner-1")", '"' + kUuid + '"',
                             '"' + kUuid + '"', "1", "2", R"("author")", '"' + kHead + '"', R"("extra")"};
  std::string text = "[";
  // The comma goes before each entry but the first, so 0 values would give `[]`.
  for (std::size_t i = 0; i < values; ++i) text += (i ? "," : "") + all[i];
  return text + "]";
}

// Works on text instead of built JSON values, because a repeated key, a byte-order mark, trailing
// content or the spelling 1e3 cannot be expressed once the text is parsed.
TEST(RequestFileReading, StrictTextOfOneValue) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // Changes the first occurrence only. If `from` is not in the text, `find` gives `npos` and
  // `std::string::replace` throws, so a row that no longer fits its fixture fails loudly instead
  // of testing the unchanged text.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const Case cases[] = {
      {"as written", kReserve, true},
      {"white space after it", kReserve + " \n\r\t", true},
      {"a second value", kReserve + " {}", false},
      {"a byte-order mark", "\xEF\xBB\xBF" + kReserve, false},
      {"a tenth member, null", replace(kReserve, "{\"intent\"", "{\"x\":null,\"intent\""), false},
      {"a member twice", replace(kReserve, "\"role\":\"reviewer\"", "\"role\":\"reviewer\",\"role\":\"reviewer\""), false},
      {"head null", replace(kReserve, '"' + kHead + '"', "null"), false},
      {"project -1", replace(kReserve, "\"project_id\":1", "\"project_id\":-1"), false},
      {"project 1.0", replace(kReserve, "\"project_id\":1", "\"project_id\":1.0"), false},
      {"project 1e3", replace(kReserve, "\"project_id\":1", "\"project_id\":1e3"), false},
      {"its nine values", reserve_array(9), true},
      {"eight values", reserve_array(8), false},
      {"ten values", reserve_array(10), false},
      {"first author's intent with more in it", replace(reserve_array(9), R"({"kind":"initial_author"})",
                                                        R"({"lens":1,"kind":"initial_author"})"), true},
      {"fix without its publication", replace(reserve_array(9), R"({"kind":"initial_author"})", R"({"kind":"fix"})"), false},
      {"kind Fix", replace(reserve_array(9), R"({"kind":"initial_author"})",
                           R"({"kind":"Fix","review_publication_id":"p"})"), false},
      {"kind fix_author", replace(reserve_array(9), R"({"kind":"initial_author"})", R"({"kind":"fix_author"})"), false},
      {"review as an array", replace(reserve_array(9), R"({"kind":"initial_author"})", R"(["review","p","general"])"), true},
      {"review array without its lens", replace(reserve_array(9), R"({"kind":"initial_author"})", R"(["review","p"])"), false},
      {"review without its lens", replace(kReserve, R"(,"lens":"security-scope")", ""), false},
  };
  // Only reading is tested here; a publication named `p` is enough for a row to read, although the
  // reservation check would refuse it.
  for (const Case& c : cases) EXPECT_EQ(read_claim_reserve(c.text).has_value(), c.reads) << c.name;
}

// Covers the optional last member in each form: absent or null in an object, but null and never
// absent in an array.
TEST(RequestFileReading, TransitionsWithoutAnInvocationAreSentWithNull) {
  // Left without its braces so that each use below can add members or change a word before closing
  // the object.
  const std::string members = R"("expected_epoch":")" + kUuid + R"(","request_id":")" + kUuid +
                              R"(","expected_generation":1,"expected_revision":2,"nonce":")" + kUuid +
                              R"(","state":"succeeded")";
  for (const std::string& text : {"{" + members + "}", "{" + members + R"(,"invocation":null})"}) {
    const auto read = read_claim_transition(text);
    ASSERT_TRUE(read) << text;
    // `at` throws when the key is missing, so this proves that the member is written, and as null.
    EXPECT_EQ(claim_transition_to_json(*read).at("invocation"), nullptr);
  }
  // Six values in declared order with the bracket left open: epoch, request, generation 1,
  // revision 2, nonce, state.
  const std::string array = R"([")" + kUuid + R"(",")" + kUuid + R"(",1,2,")" + kUuid + R"(","failed")";
  EXPECT_TRUE(read_claim_transition(array + ",null]"));
  // The same values without the closing null: the place of an optional member must be filled even
  // when it has no value.
  EXPECT_FALSE(read_claim_transition(array + "]"));
  // The second `state` is a valid word; the repetition is what makes the text fail.
  EXPECT_FALSE(read_claim_transition("{" + members + R"(,"invocation":null,"state":"failed"})"));
  // Nine is the length of `succeeded`, so exactly that word is replaced by one that is not a
  // state.
  EXPECT_FALSE(read_claim_transition("{" + std::string(members).replace(members.find("succeeded"), 9, "done") + "}"));
}

// Starts from a valid reservation and edits the record directly, bypassing the reader. That allows
// values the reader would accept and the check must refuse, such as a project of 0.
TEST(RequestChecks, ReservationValueRules) {
  const ExecutionClaimReserve good = *read_claim_reserve(kReserve);
  EXPECT_TRUE(validate_claim_reserve(good));
  struct Case {
    const char* name;
    std::function<void(ExecutionClaimReserve&)> change;
    bool valid;
  };
  // Several rows come in pairs around a limit: host names of 63 and 64 characters, heads of 64 and
  // 41 digits. The fix row shows that the publication is checked for whichever intent carries one.
  const Case cases[] = {
      {"project 0", [](ExecutionClaimReserve& r) { r.project_id = 0; }, false},
      {"issue 2^53", [](ExecutionClaimReserve& r) { r.issue_iid = 9007199254740992ull; }, false},
      {"upper-case request id", [](ExecutionClaimReserve& r) { r.request_id = "6F1C2B3A-4D5E-4F60-8A9B-0C1D2E3F4A5B"; }, false},
      {"epoch without dashes", [](ExecutionClaimReserve& r) { r.expected_epoch = "6f1c2b3a4d5e4f608a9b0c1d2e3f4a5b"; }, false},
      {"delegation in braces", [](ExecutionClaimReserve& r) { r.delegation_id = "{" + kUuid + "}"; }, false},
      {"publication not a UUID", [](ExecutionClaimReserve& r) { r.intent = IntentReview{"p", ExecutionPublicationLens::general}; }, false},
      {"fix publication", [](ExecutionClaimReserve& r) { r.intent = IntentFix{kUuid}; }, true},
      {"head of 64", [](ExecutionClaimReserve& r) { r.head = std::string(64, 'f'); }, true},
      {"head of 41", [](ExecutionClaimReserve& r) { r.head = std::string(41, 'a'); }, false},
      {"head with A", [](ExecutionClaimReserve& r) { r.head[0] = 'A'; }, false},
      {"host a", [](ExecutionClaimReserve& r) { r.target_host = "a"; }, true},
      {"host of 63", [](ExecutionClaimReserve& r) { r.target_host = std::string(63, 'h'); }, true},
      {"host of 64", [](ExecutionClaimReserve& r) { r.target_host = std::string(64, 'h'); }, false},
      {"empty host", [](ExecutionClaimReserve& r) { r.target_host.clear(); }, false},
      {"host starting with -", [](ExecutionClaimReserve& r) { r.target_host = "-h"; }, false},
      {"host starting with .", [](ExecutionClaimReserve& r) { r.target_host = ".h"; }, false},
      {"host with a capital", [](ExecutionClaimReserve& r) { r.target_host = "Runner"; }, false},
  };
  for (const Case& c : cases) {
    // A copy, so that one row's change does not carry over into the next.
    ExecutionClaimReserve r = good;
    c.change(r);
    EXPECT_EQ(validate_claim_reserve(r), c.valid) << c.name;
  }
}

// Compares whole dumped strings, so a missing, additional or renamed member fails along with a
// change of order.
TEST(RequestWriting, BodiesHoldEveryMemberInSortedOrder) {
  // Read from the array form and written as an object, which shows that the form of the input
  // leaves no trace in the body.
  const auto reserve = read_claim_reserve(reserve_array(9));
  ASSERT_TRUE(reserve);
  EXPECT_EQ(claim_reserve_to_json(*reserve).dump(),
            R"({"delegation_id":")" + kUuid + R"(","expected_epoch":")" + kUuid + R"(","head":")" + kHead +
                R"(","intent":{"kind":"initial_author"},"issue_iid":2,"project_id":1,"request_id":")" + kUuid +
                R"(","role":"author","target_host":"runner-1"})");
  // Takes the lens through both word lists, read from one and written from the other;
  // `security-scope` has to come out as it went in.
  const auto review = read_claim_reserve(kReserve);
  ASSERT_TRUE(review);
  EXPECT_EQ(claim_reserve_to_json(*review).at("intent").dump(),
            R"({"author_publication_id":")" + kUuid + R"(","kind":"review","lens":"security-scope"})");
  // The roles are given as reviewer, then author, and come out that way: keys are sorted, list
  // elements are not.
  const auto grant = read_grant_create(R"({"request_id":"r","project_id":1,"issue_iid":2,"hosts":["a","b"],)"
                                       R"("roles":["reviewer","author"],"coordinator_id":"c"})");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant_create_to_json(*grant).dump(),
            R"({"coordinator_id":"c","hosts":["a","b"],"issue_iid":2,"project_id":1,"request_id":"r","roles":["reviewer","author"]})");
  // One unlisted role is enough to refuse the request, even with all other members in order.
  EXPECT_FALSE(read_grant_create(R"({"request_id":"r","project_id":1,"issue_iid":2,"hosts":["a"],)"
                                 R"("roles":["owner"],"coordinator_id":"c"})"));
}

TEST(GrantReading, OneGrantOrAnArrayOfThem) {
  // A time of -1 is deliberate: the creation time is signed, and the reader sets no lower limit.
  const json grant = {{"id", kUuid},          {"project_id", 1},      {"issue_iid", 2},
                      {"hosts", {"a"}},       {"roles", {"author"}},  {"coordinator_id", "c"},
                      {"revision", 1},        {"state", "revoking"},  {"created_ms", -1}};
  EXPECT_TRUE(read_execution_grant(grant));
  // The same nine values as an array, in their declared order.
  const json as_array = json::array({kUuid, 1, 2, {"a"}, {"author"}, "c", 1, "revoking", -1});
  const auto from_array = read_execution_grant(as_array);
  // On failure the reader's own message is printed, and the test stops before the missing value is
  // used.
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->created_ms, -1);
  EXPECT_EQ(from_array->state, ExecutionDelegationState::revoking);
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    // Null means that only the presence of a message is checked, so the wording of shared decoding
    // errors can change without breaking this test.
    const char* error;  ///< the reader's words, where they are the record's own
  };
  // Each row starts from the valid grant, and only the row with the missing member fixes the exact
  // text.
  const Case refused[] = {
      {"an extra key", [](json& g) { g["extra"] = 1; }, nullptr},
      {"without created_ms", [](json& g) { g.erase("created_ms"); }, "missing field `created_ms`"},
      {"revision 1.0", [](json& g) { g["revision"] = 1.0; }, nullptr},
      {"state in other case", [](json& g) { g["state"] = "Active"; }, nullptr},
      {"an array without its last value", [](json& g) { g = json::array({kUuid, 1, 2, {"a"}, {"author"}, "c", 1, "revoking"}); },
       nullptr},
      {"neither object nor array", [](json& g) { g = "grant"; }, nullptr},
  };
  for (const Case& c : refused) {
    json g = grant;
    c.change(g);
    const auto read = read_execution_grant(g);
    // Must be an `ASSERT`: the error may be read only when there is no value.
    ASSERT_FALSE(read) << c.name;
    EXPECT_FALSE(read.error().empty()) << c.name;
    // Comparing a string with a null pointer is undefined, so rows without an expected text have
    // to skip the comparison.
    if (c.error) {
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
  // An empty array is a valid answer with no grants, distinct from a failed reading; repeated
  // grants are accepted too.
  EXPECT_TRUE(read_execution_grant_list(json::array()));
  EXPECT_TRUE(read_execution_grant_list(json::array({grant, grant})));
  // Neither a wrapping object nor a single bare grant is taken for a list, although the bare grant
  // reads on its own.
  EXPECT_FALSE(read_execution_grant_list(json{{"grants", json::array({grant})}}));
  EXPECT_FALSE(read_execution_grant_list(grant));
}

}  // namespace
}  // namespace tavrel::kit
