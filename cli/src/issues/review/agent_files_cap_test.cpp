// Every reader of the files an agent wrote (the usage limit, the session's model, the metrics'
// tokens, the tool errors), run in a child whose address space is capped: an endless line and a
// short line of millions of values cost them no more than one line's cap, and each reads on past
// them; a file that claims a terabyte costs each its span, within a time bound. (The lowest folder
// that sees all four readers.)
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/review/review_observe.hpp"
#include "cli/src/services/agent_transcripts/tool_errors.hpp"
#include "cli/src/services/agent_transcripts/usage_limit.hpp"
#include "cli/src/services/connect_shared/run_homes.hpp"
#include "cli/src/services/dispatch_journal/loop_metrics.hpp"
#include "testing/env_builder.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kEndless = std::uint64_t{256} << 20;
constexpr std::uint64_t kHeadroom = std::uint64_t{128} << 20;

// `before`, a sparse run of `run` zero bytes without a line end (what `truncate -s` makes), then
// `after`.
void write_endless(const fs::path& file, const std::string& before, const std::string& after,
                   std::uint64_t run = kEndless) {
  fs::create_directories(file.parent_path());
  { std::ofstream(file, std::ios::binary) << before; }
  fs::resize_file(file, before.size() + run);
  std::ofstream(file, std::ios::binary | std::ios::app) << after;
}

// What this process has read so far, in bytes, whatever it read from.
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value)
    if (name == "rchar:") return value;
  return 0;
}

std::uint64_t address_space_now() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// `work` run in a child under the cap, and for at most `bound` when one is given: its answer, or
// what failed there.
std::string run_capped(const std::function<json()>& work, std::optional<std::chrono::seconds> bound = std::nullopt) {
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
  // The answer comes whole at the child's end: until then the pipe is only polled.
  const auto deadline = std::chrono::steady_clock::now() + bound.value_or(std::chrono::hours(24));
  std::string answer;
  char block[4096];
  for (;;) {
    pollfd ready{ends[0], POLLIN, 0};
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0 || poll(&ready, 1, left) == 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      close(ends[0]);
      return "not done within " + std::to_string(bound->count()) + " s";
    }
    const ssize_t got = read(ends[0], block, sizeof block);
    if (got <= 0) break;
    answer.append(block, static_cast<std::size_t>(got));
  }
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the child was killed by signal " + std::to_string(WTERMSIG(status));
  return answer;
}

// The lines the readers look for, each without its line end: a message with its model and usage,
// a usage limit in force at `now`, a rollout's session record of `worktree` and its token count.
std::string model_line() {
  return json{{"type", "assistant"},
              {"message", {{"id", "m1"}, {"model", "claude-opus-4-1"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 9}}}}}}
      .dump();
}
std::string limit_line(std::uint64_t now) {
  return json{{"type", "system"},
              {"timestamp", format_unix_time(now - 60)},
              {"content", "usage limit reached|" + std::to_string(now + 4000)}}
      .dump();
}
std::string session_meta(const std::string& worktree) {
  return json{{"type", "session_meta"}, {"payload", {{"cwd", worktree}}}}.dump();
}
std::string token_line() {
  return json{{"payload", {{"info", {{"total_token_usage", {{"input_tokens", 200}, {"cached_input_tokens", 130},
                                                             {"output_tokens", 50}}}}}}}}
      .dump();
}

// What every reader makes of the files in `env`'s folders for `worktree` at `now`, and the
// warnings they gave, read within one pass's budget (whose bytes left are "left").
json read_by_every_reader(const Env& env, std::uint64_t now, const std::string& worktree) {
  std::vector<std::string> warnings;
  const AgentLineSkipped keep = [&](std::string warning) { warnings.push_back(std::move(warning)); };
  const TranscriptPlaces places = TranscriptPlaces::of_unnamed_run(env);
  UsageLimitReading reading(env, now, keep);
  const UsageLimit claude = reading.latest({{"claude", worktree, places}});
  TranscriptBudget pass;
  json out{{"limit", claude.in_force ? json(claude.reset) : json(nullptr)},
           {"model", claude_session_model(places, worktree, pass, keep).value_or("")},
           {"claude_tokens", read_agent_token_usage(places, "claude", worktree, pass, keep)},
           {"codex_tokens", read_agent_token_usage(places, "codex", worktree, pass, keep)},
           {"tool_errors", collect_tool_errors(env, 3600, now, keep).size()}};
  out["left"] = pass.left();
  out["warnings"] = warnings;
  return out;
}

// The loop's own Claude and Codex folders in a folder of the test's, and the worktree whose
// transcripts are read there.
class AgentFilesUnderAMemoryCap : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory takes the address space a cap would bound: the cap is measured
    // in the trees built without one.
    GTEST_SKIP() << "an address-space cap does not hold under a sanitizer";
#endif
  }
  testing::TempDir dir;
  const Env env = testing::EnvBuilder(dir, {{"CLAUDE_CONFIG_DIR", dir.file("claude").string()},
                                            {"CODEX_HOME", dir.file("codex").string()}})
                      .build();
  const std::uint64_t now = system_unix_time();
  const std::string worktree = "/w/p-12";
};

TEST_F(AgentFilesUnderAMemoryCap, EveryTranscriptReaderPassesOverWhatIsPastItsCapAndReadsOn) {
  // Short in bytes, three million values: every reader's first look finds what it seeks there.
  std::string values = R"({"type":"assistant","message":"usage limit reached","tool_use":1,"model":1,"usage":1,)"
                       R"("total_token_usage":1,"x":[)";
  for (int i = 0; i < 3'000'000; ++i) values += i ? ",{}" : "{}";
  values += "]}\n";
  const std::string meta = session_meta(worktree) + "\n";
  const std::string tokens = token_line();
  write_endless(dir.file("claude/projects/-w-p-12/a.jsonl"), values, "\n" + model_line() + "\n" + limit_line(now) + "\n");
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
    TranscriptBudget pass;
    json out{{"limit", claude.in_force ? json(claude.reset) : json(nullptr)},
             {"codex_limit", codex.in_force},
             {"model", claude_session_model(places, worktree, pass, count).value_or("")},
             {"claude_tokens", read_agent_token_usage(places, "claude", worktree, pass, count)},
             {"codex_tokens", read_agent_token_usage(places, "codex", worktree, pass, count)},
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

// A file an agent made claim a terabyte (sparse: it costs nothing to make) costs every reader its
// span: the limits' reader its tail, where the limit is written; the model's, the tokens' and the
// tool errors' readers what one pass's budget leaves, the rest counted as read that far with a
// warning. Read whole, each would take some 25 minutes.
TEST_F(AgentFilesUnderAMemoryCap, ASparseTerabyteCostsEachReaderItsSpanWithinATimeBound) {
  const std::string limit = limit_line(now) + "\n";
  const std::string failed_call =
      json{{"payload", {{"type", "function_call_output"}, {"call_id", "c1"},
                        {"output", json{{"output", "boom"}, {"metadata", {{"exit_code", 1}}}}.dump()}}}}
          .dump() + "\n";
  constexpr std::uint64_t kTerabyte = std::uint64_t{1} << 40;
  // What the file says first, nothing up to a terabyte, then what it says last.
  const auto sparse = [&](const fs::path& file, const std::string& first, const std::string& last) {
    write_endless(file, first, last, kTerabyte - first.size());
  };
  // Three Claude sessions: more than one pass may read of them twice.
  for (const char* name : {"a", "b", "c"})
    sparse(dir.file("claude/projects/-w-p-12/" + std::string(name) + ".jsonl"), model_line() + "\n", "\n" + limit);
  sparse(dir.file("codex/sessions/2027/01/rollout-a.jsonl"), session_meta(worktree) + "\n" + token_line() + "\n" + failed_call,
         "\n" + limit);

  const std::string answer = run_capped([&] { return read_by_every_reader(env, now, worktree); }, std::chrono::seconds(90));
  const json read = json::parse(answer, nullptr, false);
  ASSERT_TRUE(read.is_object()) << answer;
  EXPECT_EQ(read["limit"], now + 4000);
  EXPECT_EQ(read["model"], "claude-opus");
  // The model's reading took three files' shares, the tokens' one more: its message counts,
  // read in the first bytes, and the pass has nothing left for the rollout.
  EXPECT_EQ(read["claude_tokens"]["output"], 9) << read;
  EXPECT_TRUE(read["codex_tokens"].is_null()) << read;
  EXPECT_EQ(read["tool_errors"], 1) << read;
  EXPECT_EQ(read["left"], 0);
  const std::string share = "read to byte " + std::to_string(kAgentFileBytes) + " of " + std::to_string(kTerabyte + limit.size() + 1) +
                            ": the loop reads at most " + std::to_string(kAgentFileBytes) + " bytes of one agent's file";
  const std::string spent = "the pass's " + std::to_string(kAgentPassBytes) + " bytes for agents' files are spent";
  std::size_t shares = 0, spents = 0;
  for (const json& warning : read["warnings"]) {
    const std::string text = warning.get<std::string>();
    shares += text.ends_with(share);
    spents += text.ends_with(spent);
  }
  EXPECT_EQ(shares, kAgentPassBytes / kAgentFileBytes) << read["warnings"];
  EXPECT_GE(spents, 1u) << read["warnings"];
}

// Hundreds of files an agent made, each claiming a terabyte, cost the limits' reader one
// allowance per agent and per Codex home, not a span each: the newest are read first, where the
// limit is written, and what the allowance does not reach is not read.
TEST_F(AgentFilesUnderAMemoryCap, ManySparseFilesCostTheLimitsReaderOneAllowance) {
  constexpr std::uint64_t kTerabyte = std::uint64_t{1} << 40;
  constexpr int kFiles = 200;
  const auto earlier = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  for (int i = 0; i < kFiles; ++i) {
    const fs::path claude = dir.file("claude/projects/-w-p-12/old-" + std::to_string(i) + ".jsonl");
    const fs::path codex = dir.file("codex/sessions/2027/01/rollout-old-" + std::to_string(i) + ".jsonl");
    write_endless(claude, "", "\n", kTerabyte);
    write_endless(codex, "", "\n" + session_meta(worktree) + "\n", kTerabyte);
    fs::last_write_time(claude, earlier);
    fs::last_write_time(codex, earlier);
  }
  write_endless(dir.file("claude/projects/-w-p-12/new.jsonl"), "", "\n" + limit_line(now) + "\n", kTerabyte);

  const std::string answer = run_capped([&] {
    const std::uint64_t before = bytes_read();
    const TranscriptPlaces places = TranscriptPlaces::of_unnamed_run(env);
    UsageLimitReading reading(env, now);
    const UsageLimit claude = reading.latest({{"claude", worktree, places}});
    const UsageLimit codex = reading.latest({{"codex", worktree, places}});
    return json{{"limit", claude.in_force ? json(claude.reset) : json(nullptr)},
                {"codex_limit", codex.in_force},
                {"read", bytes_read() - before}};
  });
  const json read = json::parse(answer, nullptr, false);
  ASSERT_TRUE(read.is_object()) << answer;
  EXPECT_EQ(read["limit"], now + 4000);
  EXPECT_EQ(read["codex_limit"], false);
  EXPECT_LE(read["read"].get<std::uint64_t>(), 2 * kUsageLimitReadBytes + (std::uint64_t{1} << 20)) << read;
}

// A hundred thousand files an agent made in its transcript folders cost each reader the newest
// of them alone (its listing aside): what it keeps and opens is bounded, so that it reads within
// its memory cap and a time bound, finds what the newest say, and says how many it passed over.
TEST_F(AgentFilesUnderAMemoryCap, AHundredThousandFilesCostEachReaderItsNewestFiles) {
  constexpr int kFiles = 100'000;
  const std::uint64_t earlier = now - 600;
  fs::create_directories(dir.file("claude/projects/-w-p-12"));
  fs::create_directories(dir.file("codex/sessions/2027/01"));
  const timespec times[2] = {{static_cast<time_t>(earlier), 0}, {static_cast<time_t>(earlier), 0}};
  for (int i = 0; i < kFiles; ++i)
    for (const fs::path& file : {dir.file("claude/projects/-w-p-12/old-" + std::to_string(i) + ".jsonl"),
                                 dir.file("codex/sessions/2027/01/rollout-old-" + std::to_string(i) + ".jsonl")}) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << file;
      ::futimens(fd, times);
      ::close(fd);
    }
  { std::ofstream(dir.file("claude/projects/-w-p-12/new.jsonl")) << model_line() << "\n" << limit_line(now) << "\n"; }
  { std::ofstream(dir.file("codex/sessions/2027/01/rollout-new.jsonl")) << session_meta(worktree) << "\n" << token_line() << "\n"; }

  const std::string answer = run_capped([&] { return read_by_every_reader(env, now, worktree); }, std::chrono::seconds(60));
  const json read = json::parse(answer, nullptr, false);
  ASSERT_TRUE(read.is_object()) << answer;
  EXPECT_EQ(read["limit"], now + 4000);
  EXPECT_EQ(read["model"], "claude-opus");
  EXPECT_EQ(read["claude_tokens"]["output"], 9) << read;
  EXPECT_EQ(read["codex_tokens"]["output"], 50) << read;
  const std::string passed = "passed over the " + std::to_string(kFiles + 1 - kAgentFilesPerReading) + " oldest of " +
                             std::to_string(kFiles + 1) + " transcript files";
  std::size_t counted = 0;
  for (const json& warning : read["warnings"]) counted += warning.get<std::string>().starts_with(passed);
  EXPECT_GE(counted, 4u) << read["warnings"];
}

}  // namespace
}  // namespace tavrel

