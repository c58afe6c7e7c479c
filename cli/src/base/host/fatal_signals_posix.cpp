#include "cli/src/base/host/fatal_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <vector>

namespace tavrel {
namespace {

// Signal handlers can reach nothing but process-wide state; this is the one place that holds it.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous_actions[std::size(kFatalSignals)];
bool g_installed = false;
std::atomic<FatalSignalReport> g_report{nullptr};
std::atomic<unsigned> g_report_limit_seconds{3};

const char* signal_text(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "SIGSEGV (invalid memory reference)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (abort)";
    default: return "fatal signal";
  }
}

void on_fatal_signal(int signal_number, siginfo_t*, void*) {
  // Defaults first: a fault inside the report ends the process at once.
  for (int s : kFatalSignals) ::signal(s, SIG_DFL);
  if (FatalSignalReport report = g_report.load()) {
    ::alarm(g_report_limit_seconds.load());
    report(signal_text(signal_number));
  }
  // A fault returns to the faulting instruction and ends there; a raised signal is raised again.
  ::raise(signal_number);
}

}  // namespace

void install_fatal_signal_handlers(FatalSignalReport report) {
  g_report.store(report);
  if (g_installed) return;
  // Its own stack, so that a stack overflow of the main thread can still be reported.
  static std::vector<char> alternate(std::max<std::size_t>(SIGSTKSZ, 64 * 1024) + 64 * 1024);
  stack_t stack{};
  stack.ss_sp = alternate.data();
  stack.ss_size = alternate.size();
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = &on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    ::sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
  g_installed = true;
}

void set_fatal_signal_report_limit(unsigned seconds) { g_report_limit_seconds.store(std::max(seconds, 1u)); }

void remove_fatal_signal_handlers() {
  if (!g_installed) return;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    ::sigaction(kFatalSignals[i], &g_previous_actions[i], nullptr);
  g_installed = false;
  g_report.store(nullptr);
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

namespace {
constexpr std::size_t kThreadSignalStackBytes = 64 * 1024 + 64 * 1024;
}  // namespace

ThreadSignalStack::ThreadSignalStack() {
  const std::size_t size = std::max<std::size_t>(SIGSTKSZ, kThreadSignalStackBytes);
  stack_ = std::malloc(size);
  if (stack_ == nullptr) return;
  stack_t stack{};
  stack.ss_sp = stack_;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    std::free(stack_);
    stack_ = nullptr;
  }
}

ThreadSignalStack::~ThreadSignalStack() {
  if (stack_ == nullptr) return;
  // Let go only of the stack this object set, and only while no handler runs on it.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack_ && (current.ss_flags & SS_ONSTACK) == 0) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    (void)::sigaltstack(&off, nullptr);
    std::free(stack_);
  }
  // A stack some other code replaced is left allocated: it may still be in use somewhere.
}

void keep_child_ends_waitable() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
  const bool own_handler = (current.sa_flags & SA_SIGINFO) != 0 ||
                           (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
  const bool reaped_unseen = current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0;
  if (own_handler || !reaped_unseen) return;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGCHLD, &fallback, nullptr);
}

}  // namespace tavrel
