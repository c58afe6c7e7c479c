// `tavrel health` as the command table runs it: a real checkout, a loopback GitLab answering
// the reading's routes, the supply services, and the metrics store as a recording fake and as
// Debian's VictoriaMetrics.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/health/health.hpp"
#include "cli/src/health/health_inputs.hpp"
#include "cli/src/health/supply.hpp"
#include "testing/build_dirs.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/fake_supply.hpp"
#include "testing/git_fixture.hpp"
#include "testing/health_scene.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/victoria_metrics.hpp"

namespace tavrel {
namespace {

using health::gitlab_time;
using nlohmann::json;
using testing::RecordedRequest;
using testing::Reply;

// The scene, the commits, the clock and TAVREL_NOW_UNIX are all set from this moment, so ages and
// windows come out the same on any day the tests run.
constexpr std::int64_t kNow = 1700000000;
// Prefix of the project's routes, cut off recorded paths before they are compared.
constexpr const char* kProject = "/api/v4/projects/grp/repo";


// Sets up a pushed clone, a loopback GitLab and loopback supply services, and points the command
// at them through environment variables. A test changes env_ or the fakes, calls run(), then reads
// the records back with lines() or of_type().
class HealthRunTest : public ::testing::Test {
 protected:
  // The steps depend on each other: PATH, the git identity and the commit dates must be in env_
  // before the first git call, and the clone must exist before the lockfile is written into it.
  HealthRunTest() : supply_(services_) {
    env_.inherit("PATH");
    testing::set_git_identity(env_);
    // Fixed dates, 5000 seconds before kNow, instead of the wall clock git would stamp. The
    // leading @ marks the number as seconds since the epoch.
    env_.set("GIT_AUTHOR_DATE", "@" + std::to_string(kNow - 5000) + " +0000");
    env_.set("GIT_COMMITTER_DATE", "@" + std::to_string(kNow - 5000) + " +0000");
    clone_ = testing::make_project_clone(env_, "repo", env_.temp().file("clone"));
    // The one locked package, a Cargo one, behind the ecosystem="cargo" series of the golden
    // gauges.
    env_.temp().write("clone/Cargo.lock", "[[package]]\nname = \"serde\"\nversion = \"1.0.0\"\nsource = \"registry+x\"\n");
    testing::git_in(clone_, env_.build(), {"add", "-A"});
    testing::git_in(clone_, env_.build(), {"commit", "-qm", "lock"});
    // Pushed as well as committed, so that origin's main and the local main hold the same
    // lockfile.
    testing::git_in(clone_, env_.build(), {"push", "-q", "origin", "main"});
    testing::add_health_scene(fake_gitlab_, "grp/repo", kNow);
    testing::add_health_supply(supply_, kNow);

    // HOME lies in the temporary folder, so the cache under it is the test's own. The URLs lead to
    // the loopback servers, and the credentials path names a file the fixture does not write.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", env_.temp().file("home").string()},
             {"TAVREL_NOW_UNIX", std::to_string(kNow)},
             {"TAVREL_GITLAB_HOST", "gitlab.lab.example"},
             {"TAVREL_GITLAB_URL", gitlab_.url()},
             {"TAVREL_GITLAB_TOKEN", "glpat-person"},
             {"TAVREL_DISPATCH_PROJECT", "grp/repo"},
             {"TAVREL_DISPATCHER_CREDENTIALS", env_.temp().file("none.json").string()},
             {"TAVREL_WORKSPACE_DIR", env_.temp().file("workspace").string()},
             {"TAVREL_HEALTH_DEPS_URL", services_.url()},
             {"TAVREL_HEALTH_OSV_URL", services_.url()}}) {
      env_.set(name, value);
    }
    env_.cwd(clone_);
  }

  // Runs `tavrel health ARGS --json` through the command's entry.
  Outcome run(std::vector<std::string> args) {
    // The grammar is built anew for each call, and "health" is put before the arguments so that
    // the parser picks the subcommand as it would on a real command line.
    grammar::Command root("tavrel");
    grammar::Command health("health", "The repository's health as trends");
    add_health_grammar(health);
    root.with_subcommand(std::move(health));
    args.insert(args.begin(), "health");
    grammar::Parsed parsed;
    // A command line the grammar refuses ends here with code 2; the command itself is not entered.
    if (auto error = grammar::parse(root, args, parsed)) return std::unexpected(new_command_error(2, error->message));
    // Each run starts with empty output, so a test that runs the command in a loop sees only the
    // latest records.
    out_.clear();
    // The environment is built at the call, so whatever a test set on env_ before run() takes
    // effect.
    const Env env = env_.build();
    Output output(out_, err_, true);
    LocalRunner runner(env);
    Services services{clock_, runner, curl_client_factory()};
    const std::filesystem::path config = env_.temp().mkdir("config");
    RunContext ctx{output, env, config, services};
    auto outcome = run_health_command(*parsed.matches.subcommand(), ctx);
    // The command only returns its error. The failure record is written here, which is why it is
    // the last line a failing test finds.
    if (!outcome) output.emit_failure(outcome.error());
    return outcome;
  }

  // Splits the output at line breaks and parses each piece as JSON; a line that is not JSON throws
  // and fails the test. The closing line break adds no empty record, because `start` then equals
  // the text's size and the loop ends.
  std::vector<json> lines() const {
    std::vector<json> out;
    std::string text = out_.text();
    for (std::size_t start = 0; start < text.size();) {
      const auto nl = text.find('\n', start);
      out.push_back(json::parse(text.substr(start, nl - start)));
      // A last line without a line break is still taken: find gives npos, substr runs to the end,
      // and `start` jumps past the text.
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }

  // The messages of one kind of record, in the order they were written. A record with no "type"
  // reads as the empty type and is passed over rather than throwing.
  std::vector<std::string> of_type(const std::string& type) const {
    std::vector<std::string> messages;
    for (const auto& line : lines()) {
      if (line.value("type", "") == type) messages.push_back(line.value("message", ""));
    }
    return messages;
  }

  testing::EnvBuilder env_;
  std::filesystem::path clone_;
  testing::LoopbackServer gitlab_;
  // Members are built in the order they are declared, so each fake must stay below the server it
  // is attached to; supply_ likewise needs services_ to exist first.
  testing::FakeGitlab fake_gitlab_{gitlab_};
  testing::LoopbackServer services_;
  testing::FakeSupply supply_;
  testing::FakeClock clock_{static_cast<std::uint64_t>(kNow)};
  StringWriter out_;
  StringWriter err_;
};

// The gauges of the reading above, as the store must receive them.
constexpr std::string_view kGoldenGauges = R"(# HELP tavrel_health_merges_per_day Merges to main per day over the window
# TYPE tavrel_health_merges_per_day gauge
tavrel_health_merges_per_day{} 0.14285714285714285
# HELP tavrel_health_lead_time_seconds Seconds from claim to merge, by quantile
# TYPE tavrel_health_lead_time_seconds gauge
tavrel_health_lead_time_seconds{quantile="0.5"} 3600
tavrel_health_lead_time_seconds{quantile="0.9"} 3600
# HELP tavrel_health_change_failure_rate Reverts plus main pipelines broken by a merge, per merge
# TYPE tavrel_health_change_failure_rate gauge
tavrel_health_change_failure_rate{} 0
# HELP tavrel_health_main_red 1 when main's last pipeline failed
# TYPE tavrel_health_main_red gauge
tavrel_health_main_red{} 0
# HELP tavrel_health_hotspot_score Lines changed times commits of the files that change most
# TYPE tavrel_health_hotspot_score gauge
tavrel_health_hotspot_score{path="README"} 1
# HELP tavrel_health_lizard_findings Lizard findings in main's last gate run
# TYPE tavrel_health_lizard_findings gauge
tavrel_health_lizard_findings{} 3
# HELP tavrel_health_jscpd_findings jscpd findings in main's last gate run
# TYPE tavrel_health_jscpd_findings gauge
tavrel_health_jscpd_findings{} 2
# HELP tavrel_health_flaky_tests Open flaky issues
# TYPE tavrel_health_flaky_tests gauge
tavrel_health_flaky_tests{} 0
# HELP tavrel_health_mutation_score Share of mutants caught in the last nightly run
# TYPE tavrel_health_mutation_score gauge
tavrel_health_mutation_score{} 0.8
# HELP tavrel_health_reverts_per_merge Reverts per merge, by author kind
# TYPE tavrel_health_reverts_per_merge gauge
tavrel_health_reverts_per_merge{author="all"} 0
tavrel_health_reverts_per_merge{author="human"} 0
# HELP tavrel_health_refactor_ratio Updated and removed lines over changed lines, by author kind
# TYPE tavrel_health_refactor_ratio gauge
tavrel_health_refactor_ratio{author="all"} 0
tavrel_health_refactor_ratio{author="human"} 0
# HELP tavrel_health_churn_14d_ratio Share of the window's added lines rewritten or deleted within 14 days, by author kind
# TYPE tavrel_health_churn_14d_ratio gauge
tavrel_health_churn_14d_ratio{author="all"} 0
tavrel_health_churn_14d_ratio{author="human"} 0
# HELP tavrel_health_churn_30d_ratio Share of the window's added lines rewritten or deleted within 30 days, by author kind
# TYPE tavrel_health_churn_30d_ratio gauge
tavrel_health_churn_30d_ratio{author="all"} 0
tavrel_health_churn_30d_ratio{author="human"} 0
# HELP tavrel_health_incidents Incidents (incident label, main is red) in the window, by the author kind that caused them
# TYPE tavrel_health_incidents gauge
tavrel_health_incidents{author="all"} 0
tavrel_health_incidents{author="human"} 0
# HELP tavrel_health_jscpd_per_kloc jscpd findings per thousand lines of main
# TYPE tavrel_health_jscpd_per_kloc gauge
tavrel_health_jscpd_per_kloc{} 2000
# HELP tavrel_health_needs_human Open needs::human issues
# TYPE tavrel_health_needs_human gauge
tavrel_health_needs_human{} 0
# HELP tavrel_health_blocked Open agent::blocked issues
# TYPE tavrel_health_blocked gauge
tavrel_health_blocked{} 0
# HELP tavrel_health_ready Open agent::ready issues
# TYPE tavrel_health_ready gauge
tavrel_health_ready{} 1
# HELP tavrel_health_ready_queue_age_seconds Age of the oldest agent::ready issue
# TYPE tavrel_health_ready_queue_age_seconds gauge
tavrel_health_ready_queue_age_seconds{} 600
# HELP tavrel_health_libyears Libyears of the lockfiles' packages: years between each installed release and the newest
# TYPE tavrel_health_libyears gauge
tavrel_health_libyears{ecosystem="cargo"} 0.999315537303217
# HELP tavrel_health_libyears_oldest Libyears of the most outdated package
# TYPE tavrel_health_libyears_oldest gauge
tavrel_health_libyears_oldest{ecosystem="cargo"} 0.999315537303217
# HELP tavrel_health_osv_open Open vulnerabilities in the gate's last run on main
# TYPE tavrel_health_osv_open gauge
tavrel_health_osv_open{} 1
# HELP tavrel_health_osv_oldest_age_seconds Age of the oldest open vulnerability
# TYPE tavrel_health_osv_oldest_age_seconds gauge
tavrel_health_osv_oldest_age_seconds{} 86400
# HELP tavrel_health_scorecard_check 1 when a Scorecard check passes
# TYPE tavrel_health_scorecard_check gauge
tavrel_health_scorecard_check{check="protected_branch"} 1
tavrel_health_scorecard_check{check="review_required"} 1
tavrel_health_scorecard_check{check="pinned_dependencies"} 1
tavrel_health_scorecard_check{check="dependency_update_tool"} 0
)";

// The full good path: the steps in order, the result record, and exactly one push whose body is
// the golden text.
TEST_F(HealthRunTest, ReadsEverySourceInOrderAndPushesTheGauges) {
  testing::LoopbackServer store;
  // The store answers 204, a success without a body, and the run must take that as a finished
  // push.
  store.on("POST", "/api/v1/import/prometheus", Reply{.status = 204});
  env_.set("TAVREL_HEALTH_METRICS_PUSH", store.url() + "/api/v1/import/prometheus");

  auto outcome = run({"--push"});
  ASSERT_TRUE(outcome) << outcome.error().message;
  // The whole list is compared, so a step that is added, dropped or moved fails here.
  EXPECT_EQ(of_type("step"), (std::vector<std::string>{"reading merges and pipelines from GitLab", "reading git",
                                                       "reading the gate, the nightly run and the board",
                                                       "reading the lockfiles, the vulnerabilities and the project's settings"}));
  const json result = lines().back();
  EXPECT_EQ(result["type"], "result");
  // Samples from different sources: the push flag, the nightly run's score and a project setting.
  // The gauges below cover the rest in detail.
  const json& data = result["data"];
  EXPECT_EQ(data["pushed"], true);
  EXPECT_EQ(data["tests"]["mutation_score"], 0.8);
  EXPECT_EQ(data["supply"]["scorecard"]["protected_branch"]["pass"], true);
  ASSERT_EQ(store.requests().size(), 1u);
  // Compared byte by byte: a changed name, help text, order or number format needs the golden text
  // changed too. Some values can be checked by hand: 0.142857... is 1/7, and 2 jscpd findings at
  // 2000 per thousand lines mean a main of a single line.
  EXPECT_EQ(store.requests()[0].body, kGoldenGauges);
}

// The reading succeeds here and only the store fails, so the warnings must appear while the report
// must not.
TEST_F(HealthRunTest, AFailedPushEndsWithExitSevenAfterTheWarningsAndWithoutAResult) {
  testing::LoopbackServer store;
  store.on("POST", "/api/v1/import/prometheus", Reply{.status = 500, .body = "down"});
  env_.set("TAVREL_HEALTH_METRICS_PUSH", store.url() + "/api/v1/import/prometheus");
  // Approval rules answering 404 are not fatal: the check becomes null and leaves one warning,
  // which this test then looks for.
  fake_gitlab_.fault("GET", "/approval_rules", Reply{.status = 404, .body = "{}"});

  auto outcome = run({"--push"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, exit_code::kUnavailable);
  EXPECT_EQ(outcome.error().message, "the metrics push failed: the push answered 500 Internal Server Error");
  EXPECT_EQ(of_type("warning"), std::vector<std::string>{"review_required is null: the project has no readable approval rules"});
  const json last = lines().back();  // the failure record, and no report before it
  EXPECT_EQ(last["ok"], false);
  EXPECT_EQ(last["data"], nullptr);
  // The failure record repeats the warnings, so a caller that reads only the last line still gets
  // them.
  EXPECT_EQ(last["warnings"], json({"review_required is null: the project has no readable approval rules"}));
  EXPECT_EQ(lines().size(), 6u);  // four steps, the warning, the failure
}

// The counterpart of the failed push: when a read itself is fatal, the error is returned before
// the warnings are emitted, so the output has none although one was met.
TEST_F(HealthRunTest, FatalReadsEndTheRunWithoutTheWarningsMetSoFar) {
  // One fatal read: the route to break and its answer, where the command runs, and what must come
  // back. `message` is matched as a prefix, `next` in full.
  struct Case {
    const char* name;
    std::string route;
    Reply reply;
    bool outside_checkout;
    int code;
    std::string message;
    std::string next;
  };
  const std::string git_next = "run it in a checkout of the repository that has main fetched, or pass --ref";
  // The first case fails on GitLab's answer with code 7. The second fails on git with code 2; its
  // 404 alone would give only a warning.
  const std::vector<Case> cases = {
      {"merge requests not a list", "/merge_requests", Reply{.body = R"({"message":"moved"})"}, false, 7,
       "GitLab: /merge_requests did not answer a list",
       "run the same command again; if it persists GitLab changed its API"},
      {"outside a checkout", "/approval_rules", Reply{.status = 404, .body = "{}"}, true, 2, "git log --since", git_next},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so the requests looked at below belong to this run alone.
    testing::LoopbackServer gitlab;
    testing::FakeGitlab fake(gitlab);
    testing::add_health_scene(fake, "grp/repo", kNow);
    fake.fault("GET", c.route, c.reply);
    // A claim history that cannot be read is a warning met before the failure.
    fake.fault("GET", "/issues/3/resource_label_events", Reply{.status = 500, .body = "{}"});
    env_.set("TAVREL_GITLAB_URL", gitlab.url());
    // The folder "elsewhere" is empty and holds no checkout, which makes the first git read fail.
    env_.cwd(c.outside_checkout ? env_.temp().mkdir("elsewhere") : clone_);
    // A marker in place of the supply cache. Finding it unchanged afterwards shows that a run
    // ended by a fatal read did not rewrite the file.
    env_.temp().write("home/.cache/tavrel/health-supply.json", "{\"kept\":true}");

    auto outcome = run({});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_TRUE(outcome.error().message.starts_with(c.message)) << outcome.error().message;
    EXPECT_EQ(outcome.error().next, c.next);
    EXPECT_TRUE(of_type("warning").empty());
    EXPECT_EQ(env_.temp().read("home/.cache/tavrel/health-supply.json"), "{\"kept\":true}");
    if (c.outside_checkout) {
      // GitLab's merges and pipelines are read before git runs.
      std::vector<std::string> paths;
      // Only the part after the project prefix is kept: "/api/v4/projects/grp/repo/pipelines"
      // becomes "/pipelines".
      for (const auto& request : gitlab.requests()) paths.push_back(request.path.substr(std::string(kProject).size()));
      // With pipelines as the last request, nothing for the gate, the board or the settings was
      // asked after git failed.
      EXPECT_EQ(paths.back(), "/pipelines");
    }
  }
}

// Covers the word that turns pushing off: " OFF " counts despite its capitals and spaces, and it
// wins over the loop's address, which is set on purpose to show that it is not used instead.
TEST_F(HealthRunTest, PushWithoutAnAddressIsRefusedBeforeAnyRequest) {
  env_.set("TAVREL_HEALTH_METRICS_PUSH", " OFF ");
  env_.set("TAVREL_LOOP_METRICS_PUSH", "http://127.0.0.1:1/import");
  auto outcome = run({"--push"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, exit_code::kUsage);
  EXPECT_EQ(outcome.error().message, "--push has no metrics import URL (none set, pushing is off, or no GitLab host)");
  EXPECT_EQ(outcome.error().next,
            "set TAVREL_HEALTH_METRICS_PUSH (https://metrics.<domain>/api/v1/import/prometheus)");
  // The address is judged before the identity and the reading, so GitLab must have seen nothing.
  EXPECT_TRUE(gitlab_.requests().empty());
}

// A ref that git would read as an option (`--output=F` writes F, `--all` reads every branch as
// main) is refused before any request or git call.
TEST_F(HealthRunTest, ARefThatLooksLikeAnOptionIsRefusedBeforeAnything) {
  // The file that the first ref would create if git took it as an option.
  const std::filesystem::path written = env_.temp().file("home/.bashrc");
  // Three shapes of option: a long one with a value, a long one alone, and a short one.
  for (const std::string& ref : {"--output=" + written.string(), std::string("--all"), std::string("-n1")}) {
    SCOPED_TRACE(ref);
    // Joined with "=" so that the parser takes the text as the value of --ref although it begins
    // with a dash.
    auto outcome = run({"--ref=" + ref});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, exit_code::kUsage);
    EXPECT_EQ(outcome.error().message, "--ref is a ref, never an option of git");
    EXPECT_FALSE(std::filesystem::exists(written));
    // The server is shared by the three rounds, so an empty list here also covers the rounds
    // before.
    EXPECT_TRUE(gitlab_.requests().empty());
  }
}

// Below the command's check, every git read still takes the ref as a revision only.
TEST_F(HealthRunTest, TheGitReadsTakeTheRefAsARevisionOnly) {
  // These calls go straight to the git helpers and so pass by check_health_ref. They show that the
  // helpers hold the rule by themselves.
  const std::filesystem::path written = env_.temp().file("written");
  const Env env = env_.build();
  LocalRunner runner(env);
  const std::string ref = "--output=" + written.string();
  auto log = health::git_log_since(runner, clone_, ref, kNow - 86400, {"--format=%H"});
  ASSERT_FALSE(log);
  // The error quotes the git command, which shows the ref standing after --end-of-options. Git
  // reads what follows that marker as a revision or path, so the ref fails as an unknown revision
  // instead of writing a file.
  EXPECT_NE(log.error().message.find("--end-of-options " + ref), std::string::npos) << log.error().message;
  auto names = health::git_ls_tree_names(runner, clone_, ref);
  EXPECT_FALSE(names);
  // This helper reports a failed read as an empty optional, unlike the two above, which return an
  // error.
  EXPECT_EQ(health::git_show_file(runner, clone_, ref, "Cargo.lock"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(written));
}

// Lockfiles under names git quotes in a line (a byte above 0x7F, a `"`, a line break) are listed
// as their bytes, known as lockfiles and read.
TEST_F(HealthRunTest, LockfilesUnderNamesGitQuotesAreListedAndRead) {
  // One name for each trouble: a two-byte UTF-8 letter, a line break that would split a listing
  // read line by line, and a double quote.
  const std::vector<std::string> names = {"caf\xC3\xA9/Cargo.lock", "line\nbreak/Cargo.lock", "q\"x/pnpm-lock.yaml"};
  // Each file's content carries its own name, so reading the wrong file would show in the
  // comparison below.
  for (const std::string& name : names) env_.temp().write("clone/" + name, "lock of " + name);
  testing::git_in(clone_, env_.build(), {"add", "-A"});
  testing::git_in(clone_, env_.build(), {"commit", "-qm", "names"});
  const Env env = env_.build();
  LocalRunner runner(env);
  // HEAD is read because this commit is not pushed; origin's main does not have these files.
  auto listed = health::git_ls_tree_names(runner, clone_, "HEAD");
  ASSERT_TRUE(listed) << listed.error().message;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::find(listed->begin(), listed->end(), name), listed->end());
    EXPECT_TRUE(health::lockfile_kind(name));
    EXPECT_EQ(health::git_show_file(runner, clone_, "HEAD", name), "lock of " + name);
  }
}

// The gauges land in a real VictoriaMetrics with their labels.
TEST_F(HealthRunTest, VictoriaMetricsImportsThePushedGauges) {
  // A real store instead of the recording fake: it shows that the text is accepted as an import
  // and that the labels arrive as labels.
  testing::VictoriaMetrics store;
  env_.set("TAVREL_HEALTH_METRICS_PUSH", store.import_url());

  auto outcome = run({"--push"});
  ASSERT_TRUE(outcome) << outcome.error().message;
  std::map<std::string, json> series;
  for (json line : store.export_series("tavrel_health_.*", 4)) {
    json metric = line["metric"];
    const std::string name = metric["__name__"];
    // The name is taken out of the labels, so the key becomes the name followed by the remaining
    // labels as JSON: `{}` for a gauge without labels, `{"quantile":"0.9"}` for one with.
    metric.erase("__name__");
    series[name + metric.dump()] = line["values"];
  }
  EXPECT_EQ(series.at("tavrel_health_mutation_score{}"), json({0.8}));
  EXPECT_EQ(series.at(R"(tavrel_health_scorecard_check{"check":"protected_branch"})"), json({1}));
  EXPECT_EQ(series.at(R"(tavrel_health_lead_time_seconds{"quantile":"0.9"})"), json({3600}));
  // Compared within 1e-9 instead of digit by digit after the trip through the store. The value
  // equals 365 / 365.25.
  EXPECT_NEAR(series.at(R"(tavrel_health_libyears{"ecosystem":"cargo"})").at(0).get<double>(), 0.9993155373, 1e-9);
}

// The whole report of the fixture repository, under the fixed clock, against GitLab's answers
// for its two merges; testdata/health_days7.json is what `tavrel health --json --days 7` gives.
TEST_F(HealthRunTest, TheFixtureRepositoryGivesTheGoldenReport) {
  const std::filesystem::path folder = env_.temp().mkdir("fixture");
  const std::string script = testing::source_dir() + "/testing/fixtures/health_repo.sh";
  testing::git_in(folder, env_.build(), {"--version"});  // git is there before the script needs it
  const auto made = testing::ProgramDriver(testing::require_program("dash"))
                        .run({script, folder.string(), std::to_string(kNow)}, Env::from_process(), {}, std::chrono::seconds(120));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  env_.cwd(folder / "work");
  // Under --days 7 the two merges fall on different sides of the window's start: number 11 was
  // merged almost 12 days before kNow, number 12 almost 4. Both were merged 7200 seconds after
  // they were created.
  const json merges = json::array(
      {{{"iid", 11}, {"source_branch", "5-login"}, {"merged_at", gitlab_time(kNow - 12 * 86400 + 7200)},
        {"created_at", gitlab_time(kNow - 12 * 86400)}, {"labels", json::array()}, {"author", {{"username", "tavrel-agent"}}}},
       {{"iid", 12}, {"source_branch", "7-fix"}, {"merged_at", gitlab_time(kNow - 4 * 86400 + 7200)},
        {"created_at", gitlab_time(kNow - 4 * 86400)}, {"labels", {"author::codex"}}, {"author", {{"username", "ann"}}}}});
  // Replaces the scene's merge requests with these two. With the claim added below, issue 5 runs
  // from 3600 seconds before creation to 7200 after it, so 10800 seconds from claim to merge.
  fake_gitlab_.fault("GET", "/merge_requests", Reply{.body = merges.dump()});
  // Issue 5 was claimed an hour before its merge request opened; issue 7's history is unreadable.
  fake_gitlab_.add_label_event("grp/repo", 5,
                               {{"action", "add"}, {"label", {{"name", "agent::working"}}},
                                {"created_at", gitlab_time(kNow - 12 * 86400 - 3600)}});

  auto outcome = run({"--days", "7"});
  ASSERT_TRUE(outcome) << outcome.error().message;
  const json data = lines().back()["data"];
  const std::string golden_path = testing::source_dir() + "/cli/src/health/testdata/health_days7.json";
  // With TAVREL_WRITE_GOLDEN set, the file is rewritten from this run before it is read back, so
  // the comparison below then says nothing; look at the file's changes instead.
  if (std::getenv("TAVREL_WRITE_GOLDEN")) {
    std::FILE* f = std::fopen(golden_path.c_str(), "w");
    std::fputs((data.dump(2) + "\n").c_str(), f);
    std::fclose(f);
  }
  std::ifstream golden(golden_path);
  ASSERT_TRUE(golden) << golden_path;
  // Parsed values are compared, so spacing and key order in the golden file do not matter.
  EXPECT_EQ(data, json::parse(golden));
}

}  // namespace
}  // namespace tavrel
