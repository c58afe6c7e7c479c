// `support` and `report` against a loopback portal with the real HTTP client, the root batch and
// every other program through the fake runner: what is sent, what is withdrawn, what is written
// on the PC and when, and what each command prints.

#include "cli/src/support/support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "testing/external_programs.hpp"
#include "testing/program_driver.hpp"
#include "testing/portal_family_fixture.hpp"
#include "testing/ssh_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeCall;
using testing::Reply;

// Runs whole commands from their words to their result and compares requests, files, scripts and
// output with exact expectations. The fixture joins a loopback portal, a temporary home and a fake
// runner; set_up_pc makes the PC ready, root_step then decides how the administrator step ends,
// and a test adds the portal answers it needs. Runs share the fixture's files, server and clock,
// so later steps see what earlier ones left. Where two commands must overlap, the second is
// started inside a portal answer or a program call of the first.
constexpr std::int64_t kNow = 1700000000;

// Makes the missing parent folders and replaces the file's content. The stream is a temporary,
// closed at the end of its statement, so the text is on disk when the function returns.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
// Ends in a comment of its own, which the opening must replace with its tag: the expected key line
// has "tavrel-support:s1:eve" in that place.
const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk0 eve@laptop";

// Builds the portal's answer to an opening. The end is an hour after kNow unless given, and
// nullopt writes null, a session without end. Tests that need a plain session take this object and
// erase admin_keys.
json opened_answer(std::string id, json admin_keys, std::optional<std::int64_t> expires = kNow + 3600) {
  return json{{"id", id},           {"person", "alice"},   {"host", "pc1"},
              {"os", "linux"},      {"peer_ip", "10.229.0.5"}, {"opened_at", kNow},
              {"expires_at", expires ? json(*expires) : json(nullptr)},    {"state", "open"},
              {"admin_keys", std::move(admin_keys)}};
}

json eve_keys() { return json::array({{{"admin", "eve"}, {"peer_ips", {"10.229.0.7"}}, {"pubkey", kKey}}}); }

class SupportRunTest : public testing::PortalFamilyTest {
 protected:
  SupportRunTest()
      : PortalFamilyTest({{"support", add_support_grammar, run_support_command, true},
                          {"report", add_report_grammar, run_report_command, true}}) {
    // Fixes the clock at 2023-11-14 22:13:20 UTC, from which the printed times follow: 30 minutes
    // later is 22:43, an hour later 23:13.
    clock_.set_unix_seconds(kNow);
  }

  // A PC set up for the lab, on the VPN, with an SSH server, signed in.
  void set_up_pc() {
    sign_in();
    // No VPN range is set, so openings in these tests use the default range.
    Facts facts;
    facts.format = 1;
    facts.portal = server_.url();
    facts.netbird_management_url = "https://netbird.lab";
    facts.gitlab_host = "gitlab.lab";
    facts.ca_sha256 = "00";
    std::filesystem::create_directories(env_.config_dir());
    write_text(setup_facts_path(env_.config_dir()), encode_facts(facts));
    // The support root points into a temporary folder, so the state marker and the saved logs are
    // read from root_ and not from the machine. The user and device names fix the os_user and host
    // that the portal is sent.
    env_.set("USER", "alice").set("TAVREL_DEVICE_NAME", "pc1").set("TAVREL_SUPPORT_ROOT_DIR", root_.path().string());
    pc_programs(runner_);
    // The prefix ends in a slash, so it answers for a session's events but not for the opening
    // itself, whose answer each test sets.
    server_.on_prefix("POST", "/api/support/sessions/", Reply{200, "{}"});
    // Ending a session succeeds with an empty body unless a test says otherwise.
    server_.on_prefix("DELETE", "/api/support/sessions/", Reply{204, ""});
  }

  // The PC's programs: on the VPN, with an SSH server.
  static void pc_programs(testing::FakeRunner& runner) {
    // Takes the runner as a parameter because one test prepares a second, separate runner for the
    // commands it starts beside an opening.
    runner.add_program("netbird", "/usr/bin/netbird");
    runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(R"({"netbirdIp":"10.229.0.5/16"})"));
    // Answers for sshd.service, the unit under which the SSH server is found.
    runner.on("systemctl", {"cat", "sshd.service"}, FakeAnswer::ok("[Unit]"));
    // This version is given on the error output, where ssh writes it, and it is one for which
    // openings put an expiry-time into the keys.
    runner.on("ssh", {"-V"}, FakeAnswer::exit(0, "", "OpenSSH_9.2p1 Debian-2, OpenSSL 3.0.11"));
    // A failing journal means that no log can be read from it, so tests that do not care about the
    // log post no entries.
    runner.on_any("journalctl", FakeAnswer::exit(1));
  }

  // The root batch: the command line given to `sh -c`; a done step leaves the state marker as
  // the real script does, a closing one removes it.
  void root_step(int exit_code) {
    // Answers attached runs of sh; the other programs keep the answers of pc_programs. A non-zero
    // exit stands for a refused or failed approval and leaves the marker as it was.
    runner_.on_respond(
        "sh", [](const FakeCall& call) { return call.op == "run_attached"; },
        [this, exit_code](const FakeCall& call) {
          // args are "-c" and the command line, so index 1 is the script as it would be run.
          root_lines_.push_back(call.args.at(1));
          if (exit_code == 0) {
            // The opening script is the one that contains TAVREL_SUPPORT_CLOSE; one without that
            // text counts as a closing script and takes the marker away.
            if (call.args.at(1).find("TAVREL_SUPPORT_CLOSE") != std::string::npos) root_.write("state", "id=s1\n");
            else std::filesystem::remove(root_.file("state"));
          }
          return FakeAnswer::exit(exit_code);
        });
  }

  std::filesystem::path keys_file() const { return env_.home() / ".ssh" / "authorized_keys"; }
  std::filesystem::path record_file() const { return env_.config_dir() / "support.json"; }

  // Gives each request of one method as its path, followed by a space and the body when there is
  // one, in the order received.
  std::vector<std::string> requests_of(std::string_view method) const {
    std::vector<std::string> seen;
    for (const auto& request : server_.requests())
      if (request.method == method) seen.push_back(request.path + (request.body.empty() ? "" : " " + request.body));
    return seen;
  }

  // The data of the result record, the last line (an administrator plan may come before it).
  json result_data() const {
    std::string text = out_.text();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // With a single line, rfind finds nothing and npos + 1 wraps to 0, so the whole text is
    // parsed.
    return json::parse(text.substr(text.rfind('\n') + 1)).at("data");
  }

  // Puts a record in place as an earlier run would have left it, without taking the locks the
  // commands use.
  void write_record(const json& record) { write_text(record_file(), record.dump()); }

  // Stands for the machine's support folder: `state` tells that access is in place, and
  // audit-<id>.log is a session's saved log.
  testing::TempDir root_{"support-root"};
  // Filled by root_step alone; a test that sets its own answer for sh leaves it empty.
  std::vector<std::string> root_lines_;
};

// Follows one limited opening through all its traces: requests, script, keys file, record and
// result, then shows that a second one is refused while it lasts.
TEST_F(SupportRunTest, OpenRunsTheRootStepThenWritesKeysAndRecord) {
  set_up_pc();
  root_step(0);
  std::filesystem::create_directories(keys_file().parent_path());
  // One line of the person's own and one left by an earlier session: the first must survive, the
  // second must go although it belongs to another session id.
  write_text(keys_file(), "own-key\nfrom=\"x\" ssh-ed25519 A tavrel-support:old:bob\n");
  server_.on("POST", "/api/support/sessions", Reply{200, opened_answer("s1", eve_keys()).dump()});

  // The second argument asks for JSON output, which result_data reads further down.
  ASSERT_EQ(run({"support", "open", "--minutes", "30", "--reason", "printer"}, true), 0);

  const auto posts = requests_of("POST");
  // The opening and its opened event, and nothing else.
  ASSERT_EQ(posts.size(), 2u);
  // A plain json object sorts its keys, so its dump matches the sorted body byte for byte.
  const json request{{"host", "pc1"},      {"minutes", 30},          {"os", "linux"},
                     {"os_user", "alice"}, {"peer_ip", "10.229.0.5"}, {"reason", "printer"}};
  EXPECT_EQ(posts[0], "/api/support/sessions " + request.dump());
  EXPECT_NE(posts[1].find("/api/support/sessions/s1/events {\"detail\":\"tavrel "), std::string::npos);
  EXPECT_NE(posts[1].find("\"kind\":\"opened\""), std::string::npos);
  ASSERT_EQ(root_lines_.size(), 1u);
  // The script runs directly when the user is root already, and otherwise goes through sudo -n,
  // which fails rather than ask for a password.
  EXPECT_TRUE(root_lines_[0].starts_with("if [ \"$(id -u)\" = 0 ]; then sh -c 'set -e\n")) << root_lines_[0];
  EXPECT_NE(root_lines_[0].find("; else sudo -n sh -c 'set -e\n"), std::string::npos);
  // The portal answered an hour; the PC holds the half hour it asked for, on the wall clock.
  EXPECT_NE(root_lines_[0].find("--on-calendar='\\''2023-11-14 22:43:20 UTC'\\''"), std::string::npos) << root_lines_[0];

  // The expiry-time is kNow + 1800 in UTC, the same moment as the timer above, so the keys stop
  // working even if the timer does not run.
  EXPECT_EQ(testing::read_file(keys_file()),
            "own-key\nfrom=\"10.229.0.7\",expiry-time=\"20231114224320Z\" ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk0 "
            "tavrel-support:s1:eve\n");
  // The record holds the PC's end (kNow + 1800), not the portal's (kNow + 3600), and the path that
  // a close will strip.
  const json record{{"id", "s1"},
                  {"opened_at", kNow},
                  {"expires_at", kNow + 1800},
                  {"os_user", "alice"},
                  {"user_keys", keys_file().string()},
                  {"posted", json::array()}};
  EXPECT_EQ(json::parse(testing::read_file(record_file())), record);
  // Readable and writable by its owner and nobody else.
  EXPECT_EQ(std::filesystem::status(record_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A record written by way of a temporary file must not leave that file behind.
  for (const auto& entry : std::filesystem::directory_iterator(env_.config_dir()))
    EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
  const json result = result_data();
  EXPECT_EQ(result["connect"], "tavrel support connect s1");
  // Tells what will end the access on this PC: a systemd timer, with the expiry in the key as
  // well.
  EXPECT_EQ(result["local"], (json{{"closer", "systemd_timer"},
                                   {"expiry_in_key", true},
                                   {"keys", "authorized_keys"},
                                   {"sources", {"10.229.0.7"}}}));

  // Open again while it lasts: refused before the portal is asked.
  const std::size_t asked = server_.requests().size();
  auto again = run({"support", "open"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, 5);
  // The end is shown to the minute: 22:43:20 reads 22:43.
  EXPECT_EQ(again.error().message, "a support session is open already, until 22:43 UTC");
  EXPECT_EQ(server_.requests().size(), asked);
}

// Two opens at once (the desktop's and a terminal's): the second, begun while the first waits
// for its administrator step, is refused before the portal is asked, where it registered a second
// session whose record took the first one's place, and that no close ever ended. A close begun
// then is refused as well: it ended the session in the portal and found nothing to close on the
// PC, and the open then wrote the administrators' keys and the record of that closed session.
TEST_F(SupportRunTest, AnOpenOrACloseBesideAnOpenIsRefusedBeforeThePortalIsAsked) {
  set_up_pc();
  server_.on("POST", "/api/support/sessions", Reply{200, opened_answer("s1", eve_keys()).dump()});
  // Collects the outcomes of the inner runs, which are checked once the outer opening has
  // finished.
  std::vector<Outcome> beside;
  // The inner commands start inside the administrator step, when the session is registered but
  // neither keys nor record are written.
  runner_.on_respond(
      "sh", [](const FakeCall& call) { return call.op == "run_attached"; },
      [this, &beside](const FakeCall&) {
        root_.write("state", "id=s1\n");  // the open's administrator step is under way
        for (const char* other_command : {"open", "close"}) {
          // Answers sh with success, so that an inner command that was not refused would run
          // through and show in the requests below.
          testing::FakeRunner other;  // the other run's own programs
          pc_programs(other);
          other.on_any("sh", FakeAnswer::exit(0));
          // Swapped in for the inner run alone; null afterwards gives the outer opening its own
          // runner back.
          real_runner_ = &other;
          beside.push_back(run({"support", other_command}));
          real_runner_ = nullptr;
        }
        return FakeAnswer::exit(0);
      });
  ASSERT_EQ(run({"support", "open"}), 0);
  ASSERT_EQ(beside.size(), 2u);
  for (const Outcome& refused : beside) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, 5);
    // Both are refused with the same words, as opening and closing exclude each other through one
    // lock.
    EXPECT_EQ(refused.error().message, "another support open or close is at work on this PC");
  }
  // The space and brace after the path pick out opening requests; events have more path before
  // their body.
  std::size_t opened = 0;
  for (const std::string& post : requests_of("POST")) opened += post.starts_with("/api/support/sessions {");
  EXPECT_EQ(opened, 1u);
  // The refused close must not have ended the session of the opening at work.
  EXPECT_TRUE(requests_of("DELETE").empty());
  EXPECT_EQ(json::parse(testing::read_file(record_file()))["id"], "s1");
  // With the marker gone, the refusal below rests on the record that the first opening wrote.
  std::filesystem::remove(root_.file("state"));

  // Once it is done, the lock keeps no later command out: the next open finds the session open.
  auto again = run({"support", "open"});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message.starts_with("a support session is open already")) << again.error().message;
}

// The opposite of a limited opening at each place an end could appear: request, script, keys and
// record.
TEST_F(SupportRunTest, AnUnlimitedOpenHasNoTimerAndNoExpiringKeys) {
  set_up_pc();
  root_step(0);
  // The portal answers without an end, which is accepted because none was asked for.
  server_.on("POST", "/api/support/sessions", Reply{200, opened_answer("s1", eve_keys(), std::nullopt).dump()});
  ASSERT_EQ(run({"support", "open", "--unlimited"}), 0);
  EXPECT_EQ(out_.text(),
            "The administrators can connect to this PC through the VPN until you close it; stop it at any time with "
            "tavrel support close.\n");
  // The limit is sent as an explicit null rather than left out.
  EXPECT_NE(server_.requests().front().body.find("\"minutes\":null"), std::string::npos);
  ASSERT_EQ(root_lines_.size(), 1u);
  // No timer is set up, but the unit that keeps the access open is still there.
  EXPECT_EQ(root_lines_[0].find("systemd-run"), std::string::npos);
  EXPECT_NE(root_lines_[0].find("tavrel-support-open.service"), std::string::npos);
  // The SSH version here accepts expiry-time, so its absence comes from the missing end.
  EXPECT_EQ(testing::read_file(keys_file()).find("expiry-time"), std::string::npos);
  EXPECT_EQ(json::parse(testing::read_file(record_file()))["expires_at"], nullptr);
}

// Lists the ways an opening can stop after the portal has registered a session, and checks that
// neither keys nor record appear on the PC.
TEST_F(SupportRunTest, AnOpenThatCannotGoOnIsWithdrawnAndWritesNothing) {
  struct Case {
    std::string name;
    json answer;
    // The exit of the administrator step, which matters in one case: the others stop before that
    // step.
    int root_exit;
    int code;
    std::string message;
    bool withdrawn;  // an open_failed event and a DELETE reach the portal
  };
  // The command is run without --minutes, which asks for 60; that is where the message of the
  // third case gets its number. The id with a dot makes no path, so that session gets no request
  // after the opening.
  const Case cases[] = {
      {"no administrator key", opened_answer("s1", json::array()), 0, 7,
       "no administrator has a registered device key: nobody could connect, the session was withdrawn", true},
      {"refused approval", opened_answer("s1", eve_keys()), 1, 12,
       "the administrator approval was refused or did not work: nothing was left open and the session was withdrawn",
       true},
      {"a session asked for a while that the portal gave no end", opened_answer("s1", eve_keys(), std::nullopt), 0, 1,
       "the portal's answer cannot be used: the session has no end, though it was asked for 60 minutes", true},
      {"an id with a dot", opened_answer("a.b", eve_keys()), 0, 1,
       "the portal's answer cannot be used: session id \"a.b\": not a plain name", false},
      {"a bad key", opened_answer("s1", json::array({{{"admin", "eve"}, {"peer_ips", json::array()}, {"pubkey", "rsa A"}}})),
       0, 1, "the portal's answer cannot be used: eve's key: not a public key", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner drops the sh answer of the case before, and set_up_pc and root_step then fill
    // it again.
    runner_ = testing::FakeRunner();
    root_lines_.clear();
    set_up_pc();
    root_step(c.root_exit);
    server_.on("POST", "/api/support/sessions", Reply{200, c.answer.dump()});
    // The server keeps the requests of earlier cases, so each case looks from this index on.
    const std::size_t before = server_.requests().size();
    auto outcome = run({"support", "open"});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
    std::vector<std::string> after;
    const auto requests = server_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) after.push_back(requests[i].method + " " + requests[i].path);
    if (c.withdrawn) {
      // The opening, the event and the DELETE, in that order.
      ASSERT_EQ(after.size(), 3u);
      EXPECT_EQ(after[1], "POST /api/support/sessions/s1/events");
      EXPECT_NE(requests[before + 1].body.find("\"kind\":\"open_failed\""), std::string::npos);
      // The event carries the same message as the error, followed by the version in brackets.
      EXPECT_NE(requests[before + 1].body.find(c.message + " (tavrel "), std::string::npos);
      EXPECT_EQ(after[2], "DELETE /api/support/sessions/s1");
    } else {
      // Just the opening request: neither the event nor the DELETE could be addressed.
      EXPECT_EQ(after, (std::vector<std::string>{"POST /api/support/sessions"}));
    }
    EXPECT_FALSE(std::filesystem::exists(record_file()));
    EXPECT_FALSE(std::filesystem::exists(keys_file()));
    // The script was run once where the approval was refused, and not at all in the cases that
    // stop earlier.
    EXPECT_EQ(root_lines_.size(), c.root_exit == 1 ? 1u : 0u);
  }
}

// The machine has one support state whichever account opens it: another account's session is
// refused before the portal is asked, the same account's is opened again.
TEST_F(SupportRunTest, OneAccountHoldsThePcsSupportAccessAtATime) {
  set_up_pc();
  root_step(0);
  // Two sessions were opened one after the other by the same account. The last id line counts, so
  // the session named below is s2, while the person comes from the first block.
  root_.write("state", "id=s1\nunit=sshd\nwas_active=inactive\nopened_at=1\nperson=\"alice\"\nips=\"10.229.0.7\"\n"
                       "id=s2\nips=\"10.229.0.9\"\n");
  server_.on("POST", "/api/support/sessions", Reply{200, opened_answer("s3", eve_keys()).dump()});
  // A change of USER is enough to act as another account of the same PC.
  env_.set("USER", "bob");
  auto refused = run({"support", "open", "--minutes", "30"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, 5);
  EXPECT_EQ(refused.error().message, "the account alice holds this PC's support access (session s2)");
  EXPECT_EQ(refused.error().next, "the account alice runs tavrel support close");
  // Neither the portal nor the administrator step is reached.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(root_lines_.empty());

  // Nor does that account close it: the closing would leave alice's administrators' lines in
  // her keys file, and her grant with them.
  auto closed = run({"support", "close"});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code, 5);
  EXPECT_EQ(closed.error().message, "the account alice holds this PC's support access (session s2)");
  EXPECT_EQ(closed.error().next, "the account alice runs tavrel support close");
  EXPECT_TRUE(root_lines_.empty());
  // The other account's access is still in place after the refused close.
  EXPECT_TRUE(root_.exists("state"));
  ASSERT_EQ(run({"support", "status"}), 0);
  EXPECT_EQ(out_.text(), "support access of the account alice is still in place on this PC: the account alice runs "
                         "tavrel support close\n");
  // A session of its own that ran out before alice opened is still closed: its record, its keys
  // and the portal's session, without the closing script.
  write_record({{"id", "b1"}, {"opened_at", kNow - 7200}, {"expires_at", kNow - 3600}, {"os_user", "bob"},
                {"user_keys", ""}, {"posted", json::array()}});
  // Having a record of its own lets this account past the refusal, for its own session only.
  ASSERT_EQ(run({"support", "close"}), 0);
  // The closing script is not run, as it would take down the access the other account holds.
  EXPECT_TRUE(root_lines_.empty());
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  EXPECT_EQ(requests_of("DELETE"), std::vector<std::string>{"/api/support/sessions/b1"});
  // The marker is untouched by the close that just succeeded.
  EXPECT_TRUE(root_.exists("state"));

  env_.set("USER", "alice");
  // The account that holds the state may open again over it; the next close then runs the script
  // once more.
  ASSERT_EQ(run({"support", "open", "--minutes", "30"}), 0);
  EXPECT_EQ(root_lines_.size(), 1u);
  ASSERT_EQ(run({"support", "close"}), 0);
  EXPECT_EQ(root_lines_.size(), 2u);
  EXPECT_FALSE(root_.exists("state"));
}

// Tries the two things that decide an opening without limit: whether the recorded session is over,
// and how a portal that knows no unlimited sessions is reported.
TEST_F(SupportRunTest, OpenChecksTheRecordedSessionAndTheUnlimitedRefusal) {
  set_up_pc();
  struct Case {
    json expires_at;
    int code;  // 0: the portal is asked
  };
  // One second ahead and no end at all both still count as open; an end equal to now is over, so
  // the portal is asked.
  const Case cases[] = {{json(kNow + 1), 5}, {json(nullptr), 5}, {json(kNow), 0}};
  // What a portal answers when it insists on a number for the minutes.
  server_.on("POST", "/api/support/sessions",
             Reply{422, R"({"error":"minutes: invalid type: null, expected u32","code":"bad_request"})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_at.dump());
    // The record has no `posted` list, which is read as well.
    write_record({{"id", "old"}, {"opened_at", 1}, {"expires_at", c.expires_at}, {"os_user", "alice"}, {"user_keys", ""}});
    const std::size_t before = server_.requests().size();
    auto outcome = run({"support", "open", "--unlimited"});
    ASSERT_FALSE(outcome.has_value());
    // Both branches give code 5, so the next step and the request count are what tell a local
    // refusal from the portal's.
    if (c.code == 5) {
      EXPECT_EQ(outcome.error().code, 5);
      EXPECT_EQ(outcome.error().next, "tavrel support close");
      EXPECT_EQ(server_.requests().size(), before);
    } else {
      EXPECT_EQ(outcome.error().code, 5);
      EXPECT_EQ(outcome.error().message,
                "the portal does not support unlimited sessions yet: choose a duration or update the portal");
      // The rewritten error starts afresh and carries no data.
      EXPECT_FALSE(outcome.error().data.has_value());
      EXPECT_NE(server_.requests().back().body.find("\"minutes\":null"), std::string::npos);
    }
  }
  // The same refusal for a limited session is shown as the portal gave it.
  std::filesystem::remove(record_file());
  // A limit was sent this time, so the same words are not taken for a missing feature.
  auto limited = run({"support", "open"});
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().message, "minutes: invalid type: null, expected u32");
}

// Shows that a close does its local work with the portal unreachable, and that a second one finds
// nothing and runs no script.
TEST_F(SupportRunTest, CloseWithoutNetworkClosesTheLocalSideAndTwiceIsHarmless) {
  set_up_pc();
  root_step(0);
  root_.write("state", "id=s1\n");
  std::filesystem::create_directories(keys_file().parent_path());
  // The person's line must stay, the tagged one must go.
  write_text(keys_file(), "own\nfrom=\"x\" ssh-ed25519 A tavrel-support:s1:eve\n");
  write_record({{"id", "s1"}, {"opened_at", kNow}, {"expires_at", kNow + 60}, {"os_user", "alice"},
                {"user_keys", keys_file().string()}, {"posted", json::array()}});
  // Stopped after the set-up, so each portal request of the close fails.
  server_.stop();

  ASSERT_EQ(run({"support", "close"}, true), 0);
  // The first three names come from the closing step, "keys" from the stripping after it;
  // session_closed is false because the DELETE did not get through.
  EXPECT_EQ(result_data(), (json{{"state", "closed"},
                          {"id", "s1"},
                          {"removed", {"ssh_server", "firewall_rule", "close_task", "keys"}},
                          {"session_closed", false}}));
  ASSERT_EQ(root_lines_.size(), 1u);
  // The script is told which keys file the session used; the odd quotes are those of a quoted word
  // inside a quoted script.
  EXPECT_NE(root_lines_[0].find("keys='\\''" + keys_file().string() + "'\\''"), std::string::npos) << root_lines_[0];
  EXPECT_EQ(testing::read_file(keys_file()), "own\n");
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  // The portal's failure is a warning beside the result, looked for in both outputs.
  EXPECT_NE((out_.text() + err_.text()).find("the portal did not close the session: "), std::string::npos);

  ASSERT_EQ(run({"support", "close"}), 0);
  EXPECT_EQ(out_.text(), "no support session was open on this PC\n");
  // Marker and record are gone, so the second close needs no administrator step.
  EXPECT_EQ(root_lines_.size(), 1u);
}

// A status holds the record's lock between its look and its write-back: a close that removed the
// record without the lock saw it put back, a closed session's record that refused the next open.
TEST_F(SupportRunTest, ACloseRemovesTheRecordOnlyUnderItsLock) {
  set_up_pc();
  root_step(0);
  root_.write("state", "id=s1\n");
  write_record({{"id", "s1"}, {"opened_at", kNow}, {"expires_at", kNow + 60}, {"os_user", "alice"},
                {"user_keys", ""}, {"posted", json::array()}});
  // Without a portal the close still reaches the removal of the record, which is the step under
  // test.
  server_.stop();
  {
    // The test holds the record's lock for the length of this block, as a status at work would.
    LockAttempt status = try_lock_file(env_.config_dir() / "support.record.lock");
    ASSERT_EQ(status.take, LockTake::kHeld);
    auto closed = run({"support", "close"});
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().code, 5);
    // The message says what is done and what is not: the access is closed, and only the record is
    // left over.
    EXPECT_EQ(closed.error().message,
              "another tavrel run keeps changing support.json: the access is closed, its record stays for the next "
              "close");
    EXPECT_EQ(closed.error().next, "tavrel support close");
    EXPECT_TRUE(std::filesystem::exists(record_file()));
  }
  // The lock was released with the block, so the same command now finishes what the first left.
  ASSERT_EQ(run({"support", "close"}), 0);
  EXPECT_FALSE(std::filesystem::exists(record_file()));
}

TEST_F(SupportRunTest, AFailedCloseStillStripsTheKeysAndEndsThePortalSession) {
  // A closing step that fails, refused or never run because the closing script cannot take the
  // keys path, is reported only after the keys are stripped and the portal session is ended.
  const struct {
    // The second keys file has a line break in its name, which the closing script cannot take, so
    // there the step fails without being run.
    const char* id;
    const char* keys_name;
    const char* message_start;
  } cases[] = {
      {"s1", "authorized_keys", "the administrator approval was refused: the keys are removed"},
      {"s2", "authorized\nkeys", "the SSH server could not be closed: the keys file \""},
  };
  set_up_pc();
  // Each approval is refused, which covers the first case.
  root_step(1);
  std::vector<std::string> deleted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The marker gives the close something to take down; without it no administrator step would be
    // needed.
    root_.write("state", fmt::format("id={}\n", c.id));
    const std::filesystem::path keys = keys_file().parent_path() / c.keys_name;
    write_text(keys, fmt::format("own\nfrom=\"x\" ssh-ed25519 A tavrel-support:{}:eve\n", c.id));
    write_record({{"id", c.id}, {"opened_at", kNow}, {"expires_at", kNow + 60}, {"os_user", "alice"},
                  {"user_keys", keys.string()}});
    auto outcome = run({"support", "close"});
    ASSERT_FALSE(outcome.has_value());
    // Both failures give the same code and the same next step, and differ in how the message
    // starts.
    EXPECT_EQ(outcome.error().code, 12);
    EXPECT_EQ(outcome.error().next, "tavrel support close");
    EXPECT_TRUE(outcome.error().message.starts_with(c.message_start)) << outcome.error().message;
    EXPECT_TRUE(outcome.error().message.ends_with(
        ": the keys are removed and the session is closed in the portal, the SSH server and the firewall rule stay "
        "until the expiry task removes them"));
    // Stripping goes through the program's own file handling, which copes with the line break in
    // the name.
    EXPECT_EQ(testing::read_file(keys), "own\n");
    deleted.push_back(fmt::format("/api/support/sessions/{}", c.id));
    // The server keeps requests from case to case, so the expected list grows along with them.
    EXPECT_EQ(requests_of("DELETE"), deleted);
    // The record stays, so that the next close still knows the session and its keys file.
    EXPECT_TRUE(std::filesystem::exists(record_file()));
  }
}

// Starts with a status that has nothing to show, then follows one whose session ended this very
// second: the log is copied first, then session, keys and record are cleared.
TEST_F(SupportRunTest, StatusTidiesARunOutSessionAndCopiesTheLog) {
  set_up_pc();
  // Without a record: no portal request at all.
  ASSERT_EQ(run({"support", "status"}), 0);
  EXPECT_EQ(out_.text(), "no support session is open on this PC\n");
  // A PC without a record must not need the network to say so.
  EXPECT_TRUE(server_.requests().empty());

  std::filesystem::create_directories(keys_file().parent_path());
  write_text(keys_file(), "own\nk tavrel-support:s1:eve\n");
  // The end equals the clock, which counts as run out.
  write_record({{"id", "s1"}, {"opened_at", kNow - 600}, {"expires_at", kNow}, {"os_user", "alice"},
                {"user_keys", keys_file().string()}});
  // The session's saved log, read here while the journal fails. The first time has a fraction,
  // which must not stop the line from being read.
  root_.write("audit-s1.log",
              "1700000100.5 pc sshd[1]: Accepted publickey for alice from 10.229.0.7 port 5 ssh2: ED25519 SHA256:x\n"
              "1700000130 pc sshd[1]: Accepted publickey for alice from 10.229.0.8 port 6 ssh2: ED25519 SHA256:y\n");
  // One connected event made by the administrator's own command, which is to pair with one of the
  // two log entries and not with both.
  const json detail{{"session", json::parse(opened_answer("s1", json::array()).dump())},
                    {"events", json::array({{{"id", 1}, {"at", kNow}, {"actor", "eve"}, {"kind", "connected"},
                                             {"detail", "tavrel support connect from laptop"}}})}};
  json session_detail = detail;
  session_detail["session"].erase("admin_keys");
  server_.on("GET", "/api/support/sessions/s1", Reply{200, session_detail.dump()});

  ASSERT_EQ(run({"support", "status"}, true), 0);
  // The first entry stands for the administrator's own connect event; the second is posted.
  const auto posts = requests_of("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].find("Accepted publickey for alice from 10.229.0.8 port 6"), std::string::npos);
  // The portal still calls the session open although its end has passed here, so the status ends
  // it there.
  EXPECT_EQ(requests_of("DELETE"), (std::vector<std::string>{"/api/support/sessions/s1"}));
  EXPECT_EQ(testing::read_file(keys_file()), "own\n");
  // No marker is in place, so nothing is left for a close and the record goes.
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  EXPECT_EQ(data()["state"], "closed");
  EXPECT_EQ(data()["events_known"], true);
  // False for the same reason: the machine's part of the access is gone.
  EXPECT_EQ(data()["cleanup_pending"], false);
}

// A status that finds its session run out strips every support key line: beside an open of the
// next session, at work or done while the portal was asked, it took that session's keys away.
TEST_F(SupportRunTest, AStatusTidiesNoKeysOfAnOpenBesideIt) {
  set_up_pc();
  std::filesystem::create_directories(keys_file().parent_path());
  json session = json::parse(opened_answer("s1", json::array()).dump());
  session.erase("admin_keys");
  // The portal answers that the session is open, which would lead to a DELETE if the status
  // tidied.
  server_.on("GET", "/api/support/sessions/s1",
             Reply{200, json{{"session", session}, {"events", json::array()}}.dump()});
  // Reused for both halves: a session that ended exactly now, whose record a status would normally
  // remove.
  const json run_out{{"id", "s1"}, {"opened_at", kNow - 600}, {"expires_at", kNow}, {"os_user", "alice"},
                     {"user_keys", keys_file().string()}};

  // An open at work: it holds support.lock and wrote its keys, not yet its record.
  write_record(run_out);
  // The line belongs to the next session, s2, while the record still names s1.
  write_text(keys_file(), "own\nk tavrel-support:s2:eve\n");
  {
    // Holding this lock is what an opening at work looks like to the status.
    LockAttempt opening = try_lock_file(env_.config_dir() / "support.lock");
    ASSERT_EQ(opening.take, LockTake::kHeld);
    ASSERT_EQ(run({"support", "status"}, true), 0);
  }
  EXPECT_EQ(testing::read_file(keys_file()), "own\nk tavrel-support:s2:eve\n");
  EXPECT_EQ(json::parse(testing::read_file(record_file()))["id"], "s1");
  // Without the lock the status leaves the portal's session alone too, not just the files.
  EXPECT_TRUE(requests_of("DELETE").empty());

  // An open that ran to its end while the status asked the portal.
  write_text(keys_file(), "own\nk tavrel-support:s1:eve\n");
  server_.on("POST", "/api/support/sessions", Reply{200, opened_answer("s2", eve_keys()).dump()});
  root_step(0);
  std::optional<Outcome> opened;
  // The opening runs to its end inside the portal's answer to the status, so the lock is free
  // again when the status looks and only the changed record can hold it back. The check on
  // `opened` keeps a second request from starting another.
  server_.on("GET", "/api/support/sessions/s1", [&](const testing::RecordedRequest&) {
    if (!opened) opened = run({"support", "open"});
    return Reply{200, json{{"session", session}, {"events", json::array()}}.dump()};
  });
  ASSERT_EQ(run({"support", "status"}, true), 0);
  ASSERT_TRUE(opened);
  ASSERT_EQ(*opened, 0);
  // The new session's key line is still there after the status finished.
  EXPECT_NE(testing::read_file(keys_file()).find("tavrel-support:s2:eve"), std::string::npos);
  // The record of the new session was not replaced by the old one.
  EXPECT_EQ(json::parse(testing::read_file(record_file()))["id"], "s2");
}

// An opening cut off before it wrote its record (the program killed during the root step) leaves
// access in place: status says so rather than that nothing is open.
TEST_F(SupportRunTest, StatusSeesAccessInPlaceWithoutARecord) {
  set_up_pc();
  // The marker names this account and a session, but no record was written.
  root_.write("state", "id=s1\nperson=\"alice\"\n");
  ASSERT_EQ(run({"support", "status"}), 0);
  EXPECT_EQ(out_.text(), "support access is still in place on this PC: run tavrel support close\n");
  ASSERT_EQ(run({"support", "status"}, true), 0);
  // JSON output says "open" with a null session: the access exists, but no record describes it.
  EXPECT_EQ(result_data()["state"], "open");
  EXPECT_EQ(result_data()["session"], nullptr);
  EXPECT_EQ(result_data()["cleanup_pending"], true);
  // Both statuses answered from the PC alone.
  EXPECT_TRUE(server_.requests().empty());

  // Closing it ends the portal's session the cut-off opening registered, which no record names:
  // the state's latest one.
  root_.write("state", "id=s0\nperson=\"alice\"\nid=s1\n");
  root_step(0);
  ASSERT_EQ(run({"support", "close"}, true), 0);
  // The closing script is run although no record exists, because the marker shows access in place.
  EXPECT_EQ(root_lines_.size(), 1u);
  EXPECT_EQ(requests_of("DELETE"), std::vector<std::string>{"/api/support/sessions/s1"});
  EXPECT_EQ(result_data()["session_closed"], true);
  EXPECT_EQ(result_data()["id"], "s1");
}

// The SSH server's log as the PC's own programs give it: a saved log or a live journal is read
// whole however long it is, and only the start of sshd's own message counts.
TEST_F(SupportRunTest, StatusReadsTheWholeLogAndOnlySshdsOwnLines) {
  set_up_pc();
  testing::TempDir bin("support-log-bin");
  std::string log;
  // A line of sshd's own that is neither a login nor a disconnection, repeated until the log
  // passes 17 MiB. The line that counts comes after it, so a reader that stopped early would miss
  // it.
  const std::string noise = "1700000050 pc sshd[3]: Failed password for invalid user x from 10.229.0.66 port 4 ssh2\n";
  while (log.size() < (std::size_t{17} << 20)) log += noise;
  // In this line and the next, the words looked for stand inside a user name that sshd quotes, not
  // at the start of its message, so neither may become an event.
  log += "1700000060 pc sshd[4]: Invalid user Accepted publickey for eve from 10.229.0.66 port 5 ssh2\n";
  log += "1700000061 pc sshd[4]: Connection closed by invalid user Disconnected from user eve 10.229.0.66 port 5\n";
  log += "1700000070 pc sshd[5]: Accepted publickey for alice from 10.229.0.7 port 6 ssh2: ED25519 SHA256:x\n";
  const auto journal = bin.write("journal.txt", log);
  // Succeeds for `cat sshd.service` alone, which is how the unit is found.
  bin.write("systemctl", "#!/bin/sh\n[ \"$1\" = cat ] && [ \"$2\" = sshd.service ]\n", 0755);
  // Prints the whole file whatever filter it is given, so the program has to pick out the lines
  // itself.
  bin.write("journalctl", "#!/bin/sh\nexec cat " + shell_quote(journal.string()) + "\n", 0755);
  env_.set("PATH", bin.path().string() + ":/usr/bin:/bin");
  const Env env = env_.build();
  // The environment is built after PATH was set, so the runner finds the two scripts before the
  // system's programs.
  LocalRunner runner(env);
  // From here on commands start real programs instead of the fake ones.
  real_runner_ = &runner;
  json session = json::parse(opened_answer("s1", json::array()).dump());
  session.erase("admin_keys");
  server_.on("GET", "/api/support/sessions/s1", Reply{200, json{{"session", session}, {"events", json::array()}}.dump()});
  for (const bool saved : {true, false}) {
    SCOPED_TRACE(saved ? "the saved log" : "the live journal");
    // With the saved log the journal is not needed; once it is removed, the same content comes
    // from journalctl.
    if (saved) root_.write("audit-s1.log", log);
    else std::filesystem::remove(root_.file("audit-s1.log"));
    // Written anew with an empty `posted` list, or the second round would take the entry for one
    // already sent.
    write_record({{"id", "s1"}, {"opened_at", kNow - 600}, {"expires_at", kNow + 600}, {"os_user", "alice"},
                  {"user_keys", ""}, {"posted", json::array()}});
    const std::size_t before = requests_of("POST").size();
    ASSERT_EQ(run({"support", "status"}, true), 0);
    const auto posts = requests_of("POST");
    // One new event out of the whole log.
    ASSERT_EQ(posts.size(), before + 1);
    EXPECT_NE(posts.back().find("Accepted publickey for alice from 10.229.0.7 port 6"), std::string::npos) << posts.back();
    EXPECT_EQ(result_data()["audit_note_id"], "ssh_log");
  }
}

// Shows that the record remembers posted entries from one status to the next.
TEST_F(SupportRunTest, StatusOfAnOpenSessionPostsEachLogEntryOnce) {
  set_up_pc();
  write_record({{"id", "s1"}, {"opened_at", kNow - 600}, {"expires_at", kNow + 121}, {"os_user", "alice"},
                {"user_keys", ""}});
  // Replaces the runner of set_up_pc, whose journal fails, by one with a readable journal.
  runner_ = testing::FakeRunner();
  runner_.on("systemctl", {"cat", "sshd.service"}, FakeAnswer::ok());
  // The journal is asked from the opening on: kNow - 600 is 1699999400. The pattern is anchored at
  // the start of the message.
  runner_.on("journalctl",
             {"-u", "sshd.service", "--since", "@1699999400", "-o", "short-unix", "--no-pager", "--grep",
              "^(Accepted |Disconnected from user )"},
             FakeAnswer::ok("1699999500 pc sshd[1]: Disconnected from user alice 10.229.0.7 port 5\n"));
  json session = json::parse(opened_answer("s1", json::array()).dump());
  session.erase("admin_keys");
  server_.on("GET", "/api/support/sessions/s1", Reply{200, json{{"session", session}, {"events", json::array()}}.dump()});

  ASSERT_EQ(run({"support", "status"}), 0);
  // The end is 22:15:21, shown as 22:15; the 121 seconds left are rounded up to 3 minutes.
  EXPECT_EQ(out_.text(), "open until 22:15 UTC (3 min left): tavrel support close ends it now\n");
  EXPECT_EQ(requests_of("POST"),
            (std::vector<std::string>{
                R"(/api/support/sessions/s1/events {"detail":"Disconnected from user alice 10.229.0.7 port 5","kind":"disconnected"})"}));
  // Second, kind and text of the entry, as the record keeps them.
  EXPECT_EQ(json::parse(testing::read_file(record_file()))["posted"],
            json::array({"1699999500:Disconnected:Disconnected from user alice 10.229.0.7 port 5"}));

  ASSERT_EQ(run({"support", "status"}, true), 0);
  // The second status reads the same journal line and sends nothing.
  EXPECT_EQ(requests_of("POST").size(), 1u);
  // JSON gives the exact seconds where the text gives rounded minutes.
  EXPECT_EQ(result_data()["remaining_secs"], 121);
  EXPECT_EQ(result_data()["audit_note_id"], "ssh_log");
}

// A close while a status waits for the portal: the status does not write back the record the
// close removed, which refused every later open as a session still open.
TEST_F(SupportRunTest, AStatusBesideACloseLeavesTheRecordRemoved) {
  set_up_pc();
  json session = json::parse(opened_answer("s1", json::array()).dump());
  session.erase("admin_keys");
  const std::string answer = json{{"session", session}, {"events", json::array()}}.dump();
  // The first round ends with no record, the second with the record of a newer session; the status
  // must respect both.
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "closed and opened again" : "closed");
    write_record({{"id", "s1"}, {"opened_at", kNow - 600}, {"expires_at", kNow + 600}, {"os_user", "alice"},
                  {"user_keys", ""}});
    // Set before the inner close starts, so that a further request for the session is simply
    // answered.
    bool held = false;
    std::optional<Outcome> closed;
    // The status has read its record and now waits for this answer, which is the gap in which the
    // close runs.
    server_.on("GET", "/api/support/sessions/s1", [&](const testing::RecordedRequest&) {
      // The status's answer is held while another run closes the session.
      if (!held) {
        held = true;
        closed = run({"support", "close"});
        // A new open wrote its own record meanwhile: status leaves it as it is.
        if (reopened) write_record({{"id", "s2"}, {"opened_at", kNow}, {"expires_at", kNow + 60},
                                    {"os_user", "alice"}, {"user_keys", ""}});
      }
      return Reply{200, answer};
    });
    ASSERT_EQ(run({"support", "status"}, true), 0);
    ASSERT_TRUE(closed);
    ASSERT_EQ(*closed, 0);
    // The opening that follows proves the point: a record written back would refuse it.
    if (!reopened) {
      EXPECT_FALSE(std::filesystem::exists(record_file()));
      server_.on("POST", "/api/support/sessions", Reply{200, opened_answer("s2", eve_keys()).dump()});
      root_step(0);
      EXPECT_EQ(run({"support", "open"}), 0);
      std::filesystem::remove(record_file());
    } else {
      // The status compared the record with the one it had read and left the newer one in place.
      EXPECT_EQ(json::parse(testing::read_file(record_file()))["id"], "s2");
      std::filesystem::remove(record_file());
    }
  }

  // A close whose administrator step fails keeps its record for the next close, but does not
  // bring back one that another close removed while this one asked the portal.
  server_.on("GET", "/api/support/sessions/s1", Reply{200, answer});
  // A new runner, so that the successful sh answer of the first round is gone and the failing one
  // is used.
  runner_ = testing::FakeRunner();
  pc_programs(runner_);
  root_step(1);
  root_.write("state", "id=s1\n");
  write_record({{"id", "s1"}, {"opened_at", kNow - 600}, {"expires_at", kNow + 600}, {"os_user", "alice"},
                {"user_keys", ""}});
  // Removes the record in the middle of the close, between its first read and its write-back, as
  // another close would.
  server_.on_prefix("DELETE", "/api/support/sessions/", [this](const testing::RecordedRequest&) {
    std::filesystem::remove(record_file());
    return Reply{204, ""};
  });
  auto failed = run({"support", "close"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, 12);
  // The failed close wanted to keep its record, but found it changed and did not bring it back.
  EXPECT_FALSE(std::filesystem::exists(record_file()));
}

// The administrators' commands work from the portal alone: the test signs in but prepares no PC
// and no programs.
TEST_F(SupportRunTest, AdministratorsListShowAndRecordEvents) {
  sign_in();
  const json session = json::parse(opened_answer("s1", json::array()).dump());
  json plain = session;
  plain.erase("admin_keys");
  server_.on("GET", "/api/support/sessions", Reply{200, R"({"sessions":[]})"});
  ASSERT_EQ(run({"support", "list"}), 0);
  EXPECT_EQ(out_.text(), "no support session is open\n");

  server_.on("GET", "/api/support/sessions", Reply{200, json{{"sessions", {plain}}}.dump()});
  ASSERT_EQ(run({"support", "list"}), 0);
  // The session line ends with the end of the session, kNow + 3600, shown to the minute.
  EXPECT_EQ(out_.text(), "s1  alice on pc1 (linux, 10.229.0.5) until 23:13 UTC\n");

  server_.on("GET", "/api/support/sessions/s1",
             Reply{200, json{{"session", plain}, {"events", json::array()}}.dump()});
  ASSERT_EQ(run({"support", "show", "s1"}), 0);
  // The text keeps the session's own field order; sorted keys would put "events" first.
  EXPECT_TRUE(out_.text().starts_with("{\n  \"session\": {\n    \"id\": \"s1\",\n    \"person\": \"alice\",")) << out_.text();

  server_.on("POST", "/api/support/sessions/s1/events", Reply{200, R"({"id":9})"});
  // The command is sent in its normalized form, as the expected body below shows, and not as it
  // was typed.
  ASSERT_EQ(run({"support", "event", "s1", "--kind", "command", "--detail", "pwsh -enc ZABpAHIA"}, true), 0);
  // The result is the portal's answer itself.
  EXPECT_EQ(data(), json({{"id", 9}}));
  EXPECT_EQ(server_.requests().back().body, R"({"detail":"pwsh -Command dir","kind":"command"})");
  // An answer that holds nothing, or a refusal, is no event recorded.
  for (const testing::WrongShape& shape : testing::wrong_whole_answers("/api/support/sessions/s1/events")) {
    SCOPED_TRACE(shape.body);
    server_.on("POST", "/api/support/sessions/s1/events", Reply{200, shape.body});
    testing::expect_refused_shape(run({"support", "event", "s1", "--kind", "opened"}), shape);
    EXPECT_EQ(out_.text().find("recorded"), std::string::npos);
  }

  // Too long, with a slash, with a space: ids that could not stand as one part of a path are
  // refused without a request, as a usage error.
  for (const std::string& id : {std::string(65, 'a'), std::string("a/b"), std::string("a b")}) {
    SCOPED_TRACE(id);
    const std::size_t before = server_.requests().size();
    auto outcome = run({"support", "event", id, "--kind", "opened"});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().next, "tavrel support list");
    EXPECT_EQ(server_.requests().size(), before);
  }
  // Not a kind that can be given on the command line.
  EXPECT_FALSE(run({"support", "event", "s1", "--kind", "closed"}).has_value());
}

// Follows a connect with a command, one whose ssh does not start, one without a command and one to
// a closed session, looking at the ssh arguments and the events around each.
TEST_F(SupportRunTest, ConnectPostsItsEventsAroundOneSshRun) {
  sign_in();
  // The device name also picks the key file, laptop_ed25519.
  env_.set("TAVREL_DEVICE_NAME", "laptop");
  const auto key_dir = env_.home() / ".ssh" / "tavrel";
  std::filesystem::create_directories(key_dir);
  write_text(key_dir / "laptop_ed25519", "private");
  write_text(key_dir / "laptop_ed25519.pub", "ssh-ed25519 AAAA tavrel-laptop\n");
  json session = json::parse(opened_answer("s1", json::array()).dump());
  session.erase("admin_keys");
  // Without an os_user the login falls back to the person, which is why "-l alice" is expected
  // below.
  session["os_user"] = nullptr;
  server_.on("GET", "/api/support/sessions/s1", Reply{200, json{{"session", session}, {"events", json::array()}}.dump()});
  server_.on_prefix("POST", "/api/support/sessions/s1/events", Reply{200, "{}"});
  // The remote output is handed on as ssh wrote it, its table's leading blank line included.
  const std::string table = "\nStatus   Name\n------   ----\nRunning  sshd\n\n";
  FakeAnswer remote = FakeAnswer::ok(table);
  remote.stderr_text = "  warning: kept\n";
  // Answers a single run; the next line answers the one after it, with an ssh that never started.
  runner_.on_any("ssh", remote, 1);
  runner_.on_any("ssh", FakeAnswer::not_started(), 1);

  ASSERT_EQ(run({"support", "connect", "s1", "--", "Get-Service", "sshd"}, true), 0);
  // Leading blanks, empty lines and the last line break come through unchanged in both outputs.
  EXPECT_EQ(data(), (json{{"id", "s1"}, {"ok", true}, {"stderr", "  warning: kept\n"}, {"stdout", table}}));
  const auto calls = runner_.calls_to("ssh");
  ASSERT_EQ(calls.size(), 1u);
  // Compared word for word. The file option has its own quotes for ssh to read back, the address
  // comes after the options, and the command is one argument behind "--".
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{
                               "-i", (key_dir / "laptop_ed25519").string(), "-o", "IdentitiesOnly=yes", "-o",
                               "UserKnownHostsFile=\"" + (key_dir / "support_known_hosts").string() + "\"", "-o",
                               "StrictHostKeyChecking=accept-new", "-o", "HostKeyAlias=tavrel-support-pc1", "-o",
                               "ConnectTimeout=15", "-l", "alice", "-o", "BatchMode=yes", "10.229.0.5", "--",
                               "Get-Service sshd"}));
  std::vector<std::string> kinds;
  // The body starts after the first space, as requests_of joins it to the path.
  for (const std::string& post : requests_of("POST")) kinds.push_back(json::parse(post.substr(post.find(' ') + 1))["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"connected", "command", "disconnected"}));

  auto failed = run({"support", "connect", "s1", "--", "ls"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, 1);
  // Both output fields are present though ssh gave none, next to ok false.
  EXPECT_EQ(failed.error().data, (json{{"id", "s1"}, {"ok", false}, {"stderr", ""}, {"stdout", ""}}));
  // The event that closes off the connection is posted for a failed run too.
  EXPECT_EQ(json::parse(server_.requests().back().body)["kind"], "disconnected");

  // Without a command ssh gets the address last, on the terminal.
  runner_.on_any("ssh", FakeAnswer::ok(""), 1);
  ASSERT_EQ(run({"support", "connect", "s1"}), 0);
  const FakeCall attached = runner_.calls_to("ssh").back();
  EXPECT_EQ(attached.op, "run_attached");
  // Neither BatchMode nor "--" is there without a command, so ssh may ask and opens a shell.
  EXPECT_EQ(std::vector<std::string>(attached.args.end() - 3, attached.args.end()),
            (std::vector<std::string>{"-l", "alice", "10.229.0.5"}));

  // A closed session is refused before the key is looked for: without one it is still exit 5.
  std::filesystem::remove_all(key_dir);
  session["state"] = "closed";
  server_.on("GET", "/api/support/sessions/s1", Reply{200, json{{"session", session}, {"events", json::array()}}.dump()});
  const std::size_t posts = requests_of("POST").size();
  auto closed = run({"support", "connect", "s1"});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code, 5);
  EXPECT_EQ(closed.error().message, "support session s1 is not open");
  // A refused connect posts no event.
  EXPECT_EQ(requests_of("POST").size(), posts);
}

// The session record is the person's own writing: each value that ssh takes is read by the
// opening side's rules, and one that ssh could take as an option or a second word starts no ssh
// and posts no event.
TEST_F(SupportRunTest, ConnectRefusesASessionRecordThatSshWouldReadOtherwise) {
  sign_in();
  env_.set("TAVREL_DEVICE_NAME", "laptop");
  const auto key_dir = env_.home() / ".ssh" / "tavrel";
  write_text(key_dir / "laptop_ed25519", "private");
  write_text(key_dir / "laptop_ed25519.pub", "ssh-ed25519 AAAA tavrel-laptop\n");
  server_.on_prefix("POST", "/api/support/sessions/s1/events", Reply{200, "{}"});
  // ssh would succeed if it were started, so the count of runs is what shows a refusal.
  runner_.on_any("ssh", FakeAnswer::ok("done\n"));
  struct Case {
    std::string field;
    json value;
    std::string message;  // empty: ssh runs
  };
  // The address must be a plain IPv4 address: no name, no prefix length, no leading zero, no
  // number above 255. A login is checked word by word, so "ann -x" fails at "-x" while "Ann Lee"
  // passes.
  const Case cases[] = {
      {"peer_ip", "-oProxyCommand=touch M", "\"-oProxyCommand=touch M\": not an IPv4 address"},
      {"peer_ip", "10.229.0.5 -oProxyCommand=x", "\"10.229.0.5 -oProxyCommand=x\": not an IPv4 address"},
      {"peer_ip", "pc1.lab", "\"pc1.lab\": not an IPv4 address"},
      {"peer_ip", "10.229.0.5/16", "\"10.229.0.5/16\": not an IPv4 address"},
      {"peer_ip", "010.229.0.5", "\"010.229.0.5\": not an IPv4 address"},
      {"peer_ip", "10.229.0.256", "\"10.229.0.256\": not an IPv4 address"},
      {"peer_ip", "", "\"\": not an IPv4 address"},
      {"host", "-oProxyCommand=x", "host \"-oProxyCommand=x\": not a plain name"},
      {"host", "pc1\nProxyCommand x", "host \"pc1\\nProxyCommand x\": not a plain name"},
      {"host", "pc 1", "host \"pc 1\": not a plain name"},
      {"os_user", "-oProxyCommand=x", "local user \"-oProxyCommand=x\": not a plain name"},
      {"os_user", "ann -x", "local user \"-x\": not a plain name"},
      {"os_user", "ann\nb", "local user \"ann\\nb\": not a plain name"},
      {"person", "-x", "local user \"-x\": not a plain name"},
      {"os_user", "Ann Lee", ""},
      {"peer_ip", "10.229.0.5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.value.dump());
    json session = json::parse(opened_answer("s1", json::array()).dump());
    session.erase("admin_keys");
    // Null by default, so that the case for `person` reaches the login; the next line puts the
    // case's own value over it.
    session["os_user"] = nullptr;
    session[c.field] = c.value;
    server_.on("GET", "/api/support/sessions/s1", Reply{200, json{{"session", session}, {"events", json::array()}}.dump()});
    // Counted per case, as the runner and server keep earlier calls.
    const std::size_t ssh_runs = runner_.calls_to("ssh").size();
    const std::size_t posts = requests_of("POST").size();
    auto outcome = run({"support", "connect", "s1", "--", "hostname"});
    if (c.message.empty()) {
      EXPECT_TRUE(outcome.has_value());
      EXPECT_EQ(runner_.calls_to("ssh").size(), ssh_runs + 1);
      continue;
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, 1);
    EXPECT_EQ(outcome.error().message, "the portal's answer cannot be used: " + c.message);
    // Nothing was started and nothing was recorded in the portal.
    EXPECT_EQ(runner_.calls_to("ssh").size(), ssh_runs);
    EXPECT_EQ(requests_of("POST").size(), posts);
  }
}

// The real OpenSSH client against a loopback sshd: a PATH wrapper gives it the server's port.
// The command's words reach the PC joined with single spaces, nothing quoted, so the remote
// shell splits "a b" into two arguments.
TEST_F(SupportRunTest, ConnectRunsTheRealSshClient) {
  sign_in();
  testing::LoopbackSshd::Options options;
  // Lets the test server carry out the command it receives, so its output can be checked.
  options.run_commands = true;
  testing::LoopbackSshd sshd(options);
  const auto key_dir = env_.home() / ".ssh" / "tavrel";
  std::filesystem::create_directories(key_dir);
  const std::string key = (key_dir / "laptop_ed25519").string();
  // Makes a real key pair without a passphrase, under the name the device key is looked for.
  ASSERT_EQ(testing::ProgramDriver(testing::require_program("ssh-keygen"))
                .run({"-q", "-t", "ed25519", "-N", "", "-C", "t", "-f", key}, Env::from_process())
                .exit_code,
            0);
  // The server accepts this key, as the PC would after an opening.
  sshd.authorize(testing::read_file(key + ".pub"));
  testing::TempDir bin("support-bin");
  // Keeps the user's own ssh configuration out with -F /dev/null and adds the port, which connect
  // itself does not pass; the remaining arguments go through untouched.
  bin.write("ssh",
            "#!/bin/sh\nexec " + testing::require_program("ssh").string() + " -F /dev/null -p " +
                std::to_string(sshd.port()) + " \"$@\"\n",
            0755);
  env_.set("PATH", bin.path().string() + ":/usr/bin:/bin").set("TAVREL_DEVICE_NAME", "laptop");
  json session = json::parse(opened_answer("s1", json::array()).dump());
  session.erase("admin_keys");
  // The address leads to the loopback server, and the login is the user that server runs for.
  session["peer_ip"] = "127.0.0.1";
  session["os_user"] = testing::LoopbackSshd::user();
  server_.on("GET", "/api/support/sessions/s1", Reply{200, json{{"session", session}, {"events", json::array()}}.dump()});
  server_.on_prefix("POST", "/api/support/sessions/s1/events", Reply{200, "{}"});

  StringWriter out;
  StringWriter err;
  Output output(out, err, true);
  const Env env = env_.build();
  // Runs real programs, found through the PATH set above.
  LocalRunner runner(env);
  Services services{clock_, runner, curl_client_factory()};
  RunContext ctx{output, env, env_.config_dir(), services};
  // Calls run_support directly, which lets the test give its own services, host and version.
  auto outcome = run_support(SupportConnect{"s1", {"printf", "%s.", "a b"}}, ctx, SupportHost{false, "test"});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message << " " << err.text();
  const json result = json::parse(out.text()).at("data");
  // The remote printf got "a" and "b" as two arguments and wrote each with a dot; quoted as one it
  // would have given "a b.".
  EXPECT_EQ(result["stdout"], "a.b.");
  EXPECT_EQ(result["ok"], true);
  std::vector<std::string> events;
  for (const auto& request : server_.requests())
    if (request.method == "POST") events.push_back(json::parse(request.body)["kind"].get<std::string>() + " " +
                                                   json::parse(request.body)["detail"].get<std::string>());
  // The command event shows the joined text, the same that reached the remote shell.
  EXPECT_EQ(events, (std::vector<std::string>{"connected tavrel support connect from laptop", "command printf %s. a b",
                                              "disconnected tavrel support connect from laptop"}));
  // ssh itself wrote this file when it accepted the new host key, which proves that the quoted
  // path option was read as meant.
  EXPECT_TRUE(std::filesystem::exists(key_dir / "support_known_hosts"));
}

// A report or an event whose answer does not say it was filed or recorded (no body, no issue)
// fails as an unexpected answer and writes no result.
TEST_F(SupportRunTest, AFilingWhoseAnswerDoesNotSayItWasMadeFails) {
  sign_in();
  struct Case {
    std::vector<std::string> args;
    std::string method;
    Reply answer;
  };
  // Shared by the first two cases, which differ in the answer only.
  const std::vector<std::string> file{"report", "file", "--repo", "g/app", "--finding", "3", "--title", "Crash",
                                      "--body", "b", "--environment", "e", "--version", "1"};
  // Each answer has a success status but lacks what proves the filing: the body, the issue, or the
  // event's own content. A created flag alone is not enough.
  const Case cases[] = {
      {file, "POST", {200, ""}},
      {file, "POST", {200, R"({"created":true})"}},
      {{"report", "diagnostic", "--title", "T", "--body", "b", "--environment", "e", "--version", "2"}, "POST",
       {201, R"({"created":true,"issue":null})"}},
      {{"support", "event", "s1", "--kind", "command", "--detail", "ls"}, "POST", {204, ""}},
      {{"support", "event", "s1", "--kind", "command", "--detail", "ls"}, "POST", {200, "{}"}},
      {{"support", "event", "s1", "--kind", "command", "--detail", "ls"}, "POST", {200, "[]"}},
  };
  for (const Case& c : cases) expect_change_not_reported(c.args, c.method, "/api/", c.answer);
  // The portal's error object in a 2xx answer, whatever stands beside it, is its refusal, in its words.
  for (const char* body : {R"({"error":"session closed"})", R"({"error":"session closed","code":"closed"})",
                           R"({"error":{"message":"session closed"}})"}) {
    SCOPED_TRACE(body);
    server_.on_prefix("POST", "/api/", Reply{200, body});
    const Outcome refused = run({"support", "event", "s1", "--kind", "command", "--detail", "ls"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "session closed");
    // Nothing may be printed as a result beside the refusal.
    EXPECT_EQ(out_.text(), "");
  }
}

// Covers both filings from their arguments to the request body and the printed text, then the
// limits on the text's file.
TEST_F(SupportRunTest, ReportFilesThroughThePortal) {
  sign_in();
  testing::TempDir files;
  const auto body_file = files.write("body.txt", "her words\n");
  // A lone byte 0xE9, which is not valid UTF-8, for the refusals further down.
  const auto latin1 = files.write("latin1.txt", "caf\xe9");
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string body;  // the request's body
    std::string answer;
    std::string text;
  };
  // An empty body is sent as it is, and a missing --report goes out as null. The text says "filed"
  // when created is true and "already filed" otherwise, so "yes" in the third case counts as not
  // created. Missing fields of the issue leave gaps in the text instead of failing.
  const Case cases[] = {
      {{"report", "file", "--repo", "g/app", "--finding", "3", "--title", "Crash", "--body", "", "--environment", "recette",
        "--version", "1.2"},
       "/api/gitlab/issues",
       R"({"body":"","environment":"recette","finding_id":"3","repo":"g/app","report":null,"title":"Crash","version":"1.2"})",
       R"({"created":true,"issue":{"iid":12,"title":"Crash","web_url":"https://g/12"}})", "filed: #12 Crash\n  https://g/12\n"},
      {{"report", "file", "--repo", "g/app", "--finding", "3", "--title", "Crash", "--body-file", body_file.string(),
        "--environment", "recette", "--version", "1.2", "--report", "r1"},
       "/api/gitlab/issues",
       R"({"body":"her words\n","environment":"recette","finding_id":"3","repo":"g/app","report":"r1","title":"Crash","version":"1.2"})",
       R"({"created":false,"issue":{"iid":12,"title":"Crash","web_url":"https://g/12"}})",
       "already filed, nothing new written: #12 Crash\n  https://g/12\n"},
      {{"report", "file", "--repo", "g/app", "--finding", "x", "--title", "T", "--body", "b", "--environment", "e",
        "--version", "v"},
       "/api/gitlab/issues", R"({"body":"b","environment":"e","finding_id":"x","repo":"g/app","report":null,"title":"T","version":"v"})",
       R"({"created":"yes","issue":{"iid":null}})", "already filed, nothing new written: #null \n  \n"},
      {{"report", "diagnostic", "--title", "T", "--body", "b", "--environment", "desktop-windows", "--version", "2"},
       "/api/diagnostics", R"({"body":"b","environment":"desktop-windows","title":"T","version":"2"})",
       R"({"created":true,"via":"portal","issue":{"iid":4,"title":"T","web_url":"u"}})", "filed by the portal: #4 T\n  u\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    server_.on("POST", c.path, Reply{200, c.answer});
    // Each case runs twice, once for the text and once for the JSON result, which hands on the
    // portal's answer whole.
    ASSERT_EQ(run(c.args), 0);
    EXPECT_EQ(server_.requests().back().body, c.body);
    EXPECT_EQ(out_.text(), c.text);
    ASSERT_EQ(run(c.args, true), 0);
    EXPECT_EQ(data(), json::parse(c.answer));
  }

  // A refusal by the portal keeps its own code in the error's data, where a program can tell it
  // from others.
  server_.on("POST", "/api/gitlab/issues",
             Reply{403, R"({"error":"connect your GitLab account in the portal first","code":"gitlab_not_connected"})"});
  auto refused = run({"report", "file", "--repo", "g/a", "--finding", "1", "--title", "t", "--body", "b",
                      "--environment", "e", "--version", "v"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, 5);
  ASSERT_TRUE(refused.error().data.has_value());
  EXPECT_EQ((*refused.error().data)["code"], "gitlab_not_connected");

  // A text at the bound is sent; one byte past it, or a sparse file of gigabytes, is refused by
  // its size, naming the file, before anything is read or sent.
  server_.on("POST", "/api/diagnostics", Reply{200, R"({"created":true,"issue":{"iid":5,"title":"T","web_url":"u"}})"});
  // Exactly 1 MiB, 1,048,576 bytes, which must arrive complete.
  const auto at_bound = files.write("bound.txt", std::string(std::size_t{1} << 20, 'a'));
  ASSERT_EQ(run({"report", "diagnostic", "--title", "T", "--body-file", at_bound.string(), "--environment", "e",
                 "--version", "v"}),
            0);
  EXPECT_EQ(json::parse(server_.requests().back().body)["body"].get<std::string>().size(), std::size_t{1} << 20);
  // One byte more than the bound.
  const auto past_bound = files.write("past.txt", std::string((std::size_t{1} << 20) + 1, 'a'));
  const std::string sparse = (files.path() / "sparse.txt").string();
  std::ofstream(sparse).close();
  // Gives the file a size of 3 GiB without writing any content, so the refusal has to come from
  // the size and not from reading.
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{3} << 30), 0);
  // Taken here, so that the count at the end covers the refusals that follow, from the large files
  // to the unreadable ones.
  const std::size_t before = server_.requests().size();
  for (const std::string& big : {past_bound.string(), sparse}) {
    SCOPED_TRACE(big);
    auto refused = run({"report", "diagnostic", "--title", "T", "--body-file", big, "--environment", "e", "--version", "v"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, 2);
    EXPECT_EQ(refused.error().message, big + ": larger than 1 MiB, more than a report's text may be");
  }
  // A FIFO with no writer is refused by its kind before anything waits on it.
  const std::string fifo = (files.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each is refused with the path and its reason: the encoding, the system's own text for a
  // missing file, or the kind of file.
  const std::pair<std::string, std::string> bad_files[] = {
      {latin1.string(), "not valid UTF-8 text"},
      {(files.path() / "missing.txt").string(), std::strerror(ENOENT)},
      {fifo, "a FIFO, not a regular file"},
  };
  for (const auto& [path, why] : bad_files) {
    SCOPED_TRACE(path);
    // Both report commands read the text the same way and give the same messages.
    for (const char* command : {"file", "diagnostic"}) {
      std::vector<std::string> args = {"report", command, "--title", "t", "--body-file", path, "--environment", "e",
                                       "--version", "v"};
      // `file` needs a repository and a finding as well; without them it would fail for another
      // reason than the text.
      if (command == std::string_view("file")) args.insert(args.end(), {"--repo", "g/a", "--finding", "1"});
      auto bad = run(args);
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error().code, 2);
      EXPECT_EQ(bad.error().message, path + ": " + why);
    }
  }
  // None of the refused texts led to a request.
  EXPECT_EQ(server_.requests().size(), before);
  // The text must come from exactly one place: neither --body nor --body-file is a usage error,
  // and so are both together.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"report", "diagnostic", "--title", "t", "--environment", "e", "--version", "v"},
        std::vector<std::string>{"report", "diagnostic", "--title", "t", "--body", "b", "--body-file", "f",
                                 "--environment", "e", "--version", "v"}}) {
    auto usage = run(args);
    ASSERT_FALSE(usage.has_value());
    EXPECT_EQ(usage.error().code, 2);
  }
}

}  // namespace
}  // namespace tavrel
