/*
 * Turns the record lists of one dispatcher pass into lines of text, and journals memory deferrals
 * as events. The helpers check types before they read, so a record that is no object or lacks a
 * field prints a placeholder instead of throwing. The lists are printed in a fixed order, and an
 * empty one adds nothing.
 */
#include "cli/src/issues/dispatch/dispatch_report.hpp"

#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

std::string iid_text(const json& record) {
  // The value is dumped as JSON, so 7 prints as 7 but the string "7" keeps its quotes; the replace
  // handler keeps invalid UTF-8 from throwing.
  auto it = record.is_object() ? record.find("iid") : record.end();
  return it == record.end() ? "null" : it->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string report_text(const json& record, std::string_view key, std::string_view missing = "?") {
  // Only strings count: a number under the key also gives `missing`, while an empty string is
  // returned as it is.
  if (record.is_object())
    if (auto it = record.find(key); it != record.end() && it->is_string()) return *it;
  return std::string(missing);
}

std::string action_text(const json& action, std::string_view prefix) {
  if (!action.is_string()) return "?";
  const std::string& word = action.get_ref<const std::string&>();
  const std::string p(prefix);
  if (word == "review" || word == "blocked") return p + "move to agent::" + word;
  if (word == "requeue") return p + "move back to agent::ready";
  if (word == "fix_round") return p + "send the author back to work";
  if (word == "ci_fix_round") return p + "send the author back to fix the failed pipeline";
  if (word == "gate_round") return p + "send the author the gate's note";
  if (word == "needs_human") return p + "add needs::human";
  if (word == "review_start") return p + "start the review";
  // A word not matched above is returned bare, without the "would " of a dry run.
  return word;
}

}  // namespace

std::string render_pass_report(bool dry_run, const json& reconciled, const json& claimed, const json& started,
                               const json& failed, const json& skipped) {
  const std::string_view dry_line = "dry run: nothing was changed\n";
  const std::string_view prefix = dry_run ? "would " : "";
  std::string text = dry_run ? std::string(dry_line) : "";
  for (const json& r : reconciled) {
    // `value` throws on anything but an object, hence the check; the null default makes
    // `action_text` print "?".
    const json action = r.is_object() ? r.value("action", json()) : json();
    text += "reconcile #" + iid_text(r) + ": " + action_text(action, prefix);
    if (r.is_object())
      if (auto reason = r.find("reason"); reason != r.end() && reason->is_string())
        text += " (" + reason->get<std::string>() + ")";
    text += "\n";
  }
  for (const json& c : claimed)
    text += std::string(prefix) + "claim #" + iid_text(c) + " " + report_text(c, "title", "") + " (owner " +
            report_text(c, "owner") + ", " + report_text(c, "agent") + ", branch " + report_text(c, "branch") + ")\n";
  for (const json& s : started) text += "started #" + iid_text(s) + " in " + report_text(s, "worktree") + "\n";
  for (const json& f : failed) text += "failed #" + iid_text(f) + ": " + report_text(f, "error") + "\n";
  for (const json& s : skipped) {
    // Comparing with a JSON boolean means 1 or "true" reads as not deferred, without a type error.
    const bool deferred = s.is_object() && s.value("deferred", json()) == json(true);
    text += std::string(deferred ? "waiting" : "skip") + " #" + iid_text(s) + ": " + report_text(s, "reason") + "\n";
  }
  // A dry run's text is never empty, so it counts as having no records when it still equals its
  // opening line.
  if (text.empty() || text == dry_line) text += "nothing to do\n";
  return text;
}

void append_deferred_memory_event(JournalContext& ctx, std::string_view project, const MemoryDeferral& memory) {
  // Each inner list is a pair starting with a string, so nlohmann::json builds an object rather
  // than an array.
  append_dispatch_event(ctx, json{{"event", "deferred_memory"},
                                  {"project", project},
                                  {"free_mib", memory.free_mib},
                                  {"needed_mib", memory.needed_mib},
                                  {"available_mib", memory.available_mib},
                                  {"running", memory.running}});
}

}  // namespace tavrel
