// One health reading (`tavrel --json health`, as a person runs it: the built program as a process)
// over a generated repository of 20,000 commits (2,000 issue branches of 9 commits, each merged
// into main, dated back from now) with 2,000 merged merge requests on a loopback HTTPS GitLab,
// against the same git commands (`log --numstat`, `grep`, `ls-tree`, `show`, the window's
// trailers in one `log`) run directly one after another and `curl` of the GitLab reads the
// reading made, measured in the same run. Aim: at most 1.5x. Run by hand:
// build/bench/health/tavrel_health_bench [rounds].

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/best_seconds.hpp"
#include "bench/lib/curl_replay.hpp"
#include "bench/lib/git_bench_env.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/health/health.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "testing/fake_supply.hpp"
#include "testing/external_programs.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"
#include "testing/temp_dir.hpp"

namespace {

using nlohmann::json;
using tavrel::testing::Reply;

// A small run keeps more merge requests than one page holds, so that the walk over the pages runs.
const int kBranches = tavrel::bench::sized(2000, 120);
constexpr int kCommitsPerBranch = 9;
// The program reads the machine's clock: the history is dated from it.
const std::int64_t kNow = static_cast<std::int64_t>(std::time(nullptr));
constexpr std::int64_t kSpan = 13 * 86400;


// A fast-import stream: main grows by one merge per branch; each branch changes a few files.
// fast-import gives a merge its first parent's tree, so the merge repeats the branch's changes.
// The value of `name` in a request's query, or none.
std::optional<std::string> query_value(const std::string& query, std::string_view name) {
  for (std::size_t at = 0; at <= query.size();) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string_view pair = std::string_view(query).substr(at, end - at);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

std::string import_stream() {
  std::string s;
  int mark = 0;
  auto commit = [&](const std::string& ref, std::int64_t t, const std::string& who, const std::string& message,
                    int from, int merge, const std::string& changes) {
    ++mark;
    s += "commit " + ref + "\nmark :" + std::to_string(mark) + "\n";
    s += "author " + who + " " + std::to_string(t) + " +0000\ncommitter " + who + " " + std::to_string(t) + " +0000\n";
    s += "data " + std::to_string(message.size()) + "\n" + message + "\n";
    if (from) s += "from :" + std::to_string(from) + "\n";
    if (merge) s += "merge :" + std::to_string(merge) + "\n";
    s += changes + "\n";
    return mark;
  };
  const std::string person = "Ann <ann@example.com>";
  const std::string agent = "tavrel-agent <agent@example.com>";
  std::string lock = "[[package]]\nname = \"serde\"\nversion = \"1.0.0\"\nsource = \"registry+x\"\n";
  int main_head = commit("refs/heads/main", kNow - kSpan - 100, person, "Start", 0, 0,
                         "M 644 inline Cargo.lock\ndata " + std::to_string(lock.size()) + "\n" + lock);
  for (int b = 1; b <= kBranches; ++b) {
    const std::int64_t base = kNow - kSpan + static_cast<std::int64_t>(b) * kSpan / (kBranches + 1);
    const std::string ref = "refs/heads/" + std::to_string(b) + "-work";
    int head = main_head;
    std::string branch_changes;  // a merge's tree is its first parent's: the merge repeats them
    for (int c = 0; c < kCommitsPerBranch; ++c) {
      const std::string path = "src/m" + std::to_string((b * 7 + c) % 400) + ".rs";
      std::string body = "fn f" + std::to_string(b) + "_" + std::to_string(c) + "() {}\n";
      for (int l = 0; l < (b + c) % 20; ++l) body += "// line " + std::to_string(l) + "\n";
      const std::string message = "Change " + std::to_string(b) + "." + std::to_string(c) +
                                  (b % 2 ? "\n\nCo-Authored-By: Claude <noreply@anthropic.com>" : "");
      const std::string change = "M 644 inline " + path + "\ndata " + std::to_string(body.size()) + "\n" + body;
      branch_changes += change;
      head = commit(ref, base + c, b % 2 ? agent : person, message, head, 0, change);
    }
    main_head = commit("refs/heads/main", base + kCommitsPerBranch, person,
                       "Merge branch '" + std::to_string(b) + "-work' into 'main'", main_head, head, branch_changes);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : tavrel::bench::sized(3, 1);
  tavrel::testing::TempDir dir("health-bench");
  auto vars = tavrel::bench::git_bench_vars(dir);
  const std::filesystem::path repo = dir.mkdir("repo");
  {
    const tavrel::Env env(vars, repo.string());
    tavrel::LocalRunner runner(env);
    tavrel::run_git_capture(runner, repo, "git", {"init", "-q", "-b", "main"});
    tavrel::RunRequest import;
    import.program = "git";
    import.args = {"fast-import", "--quiet"};
    import.cwd = repo;
    import.stdin_bytes = import_stream();
    const auto imported = runner.run(import);
    if (!imported || !imported->success) {
      std::fprintf(stderr, "git fast-import failed: %s\n", imported ? imported->stderr_text.c_str() : "cannot start git");
      return 1;
    }
  }

  tavrel::testing::TestCa ca;
  tavrel::testing::LoopbackServer gitlab(ca);
  json merges = json::array();
  for (int b = kBranches; b >= 1; --b) {
    const std::int64_t merged = kNow - kSpan + static_cast<std::int64_t>(b) * kSpan / (kBranches + 1) + kCommitsPerBranch;
    merges.push_back({{"iid", b}, {"source_branch", std::to_string(b) + "-work"}, {"merged_at", tavrel::health::gitlab_time(merged)},
                      {"created_at", tavrel::health::gitlab_time(merged - 3600)}, {"labels", json::array()},
                      {"author", {{"username", b % 2 ? "tavrel-agent" : "ann"}}}});
  }
  gitlab.on_prefix("GET", "/api/v4/projects/grp/repo/", [&](const tavrel::testing::RecordedRequest& request) {
    const std::string route = request.path.substr(std::string("/api/v4/projects/grp/repo").size());
    // Pages as GitLab serves them: `page` of `per_page` (20 when the query names none).
    const int page = std::max(1, std::atoi(query_value(request.query, "page").value_or("1").c_str()));
    const int per_page = std::clamp(std::atoi(query_value(request.query, "per_page").value_or("20").c_str()), 1, 100);
    if (route == "/merge_requests") {
      json items = json::array();
      for (int i = (page - 1) * per_page; i < std::min<int>(page * per_page, merges.size()); ++i) items.push_back(merges[i]);
      return Reply{.body = items.dump()};
    }
    if (route.ends_with("/resource_label_events") || route == "/issues" || route == "/pipelines" ||
        route == "/approval_rules")
      return Reply{.body = "[]"};
    return Reply{.status = 404, .body = "{}"};
  });
  tavrel::testing::LoopbackServer services;
  tavrel::testing::FakeSupply supply(services);
  supply.add_package("cargo", "serde", {{"1.0.0", "2021-01-01T00:00:00Z", true}});
  vars["TAVREL_HEALTH_DEPS_URL"] = services.url();
  vars["TAVREL_HEALTH_OSV_URL"] = services.url();
  const std::filesystem::path config = dir.mkdir("config");
  if (!tavrel::save_pinned_ca(config, ca.ca_pem())) return std::fprintf(stderr, "cannot pin the authority\n"), 1;
  vars["TAVREL_CONFIG_DIR"] = config.string();
  vars["TAVREL_GITLAB_HOST"] = "gitlab.lab.test";
  vars["TAVREL_GITLAB_URL"] = gitlab.url() + "/";
  vars["TAVREL_GITLAB_TOKEN"] = "glpat-x";
  vars["XDG_STATE_HOME"] = dir.file("state").string();
  vars["XDG_CONFIG_HOME"] = dir.file("xdg-config").string();
  vars.erase("XDG_RUNTIME_DIR");
  const tavrel::Env env(vars, repo.string());

  const std::size_t before = gitlab.requests().size();
  std::size_t first_end = before;
  double reading_best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const auto run = tavrel::testing::run_tavrel({"--json", "health", "--project", "grp/repo", "--ref", "main"}, env, {},
                                                 std::chrono::minutes(10));
    reading_best = std::min(reading_best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (run.exit_code != 0) {
      std::fprintf(stderr, "health failed (exit %d): %s%s\n", run.exit_code, run.out.substr(0, 2000).c_str(), run.err.c_str());
      return 1;
    }
    if (r == 0) first_end = gitlab.requests().size();
  }
  // curl makes the GitLab reads of one reading, in one process.
  const auto replay = tavrel::bench::curl_replay(gitlab.requests(), before, first_end, gitlab.url());
  const std::size_t gets = replay.gets;
  const auto curl_list = dir.write("curl.cfg", replay.config);
  const tavrel::testing::ProgramDriver curl(tavrel::testing::require_program("curl"));
  const std::vector<std::string> curl_args{"-sS", "--cacert", ca.ca_path().string(), "-H", "PRIVATE-TOKEN: glpat-x",
                                           "-K", curl_list.string()};

  // The same git commands, run directly.
  tavrel::LocalRunner runner(env);
  const std::string c = repo.string();
  const std::string since = std::to_string(kNow - 14 * 86400);
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", c});
    return tavrel::run_git_capture(runner, std::nullopt, "git", args);
  };
  // The window's first-parent commits, newest first: the bulk read of their trailers spans the
  // newest down to the oldest, whose own range is one more read.
  std::vector<std::string> first_parents;
  for (std::string_view line :
       tavrel::text_lines(git({"rev-list", "--first-parent", "--since", since, "main"})->stdout_text))
    first_parents.emplace_back(line);
  if (first_parents.size() < 2) {
    std::fprintf(stderr, "the generated window holds fewer than two commits\n");
    return 1;
  }
  const std::string oldest = first_parents.back();
  const double direct_best = tavrel::bench::best_seconds(rounds, [&] {
    git({"log", "main", "--since", since, "--no-merges", "--format=%x1e%ct%x09%s%x09%b"});
    git({"log", "main", "--since", since, "--first-parent", "-m", "-M", "--numstat", "--format=@@%H%x09%ct%x09%s"});
    git({"grep", "-I", "-c", "", "main", "--", ".", ":(exclude)*.lock", ":(exclude)*.md"});
    git({"log", "main", "--since", std::to_string(kNow - 1209600), "--no-renames", "--numstat", "--format=@@%H"});
    git({"log", "-z", "--format=%H %P%x1f%(trailers:key=Co-Authored-By,valueonly)", first_parents.front(), "^" + oldest});
    if (!git({"log", "--format=%(trailers:key=Co-Authored-By,valueonly)", oldest + "^1.." + oldest + "^2"})->success)
      git({"log", "-1", "--format=%(trailers:key=Co-Authored-By,valueonly)", oldest});
    git({"ls-tree", "-r", "--name-only", "main"});
    git({"show", "main:Cargo.lock"});
    if (gets > 0 && curl.run(curl_args, env, {}, std::chrono::minutes(2)).exit_code != 0) std::exit(1);
  });
  std::printf("tavrel health over %d commits and %d merge requests: %.3f s\n", kBranches * (kCommitsPerBranch + 1) + 1,
              kBranches, reading_best);
  std::printf("the same git commands run directly and curl of its %zu GitLab reads: %.3f s\n", gets, direct_best);
  std::printf("ratio: %.2fx (aim: at most 1.5x)\n", reading_best / direct_best);
  return 0;
}
