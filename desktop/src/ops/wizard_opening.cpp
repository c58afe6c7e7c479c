/*
 * Decides at the tray's start whether the wizard opens, is marked done or is left alone. A pending
 * run is settled first, from its plan. Otherwise the questions go from cheap to dear: memory,
 * settings and the facts file, then the context and the doctor's report, and the plan last.
 * Whatever settles the matter returns, so each step can count on the earlier ones not having done
 * so. Start at login is handled apart, with its own flag in the settings.
 */
#include "desktop/src/ops/wizard_opening.hpp"

#include <future>

#include "cli/src/base/host/guarded_thread.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/ops/context.hpp"
#include "desktop/src/ops/status.hpp"
#include "desktop/src/ops/wizard_memory.hpp"
#include "desktop/src/ops/wizard_plan.hpp"

namespace tavrel::desktop {
namespace {

using Json = nlohmann::json;

bool left(const Json& plan, std::optional<bool> vm) { return plan_work_left(plan, vm); }

std::string screen_of(const Json& plan) {
  const auto it = plan.find("screen");
  return it != plan.end() && it->is_string() ? it->get<std::string>() : std::string();
}


bool file_exists(const std::filesystem::path& file) {
  std::error_code ec;
  return !file.empty() && std::filesystem::exists(file, ec);
}

void open(const WizardOpening& opening) {
  if (opening.open_wizard) opening.open_wizard();
}

}  // namespace

void open_wizard_when_pending(const WizardOpening& opening) {
  const WizardMemory memory = read_wizard_state(wizard_state_path(opening.settings));
  std::optional<StartupRead> known;
  const auto plan_now = [&] {
    return plan_setup(opening.cli, std::nullopt, kept_portal_address(opening.settings), known ? &*known : nullptr);
  };
  if (memory.resume && (memory.vm == true || memory.restart)) {
    if (opening.startup_read) known = opening.startup_read();
    auto plan = plan_now();
    if (!plan) {
      log_line("wizard: no plan yet, opened anyway: " + plan.error());
    } else if (screen_of(*plan) != "needs_from" && (screen_of(*plan) == "workspace" || !left(*plan, memory.vm))) {
      mark_wizard_done(opening.settings);
      return;
    }
    log_line("wizard: a setup run is pending: opened to go on");
    open(opening);
    return;
  }
  const Settings settings = parse_settings(opening.settings);
  if (!memory.resume && (memory.done || settings.wizard_done || file_exists(opening.setup_facts))) {
    mark_wizard_done(opening.settings);
    return;
  }
  if (opening.startup_read) {
    known = opening.startup_read();
  } else {
    // The doctor beside the context; a thread that fails is no answer, never the tray's end.
    auto doctor = start_async_task([&]() -> std::optional<DoctorReport> {
      try {
        auto report = run_doctor(opening.cli);
        if (report) return std::move(*report);
      } catch (const std::exception&) {
      }
      return std::nullopt;
    });
    known.emplace();
    // A std::exception from here is caught so that doctor.get() below is still reached: the task
    // reads `opening` by reference and must end before this function does.
    try {
      known->context = build_context(opening.cli, opening.env);
    } catch (const std::exception&) {
    }
    try {
      known->doctor = doctor.get();
    } catch (const std::exception&) {
    }
  }
  const std::optional<Context>& context = known->context;
  const std::optional<DoctorReport>& report = known->doctor;
  if (report && (report->overall == "connected" || has_warnings_only(report->checks))) {
    mark_wizard_done(opening.settings);
    return;
  }
  // Without a run to resume, a context with a user name and a skew of kOk or kUnchecked is enough,
  // even where the doctor reported failures.
  if (!memory.resume && context && (context->skew == Skew::kOk || context->skew == Skew::kUnchecked) &&
      context->person.username) {
    mark_wizard_done(opening.settings);
    return;
  }
  auto plan = plan_now();
  if (!plan) {
    log_line("wizard: no plan: " + plan.error());
    return;
  }
  if (!memory.resume && (*plan)["setup_left"] != true) {
    mark_wizard_done(opening.settings);
    return;
  }
  const std::string screen = screen_of(*plan);
  // `opened` true with `resume` false means the plan was shown and no run is waiting: the wizard
  // stays shut and nothing is marked, so the next start decides again.
  if (left(*plan, memory.vm) && screen != "done" && screen != "needs_from" && screen != "workspace" &&
      !(memory.opened && !memory.resume)) {
    open(opening);
  }
}

void switch_on_start_at_login_once(const std::filesystem::path& settings,
                                   const std::function<std::expected<void, std::string>()>& switch_on) {
  if (parse_settings(settings).start_at_login_set) return;
  if (auto on = switch_on(); !on) {
    log_line("start at login: " + on.error());
    return;
  }
  auto saved = update_settings(settings, UnreadableSettings::kLeave, [](Settings& s) -> std::expected<bool, std::string> {
    // Asked again inside the update, since the flag may have been set after it was read at the
    // top. It is set only after `switch_on` succeeded, so a failure leaves it unset for the next
    // start.
    if (s.start_at_login_set) return false;
    s.start_at_login_set = true;
    return true;
  });
  if (!saved) log_line("start at login: " + saved.error());
}

}  // namespace tavrel::desktop
