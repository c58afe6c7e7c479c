// A test-only program that sends one reserved reviewer prompt from its own process, so that a
// test can kill it with SIGKILL at any step and run it again:
//   reminder <marker> <head>       the idle reminder with its receipt note
//   continuation <marker> <head>   the one continuation with its reservation note, the merge
//                                   request checked before the note, after it and before the prompt
// Prints "ok" or "stopped: <message>". The reviewer is issue 12's slot "review" (agent
// p-12-review, codex, model gpt-5, general lens, tab w1:t1, started at 1000 in round 1) on merge
// request 7 of g/p; the bot is user 100. GitLab comes from TAVREL_TEST_GITLAB_URL and _TOKEN;
// herdr and the journal's folder from the usual variables.

#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/issues/review/review_continuation.hpp"
#include "cli/src/issues/review/review_reservation.hpp"

namespace {
using namespace tavrel;
using nlohmann::json;

constexpr std::string_view kProject = "g/p";
constexpr std::string_view kAgent = "p-12-review";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tavrel_reservation_driver reminder|continuation <marker> <head>\n";
    return 2;
  }
  const std::string mode = argv[1], marker = argv[2], head = argv[3];
  const Env env = Env::from_process();
  auto client = build_http_client(curl_client_factory(), std::nullopt);
  if (!client) return 1;
  auto api = new_gitlab_api(std::string(env.get("TAVREL_TEST_GITLAB_URL").value_or("")), kProject,
                            std::string(env.get("TAVREL_TEST_GITLAB_TOKEN").value_or("")), *client);
  if (!api) return 1;
  FdWriter out_writer(1), err_writer(2);
  Output out(out_writer, err_writer, false);
  LocalRunner runner(env);
  SystemClock clock;
  JournalContext journal{out, env, runner, clock};
  const json event{{"event", mode == "reminder" ? "review_idle_nudge" : "review_resume_reserved"},
                   {"project", kProject}, {"iid", 12}, {"agent_name", kAgent}, {"sha", head}, {"marker", marker}};
  const ReservedPrompt run{journal, *api, 12, 100, std::string(kAgent), "Post your one REVIEW note for " + head, event};

  std::expected<void, std::string> sent;
  if (mode == "reminder") {
    sent = send_reminder_with_receipt(run, "reviewer p-12-review finished without a verdict; reminded");
  } else if (mode == "continuation") {
    ReviewerIdentityCache identities;
    const ReviewContinuation check{env, *api, true, false, false, std::string(kProject), head, "review",
                                   std::string(kAgent), "codex", "gpt-5", Lens::kGeneral,
                                   json{{"run_tab", "w1:t1"}, {"run_started_at", 1000}, {"run_round", 1}}, 12, 7,
                                   herdr_agent_lookup(runner, env), identities};
    sent = send_reserved_continuation(run, "reserved the one continuation of p-12-review " + marker,
                                      [&] { return check_merge_request_held(check); });
  } else {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  std::cout << (sent ? std::string("ok") : "stopped: " + sent.error()) << std::endl;
  return 0;
}
