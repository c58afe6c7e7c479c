// The status of this PC's development runs and their leftovers, from the run files alone.

#include "cli/src/dev/core/run_status.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel::dev_core {

using nlohmann::json;

namespace {

// Has no closing full stop because run_status_view may append "; ..." clauses for services that
// still run.
constexpr std::string_view kCrashedHint =
    "the run ended without putting the site back (killed, or the PC stopped): its routes may still send the site's "
    "traffic to this PC; put them back, then start it again";

// "tavrel dev <product> <flag> <words>": the product, a name from the catalogue kept in the run
// file, as a pasted command needs it (`shown_dev_command`).
std::string run_command(const RunFile& run, const std::vector<std::string_view>& words) {
  // The words are views into `flag`, so it has to stay a named variable that outlives the call
  // below. For VM dev1 and --release the words are --target, site, --vm, dev1, --release.
  const std::string flag = vm_command_flag(run.vm);
  std::vector<std::string_view> all = split_at(flag, ' ');
  all.insert(all.end(), words.begin(), words.end());
  return shown_dev_command(run.product, all);
}

std::string release_command(const RunFile& run) { return run_command(run, {"--release"}); }

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// What became of a service once its run is gone without an end of its own: its recorded state
// ("running") would be a lie either way.
std::string crashed_service_state(const RunServiceState& s) {
  // Tested before the recorded state, because a surviving service may well be recorded as
  // "running" and would otherwise be reported as crashed.
  if (service_left_running(s)) return "left_running";
  if (s.state == "starting" || s.state == "running") return "crashed";
  return s.state;
}

// `view` must come from run_status_view for the same run, since services are paired by index.
// States are taken from the view, which corrects them for a crashed run; the other details come
// from the run itself.
std::string run_lines(const json& view, const RunFile& run) {
  std::string text = fmt::format("{} {} (VM {}, pid {}, phase {})", run.product, text_of(view["status"]), run.vm,
                                 run.pid, run.phase);
  for (std::size_t i = 0; i < run.services.size(); ++i) {
    const RunServiceState& s = run.services[i];
    text += fmt::format("\n  {} {}: {} (port {}{})", s.service, text_of(view["services"][i]["state"]), s.url, s.port,
                        s.debug ? fmt::format(", debugger 127.0.0.1:{}", s.debug->attach) : std::string());
  }
  if (view["hint"].is_string()) text += "\n  " + view["hint"].get<std::string>();
  if (view["next"].is_string()) text += "\n  next: " + view["next"].get<std::string>();
  return text;
}

}  // namespace

// Adds --vm only for a name of 1 to 40 ASCII letters, digits and hyphens that starts with a
// letter: `dev1` gives `--target site --vm dev1`, `my vm` just `--target site`. Such a name has no
// space, which run_command relies on when it splits the flag into words.
std::string vm_command_flag(std::string_view vm) {
  const bool plain = !vm.empty() && vm.size() <= 40 && is_ascii_alpha(vm.front()) &&
                     std::ranges::all_of(vm, [](char c) { return is_ascii_alnum(c) || c == '-'; });
  return plain ? fmt::format("--target site --vm {}", vm) : std::string("--target site");
}

bool run_matches_name(const RunFile& run, std::string_view name) {
  if (ascii_iequal(run.product, name)) return true;
  return std::ranges::any_of(run.services, [&](const RunServiceState& s) { return ascii_iequal(s.service, name); });
}

// Combines the recorded outcome with `live`, which the caller determines. Without an outcome, a
// live run is ready or starting and a dead one crashed; with one, it is stopped or failed. A
// stopped or live run keeps next and hint null.
json run_status_view(const RunFile& run, bool live) {
  json view = run_file_value(run);
  std::string status;
  json next = nullptr;
  json hint = nullptr;
  if (!run.outcome) {
    if (live) {
      status = run.phase == "ready" ? "ready" : "starting";
    } else {
      status = "crashed";
      next = release_command(run);
      std::string text(kCrashedHint);
      for (std::size_t i = 0; i < run.services.size(); ++i) {
        const std::string state = crashed_service_state(run.services[i]);
        // Overwrites the copied state in the view only; the run record keeps what was written to
        // its file.
        view["services"][i]["state"] = state;
        if (state == "left_running")
          text += fmt::format("; {} still runs (process group {}) and may hold port {}: --release ends it",
                              run.services[i].service, *run.services[i].process_group, run.services[i].port);
      }
      hint = std::move(text);
    }
  } else if (run.outcome->ok) {
    status = "stopped";
  } else {
    status = "failed";
    hint = run.outcome->message;
    // A next step recorded with the outcome wins. Only without one is a command derived, and only
    // for the two states named below; other failures leave next null.
    if (run.outcome->next) {
      next = *run.outcome->next;
    } else if (run.outcome->state == "stop_incomplete") {
      next = release_command(run);
    } else if (run.outcome->state == "dependencies_reinstall_required") {
      next = run_command(run, {"--run", "--reinstall-deps"});
    }
  }
  view["status"] = status;
  view["running"] = live;
  view["next"] = next;
  view["hint"] = hint;
  return view;
}

Outcome list_dev_runs(Output& out, const std::filesystem::path& config_dir, std::string_view name,
                      const std::optional<std::string>& vm) {
  if (trim_ascii_space(name).empty()) return fail(exit_code::kUsage, "name a product or service");
  struct Kept {
    RunFile run;
    bool live;
  };
  std::vector<Kept> kept;
  for (auto& [path, run] : read_config_run_files(config_dir)) {
    if (!run_matches_name(run, name) || (vm && run.vm != *vm)) continue;
    // Worked out before `run` is moved into the list on the next line. A recorded outcome rules
    // out live, whatever the process check would say.
    const bool live = !run.outcome && run_record_is_live(run);
    kept.push_back({std::move(run), live});
  }
  // Live runs come first, then newer before older; runs equal in both keep the order in which they
  // were read.
  std::ranges::stable_sort(kept, [](const Kept& a, const Kept& b) {
    if (a.live != b.live) return a.live;
    return a.run.started > b.run.started;
  });
  json runs = json::array();
  json last_failure = nullptr;
  bool running = false;
  std::string text;
  for (const auto& k : kept) {
    json view = run_status_view(k.run, k.live);
    running = running || k.live;
    const std::string status = view["status"];
    // The first failed or crashed run in sorted order is kept, so this is the latest one started.
    // A live run has no outcome and cannot qualify.
    if (last_failure.is_null() && (status == "failed" || status == "crashed")) {
      last_failure = json{{"message", view["hint"]}, {"next", view["next"]}, {"product", k.run.product},
                          {"status", status}, {"vm", k.run.vm}};
    }
    if (!text.empty()) text += "\n";
    text += run_lines(view, k.run);
    runs.push_back(std::move(view));
  }
  // Finding no run is still a result: the JSON carries an empty `runs`, a null `last_failure` and
  // `running` false.
  if (kept.empty()) text = fmt::format("no development run of {} on this PC", name);
  return out.emit_result(
      json{{"last_failure", last_failure}, {"name", std::string(name)}, {"running", running}, {"runs", runs}}, text);
}

std::vector<LeftoverRun> list_leftover_runs(const std::filesystem::path& config_dir) {
  const auto runs = read_config_run_files(config_dir);
  // Collected over all runs before the loop, so that a crashed run's service is not reported when
  // a newer run on the same VM has it up again.
  const auto live = live_dev_services(runs);
  struct Dated {
    LeftoverRun entry;
    std::uint64_t started;
  };
  std::vector<Dated> found;
  for (const auto& [path, run] : runs) {
    if (run_record_is_live(run)) continue;
    std::string state;
    if (!run.outcome) {
      state = "crashed";
    } else if (run.outcome->state == "stop_incomplete") {
      state = "stop_incomplete";
    } else {
      // A run that ended in any other way is not counted as a leftover, even if it failed.
      continue;
    }
    std::vector<std::string> services;
    for (const auto& s : run.services) {
      // A service without recorded routes has nothing to put back. A run whose services are all
      // skipped, here or by the next check, is dropped entirely.
      if (s.routes.empty()) continue;
      if (std::ranges::find(live, std::pair(run.vm, s.service)) != live.end()) continue;
      services.push_back(s.service);
    }
    if (services.empty()) continue;
    found.push_back({LeftoverRun{run.product, run.vm, std::move(services), std::move(state)}, run.started});
  }
  // Newest first. The start time travels beside the entry just for this sort and is dropped when
  // the entries are moved out.
  std::ranges::stable_sort(found, [](const Dated& a, const Dated& b) { return a.started > b.started; });
  std::vector<LeftoverRun> out;
  for (auto& d : found) out.push_back(std::move(d.entry));
  return out;
}

}  // namespace tavrel::dev_core
