// A product run's services from their start to their stop.

#include "cli/src/dev/product/product_supervise.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/text/local_site.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel::dev_product {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// After a service failed before ready, the others' last exits and lines get up to a second; a
// quiet spell this long ends the wait sooner.
constexpr milliseconds kDrainLimit{1'000};
constexpr milliseconds kDrainQuiet{100};

// Instants that do not move forward give 0, because a negative count cast to an unsigned type
// would wrap to a huge number. Parts of a millisecond are dropped: 1.9 ms gives 1.
std::uint64_t elapsed_ms(steady_clock::time_point from, steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

std::vector<std::size_t> indices_in(const ProductRun& run, ServiceRunState state) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < run.states.size(); ++i)
    if (run.states[i] == state) out.push_back(i);
  return out;
}

bool any_in(const ProductRun& run, ServiceRunState state) {
  return std::ranges::find(run.states, state) != run.states.end();
}

void show_lines(ProductRun& run, Output& out, Clock& clock, bool all) {
  run.relay.append(out, run.names, all, clock.steady_now());
}

// One pass's events, and the routes of services that ended put back.
void take_events(ProductRun& run, Output& out, const ProductWorld& world) {
  auto ended = handle_service_events(run, out);
  if (!ended.empty() && world.release_routes) world.release_routes(ended);
}

bool stop_asked(const ProductWorld& world) { return world.stop_requested && world.stop_requested(); }

// The services' processes in the order the next wait takes them: those that wrote in the last
// pass first, so a chatty one is never held up behind a quiet one's share of the wait.
std::vector<SupervisedChild*> wait_order(const ProductRun& run, const std::vector<std::uint64_t>& lines_before) {
  // Splits by whether a service's line count moved since the snapshot. With lines_before {4, 7}
  // and lines_of {4, 9} the second service is asked first. The pointers are borrowed from
  // run.processes, and lines_before must have one entry per service.
  std::vector<SupervisedChild*> wrote, quiet;
  for (std::size_t i = 0; i < run.processes.size(); ++i) {
    if (!run.processes[i]) continue;
    (run.lines_of[i] != lines_before[i] ? wrote : quiet).push_back(run.processes[i].get());
  }
  wrote.insert(wrote.end(), quiet.begin(), quiet.end());
  return wrote;
}

// Waits for the next line of any service, `bound` at most.
void await_service_lines(const ProductRun& run, const std::vector<std::uint64_t>& lines_before, Clock& clock,
                         milliseconds bound) {
  // The bound could be zero, such as when the next probe is already due; at least 1 ms is asked
  // for so that the caller's loop does not turn into a busy spin.
  dev_run::await_lines(wait_order(run, lines_before), clock, std::max(bound, milliseconds(1)));
}

}  // namespace

std::string_view dev_phase_word(DevPhase phase) {
  switch (phase) {
    case DevPhase::kToolchain: return "toolchain";
    case DevPhase::kDependencies: return "dependencies";
    case DevPhase::kRoute: return "route";
    case DevPhase::kStart: return "start";
  }
  return "start";
}

void emit_dev_phase_progress(Output& out, Clock& clock, DevPhase phase, steady_clock::time_point began,
                             std::string_view state, const std::optional<std::string>& service) {
  const std::string_view word = dev_phase_word(phase);
  json args{{"state", std::string(state)}, {"elapsed_ms", elapsed_ms(began, clock.steady_now())}};
  if (service) args["service"] = *service;
  const std::string message =
      service ? fmt::format("{} {}: {}", word, state, *service) : fmt::format("{} {}", word, state);
  out.emit_progress("dev", "dev." + std::string(word), static_cast<std::uint64_t>(phase), 4, std::nullopt, args,
                    message);
}

// Every per-service vector gets n entries here, so one index means the same service in all of
// them, and the functions below rely on that.
ProductRun new_product_run(const std::vector<ProductRunService>& services, Redactor redactor, Clock& clock) {
  ProductRun run;
  for (const auto& s : services) {
    run.names.push_back(s.name);
    run.ports.push_back(s.port);
    run.urls.push_back(s.routes.empty() ? fmt::format("http://127.0.0.1:{}", s.port) : local_site_url(s.routes.front()));
  }
  // A user named by several services is kept once, where first seen: {alice, bob} and {bob, carol}
  // give alice, bob, carol.
  for (const auto& s : services)
    for (const auto& user : s.test_users)
      if (std::ranges::find(run.test_users, user) == run.test_users.end()) run.test_users.push_back(user);
  const std::size_t n = services.size();
  run.states.assign(n, ServiceRunState::kWaiting);
  // resize rather than assign, since a unique_ptr cannot be copied; a null entry means the service
  // has no started process.
  run.processes.resize(n);
  run.alive.assign(n, false);
  run.reasons.assign(n, std::string());
  run.last_lines.assign(n, {});
  run.lines_of.assign(n, 0);
  run.redactor = std::move(redactor);
  run.started = clock.steady_now();
  return run;
}

void report_service_state(const ProductRun& run, Output& out, std::size_t index, std::string_view state,
                          const std::optional<std::string>& reason) {
  const std::string& name = run.names[index];
  json args{{"service", name}, {"state", std::string(state)}};
  std::string message = fmt::format("{} {}", name, state);
  if (state == "running") {
    args["url"] = run.urls[index];
    message = fmt::format("{} running: {}", name, run.urls[index]);
  }
  if (reason) {
    args["reason"] = *reason;
    message = fmt::format("{} {}: {}", name, state, *reason);
  }
  out.emit_keyed_step("dev.service", args, message);
}

// Changes only the table and the output. A process still behind the service keeps its alive flag,
// so the caller ends it if needed, and its later exit is not failed a second time because the
// state is already ended.
void mark_service_failed(ProductRun& run, Output& out, std::size_t index, std::string_view reason) {
  run.states[index] = ServiceRunState::kEnded;
  run.reasons[index] = std::string(reason);
  report_service_state(run, out, index, "failed", std::string(reason));
}

std::vector<std::size_t> start_product_services(ProductRun& run, Output& out, const std::vector<ServiceLaunch>& launches,
                                                const ProductWorld& world) {
  std::vector<std::size_t> failed;
  for (std::size_t i = 0; i < run.names.size(); ++i) {
    // A stop asked meanwhile starts nothing more: the run goes on to its stop and release.
    if (stop_asked(world)) {
      run.stopping = true;
      break;
    }
    report_service_state(run, out, i, "starting");
    std::string error;
    std::unique_ptr<SupervisedChild> child;
    if (i >= launches.size()) {
      error = "no command to start";
    } else if (!launches[i]) {
      error = launches[i].error();
    } else {
      child = world.spawn(*launches[i], error);
    }
    if (!child) {
      mark_service_failed(run, out, i, redact_secret_matches(run.redactor, error));
      failed.push_back(i);
      continue;
    }
    // Has to come before the move below, after which child is null. A process that reports no
    // group is not announced.
    if (world.started)
      if (auto group = child->process_group()) world.started(i, *group);
    run.processes[i] = std::move(child);
    run.alive[i] = true;
  }
  return failed;
}

std::vector<std::size_t> handle_service_events(ProductRun& run, Output& out) {
  std::vector<std::size_t> ended;
  for (std::size_t i = 0; i < run.processes.size(); ++i) {
    if (!run.processes[i]) continue;
    // Lines are taken before the exit is looked at, and also from processes already known to have
    // ended, so output written just before an exit is still collected, on this pass or a later
    // one.
    const std::size_t taken = run.relay.queue_from(*run.processes[i], run.redactor, i, run.last_lines[i]);
    run.lines_taken += taken;
    run.lines_of[i] += taken;
    if (!run.alive[i]) continue;
    auto end = run.processes[i]->poll();
    if (!end) continue;
    run.alive[i] = false;
    // The exit is noted above in any case, but it is no failure while the run is stopping, nor for
    // a service already failed, such as one killed at the deadline.
    if (run.stopping || run.states[i] == ServiceRunState::kEnded) continue;
    mark_service_failed(run, out, i, fmt::format("ended ({})", child_end_text(end)));
    ended.push_back(i);
  }
  return ended;
}

std::expected<SuperviseEnd, CommandError> supervise_dev_product(ProductRun& run, Output& out,
                                                                const ProductWorld& world,
                                                                std::optional<steady_clock::time_point> deadline) {
  Clock& clock = *world.clock;
  dev_run::ProbeSchedule probe(clock);  // the first try comes at once
  // With a deadline, one ended service settles the wait even while others still wait, because the
  // start has failed as a whole; otherwise all must have left waiting. Without one, it settles
  // when no service is running.
  const auto settled = [&] {
    return deadline ? !any_in(run, ServiceRunState::kWaiting) || any_in(run, ServiceRunState::kEnded)
                    : !any_in(run, ServiceRunState::kRunning);
  };
  for (;;) {
    // Looked at before the stop, so a stop that comes just as the last port answers still ends as
    // settled; the caller reports ready, and the supervision after it finds the stop on its first
    // pass if it is still asked.
    if (settled()) {
      if (deadline) return SuperviseEnd::kSettled;
      return fail(exit_code::kPathUnreachable, "every service ended: each one's reason is in its dev.service line");
    }
    if (stop_asked(world)) {
      run.stopping = true;
      return SuperviseEnd::kStopped;
    }
    const std::vector<std::uint64_t> lines_before = run.lines_of;
    // take_events is not used here, because services that miss the deadline below join the same
    // list and all their routes go back in one call.
    auto ended = handle_service_events(run, out);
    if (deadline && probe.due()) {
      for (std::size_t i = 0; i < run.states.size(); ++i) {
        if (run.states[i] != ServiceRunState::kWaiting) continue;
        // The port is tried before the deadline is compared, so a service that answers at the last
        // try is running, not failed.
        if (world.port_open(run.ports[i])) {
          run.states[i] = ServiceRunState::kRunning;
          report_service_state(run, out, i, "running");
        } else if (clock.steady_now() >= *deadline) {
          // Not listening in time, so it is killed before it is marked; the exit seen later finds
          // the state ended and adds no second failure.
          if (run.processes[i]) run.processes[i]->kill();
          mark_service_failed(run, out, i,
                              fmt::format("not listening on port {} after {} s", run.ports[i], kReadySeconds));
          ended.push_back(i);
        }
      }
    }
    if (!ended.empty() && world.release_routes) world.release_routes(ended);
    show_lines(run, out, clock, false);
    if (!ended.empty() || settled()) continue;
    await_service_lines(run, lines_before, clock,
                        deadline ? std::min(dev_run::kLineWait, probe.until_next()) : dev_run::kLineWait);
  }
}

void report_product_ready(const ProductRun& run, Output& out, Clock& clock) {
  emit_dev_phase_progress(out, clock, DevPhase::kStart, run.started, "done");
  json services = json::array();
  std::vector<std::string> names;
  for (std::size_t i : indices_in(run, ServiceRunState::kRunning)) {
    services.push_back(json{{"service", run.names[i]}, {"url", run.urls[i]}});
    names.push_back(run.names[i]);
  }
  out.emit_keyed_step("dev.ready", json{{"services", services}, {"test_users", run.test_users}},
                      "ready: " + join_texts(names, ", "));
}

CommandError product_start_failure(const ProductRun& run, Output& out, Clock& clock) {
  const auto ended = indices_in(run, ServiceRunState::kEnded);
  // The first in product order, not in time; its reason and last lines stand for all in the
  // message, while names lists every ended service. Index 0 is the fallback when none ended.
  const std::size_t first = ended.empty() ? 0 : ended.front();
  emit_dev_phase_progress(out, clock, DevPhase::kStart, run.started, "failed", run.names[first]);
  std::vector<std::string> names;
  for (std::size_t i : ended) names.push_back(run.names[i]);
  const std::string detail = last_lines_message(run.reasons[first], run.last_lines[first]);
  return with_error_data(
      new_command_error(exit_code::kPathUnreachable,
                        fmt::format("{} failed before development was ready, so the run stopped: {}",
                                    join_texts(names, ", "), detail)),
      json{{"state", "service_failed"}, {"phase", "start"}, {"service", run.names[first]}, {"services", names}});
}

void stop_product_services(ProductRun& run, Output& out, const ProductWorld& world) {
  Clock& clock = *world.clock;
  // Set before a process is asked to stop, so that the exits this causes are not reported as
  // failures.
  run.stopping = true;
  std::vector<SupervisedChild*> live;
  for (std::size_t i = 0; i < run.processes.size(); ++i)
    if (run.alive[i] && run.processes[i]) live.push_back(run.processes[i].get());
  dev_run::stop_in_two_stages(live, clock, [&] {
    handle_service_events(run, out);
    show_lines(run, out, clock, false);
  });
  // Takes what arrived after the last callback before the final flush; in the other order those
  // lines would stay queued.
  handle_service_events(run, out);
  show_lines(run, out, clock, true);
}

std::optional<CommandError> run_product_services(ProductRun& run, Output& out,
                                                 const std::vector<ServiceLaunch>& launches, const ProductWorld& world) {
  Clock& clock = *world.clock;
  run.started = clock.steady_now();
  emit_dev_phase_progress(out, clock, DevPhase::kStart, run.started, "started");
  const auto not_started = start_product_services(run, out, launches, world);
  // These never come back from handle_service_events, so their routes are put back here. They are
  // already ended, so the wait below settles at once.
  if (!not_started.empty() && world.release_routes) world.release_routes(not_started);
  std::optional<CommandError> outcome;
  auto waited = supervise_dev_product(run, out, world, clock.steady_now() + std::chrono::seconds(kReadySeconds));
  if (!waited) {
    outcome = std::move(waited.error());
  } else if (*waited == SuperviseEnd::kSettled) {
    if (any_in(run, ServiceRunState::kEnded)) {
      // The other services' last exits and lines, taken as they come for up to a second; a
      // quiet spell ends the wait sooner.
      const auto until = clock.steady_now() + kDrainLimit;
      // The instant of the last sign of life, which the quiet spell is measured from. With the
      // last line at 60 ms the wait ends at about 160 ms; with a line every 50 ms it goes on to
      // the limit of 1,000 ms.
      auto heard = clock.steady_now();
      for (;;) {
        const std::vector<std::uint64_t> lines_before = run.lines_of;
        // An exit without output leaves the line counts alone, so live processes are counted too.
        // Services that end in this loop are marked failed in time to be named in the start
        // failure.
        const auto alive = std::ranges::count(run.alive, true);
        take_events(run, out, world);
        const auto now = clock.steady_now();
        if (run.lines_of != lines_before || std::ranges::count(run.alive, true) != alive) heard = now;
        if (now >= until || now - heard >= kDrainQuiet) break;
        // Rounded up: 0.4 ms left would become 0 if cut off, and the wait would be asked to end
        // before the limit is reached.
        await_service_lines(run, lines_before, clock,
                            std::min({dev_run::kLineWait, std::chrono::ceil<milliseconds>(until - now),
                                      std::chrono::ceil<milliseconds>(heard + kDrainQuiet - now)}));
      }
      show_lines(run, out, clock, false);
      outcome = product_start_failure(run, out, clock);
    } else {
      report_product_ready(run, out, clock);
      auto supervised = supervise_dev_product(run, out, world, std::nullopt);
      if (!supervised) outcome = std::move(supervised.error());
    }
  }
  // Every path comes through here, including a failed start, where other services can still be
  // alive. A plain stop leaves outcome empty, which is the run ending well.
  stop_product_services(run, out, world);
  return outcome;
}

}  // namespace tavrel::dev_product
