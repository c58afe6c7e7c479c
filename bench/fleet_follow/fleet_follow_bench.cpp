// `tavrel fleet change show --follow` over a stream of 20,000 progress events and an end, in its
// human form and under `--json`, each against `curl -N` reading the same stream to /dev/null; and `tavrel fleet envs` of an answer with 2,000
// servers against python3 loading the same answer with `json.load`. Both measured in the same
// run, interleaved, against one loopback HTTPS portal; both followers write to /dev/null. Aim: at
// most 1.5x each.
// Run by hand: build/bench/fleet_follow/tavrel_fleet_follow_bench [runs].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/best_seconds.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

namespace {

using nlohmann::json;
using tavrel::testing::ProgramDriver;

// The event count must stay a multiple of kEventsPerPiece, as both sizes here do: change_stream
// sends off a piece only when it is full, so a remainder would never reach the stream although the
// report counts it.
const int kEvents = tavrel::bench::sized(20000, 200);
constexpr int kEventsPerPiece = 100;
// Keep this divisible by kEnvironments. The answer holds kServers / kEnvironments servers per
// environment in integer division, 2000 / 40 = 50 or 80 / 40 = 2, while the report prints kServers
// itself.
const int kServers = tavrel::bench::sized(2000, 80);
constexpr int kEnvironments = 40;

// Builds the server-sent events as ready-made chunks, so that no JSON is serialised while a reader
// is being timed. With 20,000 events that gives 200 pieces of 100 events and one last piece
// holding only the end event.
std::vector<std::string> change_stream() {
  std::vector<std::string> pieces;
  std::string piece;
  for (int i = 0; i < kEvents; ++i) {
    // Server names repeat after 500 events: event 499 names web-499 and event 500 names web-0
    // again.
    const json step = {{"at", "2026-03-07T02:00:04Z"}, {"step", "apply"}, {"server", "web-" + std::to_string(i % 500)},
                       {"status", "running"}, {"code", "applying"}, {"params", json::object()},
                       {"text", "applying web 1.5.0 on web-" + std::to_string(i % 500)}};
    // The empty line closes an event; without it the next event's fields would run into this one.
    piece += "event: progress\ndata: " + step.dump() + "\n\n";
    // A moved-from string has an unspecified value, so it is cleared before the next piece is
    // built in it.
    if ((i + 1) % kEventsPerPiece == 0) pieces.push_back(std::move(piece)), piece.clear();
  }
  const json end = {{"id", 42}, {"state", "done"}, {"plan", {{"summary", {{"text", "update web to 1.5.0"}}}}},
                    {"requested_by", "dev1"}};
  pieces.push_back("event: end\ndata: " + end.dump() + "\n\n");
  return pieces;
}

// Forty environments sharing 2,000 servers, each with the versions, problems and expired
// exceptions of its servers' applications.
std::string environments_answer() {
  json environments = json::array();
  for (int e = 0; e < kEnvironments; ++e) {
    json versions = json::array();
    json expired = json::array();
    // The index restarts in each environment. Application names carry the environment's number and
    // stay distinct (app-0-3, app-1-3), while the targets of the exceptions repeat (srv-3 in
    // both).
    for (int s = 0; s < kServers / kEnvironments; ++s) {
      // Two versions run side by side and only one of them is the desired one, which agrees with
      // at_desired being false.
      versions.push_back({{"application", "app-" + std::to_string(e) + "-" + std::to_string(s)},
                          {"running", {"1.5.0", "1.4.2"}}, {"desired", "1.5.0"}, {"at_desired", false},
                          {"behind", nullptr}, {"latest", nullptr}});
      expired.push_back({{"application", "web"}, {"level", "server"}, {"target", "srv-" + std::to_string(s)},
                         {"reason", "slow link"}, {"until", "2026-01-01"}});
    }
    environments.push_back({{"name", "env-" + std::to_string(e)}, {"servers", kServers / kEnvironments},
                            {"applications", kServers / kEnvironments}, {"pending_changes", 1},
                            {"last_result", {{"ok", true}, {"change_id", e}}}, {"needs_approvals", 1},
                            {"server_problems", {{"failing", 1}, {"unobserved", 2}}}, {"versions", versions},
                            {"expired", expired}});
  }
  return json{{"environments", environments}, {"problems", json::array()}}.dump();
}

// Ends the whole benchmark on a non-zero exit, so a quick failure can't be taken for a good time.
// Each output is cut to 400 bytes, since an answer can be very long.
void check(const tavrel::testing::ProgramResult& result, const char* name) {
  if (result.exit_code != 0) {
    std::fprintf(stderr, "%s failed (exit %d): %.400s%.400s\n", name, result.exit_code, result.out.c_str(),
                 result.err.c_str());
    std::exit(1);
  }
}

// One run of the follow with its output to /dev/null, as curl's goes; a failed run ends the
// benchmark.
double follow_seconds(const std::vector<std::string>& args, const tavrel::Env& env,
                      const std::filesystem::path& cwd) {
  return tavrel::bench::best_seconds(1, [&] {
    const pid_t pid = tavrel::testing::start_tavrel(args, env, cwd, -1, -1);
    int status = 0;
    // The pid is tested first because waitpid with 0 or -1 would wait for some other child. The
    // exit code has a meaning only after a normal exit, so a follower killed by a signal also
    // counts as failed. The status printed is the raw wait status, not the exit code.
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "tavrel fleet change show --follow failed (status %d)\n", status);
      std::exit(1);
    }
  });
}

// Times whole processes, start-up included. The exit check runs inside the timed part, but on
// success it costs a single comparison.
double seconds(int rounds, const ProgramDriver& driver, const std::vector<std::string>& args,
               const tavrel::Env& env, const char* name) {
  return tavrel::bench::best_seconds(rounds, [&] { check(driver.run(args, env), name); });
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number reads as 0 and is raised to 3 runs, as are smaller counts; the
  // default for a small run may be lower.
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : tavrel::bench::sized(10, 1);
  tavrel::testing::TestCa ca;
  tavrel::testing::LoopbackServer server(ca);
  tavrel::testing::Reply stream{200, "", "text/event-stream"};
  stream.chunks = change_stream();
  // The environment and change number in this path must match the arguments of the follow and
  // curl's URL below.
  server.on("GET", "/api/fleet/environments/lab/changes/42/events", stream);
  const std::string answer = environments_answer();
  server.on("GET", "/api/fleet/environments", tavrel::testing::Reply{200, answer});

  tavrel::testing::EnvBuilder env;
  tavrel::testing::sign_in_for_test(env.config_dir(), ca, server.url(), static_cast<std::uint64_t>(std::time(nullptr)));
  // The same bytes the portal serves, so both sides parse an identical document; python3 reads
  // them from disk, without HTTPS.
  env.temp().write("envs.json", answer);
  const tavrel::Env snapshot = env.build();

  const ProgramDriver tavrel_driver(tavrel::testing::tavrel_program());
  const ProgramDriver curl_driver("/usr/bin/curl");
  const ProgramDriver python_driver("/usr/bin/python3");
  const std::vector<std::string> follow{"fleet", "change", "show", "lab", "42", "--follow"};
  std::vector<std::string> follow_json = follow;
  follow_json.push_back("--json");
  // --fail turns an HTTP error into a non-zero exit, which check then catches; otherwise a short
  // error reply would be timed as a full stream. -N stops curl from buffering its output.
  const std::vector<std::string> curl{"-N", "--silent", "--show-error", "--fail", "--cacert", ca.ca_path().string(),
                                      "-H", "authorization: Bearer access-secret", "-o",
                                      "/dev/null", server.url() + "/api/fleet/environments/lab/changes/42/events"};
  const std::vector<std::string> envs{"fleet", "envs"};
  // Under -c, Python's argv[0] is "-c" itself, so the file's path is argv[1].
  const std::vector<std::string> python{"-c", "import json, sys; json.load(open(sys.argv[1]))",
                                        env.temp().file("envs.json").string()};

  // Starting values far above a real time, so that the first round replaces them all.
  double follow_s = 1e9, follow_json_s = 1e9, curl_s = 1e9, envs_s = 1e9, python_s = 1e9;
  // Each round runs all five programs once, so a slow spell of the machine falls on both sides of
  // a ratio. Keeping the minimum drops the rounds that other load disturbed.
  for (int i = 0; i < runs; ++i) {
    follow_s = std::min(follow_s, follow_seconds(follow, snapshot, env.temp().path()));
    follow_json_s = std::min(follow_json_s, follow_seconds(follow_json, snapshot, env.temp().path()));
    curl_s = std::min(curl_s, seconds(1, curl_driver, curl, snapshot, "curl -N"));
    envs_s = std::min(envs_s, seconds(1, tavrel_driver, envs, snapshot, "tavrel fleet envs"));
    python_s = std::min(python_s, seconds(1, python_driver, python, snapshot, "python3 json.load"));
  }
  // Ratios divide best by best, which may come from different rounds: 120 ms against 100 ms prints
  // 1.20x. The aim is only printed; the exit code doesn't depend on it.
  std::printf("fleet change show --follow (%d events): %8.1f ms, curl -N: %8.1f ms, ratio %.2fx (aim <= 1.5x)\n",
              kEvents, follow_s * 1e3, curl_s * 1e3, follow_s / curl_s);
  // Both forms of the follow are held against the same curl time, as they read the same stream.
  std::printf("  the same under --json:         %8.1f ms, curl -N: %8.1f ms, ratio %.2fx (aim <= 1.5x)\n",
              follow_json_s * 1e3, curl_s * 1e3, follow_json_s / curl_s);
  std::printf("fleet envs (%d servers, %zu bytes):   %8.1f ms, json.load: %8.1f ms, ratio %.2fx (aim <= 1.5x)\n",
              kServers, answer.size(), envs_s * 1e3, python_s * 1e3, envs_s / python_s);
  server.stop();
  return 0;
}
