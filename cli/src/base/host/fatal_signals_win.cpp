#include "cli/src/base/host/fatal_signals.hpp"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <iterator>

namespace tavrel {
namespace {

// The C runtime's signals are what Windows offers for these faults; handlers reach only
// process-wide state, kept here.
constexpr int kFatalSignals[] = {SIGSEGV, SIGFPE, SIGILL, SIGABRT};
using Handler = void (*)(int);
Handler g_previous[std::size(kFatalSignals)] = {};
bool g_installed = false;
std::atomic<FatalSignalReport> g_report{nullptr};

const char* signal_text(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "SIGSEGV (invalid memory reference)";
    case SIGFPE: return "SIGFPE (arithmetic error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (abort)";
    default: return "fatal signal";
  }
}

void on_fatal_signal(int signal_number) {
  for (int s : kFatalSignals) std::signal(s, SIG_DFL);
  if (FatalSignalReport report = g_report.load()) report(signal_text(signal_number));
  std::raise(signal_number);
}

}  // namespace

ThreadSignalStack::ThreadSignalStack() = default;
ThreadSignalStack::~ThreadSignalStack() = default;

void install_fatal_signal_handlers(FatalSignalReport report) {
  g_report.store(report);
  if (g_installed) return;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    g_previous[i] = std::signal(kFatalSignals[i], &on_fatal_signal);
  g_installed = true;
}

void set_fatal_signal_report_limit(unsigned) {}

void remove_fatal_signal_handlers() {
  if (!g_installed) return;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    std::signal(kFatalSignals[i], g_previous[i] == SIG_ERR ? SIG_DFL : g_previous[i]);
  g_installed = false;
  g_report.store(nullptr);
}

// Windows has no broken-pipe signal: a write to a closed pipe already fails with an error.
void ignore_broken_pipe() {}

void keep_child_ends_waitable() {}

}  // namespace tavrel
