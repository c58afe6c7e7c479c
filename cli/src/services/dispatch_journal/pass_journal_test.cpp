// The pass's compact journal: the selection held as lines and read lazily, and the selection kept
// beside the journal, taken forward over the lines appended since, and passed over whenever it
// does not match the journal.

#include "cli/src/services/dispatch_journal/pass_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <thread>
#include <tuple>

#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/dispatch_journal/journal_lines.hpp"
#include "testing/env_builder.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::uint64_t kNow = 1'800'000'000;

// Lines of the loop's shapes, damaged at random: torn lines closed by the next, escapes, other
// projects, names of the pass-wide events (plain, escaped, nested), spellings of the issue number
// the fast readers pass to the JSON reader, lists that are not objects, and often a torn tail.
std::string random_journal(std::uint64_t seed, int count) {
  static constexpr const char* kNames[] = {"claim",   "start",         "review_start",   "cleanup",
                                           "review",  "claims_paused", "restart_capped", "fix_round"};
  std::mt19937_64 random(seed);
  std::string text;
  for (int i = 0; i < count; ++i) {
    json event = {{"event", kNames[random() % 8]},
                  {"project", random() % 3 == 0 ? "g/q" : "g/p"},
                  {"iid", random() % 40 == 0 ? 70'000 : random() % 9},
                  {"kind", random() % 2 ? "codex" : "claude"},
                  {"pane", "p" + std::to_string(random() % 5)},
                  {"until", kNow + random() % 100},
                  {"ts", kNow - random() % 100}};
    switch (random() % 6) {
      case 0: event["kept"] = json::array(); break;
      case 1: event["kept"] = {"author worktree w"}; break;
      case 2: event["note"] = {{"event", "claim"}, {"iid", random() % 9}}; break;
      default: break;
    }
    std::string one = journal_line(event);
    switch (random() % 24) {
      case 0: one.insert(one.find("\"iid\""), R"("x":"a\"b",)"); break;
      case 1: one.replace(one.find("\"iid\":"), 6, "\"iid\" : "); break;
      case 2: one.replace(one.find("\"kind\":"), 7, "\"kind\":\"caf\xc3\xa9\",\"k\":"); break;
      case 3: one = R"({"event":"claims\u005fpaused","kind":"codex","until":)" + std::to_string(kNow + 7) + "}\n"; break;
      case 4: one = R"({"event":"\u0063laim","iid":)" + std::to_string(random() % 9) + R"(,"project":"g/p"})" "\n"; break;
      case 5: one = "[1]\n\"claim\"\nnull\n[\"restart_capped\",{\"iid\":3}]\n"; break;
      case 6: one = R"({"event":"start","iid":-0,"kept":[ ],"project":"g/p"})" "\n"; break;
      case 7: one.insert(one.size() - 1, "\r"); break;
      case 8:
        one = R"({"event":"claim","event":"start","iid":4,"project":"g/q","project":"g/p","kept":[],"kept":[1]})" "\n";
        break;
      case 9:
      case 10: one = one.substr(0, random() % one.size()) + "\n"; break;  // torn, closed by the next
      default: break;
    }
    text += one;
  }
  if (random() % 2) text.resize(text.size() - 1 - random() % 30);  // a torn tail
  return text;
}

// Each entry's facts, and its members read alone before it is built, are what its built event
// says.
void expect_facts_match_events(const PassJournal& journal) {
  static constexpr const char* kKeys[] = {"event", "iid", "kept", "note", "kind", "x", "absent"};
  for (std::size_t i = 0; i < journal.size(); ++i) {
    std::vector<json> members;
    for (const char* key : kKeys) members.push_back(journal.member(i, key));
    const json& event = journal[i];
    SCOPED_TRACE(::testing::Message() << "event " << i << ": " << event.dump());
    for (std::size_t k = 0; k < std::size(kKeys); ++k)
      EXPECT_EQ(members[k], event.is_object() && event.contains(kKeys[k]) ? event[kKeys[k]] : json()) << kKeys[k];
    auto text = [&](const char* key) {
      return event.is_object() && event.contains(key) && event[key].is_string() ? event[key].get<std::string>()
                                                                                : std::string();
    };
    EXPECT_EQ(journal.name(i), text("event"));
    EXPECT_EQ(journal.project(i), text("project"));
    std::optional<std::uint64_t> iid;
    if (event.is_object() && event.contains("iid") && is_whole_count(event["iid"]))
      iid = event["iid"].get<std::uint64_t>();
    EXPECT_EQ(journal.iid(i), iid);
    EXPECT_EQ(journal.kept_is_empty(i), event.is_object() && event.contains("kept") && event["kept"].is_array() &&
                                            event["kept"].empty());
  }
}

// A private state folder with its journal.
struct Journal {
  Journal() : env_builder(dir) {
    env_builder.set("XDG_STATE_HOME", dir.file("state").string());
    env = env_builder.build();
    fs::create_directories(path().parent_path());
  }
  fs::path path() const { return dir.file("state/tavrel/dispatch.jsonl"); }
  fs::path selection(std::string_view project = "g/p") const { return *pass_journal_selection_path(env, project); }
  // Appends to the same file, as the loop's writers do.
  void append(std::string_view text) const { std::ofstream(path(), std::ios::binary | std::ios::app) << text; }
  void write(std::string_view text) const {
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const fs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<json> pass(bool keep = true, std::size_t rewrite = std::size_t{256} << 10) const {
    return read_pass_journal(env, "g/p", keep, rewrite).whole();
  }

  testing::TempDir dir;
  testing::EnvBuilder env_builder;
  Env env;
};

// The ends of lines in `text`, a few of them: the start, three in the middle and the last one.
std::vector<std::size_t> split_points(std::string_view text) {
  std::vector<std::size_t> ends;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
    ends.push_back(at + 1);
  std::vector<std::size_t> points = {0};
  for (std::size_t quarter = 1; quarter < 4 && !ends.empty(); ++quarter)
    points.push_back(ends[ends.size() * quarter / 4]);
  if (!ends.empty()) points.push_back(ends.back());
  points.push_back(text.size());
  return points;
}

TEST(PassJournal, SelectsWhatTheLenientPassReadingSelectsWithTheFactsOfEachEvent) {
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const std::string text = random_journal(seed, 200);
    const PassJournal journal = select_pass_journal(text, "g/p");
    EXPECT_EQ(journal.whole(), parse_pass_journal_text(text, "g/p"));
    expect_facts_match_events(select_pass_journal(text, "g/p"));  // none of its events built before
    expect_facts_match_events(journal);
  }
  EXPECT_TRUE(select_pass_journal("", "g/p").empty());
}

// A damaged line of issue 7 after its claim: kept exactly when the JSON reader reads it as an
// object of the project's issue (its project the text "g/p", its issue number a whole count), and
// then a claim of it leaves the first claim out, whatever the bytes that the fast readers judge it
// by spell.
TEST(PassJournal, KeepsADamagedLineExactlyWhenTheJsonReaderReadsItAsTheIssues) {
  static constexpr const char* kLines[] = {
      R"({"event":"start","iid":7,"project":"g/p"})",                       // whole
      R"({"event":"start","iid":7,"project":"g/p")",                        // torn
      R"({"event":"start","iid":7,"project":"g/)",                          // torn inside a text
      R"(event:"start","iid":7,"project":"g/p")",                           // not JSON
      R"({"event":"start","iid":7,"project":"g/p"}x)",                      // not JSON after the object
      R"({"event":"start","iid":7,"project":"g/q","project":"g/p"})",       // given twice, the last ours
      R"({"event":"start","iid":7,"project":"g/p","project":"g/q"})",       // given twice, the last another's
      R"({"event":"start","event":"claim","iid":7,"project":"g/p"})",       // the name given twice
      R"({"event":"start","iid":7,"project":"g\/p"})",                      // an escape in the project
      R"({"event":"st\u0061rt","iid":7,"project":"g/p"})",                  // an escape in the name
      R"({"event":"start","iid":7,"proj\u0065ct":"g/p"})",                  // an escape in the key
      R"({"event":"start","iid":7,"project":"g/p\""})",                     // a quote after the project
      R"({"event":"start","iid":7,"project":5})",                           // a number for the project
      R"({"event":5,"iid":7,"project":"g/p"})",                             // a number for the name
      R"({"event":"start","iid":"7","project":"g/p"})",                     // a text for the number
      R"({"event":"start","iid":7,"project":["g/p"]})",                     // a list for the project
      R"({"event":"start","iid":7,"x":{"project":"g/p"}})",                 // the project nested only
      R"({"event":"start","iid":7,"project":"g/pp","x":"g/p"})",           // the project as a prefix
      R"({"event":"start","iid":7,"project":"g","x":"g/p"})",              // a prefix of the project
      R"({"event":"","iid":7,"project":"g/p"})",                            // an empty name
      "{\"event\":\"start\",\"iid\":7,\"project\":\"g/p\",\"k\":\"caf\xc3\xa9\"}",  // past ASCII
      "{\"event\":\"start\",\"iid\":7,\"project\":\"g/p\",\"k\":\"a\x01\"}",        // a raw control byte
      R"({"event":"start","iid":7,"project":"g/p","k":"a long text that runs past sixteen bytes"})",
      R"({"event":"start","iid":7,"x":"\"project\":\"g/p\""})",               // the project spelled in a text
      R"({"event":"start","iid":7,"project":"g/p","k":"say \"hi\" twice"})",    // escaped quotes beside it
      R"({"event":"start","iid":7,"k":"\"iid\":8","project":"g/p"})",          // another number in a text
      "{\"event\":\"start\",\"iid\":7,\"project\":\"g/p\",\"k\":\"a\nb\"}",        // a line break in a text
      R"({"event":"start" ,"iid":7, "project" :"g/p"})",                    // blanks between the members
      R"({"event":"start","iid":7,"project":"g/p"} )",                      // a blank after the object
      R"({"event":"start","iid":7,"project":"g/p",})",                      // a comma too many
      R"({"event":"start","iid":7,"project":"g/p"}})",                      // a brace too many
      "{\"event\":\"start\",\"iid\":7,\"project\":\"g/p\"\t}",        // a tab before the brace
      R"({"event":"start","iid":07,"project":"g/p"})",                      // a leading zero
      R"({"event":"start","iid":7.0,"project":"g/p"})",                     // a fraction
      R"({"event":"start","iid":7e0,"project":"g/p"})",                     // an exponent
      R"({"event":"start","iid":-0,"project":"g/p"})",                      // a minus zero
      R"({"event":"start","iid":7,"project":"g/p","k":[1,{"a":[]}],"t":true})",  // nested values
      R"({"event":"start","iid":7,"project":"g/p","k":tru})",               // a word cut short
      R"({"event":"start","iid":7,"project""g/p"})",                        // no colon
      R"({"event":"start","iid":7,"project":})",                            // no value
  };
  const std::string claim = R"({"event":"claim","iid":7,"project":"g/p","ts":1})" "\n";
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    const std::string text = claim + line + "\n";
    std::vector<json> want;
    for (const json& event : parse_journal_text(text))
      if (event.is_object() && event.value("project", json()) == "g/p" && is_whole_count(event.value("iid", json())))
        want.push_back(event);
    if (want.size() == 2 && want[1].value("event", json()) == "claim") want.erase(want.begin());
    EXPECT_EQ(select_pass_journal(text, "g/p").whole(), want);
    EXPECT_EQ(parse_pass_journal_text(text, "g/p"), want);
  }
}

// The journal written up to a point, read (which keeps the selection), the rest appended and read
// again, and once more after the selection is rewritten over the appended lines: always what the
// whole reading gives.
TEST(PassJournal, AKeptSelectionTakenForwardGivesWhatTheWholeReadingGives) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    const std::string text = random_journal(seed * 101, 300);
    const std::vector<json> whole = parse_pass_journal_text(text, "g/p");
    std::vector<std::size_t> points = split_points(text);
    points.push_back(text.size() / 2);  // a line half written when the first pass ran
    for (const std::size_t point : points) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed * 101 << ", split at " << point << " of " << text.size());
      Journal journal;
      journal.write(text.substr(0, point));
      EXPECT_EQ(journal.pass(), parse_pass_journal_text(text.substr(0, point), "g/p"));
      EXPECT_EQ(fs::exists(journal.selection()), text.substr(0, point).find('\n') != std::string::npos);
      journal.append(text.substr(point));
      const PassJournal read = read_pass_journal(journal.env, "g/p");
      EXPECT_EQ(read.whole(), whole);
      expect_facts_match_events(read_pass_journal(journal.env, "g/p"));
      EXPECT_EQ(journal.pass(true, 0), whole) << "rewritten over the appended lines";
      EXPECT_EQ(journal.pass(), whole) << "read from the rewritten selection";
    }
  }
}

// An issue whose last run is over is a row of the kept selection, with keys of the worktrees and
// agents its events name. Lines appended since that begin its run again (a claim with no start yet,
// whose newest start is the old run's; a planner start, after which all since the last claim
// counts) or only add to it (its labels cleared, a second cleanup) are taken forward as the whole
// reading takes them, and so is a run that closes.
TEST(PassJournal, AClosedRunTakenForwardOverAReclaimGivesTheWholeReading) {
  auto line = [](json event, std::uint64_t iid) {
    event["project"] = "g/p";
    event["iid"] = iid;
    return journal_line(event);
  };
  auto start = [&](std::uint64_t iid, std::string_view worktree) {
    return line({{"event", "start"}, {"worktree", worktree}, {"agent_name", "a-" + std::to_string(iid)}}, iid);
  };
  const json cleanup{{"event", "cleanup"}, {"kept", json::array()}};
  std::string history;
  for (std::uint64_t iid = 1; iid <= 4; ++iid)
    history += line({{"event", "claim"}}, iid) + start(iid, "/w/" + std::to_string(iid)) +
               line({{"event", "review_start"}, {"worktree", "/w/r" + std::to_string(iid)}}, iid) + line(cleanup, iid);
  history += line({{"event", "claim"}}, 5) + start(5, "/w/5") +
             journal_line({{"event", "claims_paused"}, {"kind", "codex"}, {"until", kNow}});
  {
    Journal journal;
    journal.write(history);
    const PassJournal read = read_pass_journal(journal.env, "g/p");
    EXPECT_EQ(read.size(), 3u) << "the open run and the pause";
    EXPECT_EQ(read.closed_runs_naming_worktree("/w/./3/"), std::vector<std::uint64_t>{3});
    EXPECT_EQ(read.closed_runs_naming_worktree("/w/r2"), std::vector<std::uint64_t>{2});
    EXPECT_EQ(read.closed_runs_naming_agent("a-4"), std::vector<std::uint64_t>{4});
    EXPECT_TRUE(read.closed_runs_naming_worktree("/w/5").empty()) << "an open run's events are held";
    EXPECT_EQ(read.closed_worktree_folders(), std::vector<std::string>{"/w"});
  }
  struct Case {
    const char* name;
    std::string appended;
    std::vector<std::uint64_t> closed;
  };
  const Case cases[] = {
      {"a claim of a closed issue, no start yet", line({{"event", "claim"}}, 1), {2, 3, 4}},
      {"a claim and its start", line({{"event", "claim"}}, 2) + start(2, "/w/2b"), {1, 3, 4}},
      {"a planner start", line({{"event", "planner_start"}}, 3), {1, 2, 4}},
      {"labels cleared and a second cleanup",
       line({{"event", "labels_cleared"}, {"removed", json::array()}}, 4) + line(cleanup, 4), {1, 2, 3, 4}},
      {"a reclaim closed again", line({{"event", "claim"}}, 1) + start(1, "/w/1c") + line(cleanup, 1), {1, 2, 3, 4}},
      {"the open run closing", line(cleanup, 5), {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    journal.write(history);
    (void)journal.pass();
    ASSERT_TRUE(fs::is_regular_file(journal.selection()));
    journal.append(c.appended);
    const std::vector<json> whole = parse_pass_journal_text(history + c.appended, "g/p");
    const PassJournal read = read_pass_journal(journal.env, "g/p", false);
    EXPECT_EQ(read.whole(), whole);
    std::vector<std::uint64_t> closed;
    for (const PassJournal::ClosedRun& run : read.closed_runs()) closed.push_back(run.iid);
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(journal.pass(true, 0), whole) << "rewritten over the appended lines";
    EXPECT_EQ(journal.pass(), whole) << "read from the rewritten selection";
  }
}

// A history longer than the pieces the reading takes at once, whose runs close in every piece
// with issue numbers falling, some claimed again at its end: each piece's closed rows join those
// before in order, so every closed issue is found by its number, and what is read is what the
// whole reading gives.
TEST(PassJournal, AHistoryReadInPiecesFindsEveryClosedRunByItsNumber) {
  constexpr std::uint64_t kIssues = 12'000;  // about 3 MB of lines
  auto line = [](json event, std::uint64_t iid) {
    event["project"] = "g/p";
    event["iid"] = iid;
    return journal_line(event);
  };
  std::string text;
  for (std::uint64_t iid = kIssues; iid >= 1; --iid)
    text += line({{"event", "claim"}}, iid) +
            line({{"event", "start"}, {"worktree", "/w/" + std::to_string(iid) + "-work"}}, iid) +
            journal_line({{"event", "claim"}, {"project", "g/q"}, {"iid", iid}}) +
            line({{"event", "cleanup"}, {"kept", json::array()}}, iid);
  auto reclaimed = [](std::uint64_t iid) { return iid % 1'000 == 7; };
  for (std::uint64_t iid = 1; iid <= kIssues; ++iid)
    if (reclaimed(iid)) text += line({{"event", "claim"}}, iid);
  ASSERT_GT(text.size(), std::size_t{2} << 20);

  const PassJournal read = select_pass_journal(text, "g/p");
  EXPECT_EQ(read.whole(), parse_pass_journal_text(text, "g/p"));
  std::size_t missed = 0;
  for (std::uint64_t iid = 1; iid <= kIssues; ++iid)
    missed += (read.closed_run(iid) != nullptr) == reclaimed(iid);
  EXPECT_EQ(missed, 0u) << "closed runs found by their numbers, reclaimed ones open";
  EXPECT_EQ(read.closed_runs_naming_worktree("/w/5-work"), std::vector<std::uint64_t>{5});
  EXPECT_EQ(read.closed_worktree_folders(), std::vector<std::string>{"/w"});
}

// What a forward reading holds, in a form that compares: each entry with its name and project
// read back, the events held built, the rows, their keys in order and their folders as a set, and
// the first runs.
struct ForwardSelection {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, std::uint8_t, std::string, std::string>> entries;
  std::vector<std::pair<std::size_t, json>> built;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t>> closed;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keys;
  std::vector<std::string> folders;
  std::vector<PassJournal::FirstRun> firsts;
  bool operator==(const ForwardSelection&) const = default;
};
ForwardSelection forward_selection(const PassLines& lines) {
  ForwardSelection out;
  const std::string_view names = lines.names.text();
  for (const PassJournal::Entry& entry : lines.entries) {
    const bool plain = (entry.flags & PassJournal::kPlain) != 0;
    out.entries.emplace_back(entry.start, entry.iid, entry.size, entry.flags,
                             plain ? std::string(names.substr(entry.name_at, entry.name_size)) : "",
                             plain ? std::string(names.substr(entry.project_at, entry.project_size)) : "");
  }
  out.built = lines.built;
  for (const PassJournal::ClosedRun& run : lines.closed) out.closed.emplace_back(run.iid, run.from, run.to, run.flags);
  for (const PassJournal::RunKey& key : lines.keys) out.keys.emplace_back(key.iid, key.hash);
  std::sort(out.keys.begin(), out.keys.end());
  const std::string_view folders = lines.folders.text();
  for (std::size_t at = 0; at < folders.size();) {
    const std::size_t end = folders.find('\n', at);
    out.folders.emplace_back(folders.substr(at, end - at));
    at = end + 1;
  }
  std::sort(out.folders.begin(), out.folders.end());
  out.firsts = lines.firsts;
  return out;
}

// The runs a piece begins and ends become rows where the piece is looked at: what the reading then
// holds is what it held when every piece's lines were taken forward one by one and made rows only
// there, over histories whose runs cross the pieces' ends, are claimed again after they closed
// (their rows read back), only added to once closed (held rows), or closed again with their
// earlier run's lines still held, however the text is cut into pieces.
TEST(PassJournal, RowsMadeWhereAPieceIsLookedAtAreThoseMadeWhenItIsTakenForward) {
  auto line = [](json event, std::uint64_t iid) {
    event["project"] = "g/p";
    event["iid"] = iid;
    return journal_line(event);
  };
  auto claim = [&](std::uint64_t iid) { return line({{"event", "claim"}}, iid); };
  auto start = [&](std::uint64_t iid, std::string_view worktree) {
    return line({{"event", "start"}, {"worktree", worktree}, {"agent_name", "a-" + std::string(worktree)}}, iid);
  };
  auto cleanup = [&](std::uint64_t iid) { return line({{"event", "cleanup"}, {"kept", json::array()}}, iid); };
  auto cleared = [&](std::uint64_t iid) { return line({{"event", "labels_cleared"}, {"removed", json::array()}}, iid); };
  auto capped = [&](std::uint64_t iid) { return line({{"event", "restart_capped"}, {"ts", kNow}}, iid); };
  auto run = [&](std::uint64_t iid, std::string_view worktree) {
    return claim(iid) + start(iid, worktree) + cleared(iid) + cleanup(iid);
  };
  std::string runs;
  for (std::uint64_t iid = 1; iid <= 12; ++iid) runs += run(iid, "/w/" + std::to_string(iid));
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"runs that close, each after the last", runs},
      {"runs whose lines are interleaved",
       claim(1) + claim(2) + start(1, "/w/1") + start(2, "/x/2") + cleanup(2) + cleared(1) + cleanup(1) +
           claim(3) + line({{"event", "planner_start"}}, 3) + cleanup(3)},
      {"closed runs claimed again and closed again", runs + run(2, "/w/2b") + run(7, "/v/7") + claim(9) + cleanup(9)},
      {"closed runs only added to", runs + cleared(3) + cleanup(3) + cleanup(5) + cleared(11)},
      {"an open run claimed again and closed in one piece",
       claim(4) + start(4, "/w/4") + runs + run(4, "/w/4b") + claim(5)},
      {"a planner start after a closed run", runs + line({{"event", "planner_start"}}, 6) + cleanup(6)},
      {"pass-wide lines of closed and open issues",
       claim(8) + capped(8) + runs + capped(3) + claim(3) + capped(3) + cleanup(3) +
           journal_line({{"event", "claims_paused"}, {"kind", "codex"}, {"until", kNow}})},
      {"another project's runs beside", runs + journal_line({{"event", "claim"}, {"project", "g/q"}, {"iid", 2}}) +
                                            journal_line({{"event", "cleanup"}, {"project", "g/q"}, {"iid", 2}, {"kept", json::array()}})},
      {"a damaged history", random_journal(41, 400)},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    if (text.back() != '\n') text.resize(text.rfind('\n') + 1);
    const std::vector<json> whole = parse_pass_journal_text(text, "g/p");
    for (const std::size_t piece : {std::size_t{1}, std::size_t{150}, std::size_t{400}, std::size_t{1500}, text.size()}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
      const auto looked = select_lines_forward(text, "g/p", piece);
      const auto taken = select_lines_forward(text, "g/p", piece, true);
      ASSERT_TRUE(looked && taken);
      EXPECT_EQ(forward_selection(*looked), forward_selection(*taken));
    }
    const PassJournal read = select_pass_journal(text, "g/p");
    EXPECT_EQ(read.whole(), whole) << c.name;
  }
}

// The reading passes over the lines that do not spell the project's text: every line of the
// project is still found, for a project of any length (none, one letter, longer than the names
// the reading looks for), spelled with blanks, at the text's very end, among lines of another
// project that name it in another member.
TEST(PassJournal, FindsEveryLineOfTheProjectAmongLinesThatNameItElsewhere) {
  const std::string projects[] = {"g/p", "", "p", "group/subgroup/a-project-named-at-length"};
  for (const std::string& project : projects) {
    SCOPED_TRACE("project \"" + project + "\"");
    std::string text;
    std::vector<json> own;
    std::vector<PassJournal::FirstRun> firsts;
    auto add = [&](const std::string& line, bool ours) {
      if (ours) own.push_back(*read_journal_line(line));
      text += line + "\n";
    };
    for (std::uint64_t iid = 1; iid <= 30; ++iid) {
      firsts.push_back({iid, text.size(), text.size()});
      add(json({{"event", "claim"}, {"iid", iid}, {"project", project}}).dump(), true);
      add(json({{"event", "note"}, {"iid", iid}, {"project", "g/q"}, {"about", project}}).dump(), false);
      add(json({{"event", "claim"}, {"iid", iid}, {"project", project + "x"}}).dump(), false);
      const std::string worktree = "/w/" + std::to_string(iid);
      add(json({{"event", "start"}, {"iid", iid}, {"project", project}, {"worktree", worktree}}).dump(), true);
      add(R"({"event" : "review", "iid" : )" + std::to_string(iid) + R"(, "project" : ")" + project + "\"}", true);
    }
    const PassJournal read = select_pass_journal(text, project);
    EXPECT_EQ(read.whole(), own);
    EXPECT_EQ(read.first_runs(), firsts);
  }
}

// A text looked through in pieces of any size, lines cut at every place, is read as it is in one
// piece.
TEST(PassJournal, ReadsATextInPiecesOfAnySizeAsInOne) {
  auto facts = [](const PassLines& lines) {
    std::vector<std::array<std::uint64_t, 4>> rows;
    for (const PassJournal::Entry& entry : lines.entries)
      rows.push_back({entry.start, entry.size, entry.flags, entry.iid});
    return rows;
  };
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const std::string text = random_journal(seed * 7, 150);
    const PassLines whole = select_pass_lines(text, "g/p", text.size() + 1);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64}, std::size_t{4096}}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed * 7 << ", pieces of " << piece);
      const PassLines pieces = select_pass_lines(text, "g/p", piece);
      EXPECT_EQ(facts(pieces), facts(whole));
      EXPECT_EQ(pieces.firsts, whole.firsts);
    }
  }
}

// Where each issue of the project first began a run (a claim or a planner start) and was first
// claimed, found line by line: what the pass's reading must note however much of it it lets go.
std::vector<PassJournal::FirstRun> first_runs_of(std::string_view text) {
  std::map<std::uint64_t, PassJournal::FirstRun> found;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto event = read_journal_line(line);
    if (event && event->is_object() && event->value("project", json()) == "g/p" && is_whole_count(event->value("iid", json()))) {
      const std::string name = event->value("event", json()).is_string() ? (*event)["event"].get<std::string>() : "";
      const auto iid = (*event)["iid"].get<std::uint64_t>();
      if (name == "claim" || name == "planner_start") {
        auto [first, fresh] = found.try_emplace(iid, PassJournal::FirstRun{iid, at, PassJournal::kNoPlace});
        if (name == "claim" && first->second.claim == PassJournal::kNoPlace) first->second.claim = at;
      }
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::vector<PassJournal::FirstRun> firsts;
  for (const auto& [iid, first] : found) firsts.push_back(first);
  return firsts;
}

// Of an issue claimed again only the lines from its last claim are held, but the reading notes
// where its first run and its first claim began: read whole, or from a kept selection taken
// forward over the lines appended since (reclaims of closed runs among them), and rewritten.
TEST(PassJournal, NotesWhereEachIssuesFirstRunAndFirstClaimBeganHoweverLongAgo) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    // Some reviews made planner starts, and some lines that only mention a name of either.
    std::string text = random_journal(seed * 31, 300);
    for (std::size_t at = text.find("\"event\":\"review\""); at != std::string::npos;
         at = text.find("\"event\":\"review\"", at + 1))
      if (at % 3 == 0) text.replace(at, 16, "\"event\":\"planner_start\"");
      else if (at % 3 == 1) text.replace(at, 16, "\"event\":\"review\",\"why\":\"claim\"");
    const std::string body = text.substr(0, text.rfind('\n') + 1);
    const std::vector<PassJournal::FirstRun> expected = first_runs_of(text);
    SCOPED_TRACE(::testing::Message() << "seed " << seed * 31);
    EXPECT_EQ(select_pass_journal(text, "g/p").first_runs(), expected);
    for (const std::size_t point : split_points(body)) {
      SCOPED_TRACE(::testing::Message() << "split at " << point << " of " << text.size());
      Journal journal;
      journal.write(text.substr(0, point));
      EXPECT_EQ(read_pass_journal(journal.env, "g/p").first_runs(), first_runs_of(text.substr(0, point)));
      journal.append(text.substr(point));
      EXPECT_EQ(read_pass_journal(journal.env, "g/p", true, 0).first_runs(), expected) << "taken forward";
      EXPECT_EQ(read_pass_journal(journal.env, "g/p").first_runs(), expected) << "read from the rewritten selection";
    }
  }
}

// A journal of the loop's shapes (`random_journal`) with pass-wide events of every name among
// them over ten days: some without a time, a fractional one, one that is no number or in the
// future, some an issue's of either project, and lines that only spell a pass-wide name.
std::string pass_wide_journal(std::uint64_t seed, int chunks) {
  static constexpr const char* kWide[] = {"tool_error",    "friction_digest",  "disk_high",       "restart_capped",
                                          "claims_paused", "author_restarted", "clock_ahead_seen"};
  std::mt19937_64 random(seed);
  std::string text;
  for (int chunk = 0; chunk < chunks; ++chunk) {
    text += random_journal(seed * 1000 + static_cast<std::uint64_t>(chunk), 6);
    for (int k = 0; k < 4; ++k) {
      json event{{"event", kWide[random() % std::size(kWide)]}, {"kind", "codex"}};
      const std::uint64_t age = random() % (10 * 86'400);
      switch (random() % 8) {
        case 0: break;
        case 1: event["ts"] = static_cast<double>(kNow - age) + 0.5; break;
        case 2: event["ts"] = "later"; break;
        case 3: event["ts"] = kNow + age; break;
        case 4: event = {{"event", "note"}, {"why", "disk_high"}, {"ts", kNow - age}}; break;
        default: event["ts"] = kNow - age; break;
      }
      if (random() % 3 == 0) {
        event["project"] = random() % 2 ? "g/p" : "g/q";
        event["iid"] = random() % 9;
      }
      if (random() % 2) event["until"] = kNow + random() % 1000;
      text += journal_line(event);
    }
  }
  return text;
}

constexpr std::uint64_t kDay = 86'400;

// Given the time, the compact reading leaves out what the lenient reading given the same time
// leaves out, however the journal is cut into pieces; as time passes more goes.
TEST(PassJournal, LeavesOutThePassWideEventsTheLenientReadingLeavesOutAtTheSameTime) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    const std::string text = pass_wide_journal(seed, 40);
    const std::size_t all = parse_pass_journal_text(text, "g/p").size();
    for (const std::uint64_t later : {std::uint64_t{0}, kDay, 3 * kDay, 8 * kDay, 30 * kDay}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << later / kDay << " days later");
      const std::vector<json> expected = parse_pass_journal_text(text, "g/p", std::size_t{256} << 10, kNow + later);
      EXPECT_EQ(parse_pass_journal_text(text, "g/p", 97, kNow + later), expected) << "read in small pieces";
      const PassJournal journal = select_pass_journal(text, "g/p", kNow + later);
      EXPECT_EQ(journal.whole(), expected);
      expect_facts_match_events(journal);
      if (later == 30 * kDay) {
        EXPECT_LT(expected.size(), all);
      }
    }
  }
}

// A pass keeps its selection without what it left out; a pass three days later, over lines
// appended since, leaves out what aged meanwhile, of the file too, and a pass reading that file
// gives the whole reading at its time. A pass whose clock went back, or one not given the time,
// passes the file over.
TEST(PassJournal, AKeptSelectionAgesWithTheClockAndIsPassedOverWhenTheClockGoesBack) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const std::string text = pass_wide_journal(seed * 7, 60);
    const std::string body = text.substr(0, text.rfind('\n') + 1);
    const std::size_t half = body.find('\n', body.size() / 2) + 1;
    Journal journal;
    auto pass = [&](std::optional<std::uint64_t> now, bool keep = true, std::size_t rewrite = kSelectionRewriteBytes) {
      return read_pass_journal(journal.env, "g/p", keep, rewrite, now).whole();
    };
    auto whole = [&](std::optional<std::uint64_t> now) {
      return parse_pass_journal_text(journal.read(journal.path()), "g/p", std::size_t{256} << 10, now);
    };
    journal.write(body.substr(0, half));
    EXPECT_EQ(pass(kNow), whole(kNow));
    journal.append(body.substr(half));
    EXPECT_EQ(pass(kNow + 3 * kDay, true, 0), whole(kNow + 3 * kDay));
    const auto written = fs::file_size(journal.selection());
    journal.append(journal_line({{"event", "review"}, {"project", "g/p"}, {"iid", 2}}));
    EXPECT_EQ(pass(kNow + 3 * kDay, false), whole(kNow + 3 * kDay)) << "read from the file";
    EXPECT_EQ(pass(kNow + 30 * kDay), whole(kNow + 30 * kDay)) << "aged, not grown";
    EXPECT_LT(fs::file_size(journal.selection()), written) << "what went is gone from the file";
    EXPECT_EQ(pass(kNow + 30 * kDay, false), whole(kNow + 30 * kDay)) << "read from the file";
    EXPECT_EQ(pass(kNow, false), whole(kNow)) << "the clock went back";
    EXPECT_EQ(pass(std::nullopt, false), whole(std::nullopt)) << "no time: all kept";
    EXPECT_EQ(pass(kNow), whole(kNow)) << "written again at the earlier time";
    EXPECT_EQ(pass(kNow + kDay, false), whole(kNow + kDay));
  }
}

// A closed run's own cap, a month old, is its issue's event while its last claim stands: the
// pass's reading lets it go as a pass-wide event, and takes it back when a planner start opens
// the run again (a claim would end it). Taken forward from the kept selection as the whole reading
// takes it.
TEST(PassJournal, AClosedRunsOwnCapComesBackWithItsRunAtTheSameTime) {
  auto line = [](json event, std::string_view project, std::uint64_t iid) {
    event.update({{"project", project}, {"iid", iid}});
    return journal_line(event);
  };
  const std::string history = line({{"event", "claim"}, {"ts", kNow - 40 * kDay}}, "g/p", 1) +
                              line({{"event", "restart_capped"}, {"ts", kNow - 30 * kDay}}, "g/p", 1) +
                              line({{"event", "cleanup"}, {"kept", json::array()}, {"ts", kNow - 30 * kDay}}, "g/p", 1) +
                              line({{"event", "restart_capped"}, {"ts", kNow - 20 * kDay}}, "g/q", 2);
  struct Case {
    const char* name;
    std::string appended;
    bool cap_held;
  } cases[] = {
      {"nothing", "", false},
      {"a planner start", line({{"event", "planner_start"}, {"ts", kNow}}, "g/p", 1), true},
      {"a claim", line({{"event", "claim"}, {"ts", kNow}}, "g/p", 1), false},
      {"a second cleanup", line({{"event", "cleanup"}, {"kept", json::array()}, {"ts", kNow}}, "g/p", 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    journal.write(history);
    (void)read_pass_journal(journal.env, "g/p", true, kSelectionRewriteBytes, kNow);
    journal.append(c.appended);
    const std::vector<json> whole = parse_pass_journal_text(history + c.appended, "g/p", std::size_t{256} << 10, kNow);
    const PassJournal read = read_pass_journal(journal.env, "g/p", false, kSelectionRewriteBytes, kNow);
    EXPECT_EQ(read.whole(), whole);
    bool held = false;
    for (std::size_t i = 0; i < read.size(); ++i) held = held || (read.name(i) == "restart_capped" && read.iid(i) == 1u);
    EXPECT_EQ(held, c.cap_held);
  }
}

// A year of pass-wide events, tens of thousands, costs a pass what their readers look back at
// and the newest of each name: its entries, none of them built to find that, and its file.
TEST(PassJournal, AYearOfPassWideEventsHoldsOnlyWhatTheirReadersLookBackAt) {
  struct Name {
    const char* name;
    std::uint64_t every, kept;
    std::size_t held = 0;
  } names[] = {{"tool_error", 600, 2 * kDay},      {"friction_digest", 900, 900}, {"disk_high", 3600, 3600},
               {"claims_paused", kDay, 7 * kDay}, {"restart_capped", kDay, kDay}};
  std::string text;
  std::size_t lines = 0;
  for (std::uint64_t t = kNow - 365 * kDay; t <= kNow; t += 300) {
    for (Name& one : names) {
      if (t % one.every != 0) continue;
      json event{{"event", one.name}, {"ts", t}, {"kind", "codex"}, {"until", t + 3600}};
      if (std::string_view(one.name) == "restart_capped") event.update({{"project", "g/q"}, {"iid", 3}});
      text += journal_line(event);
      ++lines;
      one.held += t + one.kept > kNow;
    }
  }
  text += journal_line({{"event", "claim"}, {"project", "g/p"}, {"iid", 1}, {"ts", kNow}});
  ASSERT_GT(lines, 90'000u);
  Journal journal;
  journal.write(text);
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "from the kept selection" : "read whole");
    const PassJournal read = read_pass_journal(journal.env, "g/p", true, kSelectionRewriteBytes, kNow);
    std::map<std::string, std::size_t> held;
    for (std::size_t i = 0; i < read.size(); ++i) ++held[std::string(read.name(i))];
    EXPECT_EQ(read.built(), 0u);
    for (const Name& one : names) EXPECT_EQ(held[one.name], std::max<std::size_t>(one.held, 1)) << one.name;
    EXPECT_EQ(held["claim"], 1u);
    EXPECT_LT(fs::file_size(journal.selection()), std::uintmax_t{32} << 10);
  }
}

// A pass's events are read again from the journal it opened when they are built: one appended to
// meanwhile, or another file renamed into its place, changes none of them, whether the pass read
// the journal whole or took a kept selection forward.
TEST(PassJournal, EventsBuiltLaterAreTheJournalsThePassOpened) {
  const std::string text = random_journal(41, 300);
  const std::string body = text.substr(0, text.rfind('\n') + 1);
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "a kept selection" : "read whole");
    Journal journal;
    journal.write(body.substr(0, body.size() / 2));
    if (kept) (void)journal.pass();
    journal.append(body.substr(body.size() / 2));
    const PassJournal read = read_pass_journal(journal.env, "g/p", true, 0);
    journal.append(random_journal(42, 20));
    std::string other = body;
    std::replace(other.begin(), other.end(), '1', '2');
    journal.dir.write("other", other);
    fs::rename(journal.dir.file("other"), journal.path());
    EXPECT_EQ(read.whole(), parse_pass_journal_text(body, "g/p"));
    expect_facts_match_events(read);
  }
}

// Lines are read again in runs ahead of the one asked for: whatever the order a walk takes them
// in, each reads as its own line, and after the journal was cut shorter the lines it still holds
// read whole while those it lost are empty events.
TEST(PassJournal, LinesReadAgainInAnyOrderAreTheirOwn) {
  std::string text;
  std::vector<std::size_t> ends;  // where each line ends
  // Runs whose cleanup kept something stay open, so that every line is held as its place.
  for (std::uint64_t iid = 1; iid <= 600; ++iid) {
    const std::string worktree = "/w/" + std::to_string(iid) + std::string(iid % 7 * 40, 'x');
    for (json event : {json{{"event", "claim"}, {"kind", "codex"}}, json{{"event", "start"}, {"worktree", worktree}},
                       json{{"event", "cleanup"}, {"kept", {"author worktree"}}, {"worktree", worktree}}}) {
      event["project"] = "g/p";
      event["iid"] = iid;
      text += journal_line(event);
      ends.push_back(text.size());
    }
  }
  const std::vector<json> expected = parse_pass_journal_text(text, "g/p");
  ASSERT_EQ(expected.size(), ends.size()) << "every line is kept, in its place";
  std::vector<std::size_t> forward(ends.size());
  std::iota(forward.begin(), forward.end(), 0);
  std::vector<std::size_t> backward(forward.rbegin(), forward.rend()), strided, shuffled = forward;
  for (std::size_t i = 1; i < forward.size(); i += 3) strided.push_back(i);  // one of each run, as a walk does
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(9));
  const std::size_t half = ends[ends.size() / 2 - 1];
  struct Case {
    const char* name;
    const std::vector<std::size_t>& order;
    std::size_t cut;  // the journal's length after the pass opened it
  };
  const Case cases[] = {{"forward", forward, text.size()},   {"backward", backward, text.size()},
                        {"one of each run", strided, text.size()}, {"at random", shuffled, text.size()},
                        {"forward, cut", forward, half},         {"one of each run, cut", strided, half},
                        {"at random, cut", shuffled, half},      {"cut within a line", forward, half + 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    journal.write(text);
    const PassJournal read = read_pass_journal(journal.env, "g/p", false);
    ASSERT_EQ(read.size(), ends.size());
    if (c.cut < text.size()) fs::resize_file(journal.path(), c.cut);
    for (const char* key : {"worktree", "event"})
      for (const std::size_t i : c.order) {
        const json want = ends[i] <= c.cut ? expected[i].value(key, json()) : json();
        ASSERT_EQ(read.member(i, key), want) << "line " << i << ", member " << key;
      }
    for (const std::size_t i : c.order)
      ASSERT_EQ(read[i], ends[i] <= c.cut ? expected[i] : json::object()) << "line " << i;
  }
}

// What proves the kept selection is what a pass reads: a line before the bytes it copies changed
// (which no writer of the journal makes) so that a look through the whole journal would keep it
// is not seen until the journal grows past the rewrite size.
TEST(PassJournal, ReadsTheKeptSelectionInsteadOfTheJournalsStart) {
  Journal journal;
  std::string text = journal_line({{"event", "claims_paused"}, {"kind", "codex"}, {"until", kNow}});
  for (int i = 0; i < 400; ++i)
    text += journal_line({{"event", i % 4 == 0 ? "claim" : "review"}, {"iid", i % 7}, {"project", "g/p"}, {"n", i}});
  journal.write(text);
  const std::vector<json> before = journal.pass();
  // A review of #1 from before its last claim, passed over, made the only event of #8.
  std::string changed = text;
  changed.replace(changed.find("\"iid\":1,\"n\":1,"), 7, "\"iid\":8");
  {
    std::fstream file(journal.path(), std::ios::binary | std::ios::in | std::ios::out);
    file << changed;
  }
  EXPECT_EQ(journal.pass(false), before);
  EXPECT_NE(parse_pass_journal_text(changed, "g/p"), before);
}

// A journal that holds nothing of the project keeps a selection of no events, and a pass that
// reads it back, with lines of the project appended since, gives what the whole reading gives.
TEST(PassJournal, ASelectionOfNoEventsIsReadBack) {
  Journal journal;
  const std::string others = journal_line({{"event", "claim"}, {"iid", 3}, {"project", "g/q"}});
  journal.write(others);
  EXPECT_TRUE(journal.pass().empty());
  ASSERT_TRUE(fs::is_regular_file(journal.selection()));
  EXPECT_TRUE(journal.pass().empty());
  const std::string ours = journal_line({{"event", "claim"}, {"iid", 3}, {"project", "g/p"}});
  journal.append(ours);
  EXPECT_EQ(journal.pass(), parse_pass_journal_text(others + ours, "g/p"));
}

// The selection file's header, before the project's name.
constexpr std::size_t kSelectionHeaderBytes = 120;

// Where a selection file of the project "g/p" holds its closed runs' rows (32 bytes each), their
// keys (16 bytes each) and the issues' first runs (24 bytes each), and how many: after the header,
// the project, the 4096 bytes copied, padded to eight, the entries (40 bytes each) and the names,
// padded to eight; the counts are the header's.
struct ClosedParts {
  std::size_t runs_at, runs, keys_at, keys, firsts_at, firsts;
  static std::uint64_t at(const std::string& bytes, std::size_t offset) {
    std::uint64_t n = 0;
    std::memcpy(&n, bytes.data() + offset, sizeof n);
    return n;
  }
  std::uint64_t issue_of_row(const std::string& bytes, std::size_t i) const { return at(bytes, runs_at + i * 32); }
  std::uint64_t issue_of_key(const std::string& bytes, std::size_t i) const { return at(bytes, keys_at + i * 16 + 8); }
};
ClosedParts closed_parts(const std::string& bytes) {
  auto count = [&](std::size_t offset) { return static_cast<std::size_t>(ClosedParts::at(bytes, offset)); };
  const std::size_t names_at = (kSelectionHeaderBytes + 3 + 4096 + 7) / 8 * 8 + count(56) * 40;
  const std::size_t runs_at = (names_at + count(64) + 7) / 8 * 8;
  const std::size_t keys_at = runs_at + count(72) * 32;
  return {runs_at, count(72), keys_at, count(80), keys_at + count(80) * 16, count(112)};
}

// Swaps the first two of the `rows` rows of `size` bytes at `at` in the journal's selection, rows
// that go up by the issue they begin with.
void swap_first_two_rows(Journal& j, std::size_t at, std::size_t rows, std::size_t size) {
  std::string bytes = j.read(j.selection());
  ASSERT_GE(rows, 2u);
  // The layout is the file's: its rows go up by issue.
  ASSERT_LT(ClosedParts::at(bytes, at), ClosedParts::at(bytes, at + size));
  std::swap_ranges(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + size),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
  j.dir.write("state/tavrel/" + j.selection().filename().string(), bytes);
}

// Whatever stands in the selection's place, or whatever became of the journal, a pass gives what
// reading the journal whole gives.
TEST(PassJournal, PassesOverASelectionThatDoesNotMatchTheJournal) {
  // Closed runs that name worktrees and agents, then a pause, a line every pass keeps, just before
  // the point the selection reaches.
  std::string closed;
  for (std::uint64_t iid = 20; iid < 23; ++iid)
    for (json event : {json{{"event", "claim"}}, json{{"event", "start"}, {"worktree", "/w/" + std::to_string(iid)},
                                                      {"agent_name", "a" + std::to_string(iid)}},
                       json{{"event", "cleanup"}, {"kept", json::array()}}}) {
      event["project"] = "g/p";
      event["iid"] = iid;
      closed += journal_line(event);
    }
  const std::string text = random_journal(77, 300) + "\n" + closed +
                           journal_line({{"event", "claims_paused"}, {"kind", "codex"}, {"until", kNow}});
  const std::string more = random_journal(78, 40);
  // The journal's shape after each case, and what was done to it and to the selection.
  struct Case {
    std::string name;
    std::function<void(Journal&)> change;
  };
  const Case cases[] = {
      {"a link to a file elsewhere",
       [&](Journal& j) {
         const fs::path elsewhere = j.dir.write("elsewhere", j.read(j.selection()));
         fs::remove(j.selection());
         fs::create_symlink(elsewhere, j.selection());
       }},
      {"a folder", [&](Journal& j) { fs::remove(j.selection()), fs::create_directory(j.selection()); }},
      {"a pipe nobody writes to", [&](Journal& j) { fs::remove(j.selection()), ::mkfifo(j.selection().c_str(), 0600); }},
      {"garbage", [&](Journal& j) { j.dir.write("state/tavrel/" + j.selection().filename().string(), more); }},
      {"another project's",
       [&](Journal& j) {
         (void)read_pass_journal(j.env, "g/q");
         fs::copy_file(j.selection("g/q"), j.selection(), fs::copy_options::overwrite_existing);
       }},
      {"the journal replaced by another file with the same bytes before the point",
       [&](Journal& j) {
         // Another project's lines in the first half, which the old selection would still give.
         std::string other = text;
         for (std::size_t at = other.find("\"g/p\""); at < text.size() / 2; at = other.find("\"g/p\"", at))
           other.replace(at, 5, "\"g/x\"");
         j.dir.write("other", other + more);
         fs::rename(j.dir.file("other"), j.path());
       }},
      {"the journal cut shorter",
       [&](Journal& j) { fs::resize_file(j.path(), text.rfind('\n', text.size() / 2) + 1), j.append(more); }},
      {"two of its lines' places swapped",
       [&](Journal& j) {
         // After the header, the project and the 4096 bytes copied, padded to eight,
         // come the entries of 40 bytes, each starting with the line's place in the journal.
         std::string bytes = j.read(j.selection());
         const std::size_t entries_at = (kSelectionHeaderBytes + 3 + 4096 + 7) / 8 * 8;
         ASSERT_GE(bytes.size(), entries_at + 2 * 40);
         std::swap_ranges(bytes.begin() + entries_at, bytes.begin() + entries_at + 40,
                          bytes.begin() + entries_at + 40);
         j.dir.write("state/tavrel/" + j.selection().filename().string(), bytes);
       }},
      {"two closed runs' rows swapped",
       [&](Journal& j) {
         const ClosedParts parts = closed_parts(j.read(j.selection()));
         swap_first_two_rows(j, parts.runs_at, parts.runs, 32);
       }},
      {"a key of an issue that has no row",
       [&](Journal& j) {
         std::string bytes = j.read(j.selection());
         const ClosedParts parts = closed_parts(bytes);
         ASSERT_GE(parts.keys, 1u);
         // The layout is the file's: the key names the issue of a row.
         bool has_row = false;
         for (std::size_t i = 0; i < parts.runs; ++i)
           has_row = has_row || parts.issue_of_row(bytes, i) == parts.issue_of_key(bytes, 0);
         ASSERT_TRUE(has_row);
         const std::uint64_t none = 123'456;
         std::memcpy(bytes.data() + parts.keys_at + 8, &none, sizeof none);
         j.dir.write("state/tavrel/" + j.selection().filename().string(), bytes);
       }},
      {"two issues' first runs swapped",
       [&](Journal& j) {
         const ClosedParts parts = closed_parts(j.read(j.selection()));
         swap_first_two_rows(j, parts.firsts_at, parts.firsts, 24);
       }},
      {"every issue's first claim forgotten",
       [&](Journal& j) {
         std::string bytes = j.read(j.selection());
         const ClosedParts parts = closed_parts(bytes);
         for (std::size_t i = 0; i < parts.firsts; ++i)
           std::memcpy(bytes.data() + parts.firsts_at + i * 24 + 16, &PassJournal::kNoPlace, 8);
         j.dir.write("state/tavrel/" + j.selection().filename().string(), bytes);
       }},
      {"the journal changed within the copied bytes",
       [&](Journal& j) {
         std::string changed = text;
         changed.replace(changed.rfind("\"codex\""), 7, "\"CODEX\"");
         j.write(changed + more);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    journal.write(text);
    ASSERT_EQ(journal.pass(), parse_pass_journal_text(text, "g/p"));
    ASSERT_TRUE(fs::is_regular_file(journal.selection()));
    c.change(journal);
    const std::string elsewhere = journal.dir.exists("elsewhere") ? journal.dir.read("elsewhere") : "";
    const std::string now = journal.read(journal.path());
    EXPECT_EQ(journal.pass(false), parse_pass_journal_text(now, "g/p")) << "a dry run";
    EXPECT_EQ(read_pass_journal(journal.env, "g/p", false).first_runs(), select_pass_journal(now, "g/p").first_runs());
    EXPECT_EQ(journal.pass(), parse_pass_journal_text(now, "g/p"));
    EXPECT_EQ(journal.pass(), parse_pass_journal_text(now, "g/p")) << "after it was written again";
    if (c.name.starts_with("a link")) {
      EXPECT_EQ(journal.dir.read("elsewhere"), elsewhere) << "the file it led to is untouched";
      EXPECT_FALSE(fs::is_symlink(journal.selection())) << "the link itself was replaced";
    }
    if (c.name == "a folder") {
      EXPECT_TRUE(fs::is_directory(journal.selection()));
    }
  }
}

TEST(PassJournal, PassesOverASelectionCutShortAtAnyByte) {
  Journal journal;
  const std::string text = random_journal(5, 60);
  journal.write(text.substr(0, text.rfind('\n') + 1));
  (void)journal.pass();
  const std::string whole = journal.read(journal.selection());
  journal.append(text.substr(text.rfind('\n') + 1) + "\n" + random_journal(6, 5));
  const std::vector<json> expected = parse_pass_journal_text(journal.read(journal.path()), "g/p");
  for (std::size_t cut = 0; cut < whole.size(); cut += cut < 200 ? 1 : 37) {
    SCOPED_TRACE(::testing::Message() << "cut at " << cut << " of " << whole.size());
    journal.dir.write("state/tavrel/" + journal.selection().filename().string(), whole.substr(0, cut));
    EXPECT_EQ(journal.pass(false), expected);
  }
  journal.dir.write("state/tavrel/" + journal.selection().filename().string(), whole);
  EXPECT_EQ(journal.pass(false), expected) << "and whole it reads";
}

// What a pass killed while writing the selection left: its temporary file goes once it has not
// changed for an hour, when the selection is written again; a younger one may be a writer's at
// work, and other files stay whatever their names.
TEST(PassJournal, AWriteOfTheSelectionRemovesTheTemporariesThatKilledWritersLeft) {
  Journal journal;
  journal.write(random_journal(11, 50) + "\n");
  const fs::path folder = journal.selection().parent_path();
  const std::string stem = journal.selection().stem().string();
  const fs::path other_stem = journal.selection("g/q").stem();
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  auto leave = [&](const std::string& name, bool stale) {
    journal.dir.write("state/tavrel/" + name, std::string(100, 'x'));
    if (stale) fs::last_write_time(folder / name, old);
    return folder / name;
  };
  const fs::path killed = leave(stem + ".k1ll3d.tmp-tavrel", true);
  const fs::path writing = leave(stem + ".fr3sh.tmp-tavrel", false);
  const fs::path others = leave(other_stem.string() + ".k1ll3d.tmp-tavrel", true);
  const fs::path alike = leave(stem + ".tmp-tavrel", true);
  const fs::path target = leave("outside", true);
  fs::create_symlink(target, folder / (stem + ".link.tmp-tavrel"));
  fs::last_write_time(target, old);
  (void)journal.pass(false);  // a dry run writes nothing and removes nothing
  EXPECT_TRUE(fs::exists(killed));
  (void)journal.pass();
  EXPECT_FALSE(fs::exists(killed));
  for (const fs::path& kept : {writing, others, alike, target, folder / (stem + ".link.tmp-tavrel")})
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  EXPECT_TRUE(fs::is_regular_file(journal.selection()));
}

TEST(PassJournal, APipeInTheJournalsPlaceIsNoJournalAndADryRunWritesNothing) {
  Journal journal;
  ASSERT_EQ(::mkfifo(journal.path().c_str(), 0600), 0);  // nobody writes to it
  EXPECT_TRUE(journal.pass().empty());
  fs::remove(journal.path());
  const std::string text = random_journal(9, 100);
  journal.write(text);
  EXPECT_EQ(journal.pass(false), parse_pass_journal_text(text, "g/p"));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(journal.path().parent_path())) files.push_back(entry.path());
  EXPECT_EQ(files, std::vector<fs::path>{journal.path()});
  EXPECT_EQ(journal.pass(), parse_pass_journal_text(text, "g/p"));
  struct stat st {};
  ASSERT_EQ(::stat(journal.selection().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Passes at once, each writing the selection, while a writer appends whole lines: each gives the
// whole reading of some line of the journal's growth, and what they leave reads right.
TEST(PassJournal, PassesAtOnceWithAWriterGiveTheRightEvents) {
  Journal journal;
  const std::string start = random_journal(11, 300);
  const std::string body = start.substr(0, start.rfind('\n') + 1);
  journal.write(body);
  std::vector<std::string> lines;
  std::vector<std::vector<json>> growth = {parse_pass_journal_text(body, "g/p")};
  std::string grown = body;
  for (int i = 0; i < 60; ++i) {
    lines.push_back(journal_line({{"event", i % 5 == 0 ? "claim" : i % 3 == 0 ? "start" : "review"}, {"iid", i % 6},
                                  {"project", "g/p"}, {"n", i}}));
    grown += lines.back();
    growth.push_back(parse_pass_journal_text(grown, "g/p"));
  }
  std::atomic<bool> wrong = false;
  std::vector<std::jthread> passes;
  for (int t = 0; t < 4; ++t)
    passes.emplace_back([&] {
      for (int round = 0; round < 15; ++round) {
        const std::vector<json> read = journal.pass(true, 0);
        if (std::find(growth.begin(), growth.end(), read) == growth.end()) wrong = true;
      }
    });
  for (const std::string& line : lines) {
    journal.append(line);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  passes.clear();
  EXPECT_FALSE(wrong);
  EXPECT_EQ(journal.pass(), growth.back());
}

// A journal of many pieces, a line longer than a piece among them, reads as the lenient reading
// reads it; and so does a reading begun ahead of its pass on a thread of its own, which writes the
// kept selection only once the pass takes the reading, gives at the pass's time what the reading in
// place gives then, and fails as the reading in place fails.
TEST(PassJournal, AJournalOfManyPiecesReadAheadGivesWhatTheReadingInPlaceGives) {
  std::string text;
  for (std::uint64_t seed = 1; text.size() < (std::size_t{9} << 19); ++seed) {
    text += random_journal(seed * 13, 2'000);
    if (seed == 3)
      text += journal_line({{"event", "start"}, {"project", "g/p"}, {"iid", 4}, {"note", std::string(std::size_t{5} << 19, 'x')}});
  }
  if (text.back() != '\n') text += '\n';  // whole lines only, for a selection to be kept
  const std::vector<json> lenient = parse_pass_journal_text(text, "g/p");
  EXPECT_EQ(select_pass_journal(text, "g/p").whole(), lenient);

  Journal journal;
  journal.write(text);
  (void)PassJournalReadAhead::start(journal.env, "g/p");  // dropped untaken: it waits and writes nothing
  EXPECT_FALSE(fs::exists(journal.selection()));
  PassJournalReadAhead ahead = PassJournalReadAhead::start(journal.env, "g/p");
  auto taken = ahead.take();
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->whole(), lenient);
  expect_facts_match_events(*taken);
  EXPECT_TRUE(fs::is_regular_file(journal.selection()));
  EXPECT_EQ(journal.pass(), lenient) << "read from the selection the reading ahead kept";
  auto again = ahead.take();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty()) << "taken once only";

  // Taken at a later time than it began, it leaves out what the reading in place at that time
  // leaves out, and keeps the same selection.
  const std::uint64_t later = kNow + kRestartCappedKeptSeconds + 1'000;
  fs::remove(journal.selection());
  const auto at_later = read_pass_journal_checked(journal.env, "g/p", true, kSelectionRewriteBytes, later);
  ASSERT_TRUE(at_later);
  const std::string kept_later = journal.read(journal.selection());
  fs::remove(journal.selection());
  const auto at_start = read_pass_journal_checked(journal.env, "g/p", false, kSelectionRewriteBytes, kNow);
  ASSERT_TRUE(at_start);
  ASSERT_LT(at_later->whole().size(), at_start->whole().size()) << "nothing was past what is kept later";
  auto taken_later = PassJournalReadAhead::start(journal.env, "g/p", true, kSelectionRewriteBytes, kNow).take(later);
  ASSERT_TRUE(taken_later);
  EXPECT_EQ(taken_later->whole(), at_later->whole());
  EXPECT_EQ(journal.read(journal.selection()), kept_later);

  fs::remove(journal.path());
  fs::remove(journal.selection());
  fs::create_directory(journal.path());
  const auto in_place = read_pass_journal_checked(journal.env, "g/p");
  ASSERT_FALSE(in_place);
  const auto read_ahead = PassJournalReadAhead::start(journal.env, "g/p").take();
  ASSERT_FALSE(read_ahead);
  EXPECT_EQ(read_ahead.error(), in_place.error());
}

}  // namespace
}  // namespace tavrel
