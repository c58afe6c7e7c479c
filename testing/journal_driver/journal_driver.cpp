// A test-only program that works the dispatch journal and the run lock from its own process:
//   append <writer> <count> <seed>       appends <count> events of 100 B to 64 KiB, in order
//   append-die <writer> <count> <seed>   the same, but kills itself with SIGKILL at a random
//                                         moment (possibly inside a write) after a random event
//   hold-dispatch                         takes dispatch.lock, says "held" or "busy" on standard
//                                         output and keeps it until standard input closes
// The environment is the process's own (XDG_STATE_HOME, XDG_RUNTIME_DIR).

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_run/run_lock.hpp"

namespace {
using namespace tavrel;

// Mostly short lines, with a long one now and then and a 64 KiB one every 50th.
std::size_t pad_size(std::mt19937_64& random, std::uint64_t seq) {
  if (seq % 50 == 49) return 64 * 1024 - 200;
  if (seq % 10 == 9) return std::uniform_int_distribution<std::size_t>(4096, 32 * 1024)(random);
  return std::uniform_int_distribution<std::size_t>(20, 2000)(random);
}

int append(const Env& env, std::uint64_t writer, std::uint64_t count, std::uint64_t seed, bool die) {
  FdWriter out(1), err(2);
  Output output(out, err, true);
  LocalRunner runner(env);
  SystemClock clock;
  JournalContext ctx{output, env, runner, clock};
  std::mt19937_64 random(seed);
  const std::uint64_t die_after = die ? std::uniform_int_distribution<std::uint64_t>(0, count - 1)(random) : count;
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    if (seq == die_after) {
      // Kill this process from another thread while this one writes a long line.
      const auto spin = std::uniform_int_distribution<int>(0, 20000)(random);
      std::thread killer([spin] {
        std::atomic<int> counter{0};
        while (counter.fetch_add(1, std::memory_order_relaxed) < spin) {
        }
        std::raise(SIGKILL);
      });
      while (true)
        append_dispatch_event(ctx, {{"event", "load"}, {"writer", writer}, {"seq", seq}, {"pad", std::string(64 * 1024 - 200, 'k')}});
    }
    const std::string pad(pad_size(random, seq), static_cast<char>('a' + seq % 26));
    append_dispatch_event(ctx, {{"event", "load"}, {"writer", writer}, {"seq", seq}, {"pad", pad}});
  }
  return output.warnings().empty() ? 0 : 1;
}

int hold_dispatch(const Env& env) {
  FdWriter out(1), err(2);
  Output output(out, err, true);
  SystemClock clock;
  RuntimeLock lock = try_lock_runtime_file(env, clock, kDispatchLockName);
  std::cout << (lock.take == LockTake::kHeld ? "held" : lock.take == LockTake::kBusy ? "busy" : "none") << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  if (lock.file) lock.file->release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Env env = Env::from_process();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if ((mode == "append" || mode == "append-die") && argc == 5)
    return append(env, std::stoull(argv[2]), std::stoull(argv[3]), std::stoull(argv[4]), mode == "append-die");
  if (mode == "hold-dispatch") return hold_dispatch(env);
  std::cerr << "usage: tavrel_journal_driver append|append-die <writer> <count> <seed> | hold-dispatch\n";
  return 2;
}
