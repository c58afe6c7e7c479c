// `issues authority` and `issues grants` against one HTTPS fake (the portal and its token
// endpoint): refusals before anything is sent, strict answers, one identity each.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "devkit/src/kit/execution_records.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/issues_lab_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// Drives argument lists through run_issues_line against a loopback HTTPS server, then checks the
// outcome, the printed record and the requests the server recorded. The builders below make one
// valid receipt, grant, task and request file each, and the case tables mostly alter one detail of
// them, so that a refusal points at that detail. The fixture offers two identities,
// install_machine for the dispatcher and sign_in for a person, and each test sets up those it
// needs. Their bearer tokens differ, which is how a test tells whose identity a request carried.
const std::string kRun = "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b";
const std::string kHead = std::string(40, 'a');

// The same UUID serves for each id, so a test can use kRun both in the path and in the expected
// answer.
json receipt() {
  return json{{"context", {{"kind", "initial_author"}, {"branch", "main"}}},
              {"delegation", {{"owner_key", std::string(64, '0')}, {"delegation_id", kRun}, {"revision", 1},
                              {"state", "active"}}},
              {"epoch", kRun}, {"run_id", kRun}, {"project_id", 42}, {"issue_iid", 7}, {"role", "author"},
              {"head", kHead}, {"host", "runner-1"}, {"generation", 3}, {"nonce", kRun}, {"revision", 8},
              {"state", "running"}, {"created_ms", 1700000000000}, {"updated_ms", 1700000001000}};
}

json grant() {
  return json{{"id", kRun},           {"project_id", 1},     {"issue_iid", 2},         {"hosts", {"a"}},
              {"roles", {"author"}},  {"coordinator_id", "c"}, {"revision", 1},       {"state", "active"},
              {"created_ms", 5}};
}

// A sealed task of the receipt: the digest computed over the task as read.
json task() {
  // The tab, the non-ASCII letter and the slash are characters that JSON writers can put down in
  // different ways, so the digest is tried on more than plain text.
  json t{{"agent", "codex"}, {"claim", receipt()}, {"title", "Fix\tit"}, {"description", "é / done"},
         {"sha256", std::string(64, '0')}};
  // The task is read once with a filler digest and then given the real one. That works because the
  // digest does not cover its own member; otherwise the sealed task would not pass its check.
  t["sha256"] = *kit::task_digest(*kit::read_claim_task(t));
  return t;
}

// nlohmann's default object sorts its keys, so the text is compact and starts with "delegation_id"
// whatever the order here. The replacements in the tests match against exactly that form.
std::string reserve_file() {
  return json{{"intent", {{"kind", "initial_author"}}}, {"delegation_id", kRun}, {"target_host", "runner-1"},
              {"expected_epoch", kRun}, {"request_id", kRun}, {"project_id", 1}, {"issue_iid", 2},
              {"role", "author"}, {"head", kHead}}
      .dump();
}

std::string grant_file() {
  return json{{"request_id", kRun}, {"project_id", 1}, {"issue_iid", 2}, {"hosts", {"a", "b"}},
              {"roles", {"author"}}, {"coordinator_id", "c"}}
      .dump();
}

// Holds the server, the environment and the captured output that one test shares between its runs.
// Neither identity is present until install_machine or sign_in is called.
class ExecutionCommandsTest : public ::testing::Test {
 protected:
  ExecutionCommandsTest() : server_(ca_) {
    // The token endpoint answers from the start, so a dispatcher run needs no further setup to get
    // "machine-access" as its bearer token.
    server_.on("POST", "/token", Reply{200, R"({"access_token":"machine-access","expires_in":300})"});
    env_.set("TAVREL_PORTAL", server_.url()).unset("XDG_RUNTIME_DIR");
  }
  // Pins the test CA, so that the server's certificate is accepted, and writes the dispatcher's
  // credentials. Token endpoint and portal are the same server, which therefore records both kinds
  // of request.
  void install_machine() {
    EXPECT_TRUE(save_pinned_ca(env_.config_dir(), ca_.ca_pem()));
    env_.temp().write("config/dispatcher.json",
                      json{{"client_id", "dispatcher"}, {"client_secret", "s3cret"},
                           {"token_url", server_.url() + "/token"}, {"portal", server_.url()}}
                          .dump(),
                      0600);
  }
  // The session is timed by the fake clock that the commands are also given, so its validity does
  // not depend on the real time.
  void sign_in() { testing::sign_in_for_test(env_.config_dir(), ca_, server_.url(), clock_.unix_seconds()); }
  // There is one file name, so a second call overwrites the first text; a returned path is good
  // for the run that follows it.
  std::string file(const std::string& text) {
    env_.temp().write("request.json", text);
    return env_.temp().file("request.json").string();
  }
  // Clears the output first, so printed() and the checks for empty output see this run alone. The
  // requests the server has recorded are not cleared and add up over a test.
  Outcome run(issues_lab::Args args) {
    out_text_.clear();
    const Env env = env_.build();
    LocalRunner runner(env);
    Services services{clock_, runner, curl_client_factory()};
    RunContext ctx{output_, env, env_.config_dir(), services};
    // The whole output is parsed as one JSON document, so a second record or a stray line after it
    // would throw here.
    return issues_lab::run_issues_line(std::move(args), ctx);
  }
  // The data of the one result record printed.
  json printed() const { return json::parse(out_text_.text()).at("data"); }
  // A valid answer printed as it came; a refused one, exit 7, printing nothing.
  void expect_answer(const char* name, const Outcome& outcome, const std::string& answer, bool valid,
                     const char* refusal) const {
    // The ASSERTs in this helper leave just the helper, so a table goes on with its next case
    // after a failure; `name` tells which one it was.
    if (valid) {
      ASSERT_TRUE(outcome) << name << ": " << outcome.error().message;
      EXPECT_EQ(printed(), json::parse(answer)) << name;
      return;
    }
    ASSERT_FALSE(outcome) << name;
    EXPECT_EQ(outcome.error().code, 7) << name;
    EXPECT_EQ(outcome.error().message, refusal) << name;
    EXPECT_EQ(out_text_.text(), "") << name;
  }
  // Leaves the token requests out, so a count of these is the number of portal calls, however
  // often a token was fetched.
  std::vector<testing::RecordedRequest> portal_requests() const {
    std::vector<testing::RecordedRequest> found;
    for (const auto& r : server_.requests())
      if (r.path.starts_with("/api/")) found.push_back(r);
    return found;
  }

  // The order of declaration matters: the server is constructed from the CA and the output from
  // the two writers, so those must come first.
  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  StringWriter out_text_, err_text_;
  Output output_{out_text_, err_text_, true};
};

TEST_F(ExecutionCommandsTest, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
  // Both identities are present, so a refusal below cannot come from a missing login or missing
  // credentials.
  install_machine();
  sign_in();
  // Swaps the first occurrence. If `from` does not occur, find gives npos and replace throws
  // std::out_of_range, so a pattern that no longer fits the text breaks the test instead of
  // sending an unaltered file.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "FILE" stands for the request file
    std::string file;
    const char* message;
  };
  const char* authority = "invalid execution authority request";
  const char* grants = "Invalid execution grant request";
  // Each case breaks one rule and keeps the rest valid. The oversized files are padded with blanks
  // or newlines, which JSON allows at the end, so just their size is wrong: 8193 less the text's
  // length gives 8193 bytes in all. The transition with a capital run id has a sound body, and
  // substr(1) cuts the 36-character id to 35.
  const Case cases[] = {
      {"a repeated member", {"authority", "reserve", "--request-file", "FILE"},
       replace(reserve_file(), "\"role\":\"author\"", "\"role\":\"author\",\"role\":\"author\""), authority},
      {"an unknown member", {"authority", "reserve", "--request-file", "FILE"},
       replace(reserve_file(), "{\"delegation_id\"", "{\"extra\":1,\"delegation_id\""), authority},
      {"8,193 bytes", {"authority", "reserve", "--request-file", "FILE"},
       reserve_file() + std::string(8193 - reserve_file().size(), ' '), authority},
      {"5.0 for an integer", {"authority", "reserve", "--request-file", "FILE"},
       replace(reserve_file(), "\"issue_iid\":2", "\"issue_iid\":5.0"), authority},
      {"2^53 for an id", {"authority", "reserve", "--request-file", "FILE"},
       replace(reserve_file(), "\"issue_iid\":2", "\"issue_iid\":9007199254740992"), authority},
      {"a transition of a run id in capitals", {"authority", "transition", "6F1C2B3A-4D5E-4F60-8A9B-0C1D2E3F4A5B",
                                                "--request-file", "FILE"},
       json{{"expected_epoch", kRun}, {"request_id", kRun}, {"expected_generation", 1}, {"expected_revision", 1},
            {"nonce", kRun}, {"state", "running"}}.dump(), authority},
      {"a run id in braces", {"authority", "get", "{" + kRun + "}"}, "", authority},
      {"a run id of 35 characters", {"authority", "task", kRun.substr(1)}, "", authority},
      {"a grant id in capitals", {"grants", "get", "6F1C2B3A-4D5E-4F60-8A9B-0C1D2E3F4A5B"}, "", grants},
      {"a grant of a repeated member", {"grants", "create", "--request-file", "FILE"},
       replace(grant_file(), "\"issue_iid\":2", "\"issue_iid\":2,\"issue_iid\":2"), grants},
      {"a grant of 8,193 bytes", {"grants", "create", "--request-file", "FILE"},
       grant_file() + std::string(8193 - grant_file().size(), '\n'), grants},
      {"a grant without its coordinator", {"grants", "create", "--request-file", "FILE"},
       replace(grant_file(), "\"coordinator_id\":\"c\",", ""), grants},
      {"a grant of one role twice", {"grants", "create", "--request-file", "FILE"},
       replace(grant_file(), "[\"author\"]", "[\"author\",\"author\"]"), grants},
  };
  for (const Case& c : cases) {
    issues_lab::Args args;
    // The request file is written at this point, so each case that names "FILE" runs against its
    // own text.
    for (const std::string& a : c.args) args.push_back(a == "FILE" ? file(c.file) : a);
    Outcome outcome = run(args);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code, 2) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
    // The error offers no next step either, so the fixed message is all that the user is told.
    EXPECT_FALSE(outcome.error().next) << c.name;
  }
  // A named file that is no regular file is refused in the same words, before anything waits on it.
  ASSERT_EQ(::mkfifo(env_.temp().file("fifo").c_str(), 0600), 0);
  env_.temp().mkdir("folder");
  // Opening a FIFO that has no writer would normally block, so a reader that simply opened the
  // path would hang the test here. Both commands are tried, as each has its own wording.
  for (const char* named : {"fifo", "folder", "missing"}) {
    for (const auto& [words, kind] : {std::pair{grants, "grants"}, std::pair{authority, "authority"}}) {
      SCOPED_TRACE(std::string(named) + ", " + kind);
      const std::string path = env_.temp().file(named).string();
      Outcome outcome = run(std::string(kind) == "grants" ? issues_lab::Args{"grants", "create", "--request-file", path}
                                                          : issues_lab::Args{"authority", "reserve", "--request-file", path});
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, 2);
      EXPECT_EQ(outcome.error().message, words);
    }
  }
  // Looks at all requests and not just those to the portal, so it also proves that no token was
  // fetched for a refused request.
  EXPECT_TRUE(server_.requests().empty());
  // The limit itself is read.
  server_.on("POST", "/api/execution-claims", Reply{200, receipt().dump()});
  // Padded to exactly 8192 bytes, the same content that was refused at 8193 goes through.
  ASSERT_TRUE(run({"authority", "reserve", "--request-file",
                   file(reserve_file() + std::string(8192 - reserve_file().size(), ' '))}));
}

TEST_F(ExecutionCommandsTest, AuthorityAnswersAreReadStrictlyAndPrintedAsTheyCame) {
  install_machine();
  const std::string receipt_text = receipt().dump();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string path;
    std::string answer;
    bool valid;
  };
  json inventory = {{"epoch", kRun}, {"claims", json::array()}, {"hosts", json::array()}};
  // The claims are all copies of one receipt, so the valid case also shows that an inventory may
  // repeat a run id.
  for (int i = 0; i < 4096; ++i) inventory["claims"].push_back(receipt());
  json over = inventory;
  over["claims"].push_back(receipt());
  // The hex value stays the same and just its letters change case, so the refusal shows that the
  // digest is compared as text.
  json upper = task();
  for (char& ch : upper["sha256"].get_ref<std::string&>()) ch = static_cast<char>(std::toupper(ch));
  // The tab becomes a space while the old digest stays, so the two no longer match.
  json retitled = task();
  retitled["title"] = "Fix it";
  json unsealed = task();
  unsealed["claim"].erase("delegation");
  json moved = task();  // what the seal leaves out may change
  moved["claim"]["state"] = "succeeded";
  // This time lies before created_ms, so the case also shows that the reader demands no order
  // between the two.
  moved["claim"]["updated_ms"] = 1;
  // The repeated member is made by dropping the closing brace and appending a second "role" with
  // the same value: even an identical repeat is refused. The other altered receipts are
  // well-formed JSON and fail on the record's own rules.
  const Case cases[] = {
      {"a receipt", {"authority", "get", kRun}, "/api/execution-claims/" + kRun, receipt_text, true},
      {"a repeated member", {"authority", "get", kRun}, "/api/execution-claims/" + kRun,
       receipt_text.substr(0, receipt_text.size() - 1) + R"(,"role":"author"})", false},
      {"a missing member", {"authority", "get", kRun}, "/api/execution-claims/" + kRun,
       [] { json r = receipt(); r.erase("nonce"); return r.dump(); }(), false},
      {"an unknown state", {"authority", "get", kRun}, "/api/execution-claims/" + kRun,
       [] { json r = receipt(); r["state"] = "paused"; return r.dump(); }(), false},
      {"a member the receipt does not list", {"authority", "get", kRun}, "/api/execution-claims/" + kRun,
       [] { json r = receipt(); r["lease"] = 1; return r.dump(); }(), false},
      {"4,096 claims", {"authority", "inventory"}, "/api/execution-claims", inventory.dump(), true},
      {"4,097 claims", {"authority", "inventory"}, "/api/execution-claims", over.dump(), false},
      {"a sealed task", {"authority", "task", kRun}, "/api/execution-claims/" + kRun + "/task", task().dump(), true},
      {"its state moved on", {"authority", "task", kRun}, "/api/execution-claims/" + kRun + "/task", moved.dump(), true},
      {"the seal in capitals", {"authority", "task", kRun}, "/api/execution-claims/" + kRun + "/task",
       upper.dump(), false},
      {"a title not sealed", {"authority", "task", kRun}, "/api/execution-claims/" + kRun + "/task",
       retitled.dump(), false},
      {"no delegation to seal with", {"authority", "task", kRun}, "/api/execution-claims/" + kRun + "/task",
       unsealed.dump(), false},
  };
  for (const Case& c : cases) {
    // Several cases share one path, so the reply is set again before each run.
    server_.on("GET", c.path, Reply{200, c.answer});
    expect_answer(c.name, run(c.args), c.answer, c.valid, "invalid execution authority response");
  }
  // Refused answers are included: those requests too went out with the dispatcher's token.
  for (const auto& r : portal_requests()) EXPECT_EQ(r.header("authorization"), "Bearer machine-access") << r.path;
}

TEST_F(ExecutionCommandsTest, AReservationIsSentInItsOneShapeAndATransitionWithItsNullInvocation) {
  install_machine();
  server_.on("POST", "/api/execution-claims", Reply{200, receipt().dump()});
  server_.on("POST", "/api/execution-claims/" + kRun + "/transitions", Reply{200, receipt().dump()});
  // The file's own spacing and order are not what is sent.
  ASSERT_TRUE(run({"authority", "reserve", "--request-file", file(json::parse(reserve_file()).dump(2))}));
  // This file is a bare array, so its values are matched by position: 1 and 2 come out as
  // expected_generation and expected_revision, "stopped" as state and null as invocation.
  ASSERT_TRUE(run({"authority", "transition", kRun, "--request-file",
                   file(R"([")" + kRun + R"(",")" + kRun + R"(",1,2,")" + kRun + R"(","stopped",null])")}));
  const auto sent = portal_requests();
  ASSERT_EQ(sent.size(), 2u);
  // Compares text and not parsed values, so the indented file must have gone out in compact form
  // with sorted keys.
  EXPECT_EQ(sent[0].body, json::parse(reserve_file()).dump());
  // The null invocation has to be written out as a member; leaving it out would change the text
  // and fail here.
  EXPECT_EQ(sent[1].body, R"({"expected_epoch":")" + kRun + R"(","expected_generation":1,"expected_revision":2,)"
                          R"("invocation":null,"nonce":")" + kRun + R"(","request_id":")" + kRun +
                              R"(","state":"stopped"})");
}

TEST_F(ExecutionCommandsTest, EachCommandHasItsOneIdentity) {
  // A person signed in, and no dispatcher: authority refuses before sending.
  sign_in();
  // The run id is valid, so the request builds and the refusal comes from the missing dispatcher
  // credentials.
  Outcome refused = run({"authority", "get", kRun});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 6);
  EXPECT_EQ(refused.error().message,
            "execution authority requires protected execution machine credentials; personal login is not used");
  EXPECT_TRUE(server_.requests().empty());
  // The grants go with the person's session.
  server_.on("GET", "/api/execution-grants", Reply{200, "[]"});
  // An empty array is a valid list of grants, not a missing answer.
  ASSERT_TRUE(run({"grants", "list"}));
  EXPECT_EQ(printed(), json::array());
  ASSERT_EQ(portal_requests().size(), 1u);
  // This is the signed-in person's token; a dispatcher run would have carried "machine-access".
  EXPECT_EQ(portal_requests()[0].header("authorization"), "Bearer access-secret");
}

TEST_F(ExecutionCommandsTest, GrantsNeverUseTheMachine) {
  install_machine();
  // Covers a list, a single read and a change. The grant file is valid, so each of them gets past
  // the building of the request and stops at the missing session.
  for (const issues_lab::Args& args : {issues_lab::Args{"grants", "list"}, issues_lab::Args{"grants", "get", kRun},
                                       issues_lab::Args{"grants", "create", "--request-file", file(grant_file())}}) {
    Outcome outcome = run(args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 4);
    EXPECT_EQ(outcome.error().message, "not logged in");
  }
  // No token request either: the dispatcher's credentials were on hand and were not used.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ExecutionCommandsTest, GrantAnswersAreOneGrantOrAListOfThem) {
  sign_in();
  struct Case {
    const char* name;
    issues_lab::Args args;
    std::string method, path, answer;
    bool valid;
  };
  const std::string one = "/api/execution-grants/" + kRun;
  // The first four cases set one grant against a list in both directions, including an object that
  // wraps the array. The revocations differ just in the case of the state, so "Revoked" is refused
  // where "revoked" passes.
  const Case cases[] = {
      {"a grant", {"grants", "get", kRun}, "GET", one, grant().dump(), true},
      {"a list for one", {"grants", "get", kRun}, "GET", one, json::array({grant()}).dump(), false},
      {"a list", {"grants", "list"}, "GET", "/api/execution-grants", json::array({grant(), grant()}).dump(), true},
      {"an object for a list", {"grants", "list"}, "GET", "/api/execution-grants",
       json{{"grants", json::array({grant()})}}.dump(), false},
      {"a grant in other case", {"grants", "revoke", kRun}, "POST", one + "/revoke",
       [] { json g = grant(); g["state"] = "Revoked"; return g.dump(); }(), false},
      {"a revoked grant", {"grants", "revoke", kRun}, "POST", one + "/revoke",
       [] { json g = grant(); g["state"] = "revoked"; return g.dump(); }(), true},
  };
  for (const Case& c : cases) {
    // The method is part of the setup because a revocation is a POST, while the other cases are
    // reads.
    server_.on(c.method, c.path, Reply{200, c.answer});
    expect_answer(c.name, run(c.args), c.answer, c.valid, "Invalid execution grant response");
  }
  // Both revocations are checked, the one whose answer was refused as well, since the request had
  // already gone out by then.
  for (const auto& r : portal_requests()) {
    if (r.path.ends_with("/revoke")) {
      EXPECT_EQ(r.body, "") << "a revocation carries no body";
    }
  }
}

}  // namespace
}  // namespace tavrel
