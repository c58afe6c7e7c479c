// `chat` against a loopback portal: each subcommand's request and human text, the refinement of
// refusals, the approval that the portal keeps for its web page, and the event stream of a sent
// message read whole, however it is cut.

#include "cli/src/chat/chat.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "testing/portal_family_fixture.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// Drives the `chat` command through its grammar and handler against a stub server and compares
// what was sent with what came back. A test sets a reply on `server_`, calls `run` with the
// command words, then reads the outcome, the recorded requests and the output. `out_.text()` holds
// the human text of a plain run, and `data()` the structured result of a run with `true` as second
// argument. Commands that should reach the server need `sign_in()` first. The refinement of
// refusals is also tested alone, by direct calls to `refine_chat_error`.
class ChatTest : public testing::PortalFamilyTest {
 protected:
  ChatTest() : PortalFamilyTest({{"chat", add_chat_grammar, run_chat_command, true}}) {}
};

TEST_F(ChatTest, EachSubcommandSendsItsRequestAndPrintsItsLines) {
  // Without a session a command with valid arguments ends with exit code 4 and sends no request,
  // so the session comes first.
  sign_in();
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string target;
    // Compared as text, so key order counts: the expected bodies list their keys alphabetically,
    // whatever the order of the options on the command line.
    std::string body;  // the request body, "" for none
    // Some answers hold wrong types on purpose, such as a number for `model` or the bare string
    // "junk" among the conversations. The text must show "?" there or leave the value out, not
    // fail.
    std::string answer;
    std::string text;
  };
  // The targets show the escaping: `project:7` is sent as `project%3A7`, `c/1` as `c%2F1`, and in
  // `c~1 2` the space becomes `%20` while `~` stays. The proposal answer names project "other" and
  // iid 1, yet the text says `g/p#12`, because the heading comes from the arguments. The `model`
  // and `approve` cases also put options before and after the positional words.
  const Case cases[] = {
      {{"chat", "ls"}, "GET", "/api/chat/conversations", "",
       R"({"conversations":[{"id":"c1","scope":"system","model":"m","effort":"high","provider":"p"},
          {"id":"c2","model":7},"junk"]})",
       "c1  system  m high p\nc2  ?  ? ? ?\n?  ?  ? ? ?\n"},
      {{"chat", "ls", "--scope", "project:7"}, "GET", "/api/chat/conversations?scope=project%3A7", "",
       R"({"conversations":[]})", "no conversations\n"},
      {{"chat", "show", "c/1"}, "GET", "/api/chat/conversations/c%2F1/messages", "",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":3}]})",
       "user: hi\nassistant: \n"},
      {{"chat", "show", "c1"}, "GET", "/api/chat/conversations/c1/messages", "", R"({"messages":[]})", "no messages\n"},
      {{"chat", "show", "c~1 2"}, "GET", "/api/chat/conversations/c~1%202/messages", "", R"({"messages":[]})",
       "no messages\n"},
      {{"chat", "models"}, "GET", "/api/chat/models", "",
       R"({"models":[{"model":"m","provider":"p","efforts":["low",1,"high"]},{"model":"n","provider":"q"}]})",
       "m  p  low,high\nn  q  \n"},
      {{"chat", "new", "--model", "m", "--effort", "e", "--provider", "p"}, "POST", "/api/chat/conversations",
       R"({"effort":"e","model":"m","provider":"p"})", R"({"id":"c9","model":"m","effort":"e"})", "c9 (?, m e)\n"},
      {{"chat", "new", "--model", "m", "--effort", "e", "--provider", "p", "--scope", "project:7"}, "POST",
       "/api/chat/conversations", R"({"effort":"e","model":"m","provider":"p","scope":"project:7"})",
       R"({"id":"c9","scope":"project:7","model":"m","effort":"e"})", "c9 (project:7, m e)\n"},
      {{"chat", "model", "c1", "opus"}, "PATCH", "/api/chat/conversations/c1", R"({"model":"opus"})",
       R"({"id":"c1","model":"opus","effort":"high"})", "c1 now answers with opus high\n"},
      {{"chat", "model", "--effort", "low", "c1", "opus", "--provider", "p"}, "PATCH", "/api/chat/conversations/c1",
       R"({"effort":"low","model":"opus","provider":"p"})", R"({"id":"c1","model":"opus","effort":"low"})",
       "c1 now answers with opus low\n"},
      {{"chat", "proposal", "g/p", "12"}, "GET", "/api/chat/proposals?project=g%2Fp&iid=12", "",
       R"({"project":"other","iid":1,"title":"Fix it","state":"opened","labels":["a",2,"b"],"digest":"d1"})",
       "g/p#12 Fix it\n  state opened, labels a,b\n  digest d1\n"},
      {{"chat", "approve", "--digest", "d1", "g/p", "12"}, "POST", "/api/chat/approvals",
       R"({"digest":"d1","iid":12,"project":"g/p"})", R"({"changed":true})", "g/p#12 is agent::ready, approved by you\n"},
      {{"chat", "approve", "g/p", "12", "--digest", "d1"}, "POST", "/api/chat/approvals",
       R"({"digest":"d1","iid":12,"project":"g/p"})", R"({"changed":false})",
       "g/p#12 was already agent::ready: nothing changed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The stub matches only the method and a path prefix, so a command with a wrong target still
    // gets its answer, and the mistake shows in the comparison of `target` below.
    server_.on_prefix(c.method, "/api/chat/", Reply{200, c.answer});
    ASSERT_EQ(run(c.args), 0);
    // Taken before the second run, which sends a request of its own; the copy keeps this run's
    // request.
    const auto request = server_.requests().back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(out_.text(), c.text);
    // The structured result is the portal's whole answer, including the elements that the text
    // shows as "?".
    ASSERT_EQ(run(c.args, true), 0);
    EXPECT_EQ(data(), json::parse(c.answer));
  }
}

// A change whose answer does not say it was made (no body, or without its member) fails as an
// unexpected answer and writes no result.
TEST_F(ChatTest, AChangeWhoseAnswerDoesNotSayItWasMadeFails) {
  sign_in();
  struct Case {
    std::vector<std::string> args;
    std::string method;
    Reply answer;
  };
  // A 2xx status alone is not enough. Each of the three changes is tried with an empty body and
  // with JSON that lacks what the command needs: `new` without an `id`, `model` with nothing but
  // the `id`, and `approve` with the string "yes" where a boolean belongs.
  const Case cases[] = {
      {{"chat", "new", "--model", "m", "--effort", "e", "--provider", "p"}, "POST", {201, ""}},
      {{"chat", "new", "--model", "m", "--effort", "e", "--provider", "p"}, "POST", {200, R"({"model":"m"})"}},
      {{"chat", "model", "c1", "opus"}, "PATCH", {204, ""}},
      {{"chat", "model", "c1", "opus"}, "PATCH", {200, R"({"id":"c1"})"}},
      {{"chat", "approve", "g/p", "12", "--digest", "d1"}, "POST", {200, ""}},
      {{"chat", "approve", "g/p", "12", "--digest", "d1"}, "POST", {200, R"({"changed":"yes"})"}},
  };
  for (const Case& c : cases) expect_change_not_reported(c.args, c.method, "/api/chat/", c.answer);
}

// There is no `sign_in()` here on purpose. Bad ids and bad usage give code 2 even so, which shows
// that they are found before the session is looked for.
TEST_F(ChatTest, UnusableIdsAndMissingSessionStopBeforeAnyRequest) {
  // These ids would change the path itself: an empty one leaves an empty segment, and "." and ".."
  // are dot segments that URL normalization removes, so `conversations/../messages` would become
  // another resource.
  for (const std::string id : {"", ".", ".."}) {
    // Covers three subcommands that place the id in the request path. The first list spells out
    // its type so that the loop can deduce the element type for the others.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"chat", "show", id},
                                                {"chat", "send", id, "hi"}, {"chat", "model", id, "m"}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      auto outcome = run(args);
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().code, 2);
      EXPECT_EQ(outcome.error().message, "\"" + id + "\" is not a usable conversation id: it is empty, \".\" or \"..\"");
    }
  }
  EXPECT_EQ(run({"chat", "models"}).error().code, 4);
  // Counts for all the runs above: neither the bad ids nor the absent session led to a request.
  EXPECT_TRUE(server_.requests().empty());
  // In order: no `--provider`, `--model` as an option where `chat model` takes a positional word,
  // no `--digest`, then a negative, a fractional and a too large iid, and a surplus word.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"chat", "new", "--model", "m", "--effort", "e"}, {"chat", "model", "c", "--model", "m"},
        {"chat", "approve", "g/p", "12"}, {"chat", "proposal", "g/p", "-3"}, {"chat", "proposal", "g/p", "1.5"},
        {"chat", "proposal", "g/p", "18446744073709551616"}, {"chat", "models", "extra"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(run(args).error().code, 2);
  }
}

TEST(ChatRefusals, AreRefinedInThePortalsWords) {
  struct Case {
    int code;
    std::string message;
    std::optional<json> data;
    std::string refined;
    std::optional<std::string> next;
  };
  // The generic refusal names a group that does not decide who may chat, so the refined message
  // must not repeat it.
  const std::string generic = "the portal refused (403): it needs the tavrel-devs group";
  // Message and hint are chosen separately. With code 5 the portal's `error` replaces the message,
  // unless it is absent, no string or names `tavrel-devs`; then the admin sentence is used. The
  // portal's `code` picks the hint, so `gitlab_not_connected` gets its own hint even beside the
  // admin sentence. With code 7 the same group name passes through and the old hint stays.
  const Case cases[] = {
      {5, generic, json{{"error", "no such conversation"}, {"code", "no_conversation"}}, "no such conversation",
       "tavrel chat ls"},
      {5, generic, std::nullopt, "the portal refused: the chat is for admins", "ask an admin"},
      {5, generic, json{{"error", 3}, {"code", "other"}}, "the portal refused: the chat is for admins", "ask an admin"},
      {7, "down", json{{"error", "down for tavrel-devs"}}, "down for tavrel-devs", "old hint"},
      {5, generic, json{{"error", "needs tavrel-devs"}, {"code", "gitlab_not_connected"}},
       "the portal refused: the chat is for admins", "connect GitLab in the portal (Settings), then run it again"},
      {5, generic, json{{"error", "changed"}, {"code", "digest_changed"}}, "changed",
       "read the issue again (tavrel chat proposal) and approve its new digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refined);
    // Each case starts with "old hint", so a hint that was left alone can be told from one that
    // was replaced. Exit code and data must come through unchanged.
    CommandError refined = refine_chat_error(CommandError{c.message, "old hint", c.data, c.code});
    EXPECT_EQ(refined.message, c.refined);
    EXPECT_EQ(refined.next, c.next);
    EXPECT_EQ(refined.code, c.code);
    EXPECT_EQ(refined.data, c.data);
  }
}

TEST_F(ChatTest, ApprovalsAreForTheWebPageUnlessThePortalNamesWhy) {
  sign_in();
  // This refusal has an `error` but no `code`, so a fixed message that points to the web page
  // takes the place of the portal's words, and the data is dropped.
  server_.on("POST", "/api/chat/approvals", Reply{403, R"({"error":"approve in the page"})"});
  auto refused = run({"chat", "approve", "g/p", "12", "--digest", "d"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, 5);
  EXPECT_EQ(refused.error().message, "a person approves an issue in the portal's web page, not with the CLI");
  EXPECT_EQ(refused.error().next, "open Chat in the portal's web page, read the issue and approve it there");
  EXPECT_FALSE(refused.error().data);

  // With a known `code` the portal's own message is kept and the hint follows from the code.
  server_.on("POST", "/api/chat/approvals", Reply{409, R"({"error":"the issue changed","code":"digest_changed"})"});
  auto changed = run({"chat", "approve", "g/p", "12", "--digest", "d"});
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().code, 5);
  EXPECT_EQ(changed.error().message, "the issue changed");
  EXPECT_EQ(changed.error().next, "read the issue again (tavrel chat proposal) and approve its new digest");
}

TEST_F(ChatTest, SendReadsTheWholeStreamHoweverItIsCut) {
  sign_in();
  const std::string path = "/api/chat/conversations/c1/messages";
  Reply stream{200, "", "text/event-stream"};
  // The cuts fall inside the word `message`, between `data:` text and its JSON value, and just
  // before the blank line that ends the second event. The line starting with ":" is a comment in
  // the event stream format, and an event without a name counts as `message`.
  stream.chunks = {"event: mess", "age\ndata: {\"text\":", "\"hi\"}\n\n: note\ndata: plain\n", "\nevent: done\ndata: ok\n\n"};
  server_.on("POST", path, stream);
  ASSERT_EQ(run({"chat", "send", "c1", "hello"}), 0);
  EXPECT_EQ(out_.text(), "sent to c1\n");
  const auto request = server_.requests().back();
  EXPECT_EQ(request.body, R"({"content":"hello"})");
  EXPECT_EQ(request.header("accept"), "text/event-stream");
  ASSERT_EQ(run({"chat", "send", "c1", "hello"}, true), 0);
  // `message` stays the JSON object although a later `message` event carries "plain". Data that is
  // not JSON is kept as a string.
  EXPECT_EQ(data(), json::parse(R"({"conversation_id":"c1","message":{"text":"hi"},"events":[
      {"event":"message","data":{"text":"hi"}},{"event":"message","data":"plain"},{"event":"done","data":"ok"}]})"));

  struct Case {
    std::string body;
    // The word "fails" is only a marker that a value is set; its text is not compared.
    std::optional<std::string> message;  // the send result's message; none when it fails
  };
  // A closed `done` event is what makes a send succeed, even with no message before it. The second
  // body lacks the blank line that would end its `done` event, the third is empty, and the fourth
  // shows that the name is case-sensitive.
  const Case cases[] = {
      {"event: done\ndata: ok\n\n", std::nullopt},
      {"data: 1\n\nevent: done\ndata: ok\n", "fails"},
      {"", "fails"},
      {"event: Done\ndata: ok\n\n", "fails"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_.on("POST", path, Reply{200, c.body, "text/event-stream"});
    auto outcome = run({"chat", "send", "c1", "hello"}, true);
    if (!c.message) {
      ASSERT_EQ(outcome, 0);
      EXPECT_TRUE(data()["message"].is_null());
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().code, 7);
      EXPECT_EQ(outcome.error().message, "the stream ended without `done`: the message may not have been stored");
      // The hint is to look at the conversation, not to send again, since the message may already
      // be stored.
      EXPECT_EQ(outcome.error().next, "tavrel chat show c1");
    }
  }
}

TEST_F(ChatTest, SendGivesUpOnAPortalThatFallsSilent) {
  sign_in();
  // Shortens the permitted silence to one second so that the test ends soon.
  env_.set("TAVREL_CHAT_IDLE_SECONDS", "1");
  const std::string path = "/api/chat/conversations/c1/messages";
  // Two silences are tried: one after a complete event on a connection held open, and one before
  // the response head, where the body would have been a valid stream.
  Reply after_an_event{200, "", "text/event-stream"};
  after_an_event.chunks = {"event: message\ndata: {}\n\n"};
  after_an_event.hold_open = true;
  Reply before_its_head{200, "event: done\ndata: ok\n\n", "text/event-stream"};
  before_its_head.delay = std::chrono::seconds(60);
  for (const Reply& reply : {after_an_event, before_its_head}) {
    SCOPED_TRACE(reply.hold_open ? "after an event" : "before its head");
    server_.on("POST", path, reply);
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run({"chat", "send", "c1", "hello"});
    ASSERT_FALSE(outcome.has_value());
    // The bound lies far above the one second of idle time and below the 60 second delay, so a
    // client that waits for the late reply fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(outcome.error().code, 7);
    EXPECT_EQ(outcome.error().next, "tavrel chat show c1");
  }
}

TEST_F(ChatTest, SendIsNotRepeatedAndItsAnswerIsCapped) {
  sign_in();
  const std::string path = "/api/chat/conversations/c1/messages";
  server_.on("POST", path, Reply{401, R"({"error":"expired"})"});
  auto expired = run({"chat", "send", "c1", "hello"});
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().code, 4);
  // A 401 must not lead to a second POST, which could store the message twice. The count is read
  // before the later sends add to it.
  EXPECT_EQ(server_.requests().size(), 1u);

  server_.on("POST", path, Reply{404, R"({"error":"gone","code":"no_conversation"})"});
  auto gone = run({"chat", "send", "c1", "hello"});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "gone");
  EXPECT_EQ(gone.error().next, "tavrel chat ls");

  Reply huge{200, "", "text/event-stream"};
  // The data is 4 << 20, or 4194304, bytes long, and the stream still ends with a proper `done`,
  // so its size is what must make it fail.
  huge.chunks = {"data: " + std::string(4u << 20, 'x'), "\n\nevent: done\ndata: ok\n\n"};
  server_.on("POST", path, huge);
  auto capped = run({"chat", "send", "c1", "hello"});
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().code, 7);
}

}  // namespace
}  // namespace tavrel
