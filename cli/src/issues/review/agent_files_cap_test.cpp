// Every reader of the files an agent wrote (the usage limit, the session's model, the metrics'
// tokens, the tool errors), run in a child whose address space is capped: an endless line and a
// short line of millions of values cost them no more than one line's cap, and each reads on past
// them. (The lowest folder that sees all four readers.)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/review/review_observe.hpp"
#include "cli/src/services/agent_transcripts/tool_errors.hpp"
#include "cli/src/services/agent_transcripts/usage_limit.hpp"
#include "cli/src/services/dispatch_journal/loop_metrics.hpp"
#include "testing/env_builder.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kEndless = std::uint64_t{256} << 20;
constexpr std::uint64_t kHeadroom = std::uint64_t{128} << 20;

// `before`, a sparse run of zero bytes without a line end, then `after`.
void write_endless(const fs::path& file, const std::string& before, const std::string& after) {
  fs::create_directories(file.parent_path());
  { std::ofstream(file, std::ios::binary) << before; }
  fs::resize_file(file, before.size() + kEndless);
  std::ofstream(file, std::ios::binary | std::ios::app) << after;
}

std::uint64_t address_space_now() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// `work` run in a child under the cap: its answer, or what failed there.
std::string run_capped(const std::function<json()>& work) {
  int ends[2];
  if (pipe(ends) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    const rlim_t cap = address_space_now() + kHeadroom;
    const rlimit limit{cap, cap};
    std::string answer;
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
      answer = "no cap";
    } else {
      try {
        answer = work().dump();
      } catch (const std::exception& e) {
        answer = std::string("failed: ") + e.what();
      }
    }
    (void)!write(ends[1], answer.data(), answer.size());
    _exit(0);
  }
  close(ends[1]);
  std::string answer;
  char block[4096];
  for (ssize_t got; (got = read(ends[0], block, sizeof block)) > 0;) answer.append(block, static_cast<std::size_t>(got));
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the child was killed by signal " + std::to_string(WTERMSIG(status));
  return answer;
}

TEST(AgentFilesUnderAMemoryCap, EveryTranscriptReaderPassesOverWhatIsPastItsCapAndReadsOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory takes the address space a cap would bound: the cap is measured in
  // the trees built without one.
  GTEST_SKIP() << "an address-space cap does not hold under a sanitizer";
#endif
  testing::TempDir dir;
  const Env env = testing::EnvBuilder(dir, {{"CLAUDE_CONFIG_DIR", dir.file("claude").string()},
                                            {"CODEX_HOME", dir.file("codex").string()}})
                      .build();
  const std::uint64_t now = system_unix_time();
  const std::string worktree = "/w/p-12";
  // Short in bytes, three million values: every reader's first look finds what it seeks there.
  std::string values = R"({"type":"assistant","message":"usage limit reached","tool_use":1,"model":1,"usage":1,)"
                       R"("total_token_usage":1,"x":[)";
  for (int i = 0; i < 3'000'000; ++i) values += i ? ",{}" : "{}";
  values += "]}\n";
  const std::string model_line =
      json{{"type", "assistant"},
           {"message", {{"id", "m1"}, {"model", "claude-opus-4-1"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 9}}}}}}
          .dump();
  const std::string limit_line = json{{"type", "system"},
                                      {"timestamp", format_unix_time(now - 60)},
                                      {"content", "usage limit reached|" + std::to_string(now + 4000)}}
                                     .dump();
  const std::string meta = json{{"type", "session_meta"}, {"payload", {{"cwd", worktree}}}}.dump() + "\n";
  const std::string tokens =
      json{{"payload", {{"info", {{"total_token_usage", {{"input_tokens", 200}, {"cached_input_tokens", 130},
                                                          {"output_tokens", 50}}}}}}}}
          .dump();
  write_endless(dir.file("claude/projects/-w-p-12/a.jsonl"), values, "\n" + model_line + "\n" + limit_line + "\n");
  write_endless(dir.file("codex/sessions/2027/01/rollout-a.jsonl"), meta + values, "\n" + tokens + "\n");
  write_endless(dir.file("codex/sessions/2027/01/rollout-b.jsonl"), "", "\n" + meta + tokens + "\n");
  // A tool's output is a text the agent's line carries, read as JSON once more: the same values,
  // one short string in the line, then a failing call the tool errors still find.
  const auto output_of = [](const std::string& output) {
    return json{{"payload", {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", output}}}}.dump() + "\n";
  };
  {
    std::ofstream(dir.file("codex/sessions/2027/01/rollout-c.jsonl"), std::ios::binary)
        << meta << output_of(values.substr(values.find('['), values.rfind(']') - values.find('[') + 1))
        << output_of(json{{"output", "boom"}, {"metadata", {{"exit_code", 1}}}}.dump());
  }

  const std::string answer = run_capped([&] {
    std::size_t warnings = 0;
    const AgentLineSkipped count = [&](std::string) { ++warnings; };
    const TranscriptPlaces places = TranscriptPlaces::of_unnamed_run(env);
    UsageLimitReading reading(env, now, count);
    const UsageLimit claude = reading.latest({{"claude", worktree, places}});
    const UsageLimit codex = reading.latest({{"codex", worktree, places}});
    json out{{"limit", claude.in_force ? json(claude.reset) : json(nullptr)},
             {"codex_limit", codex.in_force},
             {"model", claude_session_model(places, worktree, count).value_or("")},
             {"claude_tokens", read_agent_token_usage(places, "claude", worktree, count)},
             {"codex_tokens", read_agent_token_usage(places, "codex", worktree, count)},
             {"tool_errors", collect_tool_errors(env, 3600, now, count).size()}};
    out["warnings"] = warnings;
    return out;
  });
  const json read = json::parse(answer, nullptr, false);
  ASSERT_TRUE(read.is_object()) << answer;
  EXPECT_EQ(read["limit"], now + 4000);
  EXPECT_EQ(read["codex_limit"], false);
  EXPECT_EQ(read["model"], "claude-opus");
  EXPECT_EQ(read["claude_tokens"]["output"], 9) << read;
  // The rollout whose first line is endless names no working folder, whatever its next line says:
  // only the other counts.
  EXPECT_EQ(read["codex_tokens"]["output"], 50) << read;
  EXPECT_EQ(read["tool_errors"], 1) << read;
  EXPECT_GE(read["warnings"], 5) << read;
}

}  // namespace
}  // namespace tavrel
