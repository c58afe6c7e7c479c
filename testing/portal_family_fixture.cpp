/*
 * Runs command handlers inside the test's own process, through the real grammar and HTTP client,
 * against the loopback server. A test first sets up an identity and the server's answers; run()
 * then parses the words, calls the matching handler and leaves its output in out_, where data()
 * reads it. The two expect_ helpers build on run() and register the server's answers themselves
 * before they call it.
 */
#include "testing/portal_family_fixture.hpp"

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "testing/signed_in.hpp"

namespace tavrel::testing {

// The server is built from ca_, which works because the class declares ca_ ahead of server_.
PortalFamilyTest::PortalFamilyTest(std::vector<FamilyWord> words) : server_(ca_), words_(std::move(words)) {}

void PortalFamilyTest::sign_in() { sign_in_for_test(env_.config_dir(), ca_, server_.url(), clock_.unix_seconds()); }

void PortalFamilyTest::use_apps_identity() {
  // Owner-only, as a file of secrets is kept: one others may read is used with a warning.
  const auto file = env_.temp().write("apps.json",
                                      nlohmann::json{{"client_id", "apps"}, {"client_secret", "s"},
                                                     {"token_url", server_.url() + "/token"}, {"portal", server_.url()}}
                                          .dump(),
                                      0600);
  ASSERT_TRUE(save_pinned_ca(env_.config_dir(), ca_.ca_pem()));
  server_.on("POST", "/token", [](const RecordedRequest& r) {
    if (r.header("authorization") != "Basic YXBwczpz") return Reply{401, R"({"error":"invalid_client"})"};
    return Reply{200, R"({"access_token":"apps-token"})"};
  });
  env_.set("TAVREL_APPS_CREDENTIALS", file.string());
}

// A failure before a handler starts comes back as exit 2; after that the handler's own outcome is
// returned unchanged.
Outcome PortalFamilyTest::run(const std::vector<std::string>& args, bool json_mode) {
  grammar::Command root("tavrel");
  root.with_arg(grammar::Arg::flag("json", "json", "JSON").with_global());
  for (const FamilyWord& word : words_) {
    grammar::Command command(word.word, word.word);
    word.add(command);
    if (word.needs_subcommand) command.requiring_subcommand();
    root.with_subcommand(std::move(command));
  }
  grammar::Parsed parsed;
  if (auto error = grammar::parse(root, args, parsed)) return std::unexpected(new_command_error(2, error->message));
  // Only out_ is emptied here: err_ keeps what earlier runs of the same test wrote.
  out_.clear();
  Output output(out_, err_, json_mode);
  const Env env = env_.build();
  const auto config = env_.config_dir();
  Services services{clock_, real_runner_ ? *real_runner_ : static_cast<CommandRunner&>(runner_), curl_client_factory()};
  RunContext ctx{output, env, config, services};
  const CommandLineScope line(args, &root);
  // A line without a word gives the empty name, which matches no family word and so ends in the
  // exit 2 below.
  const std::string name = parsed.matches.subcommand_name().value_or("");
  for (const FamilyWord& word : words_)
    if (name == word.word) return word.run(*parsed.matches.subcommand(), ctx);
  return std::unexpected(new_command_error(2, "no command named"));
}

// The whole of out_ is parsed as one document, so the last run must have been in JSON mode and
// have written its result record alone; otherwise parse() or at() throws.
nlohmann::json PortalFamilyTest::data() const { return nlohmann::json::parse(out_.text()).at("data"); }

void PortalFamilyTest::expect_change_not_reported(const std::vector<std::string>& args, const std::string& method,
                                                  const std::string& prefix, const Reply& answer) {
  SCOPED_TRACE(::testing::PrintToString(args) + " answered " + answer.body);
  server_.on_prefix(method, prefix, answer);
  for (bool json_mode : {false, true}) {
    auto outcome = run(args, json_mode);
    // Stops the helper on a success, because the checks below read error(), which exists only in a
    // failed outcome.
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, 1);
    EXPECT_NE(outcome.error().message.find("unexpected answer"), std::string::npos) << outcome.error().message;
    // No result record: the change is not reported as done.
    EXPECT_EQ(out_.text(), "");
  }
}

void PortalFamilyTest::expect_wait_ends_at_first_poll(const std::vector<std::string>& args, const std::string& start,
                                                      const std::string& poll, const std::vector<WrongShape>& shapes) {
  server_.on("POST", start, Reply{200, R"({"id":"r1","state":"running"})"});
  for (const WrongShape& shape : shapes) {
    SCOPED_TRACE(::testing::PrintToString(args) + " polled " + shape.body);
    int polls = 0;
    server_.on("GET", poll, [&](const RecordedRequest&) {
      ++polls;
      return Reply{200, shape.body};
    });
    const Outcome outcome = run(args);
    // A higher count would mean the command went on waiting after the malformed answer, and zero
    // that it never got as far as polling.
    EXPECT_EQ(polls, 1);
    expect_refused_shape(outcome, shape);
  }
}

}  // namespace tavrel::testing
