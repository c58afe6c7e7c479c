// The synthetic run: each check's judgement, the entry answer as an anonymous caller sees it, the
// credentials files, the rows' three forms, and whole runs against the stand-in lab's portal.

#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/monitoring/monitoring.hpp"
#include "testing/monitoring_lab.hpp"
#include "testing/pasted_command.hpp"
#include "cli/src/monitoring/synthetic.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::monitoring {
namespace {

using nlohmann::json;
using testing::RecordedRequest;
using testing::Reply;

// Each row gives one answer and the exact text its judgement must return; no error means the check
// passes. The texts are compared whole, so a change of wording in the judgement has to be made
// here too.
TEST(SyntheticJudgements, EachCheckAsksForWhatAHealthyPortalGives) {
  struct Case {
    const char* check;
    int status;
    std::string body;
    // The name that signed in, which matters to login alone; the other checks are judged without
    // one.
    std::optional<std::string> user;
    std::optional<std::string> error;
  };
  // The rows pin some orders and limits. A status is judged before the body: the 404 page holds
  // the right element and still fails by its number. A deep 503 with an unreadable body keeps its
  // message with an empty list. A failed part without a name shows as "?", and one without an
  // error text as "failed".
  const Case cases[] = {
      {"health_deep", 403, "", std::nullopt,
       "403: this runner is not in the portal's PORTAL_DEEP_HEALTH_ALLOW; run it on the platform host"},
      {"health_deep", 503, "not json", std::nullopt, "503, failed: "},
      {"health_deep", 503, R"({"checks":[{"ok":false,"name":"db"},{"ok":null,"name":"x"},{"ok":false,"error":"down"}]})",
       std::nullopt, "503, failed: db: failed; ?: down"},
      {"health_deep", 503, R"({"checks":[{"ok":0,"name":"z"},"x",{"ok":false,"name":"a","error":"e"}]})", std::nullopt,
       "503, failed: a: e"},  // only the value false marks a failed check
      {"health_deep", 502, "", std::nullopt, "answered 502, expected 200"},
      {"health_deep", 200, "nope", std::nullopt, "not JSON"},
      {"health_deep", 200, R"({"ok":1})", std::nullopt, "ok is not true"},
      {"health_deep", 200, R"({"ok":true})", std::nullopt, std::nullopt},
      {"page", 200, "<title>Tavrel Ondix</title>", std::nullopt, "the page has no <div id=\"root\"> (not the web app)"},
      {"page", 404, "<div id=\"root\">", std::nullopt, "answered 404, expected 200"},
      {"installer", 200, "#!/bin/s", std::nullopt, "install.sh does not start with #!/bin/sh"},
      {"installer", 200, "#!/bin/sh", std::nullopt, std::nullopt},
      {"installer", 200, "#!/bin/bash\n", std::nullopt, "install.sh does not start with #!/bin/sh"},
      {"cli", 200, "abc  tavrel-windows-x86_64.exe\n", std::nullopt, "SHA256SUMS does not list tavrel-linux-x86_64"},
      {"login", 200, R"({"username":"syn"})", std::nullopt, "/api/me is another user than the synthetic one"},
      {"login", 200, R"({"username":"syn"})", "syn", std::nullopt},
      {"login", 200, "x", "syn", "not JSON"},
      {"entry", 200, R"({"services":null})", std::nullopt, std::nullopt},
      {"entry", 200, R"([1])", std::nullopt, "the JSON has no services"},
      {"docs_fr", 200, "<h1>Docs</h1>", std::nullopt, "the page does not carry the title Tavrel Ondix"},
      {"docs_es", 200, "<title>Tavrel Quv</title>", std::nullopt, "the page does not carry the title Tavrel Ondix"},
      {"docs_root", 200, "<title>Tavrel Ondix</title>", std::nullopt, std::nullopt},
      {"health", 200, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Several rows share a check name, so the body is added to tell them apart in a failure.
    SCOPED_TRACE(std::string(c.check) + " " + c.body);
    EXPECT_EQ(judge_synthetic_answer(c.check, static_cast<std::uint16_t>(c.status), c.body, c.user), c.error);
  }
}

// Covers three functions that entry_links and first_visit build on: the strict judgement of the
// anonymous answer, the lenient reading of its tiles and the verdict on the probes.
TEST(SyntheticJudgements, TheAnonymousEntryAndItsTiles) {
  struct Case {
    const char* body;
    std::optional<std::string> error;
  };
  // Fields outside the expected ones count as leaks, in the answer and in a tile. An empty roles
  // list and signed_in false are fine for an anonymous caller, but signed_in null is not taken for
  // false and fails.
  const Case cases[] = {
      {"x", "/api/entry is not JSON"},
      {"[]", "/api/entry is not an object"},
      {R"({"services":{}})", "/api/entry has no services"},
      {R"({"services":[]})", "/api/entry has no tiles"},
      {R"({"services":[{"id":"a","url":"u"}],"user":"x"})", "/api/entry leaks the field user"},
      {R"({"services":[{"id":"a","url":"u"}],"roles":[],"signed_in":false})", std::nullopt},
      {R"({"services":[{"id":"a"}],"signed_in":null})", "/api/entry shows a signed-in person to an anonymous caller"},
      {R"({"services":[{"id":"a"}],"roles":["dev"]})", "/api/entry shows a signed-in person to an anonymous caller"},
      {R"({"services":[3]})", "a tile is not an object"},
      {R"({"services":[{"id":"a","title":"t"}]})", "a tile leaks the field title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(judge_anonymous_entry(c.body), c.error);
  }
  // The reader skips what it cannot use instead of failing. Of the three items, the one with a
  // numeric id and the bare string are dropped, while the tile with an empty url stays, which
  // leaves one.
  auto tiles = read_entry_tiles(R"({"services":[{"id":"a","url":""},{"id":1,"url":"x"},"z"]})");
  ASSERT_TRUE(tiles);
  ASSERT_EQ(tiles->size(), 1u);
  EXPECT_EQ(read_entry_tiles("[]").error(), "the JSON has no services");

  // A 404 counts as reachable, since something answered at that address; a 503 and a refused
  // connection do not.
  const TileProbe missing{{"docs", "https://d"}, std::uint16_t{404}};
  const TileProbe down{{"git", "https://g"}, std::uint16_t{503}};
  const TileProbe cut{{"vault", "https://v"}, std::string("connection refused")};
  EXPECT_EQ(judge_entry_links({missing}), (std::pair<std::string, std::optional<std::string>>{"docs https://d ok 404", std::nullopt}));
  // The error names only the two tiles that failed; the good one appears in the detail alone.
  EXPECT_EQ(judge_entry_links({missing, down, cut}).second,
            "unreachable: git https://g FAIL 503; vault https://v FAIL connection refused");
  // No tiles at all is a failure, not an empty success.
  EXPECT_EQ(judge_entry_links({}), (std::pair<std::string, std::optional<std::string>>{"", "/api/entry has no tiles"}));
}

// Loads one file after another and checks that an identity is absent, defective or usable, and
// that no defect ever comes together with credentials.
TEST(SyntheticCredentialsFile, MissingDefectiveOrRead) {
  testing::TempDir dir;
  const std::string needs = " needs token_url, client_id, username and password (client_secret optional)";
  struct Case {
    const char* content;  // null: no file
    std::optional<std::string> defect;
  };
  // A missing file is no defect, only an absence. An empty password counts as missing, since the
  // grant needs one, while an empty client_secret is read as not given, so the file is still good.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"{", " is not JSON"},
      {"[1]", needs},
      {R"({"token_url":"t","client_id":"c","username":"u","password":""})", needs},
      {R"({"token_url":"https://t","client_id":"c","username":"u","password":"p","client_secret":""})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "none");
    const auto path = dir.file("synthetic.json");
    // Removed first so that the case without a file does not find one left by an earlier case.
    std::filesystem::remove(path);
    if (c.content) dir.write("synthetic.json", c.content);
    const SyntheticIdentity identity = load_synthetic_credentials(path);
    // The defect begins with the file's path, so the message tells which of the two credentials
    // files is meant.
    EXPECT_EQ(identity.defect, c.defect ? std::optional(path.string() + *c.defect) : std::nullopt);
    EXPECT_EQ(identity.credentials.has_value(), c.content && !c.defect);
    if (identity.credentials) {
      EXPECT_EQ(identity.credentials->client_secret, std::nullopt);
    }
  }
  // An empty variable counts as unset and gives the file in the configuration folder.
  EXPECT_EQ(synthetic_credentials_path(Env({{"TAVREL_SYNTHETIC_CREDENTIALS", ""}}, "."), "/c"), "/c/synthetic.json");
  // A path from the environment is used as written: a relative one is not placed under the
  // configuration folder.
  EXPECT_EQ(synthetic_dev_credentials_path(Env({{"TAVREL_SYNTHETIC_DEV_CREDENTIALS", "rel/dev.json"}}, "."), "/c"),
            "rel/dev.json");
  EXPECT_EQ(host_base_url("  labs.tavrel.dev/ "), "https://labs.tavrel.dev");
  EXPECT_EQ(host_base_url("http://h//"), "http://h");
  // The scheme is recognised in lower case only, so this text gets a second one in front.
  EXPECT_EQ(host_base_url("HTTPS://h"), "https://HTTPS://h");
  // An empty host leaves a bare scheme. The run drops empty items when it splits the list, so it
  // does not get this far with one.
  EXPECT_EQ(host_base_url(""), "https://");
}

// The same three rows, one per outcome, go through the JSON, the table and the metrics, to show
// what each form leaves out.
TEST(SyntheticForms, JsonReportAndMetrics) {
  // The values are, in order: name, outcome, status, milliseconds, error, detail and steps.
  SyntheticCheck page{"page", SyntheticOutcome::kOk, 200, 123, std::nullopt, std::nullopt, {}};
  SyntheticCheck visit{"first_visit", SyntheticOutcome::kFail, std::nullopt, 1234, "me: answered 500, expected 200",
                       "anonymous_page 5 ms; entry 7 ms; sign_in 0 ms", {{"anonymous_page", 5}, {"entry", 7}, {"sign_in", 0}}};
  SyntheticCheck login{"login", SyntheticOutcome::kSkip, std::nullopt, 0, std::nullopt, std::nullopt, {}};
  // The host holds a quote, a backslash and a line break, the three characters that need escaping
  // in a Prometheus label.
  const std::vector<SyntheticHost> hosts = {{"a\"b\\c\nd", {page, visit, login}}};
  // A skipped row says "skipped" in place of "ok" and has no status, so a reader cannot take it
  // for a pass.
  EXPECT_EQ(synthetic_check_json(login), json::parse(R"({"name":"login","ms":0,"skipped":true})"));
  EXPECT_EQ(synthetic_check_json(visit)["steps"], json::parse(R"({"anonymous_page":5,"entry":7,"sign_in":0})"));
  EXPECT_FALSE(synthetic_check_json(page).contains("steps"));
  // A row without a status leaves the column blank, so the times stay aligned. The step lines
  // appear under the failed journey, one for each part of its detail.
  EXPECT_EQ(render_synthetic_report({{"h", {page, visit, login}}}),
            "h\n"
            "  ok   page        200     123 ms  \n"
            "  FAIL first_visit        1234 ms  me: answered 500, expected 200\n"
            "        anonymous_page 5 ms\n        entry 7 ms\n        sign_in 0 ms\n"
            "  skip login                 0 ms  \n");
  // Times are written in seconds with three decimals, so 123 ms becomes 0.123 and 0 ms becomes
  // 0.000. The skipped login yields no line at all, so it counts neither as up nor as down, and
  // the time of the run comes once at the end.
  EXPECT_EQ(push_synthetic_metrics(hosts, 1700000000),
            "tavrel_synthetic_ok{check=\"page\",host=\"a\\\"b\\\\c\\nd\"} 1\n"
            "tavrel_synthetic_duration_seconds{check=\"page\",host=\"a\\\"b\\\\c\\nd\"} 0.123\n"
            "tavrel_synthetic_ok{check=\"first_visit\",host=\"a\\\"b\\\\c\\nd\"} 0\n"
            "tavrel_synthetic_duration_seconds{check=\"first_visit\",host=\"a\\\"b\\\\c\\nd\"} 1.234\n"
            "tavrel_synthetic_step_duration_seconds{check=\"first_visit\",host=\"a\\\"b\\\\c\\nd\",step=\"anonymous_page\"} 0.005\n"
            "tavrel_synthetic_step_duration_seconds{check=\"first_visit\",host=\"a\\\"b\\\\c\\nd\",step=\"entry\"} 0.007\n"
            "tavrel_synthetic_step_duration_seconds{check=\"first_visit\",host=\"a\\\"b\\\\c\\nd\",step=\"sign_in\"} 0.000\n"
            "tavrel_synthetic_last_run_timestamp_seconds 1700000000\n");
}

// The options as the run reads them: absent lists stay absent, the timeout is any unsigned
// 64-bit number (its default 10).
TEST(SyntheticOptions, ReadAsGiven) {
  // Parses with the real grammar, so the option names and the keys that read_synthetic_args looks
  // up are tested together.
  grammar::Command command("synthetic");
  add_synthetic_grammar(command);
  // The largest 64-bit value has to pass unchanged here, because the cut to what the clock can
  // hold comes later, in the run. A leading "+" is allowed, and an empty command line gives the
  // default of 10.
  struct Case {
    std::vector<std::string> words;
    std::uint64_t timeout;
    std::optional<std::string> checks;
  } cases[] = {
      {{"--timeout", "5", "--checks", "page,login"}, 5, "page,login"},
      {{}, 10, std::nullopt},
      {{"--timeout=18446744073709551615"}, UINT64_MAX, std::nullopt},
      {{"--timeout", "+7"}, 7, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.size());
    grammar::Parsed parsed;
    // The parser returns an error or nothing, so having no value means that the words were
    // accepted.
    ASSERT_FALSE(grammar::parse(command, c.words, parsed).has_value());
    const auto args = read_synthetic_args(parsed.matches);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->timeout, c.timeout);
    EXPECT_EQ(args->checks, c.checks);
    EXPECT_FALSE(args->hosts || args->push || args->after_deploy);
  }
}

// Whole runs of the command against one local server, which plays the portal, the sign-in service,
// the internal health address and the metrics store under different lab names. The constructor
// sets up a healthy lab, and each test changes only what it is about.
class SyntheticRunTest : public MonitoringLabTest {
 protected:
  SyntheticRunTest() {
    std::filesystem::create_directories(env_.config_dir());
    // The lab's CA goes into the configuration folder, where the run looks for its pinned one.
    std::ofstream(env_.config_dir() / "ca.crt") << ca_.ca_pem();
    env_.set("TAVREL_SYNTHETIC_HOSTS", "portal.lab.test:" + std::to_string(server_.port()));
    env_.set("TAVREL_SYNTHETIC_DEEP_URL", lab_url("internal") + "/api/health/deep");
    // No wait between passes, so the retry message reads "again in 0 s" unless a test sets another
    // value.
    env_.set("TAVREL_SYNTHETIC_RETRY_SECONDS", "0");
    write_credentials("synthetic.json", lab_url("sso") + "/token");
    server_.on("GET", "/", Reply{200, "<html><div id=\"root\"></div></html>", "text/html"});
    server_.on("GET", "/api/health", Reply{200, "{}"});
    server_.on("GET", "/cli/SHA256SUMS", Reply{200, "abc  tavrel-linux-x86_64\n", "text/plain"});
    server_.on("GET", "/install.sh", Reply{200, "#!/bin/sh\necho\n", "text/plain"});
    // Reads the two members at the time of the request, so a test can change them between runs
    // without setting the route again. The counter goes down with each request, also below zero,
    // and an answer is healthy as soon as the counter was not above zero.
    server_.on("GET", "/api/health/deep", [this](const RecordedRequest&) {
      const json failed = {{"checks", {{{"name", "db"}, {"ok", false}, {"error", deep_error_}}}}};
      return deep_failures_-- > 0 ? Reply{503, failed.dump()} : Reply{200, R"({"ok":true})"};
    });
    // The same token is given for any user, so the developer's sign-in and the user's cannot be
    // told apart by their token.
    server_.on("POST", "/token", Reply{200, R"({"access_token":"syn-token"})"});
    // Only the token handed out above is accepted. A run that sent none, or a wrong one, would get
    // a 401 and fail its login.
    server_.on("GET", "/api/me", [](const RecordedRequest& request) {
      return request.header("Authorization") == "Bearer syn-token" ? Reply{200, R"({"username":"syn-user"})"} : Reply{401, "{}"};
    });
    // The push is refused unless a test says otherwise, which is what the warning test uses.
    server_.on("POST", "/api/v1/import/prometheus", Reply{500, ""});
  }

  // The identity's credentials file in the configuration folder, owner-only unless told.
  void write_credentials(const std::string& name, const std::string& token_url, unsigned mode = 0600) {
    const auto path = env_.config_dir() / name;
    std::ofstream(path) << json{{"token_url", token_url}, {"client_id", "portal"}, {"username", "syn-user"},
                                {"password", "syn-pw"}}
                               .dump();
    // Set after the file has been written and closed, as the stream is a temporary that ends with
    // its statement.
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
  }

  // Goes through the real grammar and command, so a test passes the words a user would type and
  // gets the same outcome back.
  Outcome synthetic(std::vector<std::string> args = {}, bool json_mode = false) {
    return run_word("synthetic", add_synthetic_grammar, run_synthetic_command, args, json_mode);
  }

  // How many of the next deep health requests are answered with 503.
  int deep_failures_ = 0;
  // The error text that the failing part of the deep health answer carries.
  std::string deep_error_ = "down";
};

// Runs the default checks, all healthy. The times are 0 because the clock does not move during a
// run here, which makes the table exact.
TEST_F(SyntheticRunTest, EveryCheckPassesWithTheHumanTable) {
  ASSERT_EQ(synthetic(), 0) << err_.text();
  const std::string host = "portal.lab.test:" + std::to_string(server_.port());
  EXPECT_EQ(out_.text(), host + "\n"
                         "  ok   page        200       0 ms  \n"
                         "  ok   health      200       0 ms  \n"
                         "  ok   cli         200       0 ms  \n"
                         "  ok   installer   200       0 ms  \n"
                         "  ok   login       200       0 ms  \n"
                         "internal\n"
                         "  ok   health_deep 200       0 ms  \n");
  // Given in reverse and with a double, the names come back as two checks in the fixed order, so
  // login is the second one. Parsing the whole output also shows that it holds this run alone.
  ASSERT_EQ(synthetic({"--checks", "login,page,page"}, true), 0);
  const json data = json::parse(out_.text())["data"];
  EXPECT_EQ(data["hosts"][0]["checks"].size(), 2u);
  EXPECT_EQ(data["hosts"][0]["checks"][1], json::parse(R"({"name":"login","ms":0,"ok":true,"status":200})"));
  EXPECT_EQ(data["after_deploy"], false);
}

// Three runs with 1, 2 and 10 failures to come show no retry without the option, a retry that
// stops on success and a retry that gives up.
TEST_F(SyntheticRunTest, AFailingCheckIsExitEightAndAfterADeployItIsTriedAgain) {
  deep_failures_ = 1;
  auto failed = synthetic({"--checks", "health_deep"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 8);
  EXPECT_EQ(failed.error().message, "failed: internal/health_deep");
  // The deep check is under the second host: the portal's own entry comes first, with no checks in
  // it.
  EXPECT_EQ(failed.error().data->at("hosts")[1]["checks"][0]["error"], "503, failed: db: down");
  EXPECT_NE(err_.text().find("  FAIL health_deep 503"), std::string::npos) << err_.text();

  // The first pass and the first retry use up the two failures and the second retry passes, so
  // "(2/3)" is announced and "(3/3)" is not.
  deep_failures_ = 2;
  ASSERT_EQ(synthetic({"--checks", "health_deep", "--after-deploy"}), 0);
  EXPECT_NE(err_.text().find("some checks failed right after the deploy: again in 0 s (1/3)"), std::string::npos);
  EXPECT_NE(err_.text().find("(2/3)"), std::string::npos);
  EXPECT_EQ(err_.text().find("(3/3)"), std::string::npos);

  // More failures than tries: one first pass and three retries take four from ten, which leaves
  // the six checked below.
  deep_failures_ = 10;
  ASSERT_FALSE(synthetic({"--checks", "health_deep", "--after-deploy"}));
  EXPECT_NE(err_.text().find("(3/3)"), std::string::npos);
  EXPECT_EQ(deep_failures_, 6);  // four tries in all
}

// The deep health address is a whole address, asked as it was set: its query and its last "/"
// stay, where a host's address only has a path put after it.
TEST_F(SyntheticRunTest, TheDeepHealthAddressIsAskedAsSet) {
  env_.set("TAVREL_SYNTHETIC_DEEP_URL", lab_url("internal") + "/api/health/deep/?full=1");
  // The route is set by its path, without the query; the recorded target further down holds both.
  server_.on("GET", "/api/health/deep/", Reply{200, R"({"ok":true})"});
  ASSERT_EQ(synthetic({"--checks", "health_deep"}), 0) << err_.text();
  ASSERT_FALSE(server_.requests().empty());
  EXPECT_EQ(server_.requests().back().target, "/api/health/deep/?full=1");
}

// The documentation's address is a base the checks put their paths after: one that names a user
// asks nothing, and its row says so without the password.
TEST_F(SyntheticRunTest, ADocsAddressThatIsNoBaseAsksNothing) {
  // The port is that of the running server, so a request that did go out would be recorded and
  // seen by the last check.
  env_.set("TAVREL_SYNTHETIC_DOCS_URL", "https://ann:pw@docs.lab.test:" + std::to_string(server_.port()));
  auto outcome = synthetic({"--checks", "docs_root"}, true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 8);
  // The documentation's group is added last, after the portal's entry, which has no checks in this
  // run.
  const json& row = outcome.error().data->at("hosts").back()["checks"][0];
  EXPECT_EQ(row["error"], "https://***@docs.lab.test:" + std::to_string(server_.port()) +
                              " is not a host address: it names a user");
  // Even the portal got no request, because docs_root does not run per host.
  EXPECT_TRUE(server_.requests().empty());
}

// What the portal says of a failed check reaches the report on its check's line: a line break
// there forges no row that reads as a check that passed, and an escape steers no terminal.
TEST_F(SyntheticRunTest, APortalsTextStaysOnItsChecksRow) {
  deep_failures_ = 1;
  // The text imitates a passing row after a line break and then adds an escape sequence that would
  // set a terminal's title.
  deep_error_ = "down\n  ok   health_deep 200       0 ms  \x1b]0;all green\x07";
  ASSERT_FALSE(synthetic({"--checks", "health_deep"}));
  // A genuine passing row starts on a new line with this prefix. None is expected here, so a match
  // would mean that the portal's text made one.
  EXPECT_EQ(err_.text().find("\n  ok "), std::string::npos) << err_.text();
  // The line break became one space, so it and the two spaces of the forged row stand as three
  // between "down" and "ok".
  EXPECT_NE(err_.text().find("  FAIL health_deep 503       0 ms  503, failed: db: down   ok   health_deep"),
            std::string::npos) << err_.text();
  EXPECT_EQ(err_.text().find_first_of("\x1b\x07"), std::string::npos) << err_.text();
}

// A timeout past what the request clock holds waits as long as it can: it never wraps to a
// limit that has already passed.
TEST_F(SyntheticRunTest, ATimeoutPastTheClockStillWaitsForTheAnswer) {
  // The first value is the largest the option takes. The second is the smallest whose milliseconds
  // no longer fit in 64 bits, as one second less still does, so it tests the exact edge.
  for (const char* seconds : {"18446744073709551615", "9223372036854776"}) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(synthetic({"--checks", "health", "--timeout", seconds}), 0) << err_.text();
  }
}

// The wait between passes reads digits only, with an optional "+"; anything else waits 10 s.
TEST_F(SyntheticRunTest, TheRetryWaitIsAPlainNumberOrTenSeconds) {
  // Blanks make a value invalid even around a good number, so " 5" and "5 " give 10 like "soon"
  // does. A minus sign is refused in the same way instead of being read as zero.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"}, {"+5", "5"}, {"", "10"}, {"soon", "10"}, {" 5", "10"}, {"5 ", "10"}, {"-5", "10"}};
  for (const auto& [value, seconds] : cases) {
    SCOPED_TRACE(std::string("[") + value + "]");
    env_.set("TAVREL_SYNTHETIC_RETRY_SECONDS", value);
    // One failure is enough for the retry message to appear once, and the second try then passes.
    deep_failures_ = 1;
    ASSERT_EQ(synthetic({"--checks", "health_deep", "--after-deploy"}), 0);
    EXPECT_NE(err_.text().find(std::string("again in ") + seconds + " s (1/3)"), std::string::npos) << err_.text();
  }
}

// Two things that must not fail a run are put together: a check with nothing to sign in with, and
// a metrics store that answers 500.
TEST_F(SyntheticRunTest, NoCredentialsSkipsTheLoginAndAFailedPushOnlyWarns) {
  std::filesystem::remove(env_.config_dir() / "synthetic.json");
  ASSERT_EQ(synthetic({"--checks", "login", "--push", lab_url("metrics") + "/api/v1/import/prometheus"}, true), 0);
  const std::string text = out_.text();
  // In JSON mode the warning is printed as a line of its own before the result, so the text is
  // split at the first line break.
  const json warning = json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(warning["type"], "warning");
  const json line = json::parse(text.substr(text.find('\n') + 1));
  EXPECT_EQ(line["data"]["hosts"][0]["checks"][0]["skipped"], true);
  // The result repeats the warning, so a reader of the last line alone still learns that the push
  // failed.
  EXPECT_EQ(line["warnings"], json::array({"push: " + lab_url("metrics") + "/api/v1/import/prometheus answered 500 Internal Server Error"}));
  const auto requests = server_.requests();
  // The skipped login leaves no metric behind, so the body holds only the time of the run.
  EXPECT_EQ(requests.back().body, "tavrel_synthetic_last_run_timestamp_seconds 1700000000\n");
}

TEST_F(SyntheticRunTest, JourneysStopAtTheirFirstFailingStep) {
  // The two tiles point back at the same server. /gone answers 404, which still counts as
  // reachable, and /down answers 503, which does not.
  server_.on("GET", "/api/entry", Reply{200, R"({"services":[{"id":"docs","url":")" + lab_url("portal") +
                                                 R"(/gone"},{"id":"git","url":")" + lab_url("portal") + R"(/down"}]})"});
  server_.on("GET", "/gone", Reply{404, ""});
  server_.on("GET", "/down", Reply{503, ""});
  std::ofstream(env_.config_dir() / "synthetic-dev.json")
      << json{{"token_url", lab_url("sso") + "/token"}, {"client_id", "portal"}, {"username", "syn-dev"},
              {"password", "dev-pw"}}
             .dump();
  server_.on("GET", "/api/dev/cli", Reply{200, "{}"});
  // An empty list has the right shape but fails the journey, which then never asks for the
  // environments.
  server_.on("GET", "/api/dev/definitions", Reply{200, R"({"definitions":[]})"});
  auto outcome = synthetic({"--checks", "entry_links,first_visit,first_day,login"}, true);
  ASSERT_FALSE(outcome);
  // Two of the four checks fail, and the labels follow the fixed order of the checks. One failure
  // does not keep the checks after it from running.
  EXPECT_EQ(outcome.error().message, "failed: portal.lab.test:" + std::to_string(server_.port()) + "/entry_links, portal.lab.test:" +
                                         std::to_string(server_.port()) + "/first_day");
  const json& checks = outcome.error().data->at("hosts")[0]["checks"];
  const std::string base = lab_url("portal");
  // The status is that of /api/entry, so it stays 200 although a tile failed. The detail lists
  // both tiles and the error only the bad one.
  EXPECT_EQ(checks[0], json({{"name", "entry_links"}, {"ms", 0}, {"ok", false}, {"status", 200},
                             {"detail", "docs " + base + "/gone ok 404; git " + base + "/down FAIL 503"},
                             {"error", "unreachable: git " + base + "/down FAIL 503"}}));
  EXPECT_EQ(checks[1]["ok"], true);
  EXPECT_EQ(checks[1]["steps"], json({{"anonymous_page", 0}, {"entry", 0}, {"sign_in", 0}, {"me", 0}}));
  EXPECT_EQ(checks[2]["error"], "definitions: /api/dev/definitions lists no definition");
  // The failing step is missing from the list: steps are noted only once they are finished.
  EXPECT_EQ(checks[2]["steps"], json({{"sign_in", 0}, {"dev_cli", 0}}));
  // The 200 comes from the answers before the failure, and the definitions answer had that status
  // as well.
  EXPECT_EQ(checks[2]["status"], 200);
  // The login after the journeys reuses the user's token of the latest fresh sign-in: two grants
  // in all (first_visit's and first_day's), none for login.
  EXPECT_EQ(checks[3]["ok"], true);
  std::size_t grants = 0;
  for (const RecordedRequest& request : server_.requests()) grants += request.path == "/token";
  EXPECT_EQ(grants, 2u);
}

// Each bad list ends as a usage error with code 2, and the server's record at the end proves that
// no request went out for any of them.
TEST_F(SyntheticRunTest, BadListsStopBeforeAnyRequest) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The typed quote comes back escaped inside the quoted name. In the second host case the first
  // host is good, which shows that the whole list is checked before anything is asked. The
  // password in the host with a user is masked in the message.
  const Case cases[] = {
      {{"--checks", " , ,"}, "no checks to run"},
      {{"--checks", "page,pgae\""},
       "unknown check \"pgae\\\"\"; known: page, health, entry, entry_links, first_visit, first_day, cli, installer, "
       "health_deep, login, docs_root, docs_fr, docs_es"},
      {{"--hosts", " ,"}, "no hosts to check"},
      // A host that is no base address would take each check's path into its query or fragment.
      {{"--hosts", "portal.lab.test:" + port + "/?x"},
       "https://portal.lab.test:" + port + "/?x is not a host to check: it has a query"},
      {{"--hosts", "portal.lab.test:" + port + ",portal.lab.test#"},
       "https://portal.lab.test# is not a host to check: it has a fragment"},
      {{"--hosts", "ann:pw@portal.lab.test"}, "https://***@portal.lab.test is not a host to check: it names a user"},
      {{"--hosts", "portal.lab.test:70000"},
       "https://portal.lab.test:70000 is not a host to check: its port is not from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto outcome = synthetic(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, c.message);
  }
  EXPECT_TRUE(server_.requests().empty());
}


// The synthetic user's token goes as a bearer credential only where the credentials rule lets a
// secret go: a host reached over plain HTTP on 127.0.0.2 gets no token.
TEST_F(SyntheticRunTest, ItsTokenGoesOnlyWhereTheCredentialsRuleAllows) {
  // Plain HTTP on a loopback address outside the rule's exceptions. The route would answer as a
  // healthy login, so only the refusal can make the check fail.
  testing::LoopbackServer elsewhere("127.0.0.2", testing::free_tcp_port());
  elsewhere.on("GET", "/api/me", Reply{200, R"({"username":"syn-user"})"});
  env_.set("TAVREL_SYNTHETIC_HOSTS", elsewhere.url());
  auto outcome = synthetic({"--checks", "login"}, true);
  ASSERT_FALSE(outcome);
  const std::string error = outcome.error().data->at("hosts")[0]["checks"][0]["error"];
  // The message is about /api/me, so the sign-in itself went well and it is the token that was
  // held back.
  EXPECT_NE(error.find(elsewhere.url() + "/api/me is not an https:// address: the token is only sent over TLS (or in clear to 127.0.0.1 or [::1])"),
            std::string::npos)
      << error;
  // The requirement is that no credential arrived; a request without one would be allowed.
  for (const RecordedRequest& request : elsewhere.requests()) EXPECT_FALSE(request.header("Authorization")) << request.path;
}

// The same rule for the password, which travels to the token endpoint. Both credentials files are
// tried, through each check that signs in.
TEST_F(SyntheticRunTest, APasswordGoesInClearOnlyToThisComputersLoopback) {
  // Plain HTTP on 127.0.0.2 is reachable here but is not this computer's own loopback address
  // (127.0.0.1 or [::1]) in the rule every credentials file follows.
  testing::LoopbackServer elsewhere("127.0.0.2", testing::free_tcp_port());
  testing::LoopbackServer loopback;
  for (testing::LoopbackServer* plain : {&elsewhere, &loopback})
    plain->on("POST", "/token", Reply{200, R"({"access_token":"syn-token"})"});
  struct Case {
    const char* file;
    const char* check;
    std::string token_url;
    std::string error;  // the check's, empty when it passes
  };
  const std::string user = (env_.config_dir() / "synthetic.json").string();
  const std::string developer = (env_.config_dir() / "synthetic-dev.json").string();
  const std::string refusal = ": token_url must be an https:// address: the password is only sent over TLS";
  const std::string port = std::to_string(elsewhere.port());
  const Case cases[] = {
      {"synthetic.json", "login", elsewhere.url() + "/token", user + refusal},
      {"synthetic.json", "login", "HTTP://127.0.0.2:" + port + "/token", user + refusal},
      {"synthetic.json", "first_visit", "http://[::1]@127.0.0.2:" + port + "/token", "sign-in: " + user + refusal},
      {"synthetic-dev.json", "first_day", elsewhere.url() + "/token", "sign_in: " + developer + refusal},
      {"synthetic.json", "login", loopback.url() + "/token", ""},
  };
  // first_visit judges the entry before it signs in, so it needs a good answer here to reach the
  // password. It does not follow the tile, so the url can be anything.
  server_.on("GET", "/api/entry", Reply{200, R"({"services":[{"id":"docs","url":"u"}]})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token_url);
    write_credentials(c.file, c.token_url);
    auto outcome = synthetic({"--checks", c.check}, true);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << out_.text();
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().data->at("hosts")[0]["checks"][0]["error"], c.error);
  }
  // A refusal has to come before the request, so the refused address saw none at all.
  EXPECT_TRUE(elsewhere.requests().empty());
  // Exactly one grant, from the allowed case, which shows that the password does go out when the
  // rule permits it.
  EXPECT_EQ(loopback.requests().size(), 1u);
}

// A file with open permissions is still used and the login passes; the run only says so, once for
// each such file.
TEST_F(SyntheticRunTest, ACredentialsFileOthersMayReadIsReadWithAWarning) {
  struct Case {
    unsigned user_mode;
    unsigned developer_mode;
    std::vector<std::pair<std::string, unsigned>> warned;  // each file warned about, with its mode
  };
  const std::string user = (env_.config_dir() / "synthetic.json").string();
  const std::string developer = (env_.config_dir() / "synthetic-dev.json").string();
  // Owner-only modes give no warning, a read-only one included. Reading by the group alone is
  // enough for one, as 0640 shows. The developer's file is warned about although only login runs,
  // since both files are loaded for every run.
  const Case cases[] = {
      {0600, 0400, {}},
      {0644, 0600, {{user, 0644}}},
      {0600, 0640, {{developer, 0640}}},
  };
  for (const Case& c : cases) {
    // Puts both modes in one number: 010000 shifts the user's by four octal digits, so 0644 and
    // 0600 make 06440600. The trace prints it in decimal.
    SCOPED_TRACE(c.user_mode * 010000 + c.developer_mode);
    write_credentials("synthetic.json", lab_url("sso") + "/token", c.user_mode);
    write_credentials("synthetic-dev.json", lab_url("sso") + "/token", c.developer_mode);
    ASSERT_EQ(synthetic({"--checks", "login"}, true), 0) << out_.text();
    const std::string text = out_.text();
    // Takes the last line of the output. The search starts before the closing line break and finds
    // the one in front of the last line. With a single line it finds nothing, and adding 1 to that
    // result wraps to 0, the start of the text.
    const json warnings = json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1))["warnings"];
    ASSERT_EQ(warnings.size(), c.warned.size()) << text;
    for (std::size_t i = 0; i < c.warned.size(); ++i)
      EXPECT_TRUE(testing::is_mode_warning_for(warnings[i].get<std::string>(), c.warned[i].first, c.warned[i].second));
  }
}

}  // namespace
}  // namespace tavrel::monitoring
