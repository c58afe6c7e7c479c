// The enrolment API's records as the portal sends them, the join body, and the enrolment record
// written and read back.

#include "cli/src/vm/enrol/eph_records.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/base/store/read_file.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::eph {
namespace {

using nlohmann::json;

// Checks the enrolment's JSON in both directions: portal answers decoded into records, the join
// request encoded, and the VM's record written, read back and removed. The refusal test starts
// from answers that decode, then breaks them one way at a time. The tests that touch the disk work
// in a temporary directory and pass the writer and the remover a hold from `lock_vm`, a temporary
// that lasts until the end of its statement. The read takes no hold.
TEST(EphRecords, AnswersThatDoNotMatchTheirRecordAreRefused) {
  EXPECT_EQ(decode_eph_capability(json{{"enabled", true}, {"extra", 5}}), true);
  const json identity = {{"host", "eph-1"},      {"env", "eph"},         {"domain", "d"},
                         {"created_at", 10},     {"expires_at", 20},     {"bootstrap_host_yaml", "host: eph-1"},
                         {"enrollment_robot", {{"username", "u"}, {"password", "p"}}}};
  auto id = decode_eph_identity(identity);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->robot.password, InputSecret("p"));
  const json status = {{"host", "eph-1"}, {"env", "eph"}, {"domain", "d"}, {"state", "waiting"}, {"expires_at", 3},
                       {"host_yaml", nullptr}};
  auto st = decode_eph_status(status, "/api/devvm/eph/eph-1");
  ASSERT_TRUE(st);
  // A null `host_yaml` and an absent `error` both decode to none, so a waiting host needs neither.
  EXPECT_FALSE(st->host_yaml);
  EXPECT_FALSE(st->error);

  // Each bad identity is a copy of the accepted one with a single change, so its refusal can come
  // only from that change.
  json no_robot = identity;
  no_robot.erase("enrollment_robot");
  json no_password = identity;
  no_password["enrollment_robot"].erase("password");
  json negative = identity;
  // Both -1 and 1.5 are valid JSON numbers, but the field is unsigned 64-bit: a plain nlohmann
  // conversion would quietly turn -1 into 18446744073709551615 and 1.5 into 1, so the decoder has
  // to check the number's kind.
  negative["expires_at"] = -1;
  json fraction = identity;
  fraction["expires_at"] = 1.5;
  struct Case {
    const char* what;
    std::expected<bool, CommandError> outcome;
    std::string names;
  };
  // The decoders return different record types; reducing success to true while keeping the error
  // lets one table hold them all.
  auto as_bool = [](auto decoded) -> std::expected<bool, CommandError> {
    if (!decoded) return std::unexpected(decoded.error());
    return true;
  };
  // The third column is a piece the message must contain: the route that answered or the key at
  // fault.
  const std::vector<Case> cases = {
      {"enabled as text", decode_eph_capability(json{{"enabled", "yes"}}), "/api/devvm/eph: unexpected answer"},
      {"empty capability", decode_eph_capability(json::object()), "enabled"},
      {"no robot", as_bool(decode_eph_identity(no_robot)), "enrollment_robot"},
      {"no password", as_bool(decode_eph_identity(no_password)), "password"},
      {"negative expiry", as_bool(decode_eph_identity(negative)), "expires_at"},
      {"fractional expiry", as_bool(decode_eph_identity(fraction)), "expires_at"},
      {"status as text", as_bool(decode_eph_status(json("registered"), "/api/devvm/eph/eph-1")), "/api/devvm/eph/eph-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.outcome);
    EXPECT_EQ(c.outcome.error().code, 1);
    EXPECT_EQ(c.outcome.error().next, "update tavrel");
    EXPECT_NE(c.outcome.error().message.find(c.names), std::string::npos) << c.outcome.error().message;
  }
}

TEST(EphRecords, ARecordThatCannotBeWrittenIsNamedOnce) {
  testing::TempDir dir;
  const auto path = eph_enrolment_path(dir.path(), "dev1");
  // A directory with a child stands where the record file belongs, so the write has to fail, and
  // the path must appear once in the message.
  std::filesystem::create_directories(path / "in-the-way");
  auto written = write_eph_enrolment(lock_vm(dir.path(), "dev1").value(), dir.path(), {"eph-1", "eph", "eph-1.example", "x25519:abc", 100, 200, true});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "cannot write " + path.string() + ": Is a directory");
}

TEST(EphRecords, JoinBodyLeavesOutAnEmptyInstallList) {
  // The default nlohmann object sorts its keys, hence "apps" before "host_key". An empty `apps` is
  // still sent as {}, while an empty `install` has no key at all. The second case shows that
  // `install` keeps the caller's order, b before a.
  EXPECT_EQ(eph_join_json({"x25519:k", {}, {}}).dump(), R"({"apps":{},"host_key":"x25519:k"})");
  EXPECT_EQ(eph_join_json({"x25519:k", {{"b", "2"}, {"a", "1"}}, {"b", "a"}}).dump(),
            R"({"apps":{"a":"1","b":"2"},"host_key":"x25519:k","install":["b","a"]})");
}

TEST(EphRecords, RecordWrittenInItsFormReadsBackAndAMissingKeyIsNoRecord) {
  testing::TempDir dir;
  const EphEnrolment record{"eph-1", "eph", "eph-1.example", "x25519:abc", 100, 200, true};
  ASSERT_TRUE(write_eph_enrolment(lock_vm(dir.path(), "dev1").value(), dir.path(), record));
  // Compares the exact bytes: host, env, domain is not alphabetical, so a default nlohmann object,
  // which sorts its keys, could not produce this text.
  EXPECT_EQ(*read_file_text(eph_enrolment_path(dir.path(), "dev1")),
            "{\n  \"host\": \"eph-1\",\n  \"env\": \"eph\",\n  \"domain\": \"eph-1.example\",\n  \"host_key\": "
            "\"x25519:abc\",\n  \"created_at\": 100,\n  \"expires_at\": 200,\n  \"installed\": true\n}");
  auto read = read_eph_enrolment(dir.path(), "dev1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->host_key, "x25519:abc");
  EXPECT_EQ(read->expires_at, 200);
  EXPECT_TRUE(read->installed);

  // A required key missing, or the flag as text, is no enrolment; a record without the flag
  // reads as not installed (the VM commands' reader).
  json no_key = json::parse(eph_enrolment_text(record));
  no_key.erase("host_key");
  json flag_text = json::parse(eph_enrolment_text(record));
  flag_text["installed"] = "true";
  for (const json& bad : {no_key, flag_text}) {
    SCOPED_TRACE(bad.dump());
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the next line reads it.
    std::ofstream(eph_enrolment_path(dir.path(), "dev1"), std::ios::trunc) << bad.dump();
    EXPECT_FALSE(read_eph_enrolment(dir.path(), "dev1"));
  }
  json no_flag = json::parse(eph_enrolment_text(record));
  no_flag.erase("installed");
  std::ofstream(eph_enrolment_path(dir.path(), "dev1"), std::ios::trunc) << no_flag.dump();
  ASSERT_TRUE(read_eph_enrolment(dir.path(), "dev1"));
  EXPECT_FALSE(read_eph_enrolment(dir.path(), "dev1")->installed);
  remove_eph_enrolment(lock_vm(dir.path(), "dev1").value(), dir.path());
  // The second removal finds no file and must pass quietly, as a repeated clean-up would.
  remove_eph_enrolment(lock_vm(dir.path(), "dev1").value(), dir.path());
  EXPECT_FALSE(std::filesystem::exists(eph_enrolment_path(dir.path(), "dev1")));
}

}  // namespace
}  // namespace tavrel::eph
