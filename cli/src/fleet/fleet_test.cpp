// `fleet` against the kit's fake portal: the request each command sends (method, raw target,
// body) with hostile values in every variable part, the refusals made before any client is
// taken, the applications identity against the person, the secret values' reading and where
// they may appear, and the human texts of the answers.

#include "cli/src/fleet/fleet.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/run_input.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "testing/fake_fleet_portal.hpp"
#include "testing/file_kinds.hpp"
#include "testing/portal_family_fixture.hpp"
#include "testing/wrong_shapes.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// One value with three dangers: a raw slash that could split a segment, a "%2F" that must not pass
// as already encoded, and a space that may not stand in a request target.
constexpr const char* kHostile = "a/b%2F c";
// The slash becomes %2F, the "%" of the typed "%2F" becomes %25 and so yields %252F, and the space
// becomes %20. Decoding this once gives kHostile back; leaving the typed "%2F" alone would give a
// second slash instead.
constexpr const char* kEncoded = "a%2Fb%252F%20c";

TEST(FleetPaths, EveryVariablePartIsOneEncodedSegment) {
  // The table calls the path functions while it is built, so each row already holds a result or an
  // error. A source, application or environment is encoded as one segment, slashes included. A
  // file or secret path is cut at its slashes and each piece is encoded alone, so "app/dev ini"
  // keeps its slash and becomes "app/dev%20ini".
  struct Case {
    std::expected<std::string, CommandError> got;
    std::string expected;
  } cases[] = {
      {fleet::sources_request_path(kHostile, {}), std::string("/api/fleet/sources/") + kEncoded},
      // The query follows the filters' fixed order, not the command line's.
      {fleet::sources_request_path("versions", {.q = "x", .prefix = "16"}), "/api/fleet/sources/versions?q=x&prefix=16"},
      {fleet::sources_request_path("s", {.q = "a&b=c", .application = "w", .environment = "e", .locale = "fr",
                                       .project = "g/p", .repository = "r", .prefix = "p"}),
       "/api/fleet/sources/s?q=a%26b%3Dc&application=w&environment=e&locale=fr&project=g%2Fp&repository=r&prefix=p"},
      // A value is encoded as a path segment is: only letters, digits, "-", "." and "_" stay.
      {fleet::sources_request_path("versions", {.q = "1.2~rc 1"}), "/api/fleet/sources/versions?q=1.2%7Erc%201"},
      {fleet::files_request_path("web", std::nullopt), "/api/fleet/lab/applications/web/files"},
      {fleet::files_request_path(kHostile, "app/dev ini"),
       std::string("/api/fleet/lab/applications/") + kEncoded + "/files/app/dev%20ini"},
      {fleet::secret_request_path("pre prod", "apps/web app"), "/api/fleet/environments/pre%20prod/secrets/apps/web%20app"},
      {fleet::secret_request_path(kHostile, "x%y"), std::string("/api/fleet/environments/") + kEncoded + "/secrets/x%25y"},
      // Empty pieces are kept, and "?", "#" and control characters stay inside their segment.
      {fleet::files_request_path("web", "a//b/"), "/api/fleet/lab/applications/web/files/a//b/"},
      {fleet::secret_request_path("lab", "a\nb?c#d"), "/api/fleet/environments/lab/secrets/a%0Ab%3Fc%23d"},
      {fleet::sources_request_path("a?b", {.q = "x"}), "/api/fleet/sources/a%3Fb?q=x"},
      // A value that would name another address is the usage error, never a path.
      {fleet::sources_request_path("..", {}), ""},
      {fleet::sources_request_path(".", {}), ""},
      {fleet::files_request_path("web", "a/../b"), ""},
  };
  for (const auto& c : cases) {
    // An empty expected path marks a refusal. No accepted row could use it, since each path begins
    // with "/api/fleet/".
    if (c.expected.empty()) {
      ASSERT_FALSE(c.got);
      EXPECT_EQ(c.got.error().code, 2);
      continue;
    }
    ASSERT_TRUE(c.got) << c.got.error().message;
    EXPECT_EQ(*c.got, c.expected);
  }
}

// The help of the arguments whose words guide an operator to the right value.
TEST(FleetGrammar, ArgumentsCarryTheirHelp) {
  // The grammar is built on a bare command and only looked at. Nothing is parsed or run, so no
  // fixture or portal is needed.
  grammar::Command fleet("fleet", "");
  fleet::add_fleet_grammar(fleet);
  struct Case {
    std::vector<std::string> words;
    std::string arg;
    std::string help;
  } cases[] = {
      {{"secret", "set"}, "path", "The secret's relative path in the environment (e.g. apps/track)"},
      {{"secret", "set"}, "fields", "Field name; repeat for each value, supplied on stdin in the same order"},
      {{"add"}, "machine", "Machine id in lab/topology/sites.yaml"},
      {{"backends", "pending"}, "env", "Fleet environment"},
      {{"adopt"}, "fingerprint", "The fingerprint the machine printed on its screen (never copied from the portal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words) + " " + c.arg);
    // The walk starts at `fleet` and goes down one subcommand per word, so {"secret", "set"} ends
    // at `fleet secret set`.
    const grammar::Command* command = &fleet;
    for (const auto& word : c.words) {
      command = command->find_subcommand(word);
      // The assertion stops the test at a word that is not found, before the next round would go
      // through a null pointer.
      ASSERT_NE(command, nullptr);
    }
    // Arguments are looked up by their name in the grammar, which can differ from the option
    // typed: the row "fields" is what the command line gives as --field.
    const grammar::Arg* arg = command->find_arg(c.arg);
    ASSERT_NE(arg, nullptr);
    EXPECT_EQ(arg->help, c.help);
  }
}

// The number of fields decides how the text is read. With one field, "line one\nline two\n" is a
// single value that loses just its last line end. With several, the text is cut at each newline:
// "a\n\n" for two fields becomes "a" and an empty line, so the count fits but the empty value is
// refused, while "a\nb\nc\n" fails on the count. A "\r" before a line end goes with it, so
// "u\r\np\r\n" gives "u" and "p".
TEST(ReadSecretValues, OneFieldTakesTheWholeTextSeveralTakeOneLineEach) {
  struct Case {
    std::string input;
    std::vector<std::string> fields;
    std::map<std::string, std::string> values;  // empty: the failure below
    std::string message;
    // Refusals of what the user supplied carry 2. The row whose bytes are not valid UTF-8 sets 1,
    // because there the reading itself is reported as failed.
    int code = 2;
  } cases[] = {
      {"s3cret\n", {"password"}, {{"password", "s3cret"}}, ""},
      {"line one\nline two\n", {"pem"}, {{"pem", "line one\nline two"}}, ""},
      {" x \n\n", {"k"}, {{"k", " x \n"}}, ""},  // one line end removed, nothing more
      {"u\r\np\r\n", {"user", "password"}, {{"password", "p"}, {"user", "u"}}, ""},
      {"B\nA", {"b", "a"}, {{"a", "A"}, {"b", "B"}}, ""},
      {"\n", {"k"}, {}, "provide the secret value on stdin (empty input refused)"},
      {"\r\n", {"k"}, {}, "provide the secret value on stdin (empty input refused)"},
      {"", {"k"}, {}, "provide the secret value on stdin (empty input refused)"},
      {"a\nb\nc\n", {"x", "y"}, {}, "provide one non-empty stdin line per field"},
      {"a\n\n", {"x", "y"}, {}, "provide one non-empty stdin line per field"},
      {"a\n", {"x", "y"}, {}, "provide one non-empty stdin line per field"},
      {"same\nsame\n", {"x", "x"}, {}, "field names must be distinct"},
      {"\xff\xfe\n", {"k"}, {}, "could not read secret from stdin", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    std::istringstream in(c.input);
    auto got = fleet::read_fleet_secret_values(in, c.fields);
    // An empty map marks a refusal. It cannot be mistaken for a result, since each accepted row
    // names at least one field.
    if (c.values.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.message);
      EXPECT_EQ(got.error().code, c.code);
      // This check matters for the input "same\nsame\n": its two lines fit the two fields, and the
      // duplicate name is noticed only after the values were split, yet the message must not quote
      // them.
      EXPECT_EQ(got.error().message.find("same"), std::string::npos);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      std::map<std::string, std::string> values;
      // Each value comes back wrapped in a SentSecret. sent() takes the text out so that the maps
      // can be compared as plain strings.
      for (const auto& [field, secret] : *got) values.emplace(field, secret.sent());
      EXPECT_EQ(values, c.values);
    }
  }
  // A lone line end counts as empty input once it is removed. This refusal also carries a next
  // step showing the command form, which the table above does not check.
  std::istringstream empty("\n");
  EXPECT_EQ(fleet::read_fleet_secret_values(empty, {"k"}).error().next,
            "pipe values to tavrel fleet secret set <env> <path> --field <name>");
}

TEST(FleetTexts, AnswersReadWithoutFailingOnMissingFields) {
  // Each row renders one answer without a portal or a command run. Many answers lack members or
  // hold them in the wrong type on purpose: "applications":"odd" reads as an empty list, and the
  // versions 1.5 and -1 are left out. An empty list of secrets gets its own sentence, but an
  // answer with no list at all gives an empty text, so the two can be told apart.
  struct Case {
    // The pointer type selects the form that takes plain JSON, so a renderer that is also
    // overloaded for other answer types can still be listed.
    std::string (*render)(const json&);
    json answer;
    // The spacing is part of the contract. In the layers text the server name fills 20 columns and
    // the version 14, each followed by a space. "Überhost" is 8 characters but 9 bytes in UTF-8,
    // so padding by bytes would shift its row by one. In the roles text "reporting-server" is
    // longer than its column and keeps a single space before the description.
    std::string text;
  } cases[] = {
      {fleet::render_fleet_secrets,
       json::parse(R"({"secrets":[
          {"path":"apps/web","applications":["web","api"],"servers":["s1"],"present":true,"version":3},
          {"path":"tls/site","applications":"odd","present":false,"tls_not_after":"2027-01-01"},
          {"path":"own","own_vault":true,"present":true,"version":1.5}]})"),
       "present  apps/web  apps=[web,api] servers=[s1] v3\n"
       "missing  tls/site  apps=[] servers=[] expires=2027-01-01\n"
       "own-vault own  apps=[] servers=[]  (in the environment's own Vault: set it there)\n"},
      // A version that is not a whole number from 0 up is not one: nothing is shown for it.
      {fleet::render_fleet_secrets, json::parse(R"({"secrets":[{"path":"a","present":true,"version":-1}]})"),
       "present  a  apps=[] servers=[]\n"},
      // A path that is not a text reads empty; list items that are not texts are passed over.
      {fleet::render_fleet_secrets,
       json::parse(R"({"secrets":[{"path":7,"applications":["web",1,"api"],"servers":[null,"s1"]},{"servers":["s2"]}]})"),
       "missing    apps=[web,api] servers=[s1]\n"
       "missing    apps=[] servers=[s2]\n"},
      {fleet::render_fleet_secrets, json::parse(R"({"secrets":[]})"), "No secrets referenced by this environment.\n"},
      {fleet::render_fleet_secrets, json::object(), ""},
      {fleet::render_secret_written, json::parse(R"({"pending_path":"pending/apps/web"})"),
       "Pending secret written to pending/apps/web (waits to be applied).\n"},
      {fleet::render_secret_written, json::parse(R"({"pending_path":7})"),
       "Pending secret written to  (waits to be applied).\n"},
      {fleet::render_enroll_command, json::parse(R"({"command":"iex x"})"),
       "Paste this line in a PowerShell opened as administrator on the machine (valid 30 minutes, once):\n\niex x\n\n-\n"},
      {fleet::render_adoption,
       json::parse(R"({"host":"web1","environment":"lab","site":"hq","role":"web","domain":null,"state":"approved"})"),
       "adoption of web1 into lab (site hq, role web, -): approved\n"},
      {fleet::render_fleet_roles,
       json::parse(R"({"environment":"lab","roles":[
          {"name":"web","description":"Front","pins":[{"app":"sorel","version":"1.2","source":"environment"},
                                                       {"app":"track","version":"3.0","source":"newest_published"}],
           "skipped":[{"app":"old","reason":"retired"},{"app":"legacy","reason":"gone"}]},
          {"name":"db","description":"Data","pins":[],"skipped":[]},
          {"name":"reporting-server","description":"Reports","pins":[{"app":"rep","version":"2"}]}],
          "sites":[{"id":"hq","name":"Head office"},{"id":"b2","name":"Branch"}]})"),
       "Roles of lab:\n"
       "  web            Front\n"
       "                 pins: sorel 1.2, track 3.0 (newest published)\n"
       "                 left out: old, legacy\n"
       "  db             Data\n"
       "                 pins: \n"
       "  reporting-server Reports\n"
       "                 pins: rep 2\n"
       "Sites: hq, b2\n"},
      {fleet::render_layers_text,
       json::parse(R"({"environment":"prod","application":"sorel",
          "level":{"value":"1.4","follows":"stable","applied":"1.4.2"},
          "sites":[{"site":"hq","value":"1.3","follows":"candidate","reason":"pilot","until":"2027-02-01","expired":true}],
          "exceptions":[{"server":"s9","value":"1.2","applied":null,"reason":"legacy"}],
          "servers":[{"server":"s1","version":"1.4.2","origin":"environment"},{"server":"s2","origin":"site"}]})"),
       "sorel in prod: 1.4 = 1.4.2\n"
       "  site hq: 1.3 (candidate) (pilot, until 2027-02-01, expired)\n"
       "  server s9: 1.2 (legacy)\n"
       "s1                   1.4.2          from environment\n"
       "s2                   ?              from site\n"},
      // Columns are counted in characters: a name with an accent lines up with the others.
      {fleet::render_layers_text,
       json::parse(R"({"environment":"prod","application":"sorel","level":{"value":"1.4"},
          "servers":[{"server":"Überhost","version":"1.4.2","origin":"server"}]})"),
       "sorel in prod: 1.4\n"
       "Überhost             1.4.2          from server\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Nothing is caught here, so a renderer that threw on a missing or mistyped member would fail
    // the row.
    EXPECT_EQ(c.render(c.answer), c.text);
  }
}

class FleetTest : public testing::PortalFamilyTest {
 protected:
  FleetTest()
      : PortalFamilyTest({{"fleet", fleet::add_fleet_grammar, fleet::run_fleet_command, true}}), portal_(server_) {}

  // Runs with standard input `in` (a terminal when `terminal`).
  Outcome run_with(const std::vector<std::string>& args, const std::string& in, bool terminal = false,
                   bool json_mode = true) {
    // The stream is declared before the scope, so it is destroyed after it. The command runs
    // inside the return expression, while both are still alive, and the installed input does not
    // point at a dead stream.
    std::istringstream stream(in);
    InputScope scope(RunInput{&stream, terminal, false, false});
    return run(args, json_mode);
  }

  testing::FakeFleetPortal portal_;
};

// Each row gives the command line, the standard input and the exact request expected, with the
// hostile value wherever a name or id is free. The rows differ in where such a value goes: into a
// path segment, into the query, or raw into the JSON body.
TEST_F(FleetTest, EachPortalCommandSendsItsRequestWithEveryValueInOneSegment) {
  sign_in();
  const std::string h = kHostile;
  const std::string e = kEncoded;
  std::filesystem::create_directories(env_.temp().file("f"));
  const auto fields = env_.temp().file("f/fields.json");
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before a command opens the file.
  std::ofstream(fields) << R"({"title":"Web"})";
  struct Case {
    std::vector<std::string> args;
    // Two kinds of row give input. `secret set` takes one line per --field, in the order of the
    // options, and `backends set` takes a whole JSON object that becomes the body.
    std::string stdin_text;
    std::string method;
    // Targets are compared raw, before any decoding, so an unencoded slash shows up. In the rows
    // for `files` and `secret set` the slashes inside the path stay separators: "app/a/b%2F c"
    // becomes "app/a/b%252F%20c". `installers copy` and `bundles copy` share one target.
    std::string target;
    // Bodies hold values as typed, without URL encoding, which is why `object new` sends the id
    // "a/b%2F c" unchanged. Keys come out sorted, so --field b then --field a still reads
    // {"a":"A","b":"B"}, each with its own line. Options left out are stated: a place without
    // hours sends office_hours null and an empty weekend, and an adoption without a domain sends
    // domain null.
    std::string body;  // empty: none
  } cases[] = {
      {{"objects", h}, "", "GET", "/api/fleet/lab/objects?kind=" + e, ""},
      {{"objects", "a~b"}, "", "GET", "/api/fleet/lab/objects?kind=a%7Eb", ""},
      {{"object", h, h}, "", "GET", "/api/fleet/lab/objects/" + e + "/" + e, ""},
      {{"object", "set", h, h, "--file", fields.string()}, "", "PUT", "/api/fleet/lab/objects/" + e + "/" + e,
       R"({"fields":{"title":"Web"}})"},
      {{"object", "new", h, h, "--file", fields.string()}, "", "POST", "/api/fleet/lab/objects/" + e,
       R"({"fields":{"title":"Web"},"id":"a/b%2F c"})"},
      {{"schemas"}, "", "GET", "/api/fleet/schemas", ""},
      {{"sources", h, "--prefix", h, "--q", "x"}, "", "GET", "/api/fleet/sources/" + e + "?q=x&prefix=" + e, ""},
      {{"files", h, "app/" + h}, "", "GET", "/api/fleet/lab/applications/" + e + "/files/app/a/b%252F%20c", ""},
      {{"place", "list"}, "", "GET", "/api/fleet/places", ""},
      {{"place", "show", h}, "", "GET", "/api/fleet/places/" + e, ""},
      {{"place", "set", h, "--label-es", "E", "--label-en", "N", "--label-fr", "F", "--country", "ES", "--time-zone",
        "Europe/Madrid"},
       "", "PUT", "/api/fleet/places/" + e,
       R"({"country":"ES","label":{"en":"N","es":"E","fr":"F"},"office_hours":null,"time_zone":"Europe/Madrid","weekend":[]})"},
      {{"place", "set", "hq", "--label-es", "E", "--label-en", "N", "--label-fr", "F", "--country", "ES", "--time-zone",
        "Z", "--weekend", "sat", "--weekend", "sun", "--from", "08:00", "--to", "17:00"},
       "", "PUT", "/api/fleet/places/hq",
       R"({"country":"ES","label":{"en":"N","es":"E","fr":"F"},"office_hours":{"from":"08:00","to":"17:00"},"time_zone":"Z","weekend":["sat","sun"]})"},
      {{"layers", "show", h, h}, "", "GET", "/api/fleet/environments/" + e + "/applications/" + e + "/layers", ""},
      {{"secrets", h}, "", "GET", "/api/fleet/environments/" + e + "/secrets", ""},
      {{"secret", "set", h, "apps/" + h, "--field", "b", "--field", "a"}, "B\nA\n", "POST",
       "/api/fleet/environments/" + e + "/secrets/apps/a/b%252F%20c", R"({"values":{"a":"A","b":"B"}})"},
      {{"enroll-command", "--env", h}, "", "POST", "/api/fleet/" + e + "/enrollments", ""},
      {{"roles", "--env", h}, "", "GET", "/api/fleet/" + e + "/roles", ""},
      {{"adopt", h, "--env", h, "--site", "hq", "--role", "web", "--fingerprint", "F", "--yes"}, "", "POST",
       "/api/fleet/" + e + "/hosts", R"({"domain":null,"fingerprint":"F","host":"a/b%2F c","role":"web","site":"hq"})"},
      {{"backends", "show", h}, "", "GET", "/api/fleet/environments/" + e + "/backends", ""},
      {{"backends", "set", h}, R"({"vault":{"token":"t"}})", "PUT", "/api/fleet/environments/" + e + "/backends",
       R"({"vault":{"token":"t"}})"},
      {{"backends", "check", h}, "", "POST", "/api/fleet/environments/" + e + "/backends/check", ""},
      {{"backends", "plan", h}, "", "POST", "/api/fleet/environments/" + e + "/backends/plan", ""},
      {{"backends", "pending", h}, "", "GET", "/api/fleet/environments/" + e + "/enrollments", ""},
      {{"backends", "approve", h, "--host", h, "--fingerprint", "F"}, "", "POST",
       "/api/fleet/environments/" + e + "/enrollments/approve", R"({"fingerprint":"F","host":"a/b%2F c"})"},
      {{"backends", "apply", h, "--fingerprint", "F"}, "", "POST", "/api/fleet/environments/" + e + "/backends/apply",
       R"({"fingerprint":"F"})"},
      {{"installers", "copy", h, "--host", "web1"}, "", "POST", "/api/fleet/environments/" + e + "/installers/copy",
       R"({"host":"web1"})"},
      {{"bundles", "copy", h, "--host", "web1"}, "", "POST", "/api/fleet/environments/" + e + "/installers/copy",
       R"({"host":"web1"})"},
      {{"bootstrap", "pre prod", "--host", "web 1"}, "", "GET",
       "/api/fleet/environments/pre%20prod/bootstrap?host=web%201", ""},
      // The change road, through the change runner.
      {{"envs"}, "", "GET", "/api/fleet/environments", ""},
      {{"lab", "machines"}, "", "GET", "/api/fleet/environments/lab/machines", ""},
      {{"change", "show", h, h}, "", "GET", "/api/fleet/environments/" + e + "/changes/" + e, ""},
  };
  // A change command succeeds only when its answer holds the member it is judged by, so this one
  // answer carries them together: "command", "machine", "pending_path", "state" and "url". The
  // commands that only read pass it through unchanged.
  const std::string kAnswer =
      R"({"command":"iex x","machine":"m1","ok":1,"pending_path":"pending/x","state":"pending","url":"https://git.test/mr/1"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Every answer also carries what a change's answer must say.
    portal_.answer(c.method, c.target, Reply{200, kAnswer});
    std::vector<std::string> args{"fleet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Standard input is handed over in each run, even when it is empty, so no command can wait on
    // the real one.
    auto outcome = run_with(args, c.stdin_text);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, 0) << out_.text();
    const auto call = portal_.fleet_calls().back();
    // Method, target and body come from the last recorded call, which belongs to this row because
    // the command has just finished with 0.
    EXPECT_EQ(call.method, c.method);
    EXPECT_EQ(call.target, c.target);
    EXPECT_EQ(call.body, c.body);
    // In JSON mode the result's data is the portal's answer, with no member dropped or renamed,
    // whatever the command's human text would show.
    EXPECT_EQ(data(), json::parse(kAnswer));
  }
}

// Status 200 alone is not taken as proof of a change. Each command names one member its answer
// must hold, with the right type, for example a text "state" for `change approve` or a list
// "windows" for `windows set`. An answer without it has to end in a failure rather than in a
// cheerful line.
TEST_F(FleetTest, AChangeWhoseAnswerDoesNotSayItHappenedFails) {
  sign_in();
  std::filesystem::create_directories(env_.temp().file("f"));
  const auto fields = env_.temp().file("f/fields.json");
  std::ofstream(fields) << R"({"title":"Web"})";
  // Each row holds the command, the method and path it calls, the member that proves the change,
  // that member's type and one value of a wrong type. A new change command belongs here with the
  // member it relies on.
  const testing::ChangeCase cases[] = {
      {{"adopt", "web1", "--env", "lab", "--site", "hq", "--role", "web", "--fingerprint", "F", "--yes"}, "POST",
       "/api/fleet/lab/hosts", "state", "text", "{}"},
      {{"object", "set", "server", "web1", "--file", fields.string()}, "PUT", "/api/fleet/lab/objects/server/web1", "url",
       "text", "1"},
      {{"object", "new", "server", "web2", "--file", fields.string()}, "POST", "/api/fleet/lab/objects/server", "url",
       "text", "null"},
      {{"windows", "set", "lab", "--window", "sun 1-2"}, "PUT", "/api/fleet/environments/lab/windows", "windows", "list",
       "{}"},
      {{"freeze", "add", "lab", "--to", "t", "--reason", "r"}, "POST", "/api/fleet/environments/lab/freezes", "id", "text",
       "7"},
      {{"lab", "machine", "create", "m1"}, "POST", "/api/fleet/environments/lab/machines", "machine", "text", "true"},
      {{"freeze", "remove", "lab", "f1"}, "DELETE", "/api/fleet/environments/lab/freezes/f1", "id", "text", "[]"},
      {{"secret", "set", "lab", "apps/web", "--field", "a"}, "POST", "/api/fleet/environments/lab/secrets/apps/web",
       "pending_path", "text", "{}"},
      {{"enroll-command", "--env", "lab"}, "POST", "/api/fleet/lab/enrollments", "command", "text", "1"},
      {{"place", "set", "hq", "--label-es", "E", "--label-en", "N", "--label-fr", "F", "--country", "ES", "--time-zone",
        "Europe/Madrid"},
       "PUT", "/api/fleet/places/hq", "url", "text", "false"},
      {{"change", "request", "lab", "retire", "s1"}, "POST", "/api/fleet/environments/lab/changes", "state", "text", "1"},
      {{"change", "approve", "lab", "7"}, "POST", "/api/fleet/environments/lab/changes/7/approve", "state", "text", "true"},
      {{"change", "reject", "lab", "7", "--reason", "r"}, "POST", "/api/fleet/environments/lab/changes/7/reject", "state",
       "text", "null"},
      {{"change", "cancel", "lab", "7"}, "POST", "/api/fleet/environments/lab/changes/7/cancel", "state", "text", "{}"},
      {{"change", "retry", "lab", "7"}, "POST", "/api/fleet/environments/lab/changes/7/retry", "state", "text", "[]"},
      {{"change", "move", "lab", "7", "--now"}, "POST", "/api/fleet/environments/lab/changes/7/move", "state", "text",
       R"({"text":"done"})"},
  };
  for (const auto& c : cases) {
    // The kit turns the member, its type and the wrong value into several answer bodies, so each
    // command is run once for each of them.
    for (const testing::WrongShape& shape : testing::wrong_change_shapes(c.path, {c.member}, c.kind, c.wrong)) {
      // A place whose values all stood already is answered null: nothing was proposed.
      if (c.args[0] == "place" && shape.body == "null") continue;
      // The body is part of the trace because the same command line runs many times, and only the
      // answer tells the runs apart.
      SCOPED_TRACE(::testing::PrintToString(c.args) + " " + shape.body);
      portal_.answer(c.method, c.path, Reply{200, shape.body});
      std::vector<std::string> args{"fleet"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      // The line "A" is there for `secret set`, whose row has one field. Human mode is used
      // because that is where a renderer could turn a bad answer into a text that looks like
      // success.
      const auto outcome = run_with(args, "A\n", false, false);
      testing::expect_refused_shape(outcome, shape);
      // The windows renderer has a line saying that changes start at any time. Printed for an
      // answer without a proper windows list, it would tell the operator something the portal
      // never said.
      EXPECT_EQ(out_.text().find("no windows"), std::string::npos);
    }
  }
  // The changes shown whole: an answer that holds nothing, or a refusal (the portal's error
  // object, with a second member or an object under "error", or the fleet's own "message" and
  // "code" whatever else it carries), is no change done; a list that says something is shown.
  struct Whole {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string method;
    std::string path;
  };
  // These commands have no single member to check. Their answer is printed as it is, so the only
  // question is whether it says anything and whether it is a refusal.
  const Whole wholes[] = {
      {{"fleet", "backends", "apply", "lab", "--fingerprint", "F"}, "", "POST", "/api/fleet/environments/lab/backends/apply"},
      {{"fleet", "backends", "approve", "lab", "--host", "h", "--fingerprint", "F"}, "", "POST",
       "/api/fleet/environments/lab/enrollments/approve"},
      {{"fleet", "backends", "set", "lab"}, R"({"vault":{"url":"https://v"}})", "PUT", "/api/fleet/environments/lab/backends"},
      {{"fleet", "installers", "copy", "lab", "--host", "h"}, "", "POST", "/api/fleet/environments/lab/installers/copy"},
  };
  struct Body {
    std::string body;
    std::string message;  // how the failure begins; "": shown as the change's result
  };
  // The rows go from answers that say nothing, through refusals sent with status 200, to real
  // results. {"error":"vault sealed"} fails with that text, and {"code":"started","message":"copy
  // started","run":4} fails as well, although it reads like good news. "[1]" and
  // {"copied":["app.msi"],"run":4} pass, because they are not empty and do not have the form of a
  // refusal.
  const Body bodies[] = {
      {"null", "unexpected answer (no answer)"},
      {"[]", "unexpected answer (nothing said of the change)"},
      {"{}", "unexpected answer (nothing said of the change)"},
      {R"({"error":"vault sealed"})", "vault sealed"},
      {R"({"error":"forbidden","code":"forbidden"})", "forbidden"},
      {R"({"error":{"message":"vault sealed"}})", "vault sealed"},
      {R"({"message":"the plan changed","code":"plan_changed"})", "the plan changed"},
      // The fleet's refusal is read by its code and message whatever else it carries.
      {R"({"code":"started","message":"copy started","run":4})", "copy started"},
      {"[1]", ""},
      {R"({"copied":["app.msi"],"run":4})", ""},
  };
  for (const Whole& c : wholes) {
    // The fixed bodies are copied afresh for each command, because the kit's further bodies depend
    // on the path and must not pile up from one command to the next.
    std::vector<Body> all(std::begin(bodies), std::end(bodies));
    for (const testing::WrongShape& shape : testing::wrong_whole_answers(c.path)) all.push_back({shape.body, shape.message});
    for (const Body& b : all) {
      SCOPED_TRACE(::testing::PrintToString(c.args) + " " + b.body);
      portal_.answer(c.method, c.path, Reply{200, b.body});
      const auto outcome = run_with(c.args, c.stdin_text, false, false);
      if (b.message.empty()) {
        ASSERT_TRUE(outcome) << outcome.error().message;
        // The output is the answer written again as compact JSON. It equals the body here because
        // the passing rows are typed without spaces and with their keys in order.
        EXPECT_EQ(out_.text(), b.body + "\n");
        continue;
      }
      ASSERT_FALSE(outcome);
      // The code is 1, an unexpected result, and not the 2 of a usage error: the command line was
      // fine and the request did go out.
      EXPECT_EQ(outcome.error().code, 1);
      EXPECT_NE(outcome.error().message.find(b.message), std::string::npos) << outcome.error().message;
      // Nothing may stand on standard output, or a script reading it would take the failed change
      // for a result.
      EXPECT_EQ(out_.text(), "");
    }
  }
  // A proposal of values that all stood already is the answer null: nothing to propose, no failure.
  portal_.answer("PUT", "/api/fleet/places/hq", Reply{200, "null"});
  // For a place, null is a valid answer, which is why the loop over wrong shapes leaves it out.
  // The run ends with 0 and shows "-" where a proposal's answer would stand.
  ASSERT_EQ(run_with({"fleet", "place", "set", "hq", "--label-es", "E", "--label-en", "N", "--label-fr", "F", "--country",
                      "ES", "--time-zone", "Z"},
                     "", false, false),
            0);
  EXPECT_EQ(out_.text(), "-\n");
}

// The rows also fix the order of the checks. `secret set ..` with an empty line is refused for its
// input and not for the environment "..", and `backends set ..` at a terminal is refused for the
// terminal. Changing that order changes the message the user gets first.
TEST_F(FleetTest, RefusalsBeforeAnyClientSendNothingSignedInOrNot) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    bool terminal;
    std::string message;
    int code;
    // The two ways differ for the caller. A command that reports for itself returns a value
    // holding the exit code and has already printed the error, while the others return the error
    // for the program to print.
    bool emitted;  // reported by the command itself, not handed back
  } cases[] = {
      {{"object", "server"}, "", false, "object requires KIND and ID", 2, true},
      {{"object", "set", "server", "web1", "--file", "/nonexistent/f.json"}, "", false,
       "/nonexistent/f.json: No such file or directory", 2, true},
      {{"adopt", "web1", "--env", "lab", "--site", "hq", "--role", "web", "--fingerprint", "F"}, "", false,
       "adopting web1 requests a fleet change: not done without --yes", 5, false},
      {{"secret", "set", "lab", "apps/web", "--field", "user"}, "typed\n", true,
       "pipe secret values on stdin; interactive input is not supported", 2, false},
      {{"secret", "set", "lab", "apps/web", "--field", "a", "--field", "b"}, "one\n", false,
       "provide one non-empty stdin line per field", 2, false},
      {{"secret", "set", "..", "apps/web", "--field", "a"}, "\n", false,
       "provide the secret value on stdin (empty input refused)", 2, false},
      {{"backends", "set", "lab"}, "{}", true, "pipe a backend JSON object on stdin", 2, false},
      {{"backends", "set", ".."}, "{}", true, "pipe a backend JSON object on stdin", 2, false},
      {{"backends", "set", "lab"}, "[1,2]", false, "expected a backend JSON object", 2, false},
      {{"backends", "set", "lab"}, "{", false, "invalid backend JSON object", 2, false},
  };
  // The same rows run signed out and then signed in. If a check came after taking a client, the
  // signed-out round would fail with a sign-in error instead of the message listed.
  for (bool signed_in : {false, true}) {
    if (signed_in) sign_in();
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      std::vector<std::string> args{"fleet"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      // JSON mode is the default of run_with, so a refusal printed by the command can be parsed
      // from the output below.
      auto outcome = run_with(args, c.stdin_text, c.terminal);
      if (c.emitted) {
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, c.code);
        // Comparing the "error" member and not the whole output leaves the other members of the
        // printed object free.
        EXPECT_EQ(json::parse(out_.text())["error"], c.message);
      } else {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, c.message);
        EXPECT_EQ(outcome.error().code, c.code);
        // No data is attached, since no portal answer exists at this point.
        EXPECT_EQ(outcome.error().data, std::nullopt);
      }
    }
  }
  // Both rounds are covered by this one check, so signing in within the fixture must not send a
  // request either.
  EXPECT_TRUE(server_.requests().empty());
}

// An object's fields come only from a regular file: a FIFO with no writer, a link to a device or
// a socket named by --file is refused by its kind before anything waits on it or is sent.
TEST_F(FleetTest, ObjectFieldsAreReadOnlyFromARegularFile) {
  sign_in();
  // The kit makes one path for each kind of file, with the same JSON where a file can hold it. The
  // ending is .json throughout, so a refusal can come only from the kind and not from the name.
  const testing::FileKinds kinds(env_.temp().file("kinds"), R"({"title":"Web"})", ".json");
  // The answer is ready before the loop, so a file that wrongly got through would lead to a
  // successful change and be caught by the checks for a refusal.
  portal_.answer("PUT", "/api/fleet/lab/objects/server/web1", Reply{200, R"({"url":"https://git.test/mr/1"})"});
  for (const auto& c : kinds.cases) {
    SCOPED_TRACE(c.name);
    // The count is taken before each run because calls add up over the loop. Comparing with it
    // shows whether this very run sent something.
    const std::size_t calls = portal_.fleet_calls().size();
    auto outcome = run_with({"fleet", "object", "set", "server", "web1", "--file", c.path.string()}, "");
    ASSERT_TRUE(outcome);
    // A case without a kind is one whose contents may be read. It must send exactly one request,
    // with the file's JSON placed under "fields".
    if (!c.kind) {
      EXPECT_EQ(*outcome, 0) << out_.text();
      ASSERT_EQ(portal_.fleet_calls().size(), calls + 1);
      EXPECT_EQ(portal_.fleet_calls().back().body, R"({"fields":{"title":"Web"}})");
      continue;
    }
    // This refusal is printed by the command itself, so the outcome holds a value, the exit code
    // 2, and the text is found in the output.
    EXPECT_EQ(*outcome, 2);
    EXPECT_EQ(json::parse(out_.text())["error"], c.path.string() + ": " + *c.kind + ", not a regular file");
    EXPECT_EQ(portal_.fleet_calls().size(), calls);
  }
}

// A segment that is empty, "." or ".." would send the request to another address once the path is
// resolved: "place show .." would read the list of places, "secret set lab apps/../db" another secret.
TEST_F(FleetTest, ASegmentThatWouldNameAnotherAddressIsRefusedBeforeAnythingIsSent) {
  // Signing in first makes sure the refusal comes from the value. Signed out, a missing sign-in
  // could stop the request as well and the test would prove less.
  sign_in();
  // The two wordings follow the two kinds of value. An id or name fills one segment and is judged
  // whole. A secret or file path is judged piece by piece, so "apps/../db" is refused although the
  // text as a whole is not "..".
  const std::string kSegmentRule = R"(it is empty, "." or "..")";
  const std::string kPiecesRule = R"(it is empty, or one of its pieces is "." or "..")";
  // Each row names the role of the value in its message ("place id", "application", "change id"),
  // so a command that passes its arguments in the wrong order is noticed. `secret set` gets a
  // proper value on standard input, because empty input would be refused first.
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string message;
  } cases[] = {
      {{"place", "show", ".."}, "", R"(".." is not a usable place id: )" + kSegmentRule},
      {{"place", "show", ""}, "", R"("" is not a usable place id: )" + kSegmentRule},
      {{"object", ".", "web1"}, "", R"("." is not a usable object kind: )" + kSegmentRule},
      {{"layers", "show", "lab", ".."}, "", R"(".." is not a usable application: )" + kSegmentRule},
      {{"secrets", ".."}, "", R"(".." is not a usable environment: )" + kSegmentRule},
      {{"secret", "set", "lab", "apps/../db", "--field", "a"}, "A\n", R"("apps/../db" is not a usable secret path: )" + kPiecesRule},
      {{"files", "web", "app/../../x"}, "", R"("app/../../x" is not a usable file path: )" + kPiecesRule},
      {{"freeze", "remove", "lab", ".."}, "", R"(".." is not a usable freeze id: )" + kSegmentRule},
      {{"calendar", ".."}, "", R"(".." is not a usable environment: )" + kSegmentRule},
      {{"env", ".."}, "", R"(".." is not a usable environment: )" + kSegmentRule},
      {{"versions", "lab", "."}, "", R"("." is not a usable application: )" + kSegmentRule},
      {{"change", "show", "lab", ".."}, "", R"(".." is not a usable change id: )" + kSegmentRule},
      {{"sources", ".."}, "", R"(".." is not a usable source: )" + kSegmentRule},
      {{"sources", "."}, "", R"("." is not a usable source: )" + kSegmentRule},
      {{"sources", ""}, "", R"("" is not a usable source: )" + kSegmentRule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args{"fleet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto outcome = run_with(args, c.stdin_text);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    // The message is compared whole, with the refused value in quotes. For an empty value only the
    // quotes show that something was missing.
    EXPECT_EQ(outcome.error().message, c.message);
  }
  // One check after the loop is enough, since no row may leave a call behind.
  EXPECT_TRUE(portal_.fleet_calls().empty());
}

TEST_F(FleetTest, TheApplicationsIdentityServesItsCommandsButNeverThePersonsOwn) {
  // From here the fixture holds the applications identity, whose token is "apps-token", and no
  // person is signed in.
  use_apps_identity();
  portal_.answer("GET", "/api/fleet/lab/objects?kind=server",
                 Reply{200, R"({"objects":[],"problems":[{"path":"servers/a.yaml","line":3,"message":"bad"},
                                                           {"path":"servers/b.yaml","message":"worse"}]})"});
  ASSERT_EQ(run({"fleet", "objects", "server"}), 0);
  // The header proves which identity was used; a good answer alone would not.
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer apps-token");
  // In human mode this command prints the answer as one line of JSON with sorted keys, so "line"
  // comes before "message" and "path". The problems stay in the output even though they are also
  // warned about.
  EXPECT_EQ(out_.text(), R"({"objects":[],"problems":[{"line":3,"message":"bad","path":"servers/a.yaml"},)"
                         R"({"message":"worse","path":"servers/b.yaml"}]})"
                         "\n");
  // Warnings go to standard error and leave the output readable for a script. A problem with a
  // line number reads "path:3: text", and one without it drops that part instead of showing a
  // blank.
  EXPECT_NE(err_.text().find("servers/a.yaml:3: bad"), std::string::npos);
  EXPECT_NE(err_.text().find("servers/b.yaml: worse"), std::string::npos);

  const std::size_t calls = portal_.fleet_calls().size();
  // These three commands need the person's own sign-in. They must fail with 4 and must not fall
  // back to the applications token.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"fleet", "schemas"},
                                               {"fleet", "roles", "--env", "lab"},
                                               {"fleet", "enroll-command", "--env", "lab"}}) {
    SCOPED_TRACE(args[1]);
    auto outcome = run(args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 4);
  }
  // The count has not moved since before the loop, so the refusals were decided on the client's
  // side and not by the portal.
  EXPECT_EQ(portal_.fleet_calls().size(), calls);

  // A refusal in the portal's words, its next step chosen by its code.
  portal_.answer("GET", "/api/fleet/environments/nope/secrets",
                 Reply{404, R"({"code":"unknown_environment","message":"no environment nope"})"});
  auto refused = run({"fleet", "secrets", "nope"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no environment nope");
  // The portal sends only a code and a message. The next step is added on the client's side for
  // the code "unknown_environment", while the message stays as the portal wrote it.
  EXPECT_EQ(refused.error().next, "tavrel fleet envs");
  EXPECT_EQ(refused.error().code, 5);
}

TEST_F(FleetTest, ASecretValueGoesIntoTheOneBodyAndNowhereElse) {
  use_apps_identity();
  // The value is unusual enough not to occur by chance, so finding it in a text means that it
  // leaked from the input.
  const std::string planted = "pl4nted-V4lue-91";
  const std::string target = "/api/fleet/environments/lab/secrets/apps/web";
  // Both outcomes are tried, since an error path can leak as easily as a success. The last
  // argument of run_with below also makes the refused run use JSON mode and the accepted run human
  // mode.
  for (int status : {200, 403}) {
    SCOPED_TRACE(status);
    portal_.answer("POST", target,
                   status == 200 ? Reply{200, R"({"written":["password"],"pending_path":"pending/lab/apps/web"})"}
                                 : Reply{403, R"({"code":"forbidden","message":"own Vault"})"});
    auto outcome = run_with({"fleet", "secret", "set", "lab", "apps/web", "--field", "password"}, planted + "\n",
                            false, status == 403);
    EXPECT_EQ(outcome.has_value(), status == 200);
    if (!outcome) {
      // The error is searched on its own because it is handed back to the caller and has not been
      // printed when the two streams are checked.
      EXPECT_EQ(outcome.error().message.find(planted), std::string::npos);
    }
    EXPECT_EQ(out_.text().find(planted), std::string::npos);
    EXPECT_EQ(err_.text().find(planted), std::string::npos);
  }
  EXPECT_EQ(out_.text(), "");  // the refusal is handed back, not printed here
  int bodies = 0;
  // The search covers each request the server received, whatever its path, so the value may not
  // turn up in a sign-in request or a query either.
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.target.find(planted), std::string::npos);
    if (request.body.find(planted) != std::string::npos) {
      ++bodies;
      // The body is compared whole: the value appears once, under its field, with no copy in
      // another member.
      EXPECT_EQ(request.body, R"({"values":{"password":")" + planted + R"("}})");
    }
  }
  EXPECT_EQ(bodies, 2);  // one request per run
}

// The answers are registered once and each command below reads its own. `backends show` is
// answered with spaces after the colons and `object set` with "url" before "iid", so the expected
// lines show that the JSON is written anew, compact and with sorted keys, and not copied through.
TEST_F(FleetTest, HumanTextsOfRawAnswers) {
  sign_in();
  portal_.answer("GET", "/api/fleet/lab/objects/role/web", Reply{200, R"({"kind":"role","id":"web"})"});
  portal_.answer("GET", "/api/fleet/lab/objects/role/db", Reply{200, R"({"text":"name: db\n"})"});
  portal_.answer("GET", "/api/fleet/environments/lab/backends", Reply{200, R"({"vault": {"url": "https://v"}})"});
  portal_.answer("GET", "/api/fleet/environments/lab/bootstrap?host=h", Reply{200, R"({"host":"h"})"});
  portal_.answer("POST", "/api/fleet/environments/lab/backends/check", Reply{200, R"({"ruriva":"ok"})"});
  portal_.answer("POST", "/api/fleet/environments/lab/installers/copy", Reply{200, R"({"copied":1})"});
  portal_.answer("PUT", "/api/fleet/lab/objects/role/web", Reply{200, R"({"url":"https://git.test/mr/4","iid":4})"});
  portal_.answer("POST", "/api/fleet/lab/objects/role", Reply{200, R"({"url":"https://git.test/mr/5","iid":5})"});
  std::filesystem::create_directories(env_.temp().file("f"));
  const std::string fields = env_.temp().file("f/fields.json").string();
  std::ofstream(fields) << R"({"x":1})";
  // The first rows show what --text does: it prints the answer's "text" member as it stands. The
  // answer for role/web has no such member and gives just a line end, while role/db ends in its
  // own newline and gets no second one.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"fleet", "object", "role", "web", "--text"}, "\n"},
      {{"fleet", "object", "role", "db", "--text"}, "name: db\n"},
      {{"fleet", "object", "role", "web"}, "{\"id\":\"web\",\"kind\":\"role\"}\n"},
      // The router's answers are one line of compact JSON, a proposal's its value text.
      {{"fleet", "backends", "show", "lab"}, "{\"vault\":{\"url\":\"https://v\"}}\n"},
      {{"fleet", "backends", "check", "lab"}, "{\"ruriva\":\"ok\"}\n"},
      {{"fleet", "installers", "copy", "lab", "--host", "h"}, "{\"copied\":1}\n"},
      {{"fleet", "bootstrap", "lab", "--host", "h"}, "{\"host\":\"h\"}\n"},
      {{"fleet", "object", "set", "role", "web", "--file", fields}, "{\"iid\":4,\"url\":\"https://git.test/mr/4\"}\n"},
      {{"fleet", "object", "new", "role", "web", "--file", fields}, "{\"iid\":5,\"url\":\"https://git.test/mr/5\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // run is called without JSON mode here, which is what makes these the texts a person sees.
    ASSERT_EQ(run(c.args), 0);
    EXPECT_EQ(out_.text(), c.text);
  }
}

TEST_F(FleetTest, LayersCheckAndMigrateWorkOnTheCheckoutOffline) {
  const auto dir = env_.temp().file("checkout");
  std::filesystem::create_directories(dir / "environments");
  std::filesystem::create_directories(dir / "hosts");
  // p1 and p2 run portal 4.2.0 in production and p3 runs 4.1.3, so the environment gets one pinned
  // version and one server differs from it. The comment line and the CRLF line ends at the top are
  // there to show whether the file is rewritten.
  const std::string fleet_yaml =
      "# the fleet\r\nhosts:\r\n"
      "  p1: {environments: {production: {portal: 4.2.0}}}\r\n"
      "  p2: {environments: {production: {portal: 4.2.0}}}\r\n"
      "  p3: {environments: {production: {portal: 4.1.3}}}\r\n";
  std::ofstream(dir / "fleet.yaml") << fleet_yaml;
  std::ofstream(dir / "environments/production.yaml") << "purpose: production\n";
  // Files are read in binary mode, so line ends are compared as the bytes on disk.
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };

  // The check comes before the migration on purpose: the versions are not yet described by layers,
  // so it must refuse. It prints its own report, hence a value holding 1 and not a returned error.
  auto refused = run({"fleet", "layers", "check", "--dir", dir.string()}, true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, 1);
  const json failure = json::parse(out_.text());
  EXPECT_EQ(failure["error"].get<std::string>().rfind("the version layers refuse:\n", 0), 0u);
  // The list of problems is only required not to be empty, which leaves the wording and number of
  // the single problems free.
  EXPECT_FALSE(failure["data"]["problems"].empty());

  ASSERT_EQ(run({"fleet", "layers", "migrate", "--dir", dir.string()}), 0);
  // Two files are written: the environment gets 4.2.0, the version p1 and p2 share, and p3 gets a
  // file of its own for 4.1.3.
  EXPECT_EQ(out_.text(),
            "2 file(s) written\nproduction: 1 application version(s) pinned\nproduction: 1 server exception(s)\n");
  // The line that was there stays in place and the versions are added below it. They are quoted,
  // so YAML reads each as a text.
  EXPECT_EQ(read(dir / "environments/production.yaml"), "purpose: production\nversions:\n  portal: \"4.2.0\"\n");
  // The server is p3 in fleet.yaml, but its file is P3.yaml, in capitals. On a file system that
  // tells case apart, a look-up by the lower-case name would miss it.
  EXPECT_EQ(read(dir / "hosts/P3.yaml"),
            "versions:\n  production:\n    portal: {version: \"4.1.3\", reason: \"differed when the layers were introduced\"}\n");
  // fleet.yaml must be the same byte for byte: the migration reads it and writes only the layer
  // files.
  EXPECT_EQ(read(dir / "fleet.yaml"), fleet_yaml);

  // The same check now passes, so what the migration writes is what the check asks for.
  ASSERT_EQ(run({"fleet", "layers", "check", "--dir", dir.string()}, true), 0);
  EXPECT_EQ(data(), json::parse(R"({"problems":[]})"));

  // This test never created the folder "f", so there is no checkout to find there. That is a usage
  // error with 2, unlike the 1 for a checkout whose layers do not agree.
  auto none = run({"fleet", "layers", "migrate", "--dir", env_.temp().file("f").string()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, 2);
  EXPECT_NE(none.error().message.find(": not a tavrel-fleet checkout ("), std::string::npos);
  // The test never signs in, so this also shows that both layer commands work without an identity.
  EXPECT_TRUE(server_.requests().empty());
}

// A checkout whose servers never had an exception has no hosts folder: the write there fails with
// the file's path, and the environment written before it stays written.
TEST_F(FleetTest, LayersMigrateStopsAtAFolderTheCheckoutLacks) {
  // The servers are the same as in the test above, so p3 again needs an exception file. Only the
  // hosts folder it would go into is left out.
  const auto dir = env_.temp().file("bare");
  std::filesystem::create_directories(dir / "environments");
  std::ofstream(dir / "fleet.yaml") << "hosts:\n  p1: {environments: {production: {portal: 4.2.0}}}\n"
                                       "  p2: {environments: {production: {portal: 4.2.0}}}\n"
                                       "  p3: {environments: {production: {portal: 4.1.3}}}\n";
  std::ofstream(dir / "environments/production.yaml") << "purpose: production\n";

  auto refused = run({"fleet", "layers", "migrate", "--dir", dir.string()});
  ASSERT_FALSE(refused);
  // The code is 1 because the command line and the checkout were accepted and it was the writing
  // that failed.
  EXPECT_EQ(refused.error().code, 1);
  EXPECT_EQ(refused.error().message, (dir / "hosts/P3.yaml").string() + ": No such file or directory");
  // The migration must not create the folder on its way to the failure.
  EXPECT_FALSE(std::filesystem::exists(dir / "hosts"));
  std::ifstream written(dir / "environments/production.yaml");
  // The environment file is complete and not cut off, so its write had finished before the
  // server's file was tried. A failed migration can therefore leave a checkout that is changed in
  // part.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "purpose: production\nversions:\n  portal: \"4.2.0\"\n");
}

}  // namespace
}  // namespace tavrel
