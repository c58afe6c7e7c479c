// `synthetic`: the portal seen from outside. Every chosen check runs against every host, one at a
// time, then the deep health check and the documentation checks once each; after a deploy the
// failing checks get up to three more tries; the results are pushed on request and the summary is
// the result (or, when a check failed, the failure's data).

#include <algorithm>
#include <set>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/plumbing/record_readers.hpp"
#include "cli/src/base/http/base_address.hpp"
#include "cli/src/base/http/given_url.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/http/http_status.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/monitoring/access_check.hpp"
#include "cli/src/monitoring/monitoring.hpp"
#include "cli/src/monitoring/synthetic.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"
#include "cli/src/services/machine/machine_credentials.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel::monitoring {

using grammar::Arg;
using nlohmann::json;

// The first word of each option is the key that read_synthetic_args looks up, so a key must change
// in both places. Hosts and checks get no default here: their absence is what lets the run fall
// back to the environment or the built-in list. The timeout does get one, so it can be read even
// when the option is not given.
void add_synthetic_grammar(grammar::Command& command) {
  command
      .with_arg(Arg::option("hosts", "hosts", "HOSTS",
                            "Hosts to check, comma-separated (default: TAVREL_SYNTHETIC_HOSTS, else " +
                                std::string(kSyntheticDefaultHosts) + ")"))
      .with_arg(Arg::flag("after_deploy", "after-deploy",
                          "Right after a deploy: retry each failing check up to 3 times over 30 s before failing"))
      .with_arg(Arg::option("checks", "checks", "CHECKS",
                            "Checks to run, comma-separated (default: page,health,cli,installer,login,health_deep; "
                            "`entry`, `entry_links`, `first_visit`, `first_day`, `docs_root`, `docs_fr` and `docs_es` "
                            "are also known)"))
      .with_arg(Arg::option("push", "push", "PUSH",
                            "POST the results as Prometheus text to this URL (VictoriaMetrics /api/v1/import/prometheus)"))
      .with_arg(Arg::option("timeout", "timeout", "TIMEOUT", "Seconds for each request")
                    .with_unsigned_range(0, UINT64_MAX)
                    .with_default("10"));
}

// Checks the form of the push address and the timeout only. The host and check lists stay raw text
// here and are split and checked by run_synthetic_command, which also knows their fallbacks.
std::expected<SyntheticArgs, CommandError> read_synthetic_args(const grammar::Matches& matches) {
  SyntheticArgs args;
  args.hosts = matches.value("hosts");
  args.after_deploy = matches.flag("after_deploy");
  args.checks = matches.value("checks");
  // A push address that cannot be read ends the command as a usage error, before any check has
  // run.
  if (auto push = matches.value("push")) {
    auto given = GivenUrl::read(*push, "--push");
    if (!given) return std::unexpected(new_command_error(exit_code::kUsage, std::move(given.error())));
    args.push = std::move(*given);
  }
  // Zero is accepted here; the run raises it to one second before it makes a limit of it.
  args.timeout = TAVREL_TRY(required_count(matches, "timeout"));
  return args;
}

namespace {

// Any number of seconds may be asked for: past what the clock holds, the request waits as long
// as it can, never a wrapped (short or negative) time.
std::chrono::milliseconds request_time_limit(std::uint64_t seconds) {
  // The largest whole number of seconds whose milliseconds still fit. With a 64-bit count that is
  // 9223372036854775, since the maximum is 9223372036854775807 ms; 9223372036854776 s is the first
  // value that saturates. Comparing before multiplying is what keeps the product from overflowing.
  constexpr auto kLongest = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
  if (seconds > kLongest) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000);
}

// What every check of one run shares.
struct SyntheticRun {
  // One client serves the checks, the tiles, the token endpoint and the push, so they share its CA
  // settings.
  std::shared_ptr<HttpClient> client;
  // Kept beside the saturated limit because the timeout message quotes the seconds that were asked
  // for.
  std::uint64_t limit_seconds = 10;
  std::chrono::milliseconds limit{10'000};  // the same, saturated where the clock ends
  // Identities carry the token cached by a sign-in, so they change during the run. That is why the
  // helpers take the run by non-const reference and why the order of the checks decides who reuses
  // a token.
  SyntheticIdentity user;
  SyntheticIdentity developer;
  // Borrowed from the context's services, not owned; it must be set before a check starts, since
  // each check reads it first for its timing.
  Clock* clock = nullptr;
};

// An answer that arrived whole. Its status may be anything, 500 included: judging it is the
// caller's work.
struct Answer {
  std::uint16_t status = 0;
  std::string body;
};

// Sends one GET. The error side holds what kept an answer from arriving (a refused destination, a
// failed request, a broken body), while an unwelcome status comes back as a normal Answer.
std::expected<Answer, std::string> synthetic_get(SyntheticRun& run, const std::string& url,
                                                 const std::optional<std::string>& token) {
  HttpRequest request;
  request.url = url;
  request.time_left = run.limit;
  if (token) {
    auto to = SecretDestination::check(url);
    if (!to) return std::unexpected(std::move(to.error()));
    attach_credential(request, *to, Credential::bearer(*token));
  }
  auto answer = run.client->send(request);
  if (!answer) {
    // This is libcurl's own wording for a timeout, turned into one that names the limit. If the
    // text did not match, the failure would still be reported, through the general branch below.
    if (answer.error().message == "Timeout was reached")
      return std::unexpected("no answer in " + std::to_string(run.limit_seconds) + " s");
    return std::unexpected(answer.error().text());
  }
  // A body that broke off fails the request even when the status was 200, so no judgement is made
  // on half a page.
  if (answer->body_error) return std::unexpected("reading the answer: " + *answer->body_error);
  return Answer{answer->status, std::move(answer->body)};
}

// `path` on the host whose address is `base`: every check's address is made here, and a base
// that would take the path into a query or a fragment asks nothing. No path (the deep health
// check's) asks the address as it was set: it is a whole address, not a base.
std::expected<Answer, std::string> synthetic_at(SyntheticRun& run, const std::string& base, std::string_view path,
                                                const std::optional<std::string>& token) {
  if (path.empty()) return synthetic_get(run, base, token);
  auto url = join_base_address(base, path);
  if (!url) return std::unexpected(url_user_info_masked(base) + " is not a host address: " + url.error());
  return synthetic_get(run, *url, token);
}

// The signed-in GET of the first_day journey. It demands exactly 200, so another 2xx such as 204
// is an error too. A value comes back only after the body has parsed, but its shape is left to the
// caller.
std::expected<json, std::string> synthetic_get_json(SyntheticRun& run, const std::string& base, const std::string& path,
                                                    const std::string& token) {
  auto answer = synthetic_at(run, base, path, token);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(path + " answered " + std::to_string(answer->status) + ", expected 200");
  auto value = records::parse_json_value(answer->body);
  if (!value) return std::unexpected(path + " did not answer JSON");
  return std::move(*value);
}

// Gives "500 Internal Server Error" for 500, and the bare number, without a trailing space, for a
// status that has no known phrase.
std::string status_with_reason(std::uint16_t status) {
  const std::string_view reason = http_reason_phrase(status);
  return std::to_string(status) + (reason.empty() ? "" : " " + std::string(reason));
}

// Having no credentials is kept apart from an error because callers treat them differently: login
// turns the first into a skip and the second into a failure.
struct NoCredentials {};
using Grant = std::variant<NoCredentials, std::string, std::pair<std::string, std::string>>;  // error, (token, user)

// The order of the tests matters. Credentials may be dereferenced only once the identity is known
// to be neither absent nor defective, and a cached token is returned before any request is made.
Grant synthetic_password_grant(SyntheticRun& run, SyntheticIdentity& identity) {
  if (identity.absent()) return NoCredentials{};
  if (identity.defect) return *identity.defect;
  const SyntheticCredentials& c = *identity.credentials;
  // The token's lifetime is not looked at: once obtained it serves later checks until
  // synthetic_fresh_sign_in drops it.
  if (identity.cached_token) return std::pair{*identity.cached_token, c.username};
  std::vector<BodyMember> form = {plain_member("grant_type", "password"), plain_member("client_id", c.client_id),
                                  plain_member("username", c.username), secret_member("password", c.password)};
  // Without a client secret the form has no such member at all, rather than an empty one.
  if (c.client_secret) form.push_back(secret_member("client_secret", *c.client_secret));
  // The rule was asked when the record was read; asked again here, where the password leaves.
  auto to = SecretDestination::check(c.token_url);
  if (!to) return "token endpoint: " + to.error();
  HttpRequest request = secret_request("POST", *to, Credential::form(std::move(form)));
  request.time_left = run.limit;
  auto answer = run.client->send(request);
  if (!answer) return "token endpoint: " + answer.error().text();
  // Any 2xx is taken as an answer worth parsing. The refusal quotes the status alone and leaves
  // the endpoint's body out of the report.
  if (answer->status < 200 || answer->status > 299)
    return "the token endpoint answered " + status_with_reason(answer->status) +
           ": the synthetic user's password grant is refused";
  auto value = records::parse_json_value(answer->body);
  if (!value) return std::string("the token endpoint answered something else than JSON");
  // The tests go from outside in because nlohmann's operator[] throws on an array or a number and,
  // on a non-const object, inserts a null for a missing key. A token that is not a string counts
  // as missing.
  if (!value->is_object() || !value->contains("access_token") || !(*value)["access_token"].is_string())
    return std::string("the token endpoint gave no access_token");
  // Cached only after every test has passed, so a failed grant leaves the cache empty and the next
  // check that needs a token asks again.
  identity.cached_token = (*value)["access_token"].get<std::string>();
  return std::pair{*identity.cached_token, c.username};
}

// Journeys use this so that their sign-in step times a real grant instead of a cache hit. The new
// token stays cached, so a login check that follows first_visit needs no further grant.
Grant synthetic_fresh_sign_in(SyntheticRun& run, SyntheticIdentity& identity) {
  identity.cached_token.reset();
  return synthetic_password_grant(run, identity);
}

// A clock reading before the start gives 0; without that test the negative difference would turn
// into a huge unsigned number. Fractions are cut off, so 1.9 ms counts as 1.
std::uint64_t elapsed_ms(SyntheticRun& run, std::chrono::steady_clock::time_point since) {
  const auto now = run.clock->steady_now();
  if (now < since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// Makes a journey's row. An error text alone decides between ok and failed. The finished steps go
// in twice, as data and as a readable detail: entry 7 and sign_in 0 become "entry 7 ms; sign_in 0
// ms".
SyntheticCheck finish_synthetic_check(SyntheticRun& run, std::string name, std::chrono::steady_clock::time_point start,
                            std::optional<std::uint16_t> status, std::optional<std::string> error,
                            std::vector<std::pair<std::string, std::uint64_t>> steps) {
  SyntheticCheck check;
  check.name = std::move(name);
  check.ms = elapsed_ms(run, start);
  check.outcome = error ? SyntheticOutcome::kFail : SyntheticOutcome::kOk;
  std::string detail;
  for (const auto& [step, ms] : steps) detail += (detail.empty() ? "" : "; ") + step + " " + std::to_string(ms) + " ms";
  check.detail = detail;
  check.status = status;
  check.error = std::move(error);
  // Moved last, because the detail above is built from the same steps.
  check.steps = std::move(steps);
  return check;
}

// Makes a row without steps or detail. It knows no skipped outcome: with no error it says ok, so a
// caller that skips must overwrite the outcome afterwards, as run_host_check does for login.
SyntheticCheck simple_row(SyntheticRun& run, std::string name, std::chrono::steady_clock::time_point start,
                          std::optional<std::uint16_t> status, std::optional<std::string> error) {
  SyntheticCheck check;
  check.name = std::move(name);
  check.ms = elapsed_ms(run, start);
  check.outcome = error ? SyntheticOutcome::kFail : SyntheticOutcome::kOk;
  check.status = status;
  check.error = std::move(error);
  return check;
}

// Asks for the entry answer, then for each tile's address in turn. The row's status is that of
// /api/entry, never a tile's, and its time covers the tile requests too, as the start is taken
// before the first one.
SyntheticCheck entry_links(SyntheticRun& run, const std::string& base) {
  const auto start = run.clock->steady_now();
  auto answer = synthetic_at(run, base, "/api/entry", std::nullopt);
  if (!answer) return simple_row(run, "entry_links", start, std::nullopt, answer.error());
  if (answer->status != 200)
    return simple_row(run, "entry_links", start, answer->status,
                      "/api/entry answered " + std::to_string(answer->status) + ", expected 200");
  auto tiles = read_entry_tiles(answer->body);
  if (!tiles) return simple_row(run, "entry_links", start, answer->status, tiles.error());
  std::vector<TileProbe> probes;
  for (const EntryTile& tile : *tiles) {
    // A tile's address is whole already, so it skips the joining in synthetic_at. No token goes
    // along, because the addresses come out of an answer. A tile that cannot be reached is
    // recorded and the loop goes on, so one dead tile does not hide the others.
    auto reached = synthetic_get(run, tile.url, std::nullopt);
    probes.push_back({tile, reached ? std::variant<std::uint16_t, std::string>(reached->status)
                                    : std::variant<std::uint16_t, std::string>(reached.error())});
  }
  // The judgement gives two texts: the detail, which covers the tiles that passed as well, and the
  // error, which is there only if the check failed.
  auto [detail, error] = judge_entry_links(probes);
  SyntheticCheck check = simple_row(run, "entry_links", start, answer->status, std::move(error));
  check.detail = std::move(detail);
  return check;
}

// A journey's timing: its start, the timer of the step under way, the finished steps and the
// status of the last answer it counts.
struct Journey {
  // Members are initialised in the order they are declared, so start_ has to stay declared before
  // timer_, which copies it. The first step is then measured from the journey's start.
  Journey(SyntheticRun& run, std::string name)
      : run_(run), name_(std::move(name)), start_(run.clock->steady_now()), timer_(start_) {}
  // Called once a step has succeeded. A failing step therefore does not appear among the steps,
  // which shows how far the journey got.
  void step(const char* name) {
    steps_.emplace_back(name, elapsed_ms(run_, timer_));
    timer_ = run_.clock->steady_now();
  }
  // Copies the name and the steps instead of moving them. The total time runs from the journey's
  // start, so it includes the failing step that the list leaves out.
  SyntheticCheck finish(std::optional<std::string> error = std::nullopt) {
    return finish_synthetic_check(run_, name_, start_, status, std::move(error), steps_);
  }
  // Set by the journey itself before it judges an answer, so a bad status is shown in the row.
  // When a later request gets no answer, the earlier status stays.
  std::optional<std::uint16_t> status;

 private:
  SyntheticRun& run_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point timer_;
  std::vector<std::pair<std::string, std::uint64_t>> steps_;
};

// Walks from the anonymous page through the entry answer and the sign-in to /api/me, and stops at
// the first failure. Each error starts with the stage it came from, such as "entry: ".
SyntheticCheck first_visit(SyntheticRun& run, const std::string& base) {
  Journey journey(run, "first_visit");
  auto fail = [&](std::string error) { return journey.finish(std::move(error)); };
  auto page = synthetic_at(run, base, "/", std::nullopt);
  if (!page) return fail("anonymous page: " + page.error());
  journey.status = page->status;
  if (auto objection = judge_synthetic_answer("page", page->status, page->body, std::nullopt))
    return fail("anonymous page: " + *objection);
  journey.step("anonymous_page");
  auto entry = synthetic_at(run, base, "/api/entry", std::nullopt);
  if (!entry) return fail("entry: " + entry.error());
  journey.status = entry->status;
  if (entry->status != 200) return fail("entry: /api/entry answered " + std::to_string(entry->status) + ", expected 200");
  if (auto objection = judge_anonymous_entry(entry->body)) return fail("entry: " + *objection);
  journey.step("entry");
  const Grant grant = synthetic_fresh_sign_in(run, run.user);
  // Without credentials the journey ends well after its two anonymous steps, where the login check
  // would be skipped.
  if (std::holds_alternative<NoCredentials>(grant)) return journey.finish();
  if (const auto* error = std::get_if<std::string>(&grant)) return fail("sign-in: " + *error);
  journey.step("sign_in");
  // These names refer into grant, so it has to live as long as they are used.
  const auto& [token, username] = std::get<std::pair<std::string, std::string>>(grant);
  auto me = synthetic_at(run, base, "/api/me", token);
  if (!me) return fail("me: " + me.error());
  journey.status = me->status;
  // Judged by the login rule with the name that signed in: a 200 that describes another user is
  // still a failure.
  if (auto objection = judge_synthetic_answer("login", me->status, me->body, username)) return fail("me: " + *objection);
  journey.step("me");
  return journey.finish();
}

// This journey begins with the sign-in, so without a developer identity nothing is left to try and
// the row is a skip. A defective credentials file is not absent and does fail, at the sign-in
// step.
SyntheticCheck first_day(SyntheticRun& run, const std::string& base) {
  if (run.developer.absent()) {
    SyntheticCheck skipped;
    skipped.name = "first_day";
    skipped.outcome = SyntheticOutcome::kSkip;
    return skipped;
  }
  Journey journey(run, "first_day");
  auto fail = [&](std::string error) { return journey.finish(std::move(error)); };
  const Grant grant = synthetic_fresh_sign_in(run, run.developer);
  if (std::holds_alternative<NoCredentials>(grant)) return fail("sign_in: no credentials");
  if (const auto* error = std::get_if<std::string>(&grant)) return fail("sign_in: " + *error);
  journey.step("sign_in");
  const std::string token = std::get<std::pair<std::string, std::string>>(grant).first;
  auto cli = synthetic_get_json(run, base, "/api/dev/cli", token);
  if (!cli) return fail("dev_cli: " + cli.error());
  // synthetic_get_json succeeds on 200 alone and does not hand the status back, so it is written
  // here. The later steps leave it as it is.
  journey.status = 200;
  journey.step("dev_cli");
  auto definitions = synthetic_get_json(run, base, "/api/dev/definitions", token);
  if (!definitions) return fail("definitions: " + definitions.error());
  // The type tests come before the lookups, which would throw on a value that is not an object. An
  // empty list fails as well: a first day needs at least one definition.
  if (!definitions->is_object() || !definitions->contains("definitions") || !(*definitions)["definitions"].is_array() ||
      (*definitions)["definitions"].empty())
    return fail("definitions: /api/dev/definitions lists no definition");
  journey.step("definitions");
  auto environments = synthetic_get_json(run, base, "/api/dev/environments", token);
  if (!environments) return fail("environments: " + environments.error());
  // Only the shape is asked for here. Unlike the definitions, an empty list of environments
  // passes, as long as `queue` is an object.
  if (!environments->is_object() || !environments->contains("environments") || !(*environments)["environments"].is_array() ||
      !environments->contains("queue") || !(*environments)["queue"].is_object())
    return fail("environments: the answer has no `environments` and `queue`");
  journey.step("environments");
  return journey.finish();
}

// The path a one-request check asks for. The empty path of health_deep tells synthetic_at to use
// the address as it is set. The last line serves page and docs_root, and would also serve any new
// name that is not given its own line here.
std::string simple_path(std::string_view check) {
  if (check == "health") return "/api/health";
  if (check == "entry") return "/api/entry";
  if (check == "cli") return "/cli/SHA256SUMS";
  if (check == "installer") return "/install.sh";
  if (check == "health_deep") return "";
  if (check == "login") return "/api/me";
  if (check == "docs_fr") return "/fr/";
  if (check == "docs_es") return "/es/";
  return "/";
}

// The single way into a check, for the first pass and for the retries after a deploy. The three
// composite checks are sent on first; the rest make one GET and have it judged.
SyntheticCheck run_host_check(SyntheticRun& run, const std::string& name, const std::string& base) {
  if (name == "entry_links") return entry_links(run, base);
  if (name == "first_visit") return first_visit(run, base);
  if (name == "first_day") return first_day(run, base);
  const auto start = run.clock->steady_now();
  std::optional<std::string> token;
  std::optional<std::string> username;
  if (name == "login") {
    const Grant grant = synthetic_password_grant(run, run.user);
    if (std::holds_alternative<NoCredentials>(grant)) {
      // simple_row reports ok when there is no error, so the outcome has to be replaced to make
      // this a skip.
      SyntheticCheck skipped = simple_row(run, name, start, std::nullopt, std::nullopt);
      skipped.outcome = SyntheticOutcome::kSkip;
      return skipped;
    }
    if (const auto* error = std::get_if<std::string>(&grant)) return simple_row(run, name, start, std::nullopt, *error);
    std::tie(token, username) = std::get<std::pair<std::string, std::string>>(grant);
  }
  auto answer = synthetic_at(run, base, simple_path(name), token);
  if (!answer) return simple_row(run, name, start, std::nullopt, answer.error());
  // The user name is set for login only; the other checks pass none to the judgement.
  return simple_row(run, name, start, answer->status, judge_synthetic_answer(name, answer->status, answer->body, username));
}

// Splits at commas, trims blanks and drops empty items, so "a, ,b" gives a and b, and " , ," gives
// an empty list, which the callers refuse. Duplicates are kept.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  std::size_t at = 0;
  while (true) {
    const auto comma = text.find(',', at);
    const std::string item(trim_unicode_space(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return items;
}

std::string escaped_name(std::string_view name) {
  std::string text = "\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') text += '\\', text += static_cast<char>(c);
    else if (c == '\n') text += "\\n";
    else if (c == '\t') text += "\\t";
    else if (c == '\r') text += "\\r";
    else if (c < 0x20 || c == 0x7f) text += "\\u{" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15] + "}";
    else text += static_cast<char>(c);
  }
  return text + "\"";
}

std::string known_checks() {
  std::string text;
  for (std::string_view name : kSyntheticChecks) text += (text.empty() ? "" : ", ") + std::string(name);
  return text;
}

// Names the checks that the loop over the hosts must leave out. The run picks the documentation
// checks by their "docs_" prefix, so a new one has to be added here as well, or it would also run
// against every host.
bool runs_once(std::string_view check) {
  return check == "health_deep" || check == "docs_root" || check == "docs_fr" || check == "docs_es";
}

// Builds the one object that serves both as the result of a good run and as the data of a failed
// one, so readers find the same shape in either case.
json summary_json(const std::vector<SyntheticHost>& hosts, bool ok, bool after_deploy) {
  json list = json::array();
  for (const SyntheticHost& host : hosts) {
    json checks = json::array();
    for (const SyntheticCheck& check : host.checks) checks.push_back(synthetic_check_json(check));
    list.push_back({{"host", host.host}, {"checks", std::move(checks)}});
  }
  return {{"ok", ok}, {"after_deploy", after_deploy}, {"hosts", std::move(list)}};
}

// A skipped check does not count as failed, so it neither starts a retry nor fails the command.
bool any_failed(const std::vector<SyntheticHost>& hosts) {
  for (const SyntheticHost& host : hosts)
    for (const SyntheticCheck& check : host.checks)
      if (check.outcome == SyntheticOutcome::kFail) return true;
  return false;
}

}  // namespace

// Hosts and checks are validated in full before the client is built, so a bad list sends no
// request. The first pass comes next, then the retries, the push and the summary, each working on
// the rows as the one before left them.
Outcome run_synthetic_command(const grammar::Matches& matches, RunContext& ctx) {
  const SyntheticArgs args = TAVREL_TRY(read_synthetic_args(matches));
  const std::string portal_host = split_list(kSyntheticDefaultHosts).front();
  std::string hosts_text(kSyntheticDefaultHosts);
  // The option wins over the environment, and that over the built-in list. An option that holds
  // only blanks and commas is not replaced by a fallback; it is refused below.
  if (args.hosts) hosts_text = *args.hosts;
  else if (auto set = ctx.env.get_nonempty("TAVREL_SYNTHETIC_HOSTS")) hosts_text = std::string(*set);
  const std::vector<std::string> hosts = split_list(hosts_text);
  if (hosts.empty())
    return std::unexpected(with_next_hint(new_command_error(exit_code::kUsage, "no hosts to check"),
                                          shown_command({"tavrel", "synthetic", "--hosts", portal_host})));

  // Each check puts its path after the host's address: a host that is no base address (a
  // query, a fragment, a user, a port past 65535) would have it ask another place.
  for (const std::string& host : hosts)
    if (const std::string base = host_base_url(host); auto why = base_address_refusal(base))
      return std::unexpected(with_next_hint(
          new_command_error(exit_code::kUsage, url_user_info_masked(base) + " is not a host to check: " + *why),
          shown_command({"tavrel", "synthetic", "--hosts", portal_host})));

  std::set<std::string_view> chosen;
  for (const std::string& name : split_list(args.checks.value_or(std::string(kDefaultSyntheticChecks)))) {
    auto known = std::find(std::begin(kSyntheticChecks), std::end(kSyntheticChecks), name);
    if (known == std::end(kSyntheticChecks))
      return std::unexpected(with_next_hint(
          new_command_error(exit_code::kUsage, "unknown check " + escaped_name(name) + "; known: " + known_checks()),
          "tavrel synthetic --checks page,health,cli,installer,login,health_deep,entry,entry_links,first_visit,first_day"));
    // The view kept is the one into kSyntheticChecks, not one into the split list, whose strings
    // are gone after the loop. The set also drops names given twice.
    chosen.insert(*known);
  }
  // Rebuilt in the order of kSyntheticChecks, whatever order was typed: "login,page,page" runs
  // page and then login. The reuse of tokens between checks relies on this fixed order.
  std::vector<std::string> checks;
  for (std::string_view name : kSyntheticChecks)
    if (chosen.contains(name)) checks.emplace_back(name);
  if (checks.empty())
    return std::unexpected(with_next_hint(new_command_error(exit_code::kUsage, "no checks to run"),
                                          "tavrel synthetic --checks page,health"));

  const std::string deep_url = std::string(ctx.env.get_nonempty("TAVREL_SYNTHETIC_DEEP_URL").value_or(kSyntheticDeepHealthUrl));
  const std::string docs_url = ctx.env.get_nonempty("TAVREL_SYNTHETIC_DOCS_URL")
                                   ? std::string(*ctx.env.get_nonempty("TAVREL_SYNTHETIC_DOCS_URL"))
                                   : "https://docs." + split_list(kSyntheticDefaultHosts).back();
  // Brought to the same form as a host's address, since the documentation checks put their paths
  // after it. An unfit address is not a usage error here: it shows up as a failure in the check's
  // own row.
  const std::string docs_base = host_base_url(docs_url);
  const auto scheme = docs_base.find("://");
  const std::string docs_host = scheme == std::string::npos ? "" : docs_base.substr(scheme + 3);

  SyntheticRun run;
  run.clock = &ctx.services.clock;
  // A limit of zero is raised to one second, so each request gets some time to be answered.
  run.limit_seconds = std::max<std::uint64_t>(1, args.timeout);
  run.limit = request_time_limit(run.limit_seconds);
  // Held in a named variable because the client builder is given only a view of the text.
  const auto pinned = read_pinned_ca(ctx.config_dir);
  auto client = build_http_client(ctx.services.http, pinned ? std::optional<std::string_view>(*pinned) : std::nullopt);
  if (!client) return std::unexpected(new_command_error(exit_code::kUnexpected, client.error().text()));
  run.client = *client;
  // Both identities are loaded whatever checks were chosen, so a warning about the developer's
  // file can appear in a run that only does login.
  run.user = load_synthetic_credentials(synthetic_credentials_path(ctx.env, ctx.config_dir));
  run.developer = load_synthetic_credentials(synthetic_dev_credentials_path(ctx.env, ctx.config_dir));
  for (const SyntheticIdentity* identity : {&run.user, &run.developer})
    if (identity->warning) ctx.out.emit_warning(*identity->warning);
  // Digits only (a leading "+" allowed): anything else, blanks included, waits the default.
  NumberBounds retry_bounds = kWaitSeconds;
  retry_bounds.blanks_around = false;
  const std::uint64_t retry_wait = number_setting_or(ctx.env, "TAVREL_SYNTHETIC_RETRY_SECONDS", 10, retry_bounds);

  std::vector<SyntheticHost> results;
  for (const std::string& host : hosts) {
    SyntheticHost result{host, {}};
    for (const std::string& check : checks)
      if (!runs_once(check)) result.checks.push_back(run_host_check(run, check, host_base_url(host)));
    // A host is listed even when none of the chosen checks run per host. With health_deep alone,
    // the host comes first with no checks and "internal" follows it.
    results.push_back(std::move(result));
  }
  if (chosen.contains("health_deep")) results.push_back({"internal", {run_host_check(run, "health_deep", deep_url)}});
  // The documentation checks share one row group, added only if at least one of them was chosen.
  SyntheticHost docs{docs_host, {}};
  for (const std::string& check : checks)
    if (check.starts_with("docs_")) docs.checks.push_back(run_host_check(run, check, docs_base));
  if (!docs.checks.empty()) results.push_back(std::move(docs));

  const bool after_deploy = args.after_deploy;
  if (after_deploy) {
    // Each pass waits once and then repeats the failures together, so the default wait of 10 s
    // adds up to 30 s over three passes. The loop ends as soon as nothing fails.
    for (int attempt = 1; attempt <= 3 && any_failed(results); ++attempt) {
      ctx.out.emit_step("some checks failed right after the deploy: again in " + std::to_string(retry_wait) + " s (" +
                        std::to_string(attempt) + "/3)");
      ctx.services.clock.sleep_for(std::chrono::seconds(retry_wait));
      for (SyntheticHost& host : results) {
        // A result keeps only its label, so the address is worked out again from it, the same way
        // as in the first pass.
        const std::string base = host.host == "internal" ? deep_url : host.host == docs_host ? docs_base : host_base_url(host.host);
        // A failed row is replaced where it stands, which keeps the order of the report; passed
        // and skipped ones are not asked again. The name is passed by reference out of the row
        // being replaced, which works because the assignment happens after the call returns.
        for (SyntheticCheck& check : host.checks)
          if (check.outcome == SyntheticOutcome::kFail) check = run_host_check(run, check.name, base);
      }
    }
  }

  // Collected after the retries, so a check that recovered is not listed. A label reads like
  // "internal/health_deep".
  std::vector<std::string> failed;
  for (const SyntheticHost& host : results)
    for (const SyntheticCheck& check : host.checks)
      if (check.outcome == SyntheticOutcome::kFail) failed.push_back(host.host + "/" + check.name);

  // Pushes the final state, failures included. A push that fails gives a warning and leaves the
  // outcome of the command to the checks.
  if (const auto& push = args.push) {
    HttpRequest request = push->request("POST");
    request.headers = {{"content-type", "text/plain"}};
    request.body = push_synthetic_metrics(results, ctx.services.clock.unix_seconds());
    request.time_left = run.limit;
    auto answer = run.client->send(request);
    if (!answer) ctx.out.emit_warning("push: " + answer.error().text());
    else if (answer->status < 200 || answer->status > 299)
      ctx.out.emit_warning("push: " + push->url() + " answered " + status_with_reason(answer->status));
  }

  const json summary = summary_json(results, failed.empty(), after_deploy);
  if (failed.empty()) return ctx.out.emit_result(summary, render_synthetic_report(results));
  // A failed command has no result to print, so people get the table on the error stream. In JSON
  // mode the same rows travel as the error's data instead.
  if (!ctx.out.is_json()) ctx.out.write_human(Output::Stream::err, render_synthetic_report(results));
  std::string labels;
  for (const std::string& label : failed) labels += (labels.empty() ? "" : ", ") + label;
  return std::unexpected(with_error_data(
      with_next_hint(new_command_error(exit_code::kPathUnreachable, "failed: " + labels),
                     "tavrel synthetic --after-deploy, then the portal's log: journalctl -u lab-portal"),
      summary));
}

}  // namespace tavrel::monitoring
