// The reserved reviewer prompts crashed at every step, by the fakes alone: the driver is killed
// with SIGKILL while the fake GitLab holds its note POST, after the note and before the durable
// write (the next read of the notes, or the continuation's next merge-request check), while the
// fake herdr holds the prompt, and by the fake herdr right after it took the prompt. Every rerun
// prompts the reviewer at most once in all and leaves a journal whose every line parses.

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

const std::string kHead = "0123abcdef0123456789abcdef0123456789abcd";
const std::string kMarker = "[review-nudge:ba7816bf8f01cfea]";
const std::string kNotes = "/api/v4/projects/g/p/issues/12/notes";
const json kBot = {{"id", 100}, {"username", "tavrel-agent"}};
// Compared with the driver's whole output line, so it includes the "stopped: " that the driver
// puts before the error.
const std::string kReminderDone = "stopped: this reviewer reminder already has its receipt; it is never repeated";
const std::string kContinuationDone =
    "stopped: this exact reviewer run already has its one continuation reserved; an interrupted prompt is never "
    "retried automatically";

// The whole note as it is stored: the driver passes neither the marker nor the opening
// "Dispatcher: " for a reminder. Its continuation text already holds the marker.
std::string reminder_body(const std::string& marker) {
  return "Dispatcher: reviewer p-12-review finished without a verdict; reminded " + marker + ".";
}
std::string continuation_body(const std::string& marker) {
  return "Dispatcher: reserved the one continuation of p-12-review " + marker + ".";
}

// Where a run dies: not at all, during the note POST (before or after GitLab stored the note), on
// the n-th read of the notes or of the issue (a continuation's merge-request check), while herdr
// holds the prompt, or killed by herdr right after it took it.
struct Kill {
  // nth counts from 1 within one run and matters for kNotesRead and kIssueRead; the other kinds
  // ignore it.
  enum class At { kNone, kPostBefore, kPostAfter, kNotesRead, kIssueRead, kHerdrHolds, kHerdrKills } at = At::kNone;
  int nth = 0;
};

// Issue 12 of g/p with its merge request 7 on the head, the reviewer's run journaled and herdr
// showing it done in its tab. The notes and the issue are this scene's routes, so that it can kill
// the driver at the exact request.
class Scene {
 public:
  Scene() : gitlab_(server_) {
    gitlab_.add_user(json{{"id", 201}, {"username", "tavrel-reviewer-openai"}});
    gitlab_.add_issue("g/p", 12, json{{"title", "x"}, {"state", "opened"}, {"labels", {"agent::working"}}});
    gitlab_.add_merge_request("g/p", json{{"iid", 7}, {"sha", kHead}, {"labels", json::array()},
                                          {"head_pipeline", {{"status", "success"}, {"sha", kHead}}}});
    // A kill here comes before the reply is built, so the driver dies waiting for this read. The
    // reads are counted only when this kind of kill is asked for, so the issue route can use the
    // same counter.
    server_.on("GET", kNotes, [this](const testing::RecordedRequest&) {
      if (kill_.at == Kill::At::kNotesRead && ++reads_ == kill_.nth) kill_driver();
      return testing::Reply{200, json(gitlab_.notes("g/p", 12)).dump()};
    });
    server_.on("POST", kNotes, [this](const testing::RecordedRequest& request) { return post_note(request); });
    server_.on("GET", "/api/v4/projects/g/p/issues/12", [this](const testing::RecordedRequest&) {
      if (kill_.at == Kill::At::kIssueRead && ++reads_ == kill_.nth) kill_driver();
      json issue = gitlab_.issue_now("g/p", 12);
      // Zero means never held. This count runs over the scene's whole life, unlike reads_, which
      // every run starts anew.
      if (held_from_read_ && ++issue_reads_ >= held_from_read_) issue["labels"].push_back("agent::hold");
      return testing::Reply{200, issue.dump()};
    });
    write_journal(state_a_);
    write_herdr(json::object());
  }

  // One run of the driver to its end or its death: its answer line, empty when it died.
  std::string run(const std::string& mode, Kill kill = {}, const std::string& marker = kMarker) {
    kill_ = kill;
    reads_ = 0;
    // Cleared before the start because the driver's first request can arrive before its pid is
    // known here; kill_driver waits for a pid other than zero.
    driver_pid_ = 0;
    if (kill.at == Kill::At::kHerdrHolds) set_herdr_modes(json{{"prompt", "hold"}});
    if (kill.at == Kill::At::kHerdrKills) set_herdr_modes(json{{"prompt", "kill_caller"}});
    testing::BackgroundProgram driver(driver_program(), {mode, marker, kHead}, driver_env(state_a_));
    driver_pid_ = driver.pid();
    // The fake herdr writes holder_pid once it holds the prompt, so its appearance is the moment
    // to kill. The wait is bounded at 800 * 25 ms = 20 s.
    if (kill.at == Kill::At::kHerdrHolds) {
      for (int i = 0; i < 800 && !herdr().contains("holder_pid"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      ::kill(driver.pid(), SIGKILL);
      // The fake is a process of its own and outlives the driver, so it is killed separately.
      if (herdr().contains("holder_pid")) ::kill(herdr()["holder_pid"].get<int>(), SIGKILL);
    }
    const std::string line = driver.read_line();
    driver.close_stdin();
    const int status = driver.wait();
    // Also erases holder_pid, so that a later held run does not take the old one for its own.
    set_herdr_modes(json::object());
    kill_ = {};
    // A run that was to be killed must have died of a signal. A clean exit would mean that the
    // step was never reached and the case tested nothing.
    if (kill.at != Kill::At::kNone) {
      EXPECT_TRUE(WIFSIGNALED(status)) << line;
      return line;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return line;
  }

  // Two drivers with journals of their own, whose note POSTs both arrive before either answers.
  std::pair<std::string, std::string> run_two_at_once(const std::string& mode) {
    write_journal(state_b_);
    // Makes post_note hold each POST until two have arrived, and again until two are stored. Each
    // driver has its own journal, so the notes are the one place where they can see each other.
    posts_expected_ = 2;
    testing::BackgroundProgram a(driver_program(), {mode, kMarker, kHead}, driver_env(state_a_));
    testing::BackgroundProgram b(driver_program(), {mode, kMarker, kHead}, driver_env(state_b_));
    std::pair<std::string, std::string> lines{a.read_line(), b.read_line()};
    a.close_stdin(), b.close_stdin();
    a.wait(), b.wait();
    return lines;
  }

  // The reviewer finished its turn again (a prompt leaves it working).
  void reviewer_done() const {
    json state = herdr();
    state["agents"][0]["agent_status"] = "done";
    dir_.write("herdr.json", state.dump());
  }

  // Issue 12 answers held from its n-th read on.
  void hold_issue_from_read(int nth) { held_from_read_ = nth; }

  // A file that does not parse, such as one caught half written, reads as null. The polling loop
  // in run then finds no holder_pid and tries again.
  json herdr() const { return records::parse_json_value(dir_.read("herdr.json")).value_or(json()); }
  std::size_t prompts() const { return herdr()["agents"][0]["prompts"].size(); }
  std::vector<std::string> notes() const {
    std::vector<std::string> bodies;
    for (const json& note : gitlab_.notes("g/p", 12)) bodies.push_back(note.value("body", ""));
    return bodies;
  }
  void add_note(json note) { gitlab_.add_note("g/p", 12, std::move(note)); }

  // The journal's events, every line of which must parse; those that carry the marker.
  std::vector<json> marked(bool second_journal = false) const {
    // The strict parse makes a line torn by a kill fail the test, whether or not that line carries
    // the marker.
    const testing::TempDir& state = second_journal ? state_b_ : state_a_;
    const auto events = parse_journal_text_strict(state.read("tavrel/dispatch.jsonl"));
    EXPECT_TRUE(events) << "a journal line does not parse";
    std::vector<json> found;
    for (const json& event : events.value_or(std::vector<json>{}))
      if (event.value("marker", "") == kMarker) found.push_back(event);
    return found;
  }
  void append_journal(const json& event) {
    state_a_.write("tavrel/dispatch.jsonl", state_a_.read("tavrel/dispatch.jsonl") + event.dump() + "\n");
  }
  void remove_journal() { std::filesystem::remove(state_a_.file("tavrel/dispatch.jsonl")); }

  // What this process reads of the marker note now.
  MarkerLookupKind lookup(const std::string& body) const {
    // Asks through a client of its own, with the same issue 12 and bot id 100 that the driver
    // uses, so the verdict rests on the stored notes and not on a driver's journal.
    auto client = build_http_client(curl_client_factory(), std::nullopt);
    const auto api = new_gitlab_api(server_.url(), "g/p", "glpat-person", *client);
    return find_marker_note(*api, kMarker, body, 12, 100).kind;
  }

 private:
  static std::filesystem::path driver_program() {
    return testing::binary_dir() + "/testing/review_protocol/tavrel_reservation_driver";
  }

  testing::Reply post_note(const testing::RecordedRequest& request) {
    {
      std::unique_lock lock(mutex_);
      ++posts_arrived_;
      cv_.notify_all();
      // With one POST expected this passes at once. The counters are never reset, so the later
      // POSTs of a scene pass too; the 20 s bound keeps a missing second driver from hanging the
      // test.
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return posts_arrived_ >= posts_expected_; });
    }
    // Returns before add_note, so GitLab has nothing and a rerun may start over.
    if (kill_.at == Kill::At::kPostBefore) {
      kill_driver();
      return testing::Reply{500, "{}"};
    }
    const auto sent = records::parse_json_value(request.body).value_or(json::object());
    json note{{"body", sent.value("body", "")}, {"author", kBot}};
    note["id"] = gitlab_.add_note("g/p", 12, note);
    {
      // Every expected note is stored before any POST is answered: a driver that read the notes
      // before the other's was stored would see its own receipt alone.
      std::unique_lock lock(mutex_);
      ++posts_stored_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return posts_stored_ >= posts_expected_; });
    }
    // The note is stored but the driver dies before it hears so, which leaves a note without a
    // journal line.
    if (kill_.at == Kill::At::kPostAfter) kill_driver();
    return testing::Reply{201, note.dump()};
  }

  void kill_driver() {
    while (driver_pid_.load() == 0) std::this_thread::yield();
    ::kill(driver_pid_.load(), SIGKILL);
  }

  // The start event must agree with the identity the driver is built with: codex, gpt-5, the
  // general lens, tab w1:t1, time 1000 and round 1. Change one side and the other has to follow.
  void write_journal(const testing::TempDir& state) const {
    const json start{{"event", "review_start"}, {"project", "g/p"}, {"iid", 12},        {"kind", "codex"},
                     {"sha", kHead},            {"round", 1},       {"agent_name", "p-12-review"},
                     {"label", "review"},       {"model", "gpt-5"}, {"lens", "general"}, {"tab", "w1:t1"},
                     {"ts", 1000}};
    state.write("tavrel/dispatch.jsonl", start.dump() + "\n");
  }
  void write_herdr(const json& modes) const {
    const json agent{{"name", "p-12-review"}, {"agent", "codex"}, {"tab_id", "w1:t1"}, {"pane_id", "p1"},
                     {"terminal_id", "term-p1"}, {"agent_status", "done"}, {"prompts", json::array()}};
    dir_.write("herdr.json", json{{"agents", {agent}}, {"modes", modes}}.dump());
  }
  // Reads, changes and writes back the whole file, so the prompts recorded so far are kept across
  // runs.
  void set_herdr_modes(const json& modes) const {
    json state = herdr();
    state["modes"] = modes;
    state.erase("holder_pid");
    dir_.write("herdr.json", state.dump());
  }

  // The state folder is a parameter so that two drivers can have separate journals; both still
  // share one GitLab and one herdr file.
  Env driver_env(const testing::TempDir& state) const {
    return testing::EnvBuilder(dir_, {{"XDG_STATE_HOME", state.path().string()},
                                      {"TAVREL_DISPATCH_JOURNAL", "0"},
                                      {"PATH", "/usr/bin:/bin"},
                                      {"TAVREL_TEST_GITLAB_URL", server_.url()},
                                      {"TAVREL_TEST_GITLAB_TOKEN", "glpat-person"},
                                      {"TAVREL_HERDR_SESSION", "s1"},
                                      {"TAVREL_HERDR_BIN", testing::source_dir() + "/testing/fake_herdr/herdr"},
                                      {"FAKE_HERDR_STATE", dir_.file("herdr.json").string()},
                                      {"TAVREL_WORKSPACE_DIR", dir_.file("no-workspace").string()}})
        .build();
  }

  testing::TempDir dir_, state_a_, state_b_;
  // The server comes before gitlab_, which is built on it.
  testing::LoopbackServer server_;
  testing::FakeGitlab gitlab_;
  Kill kill_;
  // Atomic because the route handlers use them while the test thread starts and kills the driver.
  std::atomic<int> reads_{0}, issue_reads_{0}, driver_pid_{0}, held_from_read_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  int posts_expected_ = 1, posts_arrived_ = 0, posts_stored_ = 0;
};

// The second run is refused by the receipt of the first, and neither the prompts nor the journal
// grow.
TEST(ReservationDriver, AReminderIsSentOnceAndItsReceiptStopsEveryLaterRun) {
  testing::require_program("python3");
  Scene scene;
  EXPECT_EQ(scene.run("reminder"), "ok");
  EXPECT_EQ(scene.notes(), std::vector<std::string>{reminder_body(kMarker)});
  EXPECT_EQ(scene.prompts(), 1u);
  auto events = scene.marked();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "review_idle_nudge");
  // A run that was not interrupted writes its own journal line, so the line must not carry the
  // mark of a recovered one.
  EXPECT_FALSE(events[0].contains("reconciled_after_restart"));
  EXPECT_EQ(scene.run("reminder"), kReminderDone);
  EXPECT_EQ(scene.prompts(), 1u);
  EXPECT_EQ(scene.marked().size(), 1u);
}

// Once the note is stored, no rerun prompts again, even when the first run died before its prompt:
// a lost reminder is accepted, a repeated one is not. Only the kill before the note was stored
// lets the rerun send. In the two herdr cases the single prompt is that of the killed run.
TEST(ReservationDriver, AReminderKilledAtAnyStepIsPromptedAtMostOnce) {
  testing::require_program("python3");
  struct Case {
    const char* what;
    Kill kill;
    std::size_t prompts;  // in all, after the rerun
    bool reconciled;      // the rerun found the note without its journal line
    std::string rerun;
  } cases[] = {
      {"during the POST, nothing stored", {Kill::At::kPostBefore, 0}, 1, false, "ok"},
      {"during the POST, the note stored", {Kill::At::kPostAfter, 0}, 0, true, kReminderDone},
      {"after the note, before the journal", {Kill::At::kNotesRead, 2}, 0, true, kReminderDone},
      {"while herdr holds the prompt", {Kill::At::kHerdrHolds, 0}, 1, true, kReminderDone},
      {"right after herdr took the prompt", {Kill::At::kHerdrKills, 0}, 1, true, kReminderDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    // A killed driver never reaches its print, so its line is empty.
    EXPECT_EQ(scene.run("reminder", c.kill), "");
    EXPECT_EQ(scene.run("reminder"), c.rerun);
    EXPECT_EQ(scene.prompts(), c.prompts);
    const auto events = scene.marked();
    ASSERT_EQ(events.size(), 1u);
    // False for the first case, where the rerun did the whole job itself. In the others the rerun
    // found the note alone and wrote the line for it, even after the prompt had been taken.
    EXPECT_EQ(events[0].value("reconciled_after_restart", false), c.reconciled);
    // The run after that changes nothing.
    EXPECT_EQ(scene.run("reminder"), kReminderDone);
    EXPECT_EQ(scene.prompts(), c.prompts);
    EXPECT_EQ(scene.marked().size(), 1u);
    EXPECT_EQ(scene.notes().size(), 1u);
  }
}

// The issue is read three times: before the note, after it and just before the prompt. Killing at
// read 2 leaves the note alone, while at read 3 the reservation is already in the journal. Both
// end with the same single event, because the rerun adds the line that is missing.
TEST(ReservationDriver, AContinuationKilledAtAnyStepIsPromptedAtMostOnce) {
  testing::require_program("python3");
  struct Case {
    const char* what;
    Kill kill;
    std::size_t prompts;
    std::vector<std::string> events;  // the marker's events after the rerun, in order
    std::string rerun;
  } cases[] = {
      {"not killed", {}, 1, {"review_resume_reserved", "review_resume_prompted"}, kContinuationDone},
      {"during the POST, nothing stored", {Kill::At::kPostBefore, 0}, 1,
       {"review_resume_reserved", "review_resume_prompted"}, "ok"},
      {"during the POST, the note stored", {Kill::At::kPostAfter, 0}, 0, {"review_resume_reserved"}, kContinuationDone},
      {"after the note, in the next merge-request check", {Kill::At::kIssueRead, 2}, 0, {"review_resume_reserved"},
       kContinuationDone},
      {"after the durable write, in the last check", {Kill::At::kIssueRead, 3}, 0, {"review_resume_reserved"},
       kContinuationDone},
      {"while herdr holds the prompt", {Kill::At::kHerdrHolds, 0}, 1, {"review_resume_reserved"}, kContinuationDone},
      {"right after herdr took the prompt", {Kill::At::kHerdrKills, 0}, 1, {"review_resume_reserved"},
       kContinuationDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    const std::string first = scene.run("continuation", c.kill);
    if (c.kill.at == Kill::At::kNone) {
      EXPECT_EQ(first, "ok");
    }
    // A prompt leaves the reviewer working. Setting it back to done means that the rerun meets a
    // finished reviewer and is stopped by the reservation itself.
    scene.reviewer_done();
    EXPECT_EQ(scene.run("continuation"), c.rerun);
    EXPECT_EQ(scene.prompts(), c.prompts);
    std::vector<std::string> names;
    for (const json& event : scene.marked()) names.push_back(event["event"]);
    // A missing review_resume_prompted means that the driver died before it could record the
    // prompt. The herdr cases lack it although the prompt was taken, and the rerun does not fill
    // it in.
    EXPECT_EQ(names, c.events);
    EXPECT_EQ(scene.notes(), std::vector<std::string>{continuation_body(kMarker)});
  }
}

TEST(ReservationDriver, TheReservationRecordsTheNoteAndRecoversANoteWithoutItsLine) {
  testing::require_program("python3");
  Scene scene;
  ASSERT_EQ(scene.run("continuation"), "ok");
  const auto events = scene.marked();
  ASSERT_EQ(events.size(), 2u);
  // The reservation line points to its note by id; the line for the prompt that follows has none.
  EXPECT_TRUE(events[0]["reservation_note_id"].is_number());
  EXPECT_FALSE(events[1].contains("reservation_note_id"));

  // Killed after the note: the rerun writes the line once, marked as reconciled, and prompts nothing.
  Scene killed;
  killed.run("continuation", {Kill::At::kIssueRead, 2});
  // Shows that the kill fell before the durable write, so the line found after the rerun can only
  // come from the rerun.
  EXPECT_TRUE(killed.marked().empty());
  EXPECT_EQ(killed.run("continuation"), kContinuationDone);
  ASSERT_EQ(killed.marked().size(), 1u);
  EXPECT_EQ(killed.marked()[0]["reconciled_after_restart"], true);
}

// Each planted note carries the right marker but fails on one point: its text, its system flag or
// its author. Finding the marker is therefore not enough to count as a receipt, nor may the driver
// go on as if there were none.
TEST(ReservationDriver, AMarkerNoteNoOneCanTrustStopsBothRunsBeforeAnything) {
  testing::require_program("python3");
  struct Case {
    const char* what;
    json note;
  } cases[] = {
      {"edited", {{"body", reminder_body(kMarker) + " (edited)"}, {"author", kBot}}},
      {"a system note", {{"body", reminder_body(kMarker)}, {"author", kBot}, {"system", true}}},
      {"someone else's", {{"body", reminder_body(kMarker)}, {"author", {{"id", 300}, {"username", "mallory"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    scene.add_note(c.note);
    EXPECT_EQ(scene.run("reminder"), "stopped: a reminder marker exists in an edited, duplicate, or untrusted issue note");
    EXPECT_EQ(scene.run("continuation"),
              "stopped: a reservation marker exists in an edited, duplicate, or untrusted issue note");
    // The one note is the planted one, so neither run posted its own beside it.
    EXPECT_EQ(scene.notes().size(), 1u);
    EXPECT_EQ(scene.prompts(), 0u);
    EXPECT_TRUE(scene.marked().empty());
  }
}

TEST(ReservationDriver, TheJournalIsAskedBeforeAnyNoteIsPosted) {
  testing::require_program("python3");
  {
    Scene scene;
    // A missing journal is an error and not an empty history; otherwise a lost file would let a
    // run go ahead.
    scene.remove_journal();
    EXPECT_EQ(scene.run("reminder"), "stopped: the dispatch journal is missing, unreadable, or malformed");
    EXPECT_TRUE(scene.notes().empty());
  }
  {
    Scene scene;
    // The journal knows the marker but GitLab has no note for it. Both modes stop on this single
    // event although it is a reminder's, so what counts is the marker and not the kind of event.
    scene.append_journal(json{{"event", "review_idle_nudge"}, {"marker", kMarker}});
    EXPECT_EQ(scene.run("reminder"), "stopped: the local journal has a reminder but the complete issue-note history does not");
    EXPECT_EQ(scene.run("continuation"),
              "stopped: the local journal has a reservation but the complete issue-note history does not");
    EXPECT_TRUE(scene.notes().empty());
    EXPECT_EQ(scene.prompts(), 0u);
  }
  {
    Scene scene;
    // The third argument is the empty marker; the default Kill before it lets the driver run to
    // its end.
    EXPECT_EQ(scene.run("reminder", {}, ""), "stopped: the reviewer reminder has no receipt marker");
    EXPECT_EQ(scene.run("continuation", {}, ""), "stopped: the exact-run reservation has no marker");
  }
}

TEST(ReservationDriver, AMergeRequestHeldAfterTheNoteStopsTheContinuationBeforeItsPrompt) {
  testing::require_program("python3");
  Scene scene;
  // The first check passes and the note is posted; the check after it then sees the hold label.
  // The run stops there, so one note stays behind with no journal line and no prompt.
  scene.hold_issue_from_read(2);
  EXPECT_EQ(scene.run("continuation"), "stopped: the issue is closed, held, or no longer actively working");
  EXPECT_EQ(scene.notes().size(), 1u);
  EXPECT_EQ(scene.prompts(), 0u);
  EXPECT_TRUE(scene.marked().empty());
}

// Both notes are stored before either POST is answered, so each driver finds two when it checks
// its receipt. Neither can tell that it was first, and both give up without a prompt.
TEST(ReservationDriver, TwoDispatchersPostingAtOnceLeaveTwoNotesAndPromptNoOne) {
  testing::require_program("python3");
  Scene scene;
  const auto [a, b] = scene.run_two_at_once("reminder");
  EXPECT_EQ(a, "stopped: the reminder's receipt could not be verified as one bot note");
  EXPECT_EQ(b, "stopped: the reminder's receipt could not be verified as one bot note");
  EXPECT_EQ(scene.notes().size(), 2u);
  // The two notes are identical and both by the bot, yet the lookup reports them as untrusted: a
  // duplicate is enough for that.
  EXPECT_EQ(scene.lookup(reminder_body(kMarker)), MarkerLookupKind::kUntrusted);
  EXPECT_EQ(scene.prompts(), 0u);
  EXPECT_TRUE(scene.marked().empty());
  // The second driver's journal is checked too, since each run would have written to its own.
  EXPECT_TRUE(scene.marked(true).empty());
}

}  // namespace
}  // namespace tavrel
