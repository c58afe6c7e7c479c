/*
 * Moves a child's lines through a masking queue to the output while waiting for its port,
 * following it, stopping it or draining it. The loops share `next_flush`, which spaces out what is
 * shown, while lines are taken on every pass so that the child's queue keeps emptying.
 */
#include "cli/src/dev/run/run_watch.hpp"

#include <algorithm>

#include "cli/src/dev/run/supervisor.hpp"

namespace tavrel::dev_run {

using std::chrono::milliseconds;

void take_run_lines(RunWatch& w) { w.queue.queue_from(w.child, w.masker, 0, w.recent); }

bool flush_run_output(RunWatch& w, milliseconds gap) {
  const auto now = w.clock.steady_now();
  if (w.next_flush && now < *w.next_flush) return false;
  w.next_flush = now + gap;
  w.queue.append(w.out, {w.service}, false, now);
  return true;
}

namespace {

bool stop_asked(const RunWatch& w) { return w.stop_requested && w.stop_requested(); }

// How long to wait for a line before the next flush is due, within kLineWait.
milliseconds until_flush(const RunWatch& w) {
  if (!w.next_flush) return milliseconds(0);
  const auto now = w.clock.steady_now();
  if (now >= *w.next_flush) return milliseconds(0);
  // Rounded up, because a remainder under 1 ms would otherwise become a wait of zero and the loop
  // would spin until the flush is due.
  return std::min(kLineWait, std::chrono::ceil<milliseconds>(*w.next_flush - now));
}

}  // namespace

WaitEnd wait_until_listening(RunWatch& w, std::uint16_t port, const std::function<bool(std::uint16_t)>& port_open) {
  const auto until = w.clock.steady_now() + kListenLimit;
  for (;;) {
    take_run_lines(w);
    if (stop_asked(w)) return WaitEnd::kStopped;
    // An ended child also means go on: `pump_until_exit` polls it again and reports the end.
    if (w.child.poll()) return WaitEnd::kGoOn;
    if (flush_run_output(w, kWaitFlushGap)) {
      if (port_open(port)) return WaitEnd::kGoOn;
      if (w.clock.steady_now() >= until) return WaitEnd::kGoOn;
    }
    await_lines(w.child, w.clock, until_flush(w));
  }
}

WaitEnd pump_until_exit(RunWatch& w) {
  w.next_flush.reset();  // its ticker fires at once
  for (;;) {
    take_run_lines(w);
    if (w.child.poll()) {
      // Picks up lines written between the take above and the exit.
      take_run_lines(w);
      return WaitEnd::kEnded;
    }
    if (stop_asked(w)) return WaitEnd::kStopped;
    flush_run_output(w, kPumpFlushGap);
    await_lines(w.child, w.clock, until_flush(w));
  }
}

void stop_run_services(RunWatch& w) {
  stop_in_two_stages(w.child, w.clock, [&] {
    take_run_lines(w);
    flush_run_output(w, kPumpFlushGap);
  });
}

void drain_run_output(RunWatch& w) {
  // The readers may still be taking the last lines out of the pipes.
  const auto until = w.clock.steady_now() + kDrainLimit;
  for (;;) {
    take_run_lines(w);
    if (w.child.output_done() || w.clock.steady_now() >= until) break;
    await_lines(w.child, w.clock, milliseconds(50));
  }
  // Passing true shows all that is queued, whatever the rate would allow.
  w.queue.append(w.out, {w.service}, true, w.clock.steady_now());
}

}  // namespace tavrel::dev_run
