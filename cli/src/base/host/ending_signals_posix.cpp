// The one handler of the ending signals on POSIX systems, and the tables it reads: the process
// groups of the children that must end with the program, the files armed by
// `RemovedOnEndingSignal`, and the temporary files of writes in progress armed by
// `TemporaryOnEndingSignal`. The tables have to be process-wide because a signal handler can
// reach nothing else; their slots are lock-free atomics and fixed buffers, so the handler reads
// them and calls only `kill`, `unlinkat`, `rmdir` and `raise`, each safe in a handler.

#include "cli/src/base/host/ending_signal_table.hpp"
#include "cli/src/base/host/ending_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace tavrel {
namespace fs = std::filesystem;

namespace {

// The process groups of the captured and streaming children that are still running. A child in
// its own group does not see the terminal's Ctrl-C, and nothing ends it when this program is
// killed, so on an ending signal the handler ends every group listed here.
constexpr std::size_t kGroupSlots = 256;
constinit std::atomic<pid_t> g_child_groups[kGroupSlots];

// The files that go with the program when an ending signal arrives (`RemovedOnEndingSignal`).
// A slot is claimed once, filled, then armed; the handler reads only armed slots, and a slot is
// never filled again, so the handler never sees a path half written.
//
// The tables are all zeros and initialised at compile time (`constinit`), so they lie in memory
// the program never touches before a slot is used: set up at start, their hundreds of kilobytes
// cost every run of the program a page fault per page.
constexpr std::size_t kRemovalSlots = 16;
constexpr std::size_t kRemovalPaths = 3;
constexpr std::size_t kPathBytes = 4096;
enum RemovalState : int { kRemovalFree, kRemovalFilling, kRemovalArmed, kRemovalDone };
struct RemovalSlot {
  std::atomic<int> state{kRemovalFree};
  std::size_t count = 0;
  char paths[kRemovalPaths][kPathBytes]{};
};
constinit RemovalSlot g_removals[kRemovalSlots];

// The temporaries of the writes in progress (`TemporaryOnEndingSignal`). A slot goes free ->
// filling -> armed -> free again; the handler takes an armed one by moving it to removing, so a
// writer that lets go meanwhile waits for the end the handler is bringing, and never sees its
// slot filled anew while the handler reads it.
constexpr std::size_t kTemporarySlots = 64;
enum TemporaryState : int { kTemporaryFree, kTemporaryFilling, kTemporaryArmed, kTemporaryRemoving };
struct TemporarySlot {
  std::atomic<int> state{kTemporaryFree};
  int folder = 0;  // set with the name, before the slot is armed
  char name[kPathBytes]{};
};
constinit TemporarySlot g_temporaries[kTemporarySlots];

void remove_armed_files() {
  for (auto& slot : g_removals) {
    if (slot.state.load(std::memory_order_acquire) != kRemovalArmed) continue;
    for (std::size_t i = 0; i < slot.count; ++i) {
      if (::unlink(slot.paths[i]) != 0) ::rmdir(slot.paths[i]);
    }
  }
  for (auto& slot : g_temporaries) {
    int armed = kTemporaryArmed;
    if (!slot.state.compare_exchange_strong(armed, kTemporaryRemoving, std::memory_order_acq_rel)) continue;
    (void)::unlinkat(slot.folder, slot.name, 0);
  }
}

void end_child_groups_and_die(int signal_number) {
  for (auto& slot : g_child_groups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
  remove_armed_files();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Copies `text` into a slot's buffer with its final NUL; false when it does not fit.
bool copy_text(std::string_view text, char* into) {
  if (text.empty() || text.size() >= kPathBytes || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(into, text.data(), text.size());
  into[text.size()] = '\0';
  return true;
}

}  // namespace

namespace ending_signals {

void watch() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  for (int s : kSignals) {
    struct sigaction previous {};
    if (::sigaction(s, nullptr, &previous) != 0) continue;
    if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = &end_child_groups_and_die;
    sigemptyset(&action.sa_mask);
    for (int other : kSignals) sigaddset(&action.sa_mask, other);
    ::sigaction(s, &action, nullptr);
  }
}

void remember_child_group(pid_t group) {
  for (auto& slot : g_child_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group)) return;
  }
}

void forget_child_group(pid_t group) {
  for (auto& slot : g_child_groups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

}  // namespace ending_signals

RemovedOnEndingSignal::RemovedOnEndingSignal(const std::vector<fs::path>& paths) {
  if (paths.empty() || paths.size() > kRemovalPaths) return;
  for (std::size_t i = 0; i < kRemovalSlots; ++i) {
    RemovalSlot& slot = g_removals[i];
    int expected = kRemovalFree;
    if (!slot.state.compare_exchange_strong(expected, kRemovalFilling)) continue;
    for (const fs::path& path : paths) {
      if (!copy_text(path.native(), slot.paths[slot.count])) {
        slot.state.store(kRemovalDone);
        return;
      }
      ++slot.count;
    }
    ending_signals::watch();
    slot.state.store(kRemovalArmed, std::memory_order_release);
    slot_ = static_cast<int>(i);
    return;
  }
}

RemovedOnEndingSignal::~RemovedOnEndingSignal() {
  if (slot_ >= 0) g_removals[slot_].state.store(kRemovalDone, std::memory_order_release);
}

TemporaryOnEndingSignal::TemporaryOnEndingSignal(int folder, std::string_view name) {
  if (name.empty() || name.size() >= kPathBytes || name.find('\0') != std::string_view::npos) return;
  ending_signals::watch();
  // Every slot taken means as many writes at once; one of them lets go within moments.
  for (;;) {
    for (std::size_t i = 0; i < kTemporarySlots; ++i) {
      TemporarySlot& slot = g_temporaries[i];
      int expected = kTemporaryFree;
      if (!slot.state.compare_exchange_strong(expected, kTemporaryFilling, std::memory_order_acquire)) continue;
      slot.folder = folder;
      (void)copy_text(name, slot.name);
      slot.state.store(kTemporaryArmed, std::memory_order_release);
      slot_ = static_cast<int>(i);
      return;
    }
    std::this_thread::yield();
  }
}

TemporaryOnEndingSignal::TemporaryOnEndingSignal(TemporaryOnEndingSignal&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

TemporaryOnEndingSignal::~TemporaryOnEndingSignal() {
  if (slot_ < 0) return;
  int armed = kTemporaryArmed;
  if (g_temporaries[slot_].state.compare_exchange_strong(armed, kTemporaryFree, std::memory_order_acq_rel)) return;
  // The handler has taken the slot: the program is ending of the signal, and the folder the
  // handler removes the file from must stay open until it has.
  for (;;) ::pause();
}

}  // namespace tavrel
