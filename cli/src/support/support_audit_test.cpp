// The SSH log reader over journal lines, the 120-second matching of the administrators' own
// connect events, the unwrapping of encoded PowerShell commands, and the status record.

#include "cli/src/support/support_audit.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/text/base64.hpp"

namespace tavrel {
namespace {

using api::SupportEventKind;

// PowerShell's -EncodedCommand form of a text: Base64 of its UTF-16LE bytes (ASCII texts here,
// plus an optional raw prefix of code units).
std::string encoded(std::string_view text, std::u16string_view prefix = u"") {
  std::string bytes;
  // Each code unit goes low byte first, so the prefix u"\xFEFF" becomes the bytes FF FE, a
  // UTF-16LE byte order mark.
  for (char16_t unit : prefix) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  for (char c : text) {
    bytes.push_back(c);
    // An ASCII character's high byte is zero: "dir" becomes 64 00 69 00 72 00. This holds for
    // ASCII alone, so the texts passed in must stay within it.
    bytes.push_back('\0');
  }
  return base64_encode(bytes);
}

// The kept text starts at sshd's message and stops before " ssh2"; the time is cut to whole
// seconds, so 1700000123.456789 gives 1700000123.
TEST(SshLog, ReadsAcceptedAndDisconnectedLines) {
  struct Case {
    std::string line;
    std::optional<SshLogEntry> entry;
  };
  // A leading plus is taken as part of the number and a minus is not, since times are unsigned.
  // Twenty nines exceed the 64-bit maximum of 18446744073709551615, so that line yields nothing
  // rather than a wrapped time. The process name counts too: the sudo line has the right words and
  // still gives no entry.
  const Case cases[] = {
      {"1700000123.456789 pc sshd[811]: Accepted publickey for alice from 10.229.0.7 port 50122 ssh2: ED25519 SHA256:abc",
       SshLogEntry{"Accepted publickey for alice from 10.229.0.7 port 50122", 1700000123, SupportEventKind::kConnected}},
      {"  1700000200 pc sshd-session[9]: Disconnected from user alice 10.229.0.7 port 50122  ",
       SshLogEntry{"Disconnected from user alice 10.229.0.7 port 50122", 1700000200, SupportEventKind::kDisconnected}},
      {"+42 pc sshd[1]: Accepted key ssh2", SshLogEntry{"Accepted key", 42, SupportEventKind::kConnected}},
      {"-42 pc sshd[1]: Accepted key ssh2", std::nullopt},
      {"+ pc sshd[1]: Accepted key ssh2", std::nullopt},
      {"99999999999999999999 pc sshd[1]: Accepted key", std::nullopt},
      {"1700000000 pc sshd[1]: Failed password for alice from 10.0.0.1 port 1 ssh2", std::nullopt},
      // The Windows reader's lines: the event's message, sshd's name before it or not.
      {"1700000000 sshd: Accepted password for alice from 10.0.0.1 port 2 ssh2",
       SshLogEntry{"Accepted password for alice from 10.0.0.1 port 2", 1700000000, SupportEventKind::kConnected}},
      {"1700000000 Disconnected from user alice 10.0.0.1 port 2",
       SshLogEntry{"Disconnected from user alice 10.0.0.1 port 2", 1700000000, SupportEventKind::kDisconnected}},
      // A user name that holds the words is not a login: only the start of sshd's message counts.
      {"1700000000 pc sshd[5]: Invalid user Accepted publickey for eve from 100.64.0.7 port 1 ssh2", std::nullopt},
      {"1700000000 pc sshd[5]: Connection closed by invalid user Disconnected from user eve 100.64.0.7 port 22 "
       "[preauth]",
       std::nullopt},
      {"1700000000 sshd: Invalid user Accepted publickey for eve from 100.64.0.7 port 1 ssh2", std::nullopt},
      {"1700000000 pc sudo[1]: Accepted publickey for eve from 100.64.0.7 port 1 ssh2", std::nullopt},
      {"1700000000 pc Accepted publickey for eve from 100.64.0.7 port 1 ssh2", std::nullopt},
      {"1700000000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_ssh_log_line(c.line), c.entry);
  }
  // Three lines, two entries: the junk line is skipped without ending the read. "Accepted x" has
  // no " ssh2" to cut at and still counts.
  EXPECT_EQ(parse_ssh_log("1 a sshd[1]: Accepted x\njunk\n2 b sshd[2]: Disconnected from user y\n").size(), 2u);
}

// An event is spent on the first entry of its kind at most 120 seconds away, before or after, so
// one connect event explains one login and leaves a second one unmarked.
TEST(SshLog, MarksOnlyTheFirstEntryNearEachConnectEvent) {
  // The entry text is the same "t" throughout, so the expected marks rest on time and kind alone.
  const auto entry = [](std::uint64_t at, SupportEventKind kind) { return SshLogEntry{"t", at, kind}; };
  const auto event = [](std::int64_t at, SupportEventKind kind, std::string detail) {
    return api::SupportEvent{1, at, "admin", kind, std::move(detail)};
  };
  const std::string from = "tavrel support connect from laptop";
  struct Case {
    std::string name;
    std::vector<SshLogEntry> entries;
    std::vector<api::SupportEvent> events;
    std::vector<bool> marks;
  };
  // The limit is inclusive: 1120 - 1000 = 120 is marked, while 1121 and 879 are 121 seconds off
  // and are not. The event at 1005 is near both 1000 and 1010, yet one event gives {true, false}
  // and two give {true, true}. An event at -50 would be 170 seconds from the entry at 120; counted
  // as 0, it is exactly 120 away and matches.
  const Case cases[] = {
      {"120 s after is matched", {entry(1120, SupportEventKind::kConnected)},
       {event(1000, SupportEventKind::kConnected, from)}, {true}},
      {"121 s after is not", {entry(1121, SupportEventKind::kConnected)},
       {event(1000, SupportEventKind::kConnected, from)}, {false}},
      {"an event of another text does not count", {entry(1000, SupportEventKind::kConnected)},
       {event(1000, SupportEventKind::kConnected, "Accepted publickey")}, {false}},
      {"121 s before is not matched", {entry(879, SupportEventKind::kConnected)},
       {event(1000, SupportEventKind::kConnected, from)}, {false}},
      {"another kind is not matched", {entry(1000, SupportEventKind::kDisconnected)},
       {event(1000, SupportEventKind::kConnected, from)}, {false}},
      {"one event marks one entry",
       {entry(1000, SupportEventKind::kConnected), entry(1010, SupportEventKind::kConnected)},
       {event(1005, SupportEventKind::kConnected, from)}, {true, false}},
      {"two events mark two entries",
       {entry(1000, SupportEventKind::kConnected), entry(1010, SupportEventKind::kConnected)},
       {event(1005, SupportEventKind::kConnected, from), event(1005, SupportEventKind::kConnected, from)}, {true, true}},
      {"the bare phrase counts, a shorter one does not", {entry(10, SupportEventKind::kConnected)},
       {event(10, SupportEventKind::kConnected, "tavrel support connect fro")}, {false}},
      {"a negative event time counts as 0", {entry(120, SupportEventKind::kConnected)},
       {event(-50, SupportEventKind::kConnected, "tavrel support connect from")}, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mark_connect_events(c.entries, c.events), c.marks);
  }
}

// The decoded command takes the place of its Base64 and the switch becomes -Command. A value that
// does not decode to usable text keeps its form, and the search goes on to a later switch.
TEST(SupportCommandAudit, UnwrapsEncodedPowershell) {
  // Each level wraps the one before it, and the outermost is unwrapped first. level3 opens down to
  // Get-Service sshd, three layers; level4 has a fourth, and its expected text ends in inner with
  // the Base64 still in it, which fixes the depth limit at three.
  const std::string inner = "powershell -enc " + encoded("Get-Service sshd");
  const std::string level2 = "pwsh -e " + encoded(inner);
  const std::string level3 = "pwsh -e " + encoded(level2);
  const std::string level4 = "pwsh -e " + encoded(level3);
  struct Case {
    std::string command;
    std::string audit;
  };
  // After -c or -File the remaining words belong to that command or script, so a later -enc is
  // left alone until a new pwsh word appears. The Base64 of "abc" holds three bytes, not a whole
  // number of UTF-16 units, and a text with an escape character is refused too, though a tab
  // passes. Spacing survives when nothing changes; the rewritten sudo line loses its double space.
  const Case cases[] = {
      {"powershell.exe -NoProfile -EncodedCommand " + encoded("Get-Process"),
       "powershell.exe -NoProfile -Command Get-Process"},
      {"C:\\Windows\\PowerShell.EXE -ec '" + encoded("dir") + "' -x", "C:\\Windows\\PowerShell.EXE -Command 'dir' -x"},
      {"\"pwsh\" /ENC " + encoded("a  b", u"\xFEFF"), "\"pwsh\" -Command a  b"},
      {"pwsh   -c  \"Get-Item x\"", "pwsh   -c  \"Get-Item x\""},
      {"pwsh -c x -enc " + encoded("y"), "pwsh -c x -enc " + encoded("y")},
      {"pwsh -c x pwsh -enc " + encoded("y"), "pwsh -c x pwsh -Command y"},
      {"pwsh -File s.ps1 -enc " + encoded("y"), "pwsh -File s.ps1 -enc " + encoded("y")},
      {"pwsh -encodedcommandx " + encoded("y"), "pwsh -encodedcommandx " + encoded("y")},
      {"pwsh -enc " + base64_encode(std::string("abc")) + " -enc " + encoded("ok"),
       "pwsh -enc " + base64_encode(std::string("abc")) + " -Command ok"},
      {"pwsh -enc " + encoded("a\x1b[2J") + " -enc " + encoded("ok"), "pwsh -enc " + encoded("a\x1b[2J") + " -Command ok"},
      {"pwsh -enc not-base64!", "pwsh -enc not-base64!"},
      {"pwsh -enc " + encoded("   "), "pwsh -enc " + encoded("   ")},
      {"pwsh -enc", "pwsh -enc"},
      {"ls -enc " + encoded("x"), "ls -enc " + encoded("x")},
      {"sudo  pwsh -e " + encoded("a\tb"), "sudo pwsh -Command a\tb"},
      {level3, "pwsh -Command pwsh -Command powershell -Command Get-Service sshd"},
      {level4, "pwsh -Command pwsh -Command pwsh -Command " + inner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(normalize_support_command(c.command), c.audit);
  }
}

// The limit counts characters, not bytes: 1999 letters and the two-byte \xc3\xa9 make 2000
// characters in 2001 bytes, so the accent is kept whole and "zz" is dropped. Unwrapping belongs to
// the command kind; the same text under kConnected stays encoded.
TEST(SupportCommandAudit, EventBodiesAreCutToTwoThousandCharacters) {
  const std::string long_detail = std::string(1999, 'a') + "\xc3\xa9" + "zz";
  EXPECT_EQ(support_event_body(SupportEventKind::kOpened, long_detail).detail, std::string(1999, 'a') + "\xc3\xa9");
  EXPECT_EQ(support_event_body(SupportEventKind::kCommand, "pwsh -enc " + encoded("dir")).detail, "pwsh -Command dir");
  EXPECT_EQ(support_event_body(SupportEventKind::kConnected, "pwsh -enc " + encoded("dir")).detail,
            "pwsh -enc " + encoded("dir"));
}

// Minutes left are rounded up, so 61 and 120 seconds both read 2 min and 121 reads 3. The expiry
// 1700000000 is 22:13:20 UTC, shown without its seconds.
TEST(SupportStatusRecord, SaysUntilWhenAndWhatIsLeft) {
  api::SupportLocal local{"s1", 1000, 1700000000, "alice", "", {}};
  struct Case {
    bool open;
    std::optional<std::uint64_t> left;
    bool log_read;
    bool cleanup;
    std::string text;
  };
  const Case cases[] = {
      {true, 61, true, false, "open until 22:13 UTC (2 min left): tavrel support close ends it now\n"},
      {true, 120, true, false, "open until 22:13 UTC (2 min left): tavrel support close ends it now\n"},
      {true, 121, true, false, "open until 22:13 UTC (3 min left): tavrel support close ends it now\n"},
      {false, std::nullopt, false, true, "the support session s1 has ended: tavrel support close removes what is left\n"},
      {false, std::nullopt, true, false, "the support session s1 has ended\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SupportStatusFacts facts;
    // The facts hold a pointer to the record, so local has to outlive them.
    facts.local = &local;
    facts.open = c.open;
    facts.seconds_left = c.left;
    facts.log_read = c.log_read;
    facts.cleanup_pending = c.cleanup;
    facts.events_error = "portal_unreachable";
    const auto [data, text] = support_session_status(facts);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(data["audit_note_id"], c.log_read ? "ssh_log" : "ssh_log_unread");
    EXPECT_EQ(data["connect"], c.open ? nlohmann::json("tavrel support connect s1") : nlohmann::json(nullptr));
    EXPECT_EQ(data["events_known"], false);
    EXPECT_EQ(data["cleanup_pending"], c.cleanup);
  }
  // Without an expiry there is neither a clock time nor a count of minutes to show, so
  // seconds_left stays unset and the sentence says "until closed".
  local.expires_at.reset();
  SupportStatusFacts facts;
  facts.local = &local;
  facts.open = true;
  facts.log_read = true;
  EXPECT_EQ(support_session_status(facts).second, "open until closed: tavrel support close ends it now\n");
}

}  // namespace
}  // namespace tavrel
