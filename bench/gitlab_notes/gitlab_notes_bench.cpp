// Reading a whole note history as a person's dispatcher run does (`tavrel --json issues dispatch
// --label agent::ready --dry-run`: the built program as a process, which reads every note of a
// blocked issue to see whether a person answered): one `agent::blocked` issue with 1,999 notes
// (20 pages) on a loopback HTTPS GitLab, against `curl --cacert` sending the very GETs the run
// sent (the server's request log), in one process, measured in the same run. No command reads one
// issue's notes alone; the rest of the dry pass is what it costs around the reading. Aim: at most
// 1.3x. Run by hand: build/bench/gitlab_notes/tavrel_gitlab_notes_bench [runs].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/dry_dispatch.hpp"

namespace {

const std::size_t kNotes = tavrel::bench::sized<std::size_t>(1999, 199);
constexpr std::uint64_t kIssue = 9;

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel;
  const int runs = argc > 1 ? std::max(4, std::atoi(argv[1])) : bench::sized(20, 1);
  bench::DryDispatchLab lab;
  if (!lab.ready) return std::fprintf(stderr, "cannot pin the authority\n"), 1;
  const Env snapshot = lab.env.build();
  lab.gitlab.add_issue("g/p", kIssue, {{"title", "t"}, {"state", "opened"}, {"labels", {"agent::blocked", "owner::portal"}}});
  for (std::size_t i = 1; i <= kNotes; ++i)
    lab.gitlab.add_note("g/p", kIssue,
                    {{"body", "a note of an ordinary length, as reviews leave them"},
                     {"created_at", "2026-01-01T00:00:00Z"},
                     {"author", testing::loop_user(testing::kLoopBotId)}});

  const std::string notes_path = "/issues/" + std::to_string(kIssue) + "/notes";
  // Every run must have read every page of the notes.
  const std::size_t pages = (kNotes + 99) / 100;
  auto pass = [&]() {
    const std::size_t before = lab.server.requests().size();
    if (bench::run_dry_dispatch({"--label", "agent::ready", "--min-ready", "0"}, snapshot).is_null()) return false;
    const auto requests = lab.server.requests();
    const auto read = std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                                    [&](const auto& r) { return r.path.ends_with(notes_path); });
    if (static_cast<std::size_t>(read) >= pages) return true;
    std::fprintf(stderr, "the pass read %zu pages of the blocked issue's notes\n", static_cast<std::size_t>(read));
    return false;
  };
  const auto timing = bench::time_against_curl_replay(pass, lab.server, lab.ca, lab.env, runs);
  if (!timing) return 1;
  std::printf("dry pass reading %zu notes (%zu pages; %zu GETs) %.0f us, curl %.0f us, ratio %.2f (aim <= 1.30)\n",
              kNotes, pages, timing->gets, timing->pass_us, timing->curl_us, timing->pass_us / timing->curl_us);
  return 0;
}
