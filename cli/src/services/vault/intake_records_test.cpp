/*
 * Checks the two halves of the intake reader. The table test alters one good record per case and
 * asks whether validate_intake_record still takes it, which fixes the line between a record's form
 * and the gate's judgement. The store tests run read_intake_records against a loopback HTTPS Vault
 * and compare the statuses as well as the requests the server logged, so the number and order of
 * logins, reads and revocations are held too.
 */
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/vault/intake_records.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::LoopbackServer;
using testing::Reply;
using testing::TestCa;

// The base of each case. It must be acceptable as it stands, or a case that expects a refusal
// would pass for the wrong reason.
json good_record() {
  return json{{"id", std::string(32, 'a')},
              {"version", 1},
              {"project_id", 42},
              {"issue_iid", 3},
              {"mr_iid", 7},
              {"head_sha", std::string(40, '0')},
              {"actor", {{"username", "oncall"}, {"gitlab_user_id", 9}}},
              {"author", {{"vendor", "anthropic"}, {"model", "m"}}},
              {"allowed_paths", {"src/app.cpp"}},
              {"max_tier", 1},
              {"incident", {{"ref", "INC-1"}, {"severity", "high"}, {"summary", ""}}},
              {"issued_at", 1700000000},
              {"expires_at", 1700003600}};
}

// The reader takes every record of the right form; what the gate refuses (a second version, a
// head that is not the merge request's, a tier above 2, ...) it refuses with its own reason.
TEST(ValidateIntakeRecord, TakesEveryRecordOfTheRightFormAndLeavesItsJudgementToTheGate) {
  struct Case {
    const char* name;
    // Edits one copy of the good record in place.
    std::function<void(json&)> change;
    bool accepted;
  };
  // The number cases mark the edges of the field types: 300 is over the 255 that eight bits hold,
  // -1 and -7 do not fit an unsigned field, and the largest 64-bit value must pass although it is
  // over the signed range.
  const Case cases[] = {
      {"as written, empty summary", [](json&) {}, true},
      {"version 2", [](json& r) { r["version"] = 2; }, true},
      {"a short id", [](json& r) { r["id"] = "3fa9"; }, true},
      {"a head of 39", [](json& r) { r["head_sha"] = std::string(39, '0'); }, true},
      {"no paths", [](json& r) { r["allowed_paths"] = json::array(); }, true},
      {"21 paths, one a glob", [](json& r) { r["allowed_paths"] = std::vector<std::string>(21, "src/*.md"); }, true},
      {"tier 3", [](json& r) { r["max_tier"] = 3; }, true},
      {"empty texts", [](json& r) { r["incident"]["severity"] = r["actor"]["username"] = r["author"]["model"] = ""; },
       true},
      {"times past 2^63", [](json& r) { r["expires_at"] = std::numeric_limits<std::uint64_t>::max(); }, true},
      {"an empty id", [](json& r) { r["id"] = ""; }, false},
      {"an upper-case id", [](json& r) { r["id"] = "3FA9"; }, false},
      {"tier 300", [](json& r) { r["max_tier"] = 300; }, false},
      {"a negative time", [](json& r) { r["issued_at"] = -1; }, false},
      {"a negative iid", [](json& r) { r["mr_iid"] = -7; }, false},
      {"an extra member", [](json& r) { r["note"] = "x"; }, false},
      {"no summary", [](json& r) { r["incident"].erase("summary"); }, false},
      {"an extra actor member", [](json& r) { r["actor"]["email"] = "x"; }, false},
      {"missing member", [](json& r) { r.erase("expires_at"); }, false},
      {"wrong type", [](json& r) { r["mr_iid"] = "7"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes do not add up.
    json record = good_record();
    c.change(record);
    EXPECT_EQ(validate_intake_record(record.dump()).has_value(), c.accepted);
  }
  EXPECT_FALSE(validate_intake_record("{not json"));
  // A second value after a complete record spoils the text, even though the record itself is good.
  EXPECT_FALSE(validate_intake_record(good_record().dump() + " {}"));
  // A json object cannot hold a key twice, so the text is put together by hand: substr(1) drops
  // the opening brace of the dump, and the good id then follows "ab" as a second "id".
  EXPECT_FALSE(validate_intake_record("{\"id\":\"ab\"," + good_record().dump().substr(1))) << "a member twice";
}

class IntakeStoreTest : public ::testing::Test {
 protected:
  IntakeStoreTest() : server_(ca_) {}

  // "gate-token" and "merger" must show up in the login body, while "secret" and "tavrel/agents"
  // make up the paths that entry() answers.
  IntakeStore store() {
    auto http = build_http_client(curl_client_factory(), ca_.ca_pem());
    EXPECT_TRUE(http);
    return IntakeStore(VaultConfig{server_.url(), "jwt", "merger", "secret", "tavrel/agents"}, "gate-token", *http);
  }
  // Wraps `data` as Vault's versioned key-value store does: the values in data.data, beside
  // data.metadata.version. Failing statuses get the same full body, so the tests show that the
  // status decides and not the body.
  void entry(std::uint64_t iid, int status, const json& data, int version = 1) {
    server_.on("GET", "/v1/secret/data/tavrel/agents/incident-intake/42-" + std::to_string(iid),
               Reply{status, json{{"data", {{"data", data}, {"metadata", {{"version", version}}}}}}.dump()});
  }
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }

  // Declared before server_, whose constructor takes it.
  TestCa ca_;
  LoopbackServer server_;
};

TEST_F(IntakeStoreTest, OneLoginOneReadPerMergeRequestThenRevocation) {
  server_.on("POST", "/v1/auth/jwt/login", Reply{200, R"({"auth":{"client_token":"hvs.t"}})"});
  server_.on("POST", "/v1/auth/token/revoke-self", Reply{204, ""});
  entry(1, 200, {{"record", good_record().dump()}}, 2);
  entry(2, 404, json::object());
  entry(3, 403, json::object());
  entry(4, 500, json::object());
  // Four roads to malformed start here: a number, an empty text, no "record" member, and an object
  // that lacks the record's members.
  entry(5, 200, {{"record", 5}});
  entry(6, 200, {{"record", ""}});
  entry(7, 200, {{"other", "x"}});
  entry(8, 200, {{"record", "{}"}});
  // Iid 1 comes twice: a repeated id is read again and gets a result of its own, hence the two
  // reads of 42-1 counted below.
  const std::uint64_t iids[] = {1, 2, 3, 4, 5, 6, 7, 8, 1};
  auto results = store().read_intake_records(42, iids);

  const IntakeStatus expected[] = {IntakeStatus::kPresent,   IntakeStatus::kAbsent,    IntakeStatus::kRefused,
                                   IntakeStatus::kUnreadable, IntakeStatus::kMalformed, IntakeStatus::kMalformed,
                                   IntakeStatus::kMalformed,  IntakeStatus::kMalformed, IntakeStatus::kPresent};
  // Stops the test on a wrong size, because the loop uses the result's position as an index into
  // iids and expected.
  ASSERT_EQ(results.size(), std::size(iids));
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].iid, iids[i]);
    EXPECT_EQ(results[i].status, expected[i]);
    EXPECT_EQ(results[i].record.has_value(), expected[i] == IntakeStatus::kPresent);
  }
  // This is Vault's version of the entry, served as 2; the record inside carries its own version,
  // 1, and the two must not be mixed up.
  EXPECT_EQ(results[0].version, 2u);
  EXPECT_EQ(results[0].record->incident.ref, "INC-1");
  EXPECT_EQ(count("/v1/auth/jwt/login"), 1u);
  EXPECT_EQ(count("/v1/secret/data/tavrel/agents/incident-intake/42-1"), 2u);
  // The revocation comes after the last read; an earlier one would leave the remaining reads with
  // a dead token.
  EXPECT_EQ(server_.requests().back().path, "/v1/auth/token/revoke-self");
  EXPECT_EQ(server_.requests().front().body, R"({"jwt":"gate-token","role":"merger"})");
}

TEST_F(IntakeStoreTest, ARefusedLoginRefusesEveryMergeRequestAndSendsNothingElse) {
  server_.on("POST", "/v1/auth/jwt/login", Reply{403, R"({"errors":["denied"]})"});
  const std::uint64_t iids[] = {7, 8};
  auto results = store().read_intake_records(42, iids);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_EQ(r.status, IntakeStatus::kRefused);
  // The one request is the login itself: without a session there is no token to read with or to
  // revoke.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The login is made before the list is looked at, so no ids still cost two requests.
TEST_F(IntakeStoreTest, AnEmptyListStillLogsInAndRevokes) {
  server_.on("POST", "/v1/auth/jwt/login", Reply{200, R"({"auth":{"client_token":"hvs.t"}})"});
  server_.on("POST", "/v1/auth/token/revoke-self", Reply{500, ""});  // ignored
  auto results = store().read_intake_records(42, {});
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace tavrel
