/*
 * Picks one workspace out of a listing, then brings it to a usable state or explains why that did
 * not happen. select_workspace returns either the chosen record or a step that tells the user what
 * to do. wait_workspace_ready takes that record, starts it if it is stopped and may be started,
 * and waits up to a deadline. Failures in both become a needs_you step with a next command, not an
 * error. Selection has to come first, since the wait uses the record's id without checking it.
 */
#include "cli/src/services/connect_ssh/workspace_ready.hpp"

#include "cli/src/base/git/tool_failure.hpp"

#include <algorithm>
#include <limits>

#include "cli/src/base/host/env.hpp"
#include "cli/src/services/config/config.hpp"
#include "cli/src/services/connect_ssh/ssh_files.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/unicode.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/ws_core/ws_portal.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The name is preferred and the id stands in for it; an element with neither gives an empty label.
std::string label_of(const json& element) {
  if (!element.is_object()) return "";
  if (element.contains("name") && element["name"].is_string()) return element["name"].get<std::string>();
  if (element.contains("id") && element["id"].is_string()) return element["id"].get<std::string>();
  return "";
}

bool string_equals(const json& element, const char* key, std::string_view text) {
  return element.contains(key) && element[key].is_string() && element[key].get<std::string>() == text;
}

std::string string_or_empty(const json& record, const char* key) {
  if (record.is_object() && record.contains(key) && record[key].is_string()) return record[key].get<std::string>();
  return "";
}

}  // namespace

std::variant<SelectedWorkspace, ConnectStep> select_workspace(const Env& env, const std::filesystem::path& config_dir,
                                                              const std::optional<std::string>& argument,
                                                              const json& listing) {
  // Static, so that both sides of the choice below are lvalues and `all` refers to the caller's
  // listing without a copy. The pointers taken from `all` would otherwise dangle after the return.
  static const json kNone = json::array();
  const json& all = listing.is_object() && listing.contains("workspaces") && listing["workspaces"].is_array()
                        ? listing["workspaces"]
                        : kNone;
  // The argument goes before the environment, and the configuration is loaded only when both are
  // absent.
  std::optional<std::string> wanted = argument;
  if (!wanted) {
    if (auto v = env.get_nonempty("TAVREL_DEFAULT_WORKSPACE")) wanted = std::string(*v);
  }
  if (!wanted) wanted = load_config(config_dir).default_workspace;

  const json* chosen = nullptr;
  std::string name;
  if (wanted) {
    for (const auto& element : all) {
      // The first match in listing order wins, whatever its state; a stopped one is dealt with in
      // wait_workspace_ready.
      if (element.is_object() && (string_equals(element, "name", *wanted) || string_equals(element, "id", *wanted))) {
        chosen = &element;
        break;
      }
    }
    if (!chosen) return ConnectStep::needs_you("workspace", "no accessible workspace " + *wanted, "tavrel ws list");
    // The text that was asked for is kept, so it may be an id instead of a name.
    name = *wanted;
  } else {
    std::vector<const json*> running;
    for (const auto& element : all)
      if (workspace_is_running(element)) running.push_back(&element);
    // A lone workspace is taken even if it is not running. Among several, exactly one running
    // decides: of three with one running, that one is taken, but with two or none running the user
    // has to say.
    if (all.size() == 1) {
      chosen = &all[0];
    } else if (all.size() > 1 && running.size() == 1) {
      chosen = running[0];
    } else if (all.size() > 1) {
      // There are at least two elements here, so labels[0] exists; the hint uses it as an example
      // to fill in.
      std::vector<std::string> labels;
      for (const auto& element : all) labels.push_back(label_of(element));
      return ConnectStep::needs_you(
          "workspace", "you have several workspaces (" + join_texts(labels, ", ") + ") and no default: say which one",
          "tavrel connect --workspace " + shell_quote_if_needed(labels[0]) +
              " (or: tavrel config set default_workspace " + shell_quote_if_needed(labels[0]) + ")");
    } else {
      return ConnectStep::needs_you(
          "workspace", "no accessible workspace: ask an administrator for access or use your local dev machine",
          "tavrel work targets");
    }
    name = label_of(*chosen);
  }
  // The id goes into the request path and the suggested commands later, so a missing or blank one
  // stops here.
  if (!chosen->contains("id") || !(*chosen)["id"].is_string() ||
      trim_unicode_space((*chosen)["id"].get<std::string>()).empty())
    return ConnectStep::needs_you("workspace", "invalid workspace listing", "tavrel ws list");
  // `chosen` points into `listing`, which must outlive the returned selection.
  return SelectedWorkspace{name, chosen};
}

std::uint64_t connect_timeout_secs(const Env& env) {
  // Any 64-bit count of seconds, written with no blank about it; a longer wait than the program
  // makes is the longest it makes.
  constexpr NumberBounds kSixtyFourBits{0, std::numeric_limits<std::uint64_t>::max(), true, false};
  return std::min(number_setting_or(env, "TAVREL_CONNECT_TIMEOUT", 900, kSixtyFourBits), kLongestWaitSeconds);
}

ReadyWorkspace wait_workspace_ready(Output& out, const Env& env, Clock& clock, PortalClient& client,
                                    const std::string& name, const json& selected, bool may_fix) {
  // The empty ok step is a placeholder that the branches below overwrite.
  ReadyWorkspace ready{ConnectStep::ok("workspace", ""), selected, false};
  const std::string id = string_or_empty(selected, "id");
  const std::string state = string_or_empty(selected, "state");
  // A workspace still being created counts as changed when fixing is allowed, so reaching
  // readiness is reported as fixed although no start was sent.
  ready.changed = may_fix && state == "creating";
  if (state == "stopped") {
    if (!may_fix) {
      ready.step = ConnectStep::needs_you("workspace", id + " is stopped", "tavrel ws start " + shell_quote_if_needed(id));
      return ready;
    }
    out.emit_step("starting " + id);
    // A path that cannot be built is folded into the same expected type as a failed call, so one
    // check below covers both.
    auto path = workspace_path(id, "/start");
    // A workspace started is said by its state.
    auto started = path ? call_portal(client, WorkspaceChange::post(*path), WorkspaceSaid{"/state", SaidKind::kText})
                        : std::expected<PortalAnswer, CommandError>(std::unexpected(path.error()));
    if (!started) {
      ready.step = ConnectStep::needs_you("workspace", "could not start " + id + ": " + started.error().message,
                                          started.error().next.value_or("tavrel ws start " + shell_quote_if_needed(id)));
      return ready;
    }
    // Taking over the answer now means that a failed wait still returns a record newer than the
    // listing's.
    ready.record = started->body;
    ready.changed = true;
  }
  // The clock starts after the start request has been answered, so the time that took does not
  // shorten the wait.
  const auto deadline = deadline_after(clock, connect_timeout_secs(env));
  auto waited = wait_for_workspace(client, id, std::nullopt, deadline, !may_fix, WaitHost{out, env, clock});
  if (!waited) {
    ready.step = ConnectStep::needs_you("workspace", waited.error().message,
                                        waited.error().next.value_or("tavrel ws describe " + shell_quote_if_needed(id)));
    return ready;
  }
  ready.record = waited->last.value;
  const Workspace& w = waited->last.workspace;
  switch (waited->outcome) {
    case WaitOutcome::kReady:
      // A stopped workspace that was started here ends as fixed, one that was already running as
      // ok.
      ready.step = ready.changed ? ConnectStep::fixed("workspace", id + " is running and ready")
                                 : ConnectStep::ok("workspace", id + " is running and ready");
      break;
    case WaitOutcome::kFailed:
      ready.step = ConnectStep::needs_you("workspace", "creating " + id + " failed: " + workspace_failure_text(w),
                                          "tavrel ws describe " + shell_quote_if_needed(id) + " --json");
      break;
    case WaitOutcome::kUnusable:
      // The state comes from the record the wait saw last, not from the one selected.
      ready.step = ConnectStep::needs_you("workspace", id + " is " + string_or_empty(ready.record, "state"),
                                          "tavrel ws describe " + shell_quote_if_needed(id) + " --json");
      break;
    case WaitOutcome::kNotReady:
      // Running out of time suggests connecting again instead of describing the workspace. It
      // passes `name`, which select_workspace matches against names and ids alike.
      ready.step = ConnectStep::needs_you("workspace", id + " is not ready yet (" + workspace_state_text(w) + ")",
                                          "tavrel connect --workspace " + shell_quote_if_needed(name));
      break;
  }
  return ready;
}

}  // namespace tavrel
