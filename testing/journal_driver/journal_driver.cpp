// A test-only program that works the dispatch journal and the run lock from its own process:
//   append <writer> <count> <seed>       appends <count> events of 100 B to 64 KiB, in order
//   append-die <writer> <count> <seed>   the same, but kills itself with SIGKILL after a random
//                                         event: an odd writer at a random moment (possibly
//                                         inside a write), an even one once it has written, under
//                                         the journal's lock, a line cut inside a character
//   hold-dispatch                         takes dispatch.lock, says "held" or "busy" on standard
//                                         output and keeps it until standard input closes
// The environment is the process's own (XDG_STATE_HOME, XDG_RUNTIME_DIR).

#include <fcntl.h>
#include <unistd.h>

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
#include "cli/src/base/store/state_file.hpp"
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

// What a writer that dies inside its write leaves: the start of its line, up to the first byte of
// one of the pad's two-byte characters, written while it holds the journal's lock.
[[noreturn]] void die_inside_a_character(const Env& env, Clock& clock, std::mt19937_64& random,
                                         nlohmann::json event) {
  stamp_journal_event(event, clock.unix_seconds());
  const std::string line = journal_line(event);
  const std::size_t first = line.find('\xc3');
  const std::size_t pairs = (line.rfind('\xc3') - first) / 2;
  const std::size_t cut = first + 2 * std::uniform_int_distribution<std::size_t>(0, pairs)(random) + 1;
  const auto path = *resolve_dispatch_journal_path(env);
  while (true) {
    LockAttempt held = try_lock_file(path);
    if (held.take == LockTake::kHeld) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      if (fd >= 0 && ::write(fd, line.data(), cut) == static_cast<ssize_t>(cut)) std::raise(SIGKILL);
      std::_Exit(3);
    }
    if (held.take != LockTake::kBusy) std::_Exit(3);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

int append(const Env& env, std::uint64_t writer, std::uint64_t count, std::uint64_t seed, bool die) {
  FdWriter out(1), err(2);
  Output output(out, err, true);
  LocalRunner runner(env);
  SystemClock clock;
  JournalContext ctx{output, env, runner, clock};
  std::mt19937_64 random(seed);
  const std::uint64_t die_after = die ? std::uniform_int_distribution<std::uint64_t>(0, count - 1)(random) : count;
  std::string wide_pad;
  for (std::size_t i = 0; i < (64 * 1024 - 200) / 2; ++i) wide_pad += "\xc3\xa9";
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    if (seq == die_after && writer % 2 == 0)
      die_inside_a_character(env, clock, random, {{"event", "load"}, {"writer", writer}, {"seq", seq}, {"pad", wide_pad}});
    if (seq == die_after) {
      // Kill this process from another thread while this one writes a long line.
      const auto spin = std::uniform_int_distribution<int>(0, 20000)(random);
      std::thread killer([spin] {
        std::atomic<int> counter{0};
        while (counter.fetch_add(1, std::memory_order_relaxed) < spin) {
        }
        std::raise(SIGKILL);
      });
      while (true) append_dispatch_event(ctx, {{"event", "load"}, {"writer", writer}, {"seq", seq}, {"pad", wide_pad}});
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
