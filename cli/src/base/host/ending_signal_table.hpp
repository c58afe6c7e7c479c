#pragma once
// The process-wide table that an ending signal reads (POSIX): the groups of the children that
// must not outlive the program, the files that go with it, and the handler that ends the groups,
// removes the files and lets the signal end the program. One handler serves them all, so that
// whoever installs it first, none is left out. The starters (process_posix.cpp) list their
// children here; `RemovedOnEndingSignal` and `TemporaryOnEndingSignal` their files.

#include <signal.h>
#include <sys/types.h>

namespace tavrel::ending_signals {

/// The signals that end the program and that its handler serves: Ctrl-C, a termination request,
/// the terminal's hang-up.
inline constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

/// Installs the handler for each of `kSignals` that still has its default action: a signal the
/// program was started with as ignored (nohup, a service manager's choice) stays ignored, and a
/// handler of the program's own (a supervisor's stop watcher) is left in place.
void watch();

/// Lists the process group of a child that leads its own, so that an ending signal ends it; a
/// full table only means that this child is not ended by a signal.
void remember_child_group(pid_t group);
/// Takes the group off the list once its child has ended.
void forget_child_group(pid_t group);

}  // namespace tavrel::ending_signals
