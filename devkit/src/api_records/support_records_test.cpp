// The support records read strictly from the portal's answers and from support.json, and
// written back in their declared order.

#include "devkit/src/api_records/support_records.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/records/json_parse.hpp"

namespace tavrel::api {
namespace {

// Checks the readers, the writers and the two text forms on literal JSON and hand-built records.
// Most reading cases go through `read_error`, which parses a text, runs one reader on it and gives
// back the placed error, or an empty string on success; the others call `read_record` directly to
// compare the values. The fragment below is a valid session without its outer braces, so a case
// can wrap it alone or put more fields before or after it.
constexpr std::string_view kSession =
    R"("id":"s1","person":"alice","host":"pc","os":"linux","peer_ip":"10.229.0.5","opened_at":100,"state":"open")";

// Works with any of the record readers. The "parse: " prefix separates a mistyped test text from a
// refusal by the reader under test.
template <class Fn>
std::string read_error(std::string_view text, Fn&& read) {
  auto value = records::parse_json_value(text);
  if (!value) return "parse: " + value.error().message;
  auto record = records::read_record(*value, read);
  return record ? std::string() : record.error().placed();
}

TEST(SupportRecords, ReadTheirFieldsStrictly) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  const std::string session(kSession);
  // The second case holds an unknown key and explicit nulls, and both must pass. The last one
  // lacks `person` and also has a string for `opened_at`; the wrong type is what gets reported.
  const Case sessions[] = {
      {"{" + session + "}", ""},
      {"{" + session + R"(,"expires_at":null,"note":"x","os_user":null})", ""},
      {R"({"id":"s1","person":"p","host":"h","os":"linux","peer_ip":"1","opened_at":1,"state":"Open"})",
       "state: unknown variant `Open`, expected one of `open`, `closed`, `expired`"},
      {R"({"id":"s1","person":"p","host":"h","os":"mac","peer_ip":"1","opened_at":1,"state":"open"})",
       "os: unknown variant `mac`, expected `windows` or `linux`"},
      {R"({"id":"s1","host":"h","os":"linux","peer_ip":"1","opened_at":"1","state":"open"})",
       "opened_at: invalid type: string, expected i64"},
  };
  for (const Case& c : sessions) {
    SCOPED_TRACE(c.text);
    const std::string error = read_error(c.text, read_support_session);
    // Success needs its own exact check: searching for an empty string finds it in every message,
    // so a good case that failed to read would otherwise pass.
    if (c.error.empty()) EXPECT_EQ(error, "");
    else EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // The session is complete here, so the missing key list is the only problem.
  EXPECT_EQ(read_error("{" + session + "}", read_opened_support), "missing field `admin_keys`");
  // An empty key list satisfies the first check, and the reader goes on to the session fields,
  // where `id` is the first one missing.
  EXPECT_EQ(read_error(R"({"admin_keys":[],"state":"expired"})", read_opened_support).find("missing field `id`") !=
                std::string::npos,
            true);
  // `expires_at` and `posted` are absent too but may be, so the missing user is the whole message.
  EXPECT_EQ(read_error(R"({"id":"s","opened_at":1,"user_keys":""})", read_support_local), "missing field `os_user`");
}

// An event and a session with its events, as the portal's show answer gives them: an array of
// the field values stands for the object, as for every record of the portal's API.
TEST(SupportRecords, EventsAndSessionDetailsReadAsObjectsOrArrays) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  const std::string session = "{" + std::string(kSession) + "}";
  // The forms mix freely: objects throughout, arrays throughout, and arrays inside an object. An
  // array must have the exact length, so four event values or a lone session are refused with the
  // expected count. A negative `at` reads, while 1.5 is no integer for `id`.
  const Case details[] = {
      {R"({"session":)" + session + R"(,"events":[{"id":1,"at":-2,"actor":"eve","kind":"connected","detail":"x"}]})", ""},
      {"[" + session + R"(,[[1,-2,"eve","open_failed","x"]]])", ""},
      {R"({"session":)" + session + R"(,"events":[[1,2,"eve","paused","x"]]})",
       "unknown variant `paused`, expected one of `connected`, `command`, `disconnected`, `opened`, `open_failed`"},
      {R"({"session":)" + session + R"(,"events":[[1,2,"eve","command"]]})",
       "invalid length 4, expected struct SupportEvent with 5 elements"},
      {R"({"session":)" + session + R"(,"events":[{"id":1.5,"at":2,"actor":"eve","kind":"command","detail":""}]})",
       "invalid type"},
      {"[" + session + "]", "invalid length 1, expected struct SupportSessionDetail with 2 elements"},
      {R"({"session":)" + session + "}", "missing field `events`"},
  };
  for (const Case& c : details) {
    SCOPED_TRACE(c.text);
    const std::string error = read_error(c.text, read_support_session_detail);
    if (c.error.empty()) EXPECT_EQ(error, "");
    else EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  auto value = records::parse_json_value(R"([7,9,"eve","disconnected","gone"])");
  auto event = records::read_record(*value, read_support_event);
  ASSERT_TRUE(event.has_value()) << event.error().placed();
  // Comparing the whole record shows that each position landed in its own field. The outer
  // parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(*event, (SupportEvent{7, 9, "eve", SupportEventKind::kDisconnected, "gone"}));
}

TEST(SupportRecords, OpenedSupportKeepsItsSessionAndKeys) {
  // The keys stand before the session fields in the same object, and `expires_at` is an explicit
  // null, so the first line printed below ends in "until closed".
  auto value = records::parse_json_value(R"({"admin_keys":[{"admin":"eve","peer_ips":[],"pubkey":"ssh-ed25519 A"}],)" +
                                         std::string(kSession) + R"(,"expires_at":null})");
  ASSERT_TRUE(value.has_value());
  auto opened = records::read_record(*value, read_opened_support);
  ASSERT_TRUE(opened.has_value()) << opened.error().placed();
  EXPECT_EQ(opened->admin_keys, (std::vector<AdminKey>{{"eve", {}, "ssh-ed25519 A"}}));
  EXPECT_EQ(opened->session.id, "s1");
  EXPECT_FALSE(opened->session.expires_at.has_value());
  EXPECT_EQ(support_session_line(opened->session), "s1  alice on pc (linux, 10.229.0.5) until closed\n");
  // The end's hour and minute in UTC, whatever the year; a negative end is midnight.
  const std::pair<std::int64_t, std::string> ends[] = {
      {-5, "00:00"}, {0, "00:00"}, {86399, "23:59"}, {1700000000, "22:13"}, {253402300800 + 5 * 3600 + 7 * 60, "05:07"}};
  // 86399 is the last second of a day, giving 23:59. 253402300800 is a whole number of days
  // (2932897 of 86400 seconds), so the 5 hours and 7 minutes added to it are exactly what must be
  // printed.
  for (const auto& [end, until] : ends) {
    SCOPED_TRACE(end);
    // Only the end changes between rounds; the other fields stay as they were read.
    opened->session.expires_at = end;
    EXPECT_EQ(support_session_line(opened->session), "s1  alice on pc (linux, 10.229.0.5) until " + until + " UTC\n");
  }
}

// The host is the person's PC's own writing and the other texts the portal's: a line break in
// one would print a forged row of another session.
TEST(SupportRecords, EachSessionKeepsToItsOneLine) {
  // A pointer to member picks the one field a case replaces, so a single loop covers all the text
  // fields of the line.
  struct Case {
    std::string SupportSession::*field;
    std::string value;
    std::string line;
  };
  const std::string forged = "x\ns9  mallory on pc9 (linux, 10.229.0.9) until closed";
  // A line break becomes one space, "\r\n" together also just one, and the escape character
  // becomes "?". Nothing is trimmed: the id "s1\n" leaves its own space before the two of the
  // format, hence three in the expected line.
  const Case cases[] = {
      {&SupportSession::host, forged, "s1  alice on x s9  mallory on pc9 (linux, 10.229.0.9) until closed (linux, 10.229.0.5) until closed\n"},
      {&SupportSession::host, "pc\r\n2", "s1  alice on pc 2 (linux, 10.229.0.5) until closed\n"},
      {&SupportSession::host, "pc\r2\x1b[2K", "s1  alice on pc 2?[2K (linux, 10.229.0.5) until closed\n"},
      {&SupportSession::person, "al\nice", "s1  al ice on pc (linux, 10.229.0.5) until closed\n"},
      {&SupportSession::peer_ip, "10.229.0.5\n", "s1  alice on pc (linux, 10.229.0.5 ) until closed\n"},
      {&SupportSession::id, "s1\n", "s1   alice on pc (linux, 10.229.0.5) until closed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The values are given by position in the struct's declared order, so a member added in the
    // middle of `SupportSession` shifts them. The end is left empty, which is why every expected
    // line finishes with "until closed".
    SupportSession session{"s1", "alice", "pc", SupportOs::kLinux, "10.229.0.5", {}, {}, 0, {}, SupportState::kOpen, {}, {}};
    session.*c.field = c.value;
    EXPECT_EQ(support_session_line(session), c.line);
  }
}

TEST(SupportRecords, LocalRecordWritesInItsDeclaredOrder) {
  const SupportLocal local{"s1", 100, std::nullopt, "alice", "", {}};
  // Compares the dumped text, since that is what shows the key order, the null for the missing end
  // and the `[]` for no posted events.
  EXPECT_EQ(support_local_json(local).dump(),
            R"({"id":"s1","opened_at":100,"expires_at":null,"os_user":"alice","user_keys":"","posted":[]})");
  // Leaves out `expires_at` and `posted`, which the writer would put as null and `[]`; the result
  // must still equal the same record.
  auto value = records::parse_json_value(R"({"id":"s1","opened_at":100,"os_user":"alice","user_keys":""})");
  auto read = records::read_record(*value, read_support_local);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, local);
  // The detail holds a colon of its own and must come through unchanged after the second
  // separator.
  EXPECT_EQ(posted_event_key(12, SupportEventKind::kOpenFailed, "a:b"), "12:OpenFailed:a:b");
}

TEST(SupportRecords, EventKindsComeFromTheirJsonWords) {
  EXPECT_EQ(parse_support_event_kind("open_failed"), SupportEventKind::kOpenFailed);
  // Differs from an accepted word only in case, so this pins the exact match. The message must
  // name both the refused word and the accepted ones.
  const auto unknown = parse_support_event_kind("OPENED");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().find("`OPENED`"), std::string::npos) << unknown.error();
  EXPECT_NE(unknown.error().find("`connected`"), std::string::npos) << unknown.error();
}

}  // namespace
}  // namespace tavrel::api
