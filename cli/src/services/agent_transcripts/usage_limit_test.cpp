// The usage-limit judge over a table of transcript lines (the Unix-seconds, clock and default
// resets, the zones, the record kinds, the 1800-second look-back) and the scan over Claude and
// Codex transcript fixtures (torn lines, another working folder, old files).

#include "cli/src/services/agent_transcripts/usage_limit.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "cli/src/base/text/time.hpp"
#include "testing/env_builder.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {
using nlohmann::json;

// The optional is dereferenced unchecked, so the text has to be a well-formed timestamp.
std::uint64_t at(const char* text) { return *parse_rfc3339_seconds(text); }

// A system record needs no error mark to be judged, so rows built with it test only the text and
// the times. The line has no newline at its end.
std::string system_line(const char* timestamp, const std::string& content) {
  return json{{"type", "system"}, {"timestamp", timestamp}, {"content", content}}.dump();
}

// Runs each row through detect_usage_limit alone, with no files involved. Most rows set now to the
// line's own stamp, so the expected reset can be worked out from that one time. The Paris rows
// after the hour and in winter tell the clock rule from the default wait: 3:30 pm in winter is
// 14:30 UTC, while an hour after the stamp would be 13:00.
TEST(DetectUsageLimit, ReadsTheResetFromEachFormAndTheLineKind) {
  // Two hours after the stamp of the row that uses it. The clock text in that row would give 15:00
  // and the default wait 11:00, so the result shows which form won.
  const std::uint64_t unix_reset = at("2026-01-01T12:00:00Z");
  struct Case {
    const char* name;
    std::string line;
    std::uint64_t now;
    // Empty in most rows, so a line without a usable stamp has no other time to fall back on.
    std::optional<std::uint64_t> modified;
    // A row with {} expects no limit at all. The London, New York and zoneless rows expect 13:00
    // UTC, the default hour after 12:00, because their clock time is given up.
    UsageLimit expected;
  } cases[] = {
      {"unix seconds win over a clock text",
       system_line("2026-01-01T10:00:00Z", "Usage limit reached|" + std::to_string(unix_reset) + " resets 3pm (UTC)"),
       at("2026-01-01T10:05:00Z"), std::nullopt, {true, unix_reset}},
      {"paris in summer", system_line("2026-07-01T12:00:00Z", "You've hit your limit, resets 3pm (Europe/Paris)"),
       at("2026-07-01T12:00:00Z"), std::nullopt, {true, at("2026-07-01T13:00:00Z")}},
      {"paris after the hour moves to the next day",
       system_line("2026-07-01T14:00:00Z", "You've hit your limit, resets 3pm (Europe/Paris)"),
       at("2026-07-01T14:00:00Z"), std::nullopt, {true, at("2026-07-02T13:00:00Z")}},
      {"paris in winter", system_line("2026-01-10T12:00:00Z", "hit your limit - resets 3:30 pm (Europe/Paris)"),
       at("2026-01-10T12:00:00Z"), std::nullopt, {true, at("2026-01-10T14:30:00Z")}},
      {"london has no rule", system_line("2026-07-01T12:00:00Z", "hit your limit, resets 3pm (Europe/London)"),
       at("2026-07-01T12:00:00Z"), std::nullopt, {true, at("2026-07-01T13:00:00Z")}},
      {"new york has no rule", system_line("2026-07-01T12:00:00Z", "hit your limit, resets 3pm (America/New_York)"),
       at("2026-07-01T12:00:00Z"), std::nullopt, {true, at("2026-07-01T13:00:00Z")}},
      {"no zone", system_line("2026-07-01T12:00:00Z", "hit your limit, resets 3pm"), at("2026-07-01T12:00:00Z"),
       std::nullopt, {true, at("2026-07-01T13:00:00Z")}},
      {"utc across midnight", system_line("2026-01-10T23:30:00Z", "usage limit reached, resets 5am (UTC)"),
       at("2026-01-10T23:30:00Z"), std::nullopt, {true, at("2026-01-11T05:00:00Z")}},
      {"12am is midnight", system_line("2026-01-10T20:00:00Z", "usage limit reached, resets 12am (UTC)"),
       at("2026-01-10T20:00:00Z"), std::nullopt, {true, at("2026-01-11T00:00:00Z")}},
      {"12pm is noon", system_line("2026-01-10T08:00:00Z", "usage limit reached, resets 12pm (UTC)"),
       at("2026-01-10T08:00:00Z"), std::nullopt, {true, at("2026-01-10T12:00:00Z")}},
      {"a small number falls through to the default",
       system_line("2026-01-10T08:00:00Z", "usage limit reached|12345"), at("2026-01-10T08:00:00Z"), std::nullopt,
       {true, at("2026-01-10T09:00:00Z")}},
      {"a status of 429 alone",
       json{{"type", "assistant"}, {"isApiErrorMessage", true}, {"apiErrorStatus", 429},
            {"timestamp", "2026-01-10T08:00:00Z"}, {"message", {{"content", "Too many requests"}}}}
           .dump(),
       at("2026-01-10T08:10:00Z"), std::nullopt, {true, at("2026-01-10T09:00:00Z")}},
      {"an assistant's own words are not a limit",
       json{{"type", "assistant"}, {"isApiErrorMessage", false}, {"timestamp", "2026-01-10T08:00:00Z"},
            {"message", {{"model", "claude-opus-4-1"}, {"content", "the usage limit reached docs say..."}}}}
           .dump(),
       at("2026-01-10T08:00:00Z"), std::nullopt, {}},
      {"a synthetic assistant message is",
       json{{"type", "assistant"}, {"timestamp", "2026-01-10T08:00:00Z"},
            {"message", {{"model", "<synthetic>"}, {"content", json::array({{{"text", "5-hour limit reached"}}})}}}}
           .dump(),
       at("2026-01-10T08:00:00Z"), std::nullopt, {true, at("2026-01-10T09:00:00Z")}},
      {"a codex error event",
       json{{"type", "event_msg"}, {"timestamp", "2026-01-10T08:00:00Z"},
            {"payload", {{"type", "error"}, {"message", "You've hit your usage limit."}}}}
           .dump(),
       at("2026-01-10T08:00:00Z"), std::nullopt, {true, at("2026-01-10T09:00:00Z")}},
      {"1801 seconds old", system_line("2026-01-10T08:00:00Z", "usage limit reached"), at("2026-01-10T08:30:01Z"),
       std::nullopt, {}},
      {"a future stamp takes the file's time", system_line("2030-01-01T00:00:00Z", "usage limit reached"),
       at("2026-01-10T08:00:00Z"), at("2026-01-10T07:50:00Z"), {true, at("2026-01-10T08:50:00Z")}},
      {"no time at all", json{{"type", "system"}, {"content", "usage limit reached"}}.dump(), at("2026-01-10T08:00:00Z"),
       std::nullopt, {}},
      {"a torn line", "{\"type\":\"system\",\"content\":\"usage limit reached", at("2026-01-10T08:00:00Z"),
       at("2026-01-10T08:00:00Z"), {}},
      {"a reset already past is not in force",
       system_line("2026-01-10T08:00:00Z", "usage limit reached|" + std::to_string(at("2026-01-10T08:10:00Z"))),
       at("2026-01-10T08:20:00Z"), std::nullopt, {false, at("2026-01-10T08:10:00Z")}},
      {"the reset is at most a week away",
       system_line("2026-01-10T08:00:00Z", "usage limit reached|" + std::to_string(at("2026-03-01T00:00:00Z"))),
       at("2026-01-10T08:00:00Z"), std::nullopt, {true, at("2026-01-17T08:00:00Z")}},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message, since all rows share the same checks.
    SCOPED_TRACE(c.name);
    const UsageLimit answer = detect_usage_limit(c.now, c.modified, c.line);
    EXPECT_EQ(answer.in_force, c.expected.in_force);
    // The reset of a {} row is left unchecked, as it has no meaning there. The row whose reset has
    // passed is not in force but names a reset, so it is still compared.
    if (c.expected.in_force || c.expected.reset) {
      // Compared as text so that a failure shows readable times instead of Unix seconds.
      EXPECT_EQ(format_unix_time(answer.reset), format_unix_time(c.expected.reset));
    }
  }
}

// Builds transcripts for both vendors in a temporary folder and asks one reading about them
// several times, before and after the files change. Each file has its own reset distance, so the
// number in the answer tells which file it came from.
TEST(ScanUsageLimitTranscripts, FoldsTheLatestResetOverTheAgentsRecentTranscripts) {
  testing::TempDir dir;
  // Both variables point into the temporary folder, which keeps the transcripts of whoever runs
  // the test out of it.
  const Env env = testing::EnvBuilder(dir, {{"CODEX_HOME", dir.file("codex").string()},
                                            {"CLAUDE_CONFIG_DIR", dir.file("claude").string()}})
                      .build();
  // The real clock is needed because the files get their modification times from the file system,
  // and a fixed time would put them outside the look-back.
  const std::uint64_t now = system_unix_time();
  // A minute back is within the 1800 seconds and not in the future, so the line's own stamp is
  // used.
  const std::string stamp = format_unix_time(now - 60);
  const std::string worktree = dir.file("wt").string();
  std::string folder;
  // Claude's folder name is the path with everything but letters and digits turned into a dash:
  // /tmp/x/wt becomes -tmp-x-wt. The cast is needed because std::isalnum is undefined for negative
  // values.
  for (char c : worktree) folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  auto reset_line = [&](std::uint64_t reset) {
    return json{{"type", "system"}, {"timestamp", stamp},
                {"content", "usage limit reached|" + std::to_string(reset)}}.dump() + "\n";
  };
  // The broken lines come after the limit, so they must not end the scan with an error or undo
  // what was found.
  dir.write("claude/projects/" + folder + "/a.jsonl", reset_line(now + 1000) + "{\"torn\n" + "not json\n");
  // The later reset of the two Claude files, so 2000 is expected and not 1000.
  dir.write("claude/projects/" + folder + "/b.jsonl", "{\"type\":\"user\"}\n" + reset_line(now + 2000));
  const std::string meta = json{{"type", "session_meta"}, {"payload", {{"cwd", worktree}}}}.dump() + "\n";
  const std::string elsewhere = json{{"type", "session_meta"}, {"payload", {{"cwd", "/other"}}}}.dump() + "\n";
  dir.write("codex/sessions/2026/01/02/rollout-a.jsonl", meta + reset_line(now + 3000));
  // Its first line names another folder. Were it read for this worktree, its 9000 would beat every
  // other reset and show in the answer.
  dir.write("codex/sessions/2026/01/02/rollout-b.jsonl", elsewhere + reset_line(now + 9000));
  // Names the right worktree, but the file name does not begin with "rollout-", so it must not be
  // listed.
  dir.write("codex/sessions/2026/01/02/other.jsonl", meta + reset_line(now + 9000));

  const TranscriptPlaces loop = TranscriptPlaces::of_unnamed_run(env);
  // Kept for the whole test: the later checks depend on what it has already read.
  UsageLimitReading reading(env, now);
  EXPECT_EQ(reading.latest({{"claude", worktree, loop}}), (UsageLimit{true, now + 2000}));
  // The Claude answer is already remembered; the Codex agent adds rollout-a with 3000.
  EXPECT_EQ(reading.latest({{"claude", worktree, loop}, {"codex", worktree, loop}}), (UsageLimit{true, now + 3000}));
  // An unknown vendor has no files to scan, and a worktree without a transcript folder finds none;
  // both give no limit.
  EXPECT_FALSE(reading.latest({{"gemini", worktree, loop}, {"claude", "/nowhere", loop}}).in_force);
  // Claude's folder is named after the path as the agent was given it, never its canonical form.
  std::filesystem::create_directories(worktree);
  // The link leads to the same directory but has another spelling, and so another folder name.
  std::filesystem::create_directory_symlink(worktree, dir.file("link"));
  EXPECT_FALSE(reading.latest({{"claude", dir.file("link"), loop}}).in_force);
  // Half an hour and more later, none of these files is read.
  EXPECT_FALSE(UsageLimitReading(env, now + 1900).latest({{"claude", worktree, loop}, {"codex", worktree, loop}}).in_force);

  // The pass's reading is the one every step gets: what an agent writes after it is not read.
  dir.write("claude/projects/" + folder + "/b.jsonl", reset_line(now + 5000));
  // Together with the rewritten Claude file this raises both resets, to 5000 and 6000, so an
  // answer read again would differ from the first one.
  dir.write("codex/sessions/2026/01/02/rollout-a.jsonl", meta + reset_line(now + 6000));
  EXPECT_EQ(reading.latest({{"codex", worktree, loop}}), (UsageLimit{true, now + 3000}));
  EXPECT_EQ(reading.latest({{"claude", worktree, loop}}), (UsageLimit{true, now + 2000}));
  // A new reading starts with empty maps and sees the new contents; the larger of 5000 and 6000
  // wins.
  EXPECT_EQ(UsageLimitReading(env, now).latest({{"claude", worktree, loop}, {"codex", worktree, loop}}), (UsageLimit{true, now + 6000}));
}

// An author given a HOME of its own writes its transcripts there: a limit its run's HOME holds is
// read, for Claude Code and Codex alike, and none of another run's.
TEST(ScanUsageLimitTranscripts, ReadsTheTranscriptsInTheRunsOwnHome) {
  testing::TempDir dir;
  // Only HOME is set, so the transcript folders have to be derived from it and from the run.
  const Env env = testing::EnvBuilder(dir, {{"HOME", dir.file("person").string()}}).build();
  const std::uint64_t now = system_unix_time();
  const std::string worktree = dir.file("wt").string();
  std::string folder;
  for (char c : worktree) folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  const std::string line =
      json{{"type", "system"}, {"timestamp", format_unix_time(now - 60)},
           {"content", "usage limit reached|" + std::to_string(now + 1000)}}.dump() + "\n";
  const std::string meta = json{{"type", "session_meta"}, {"payload", {{"cwd", worktree}}}}.dump() + "\n";
  // The run's folder is made from the project and the number: "g/p" and 5 give g_p-5.
  dir.write("person/.cache/tavrel/home/g_p-5/.claude/projects/" + folder + "/a.jsonl", line);
  // Codex needs the session record first, because the worktree is read from there and not from the
  // folder name.
  dir.write("person/.cache/tavrel/home/g_p-5/.codex/sessions/2026/01/02/rollout-a.jsonl", meta + line);
  // The two differ only in the number, 5 and 6, and nothing is written for 6.
  const auto own = TranscriptPlaces::of_author(env, "g/p", 5), other = TranscriptPlaces::of_author(env, "g/p", 6);
  for (const char* vendor : {"claude", "codex"}) {
    SCOPED_TRACE(vendor);
    // One reading answers all three questions below. Vendor and worktree are the same in each, so
    // a memory that left out the places would repeat the first answer.
    UsageLimitReading reading(env, now);
    EXPECT_EQ(reading.latest({{vendor, worktree, own}}), (UsageLimit{true, now + 1000}));
    EXPECT_FALSE(reading.latest({{vendor, worktree, other}}).in_force);
    // A run without a name looks outside the author's own home, where this test writes nothing.
    EXPECT_FALSE(reading.latest({{vendor, worktree, TranscriptPlaces::of_unnamed_run(env)}}).in_force);
  }
}

}  // namespace
}  // namespace tavrel
