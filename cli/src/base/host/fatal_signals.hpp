#pragma once
// The process's last moments: fatal signals (invalid memory access, bus error, arithmetic error,
// illegal instruction, abort) handed to one report before the process dies of them, and the
// broken-pipe signal that must never end the program.

namespace tavrel {

/// Called on the faulting thread with the signal's text, e.g. "SIGSEGV (invalid memory
/// reference)". It runs with every fatal signal back at its default action and under an alarm
/// (POSIX; 3 s unless `set_fatal_signal_report_limit` changed it), so a second fault or a hang
/// ends the process instead of looping.
using FatalSignalReport = void (*)(const char* description);

/// Installs handlers for the fatal signals (on an alternate stack where the system has one, so
/// that a stack overflow can still be reported). After `report` returns the signal is raised
/// again with its default action, so the exit status and a core dump stay what they would have
/// been. A second call replaces the report; never fails (a handler that cannot be set is left).
void install_fatal_signal_handlers(FatalSignalReport report);

/// The alarm a report runs under, in whole seconds (at least 1). Nothing to do where the system
/// has no alarm.
void set_fatal_signal_report_limit(unsigned seconds);

/// Puts back the handlers that were in place before `install_fatal_signal_handlers`; nothing
/// when none are installed.
void remove_fatal_signal_handlers();

/// Writes to a pipe whose reader went away fail with an error instead of ending the process
/// (children get the default back when they start). Nothing to do where no such signal exists.
void ignore_broken_pipe();

/// An ignored child-ended signal survives exec: a program started that way has every child
/// reaped by the system at once, so no wait can learn how one ended and each wait loop turns
/// until its limit, or for ever. Puts the default action back when it finds the signal ignored;
/// every child start calls it first. Nothing to do where no such signal exists.
void keep_child_ends_waitable();

/// An alternate signal stack for the calling thread while the object lives, so that a fatal
/// signal on this thread (a stack overflow among them) still reaches its handler: the system
/// keeps one such stack a thread, and the one `install_fatal_signal_handlers` sets serves only
/// the thread that installs it. Nothing where the system has none.
class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* stack_ = nullptr;
};

}  // namespace tavrel
