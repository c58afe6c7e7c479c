/*
 * Carries one-line messages between the panel and the tray process and keeps the answers the page
 * draws from. Input runs from read_tray_lines through handle_tray_line_in_panel to a handler for
 * the line's first word, which updates the panel's state under its mutex and then tells the page
 * through the emit hook. In the other direction keep_answer stores an answer and passes a site
 * answer on through tell_tray, which writes for a panel started by the tray and holds back
 * passwords. Times are seconds on the lines and milliseconds in the cache. The functions at the
 * end settle tab names and turn expected refusals of the command-line program into answers.
 */
#include "desktop/src/panel/panel.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/ops/shared.hpp"

namespace tavrel::desktop {
namespace {

// Both tests are needed: nlohmann::json stores a parsed 5 as unsigned, but one built from an int
// as signed. A negative number, a fraction such as 1.5 or a text gives nothing.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The tray counts in seconds, the cache in milliseconds; a missing or negative time keeps 0.
std::uint64_t tray_time_ms(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  // Falling back to 0 makes an answer of unknown time look very old in cached_answer, never fresh.
  return whole_number(*it).value_or(0) * 1000;
}

// Fills the panel from what the tray already knew, before the panel has asked for anything itself.
// The parts are taken one by one, so a broken context does not cost the status or the components.
void handle_seed(Panel& panel, const nlohmann::json& seed) {
  // seed.value() throws on anything but an object, so this test has to come first.
  if (!seed.is_object()) return;
  if (auto context = context_from_json(seed.value("context", nlohmann::json()))) {
    std::lock_guard lock(panel.context_mutex);
    // A context already there wins over the seed, so a late or second seed cannot undo what
    // run_context_command built.
    if (!panel.context) panel.context = std::move(*context);
  }
  if (const auto status = seed.find("status"); status != seed.end() && status->is_object()) {
    // The status is dated by the seed's own "at"; the components and the site below bring theirs.
    keep_answer_at(panel, "status", *status, tray_time_ms(seed, "at"), false);
  }
  if (const auto components = seed.find("components"); components != seed.end() && components->is_object()) {
    if (const auto data = components->find("data"); data != components->end() && data->is_object()) {
      keep_answer_at(panel, "components", *data, tray_time_ms(*components, "at"), false);
    }
  }
  // The check has to come before the ["data"] lookup, since operator[] on a const object needs the
  // key to be there. The site is kept as stale, which cached_answer passes on to the page.
  if (const auto site = seed.find("site"); site != seed.end() && check_kept_answer(*site)) {
    keep_answer_at(panel, "site", (*site)["data"], tray_time_ms(*site, "at"), true);
  }
}

void handle_components(Panel& panel, const nlohmann::json& line) {
  if (!line.is_object()) return;
  const auto data = line.find("data");
  if (data == line.end() || !data->is_object()) return;
  keep_answer_at(panel, "components", *data, tray_time_ms(line, "at"), false);
  // The page gets the whole line with its "at", while the cache holds just the data.
  if (panel.hooks.emit) panel.hooks.emit("components", line);
}

void handle_show(Panel& panel, std::string_view rest) {
  // Trimmed first, since the text comes straight from the line. An unknown tab is ignored and does
  // not raise the window either.
  const auto tab = normalize_panel_tab(trim_ascii_space(rest));
  if (!tab) return;
  // A show before the page has loaded would show an empty window.
  if (panel.window_revealed.load() && panel.hooks.reveal) panel.hooks.reveal();
  if (panel.hooks.emit) panel.hooks.emit("tab", *tab);
}

// The words are passed with their closing space, so "tasks 1" or a bare "task" does not count as
// "task ".
std::optional<std::string_view> rest_after(std::string_view line, std::string_view word) {
  if (!line.starts_with(word)) return std::nullopt;
  return line.substr(word.size());
}

}  // namespace

std::uint64_t Panel::now_ms() const {
  if (hooks.now_ms) return hooks.now_ms();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The last call wins, even when its time is older than that of the answer it replaces.
void keep_answer_at(Panel& panel, std::string_view key, nlohmann::json data, std::uint64_t at_ms, bool stale) {
  std::lock_guard lock(panel.answers_mutex);
  panel.answers.insert_or_assign(std::string(key), KeptAnswer{std::move(data), at_ms, stale});
}

void keep_answer(Panel& panel, std::string_view key, const nlohmann::json& answer) {
  // Read once, so the cache and the tray date the answer alike; the tray's copy is cut to whole
  // seconds, 80999 ms becoming 80.
  const std::uint64_t now = panel.now_ms();
  keep_answer_at(panel, key, answer, now, false);
  // Written outside the cache's lock: a slow reader of the line never holds up the page.
  if (auto line = answer_handover_line(key, answer, now / 1000)) tell_tray(panel, *line);
}

std::optional<std::string> answer_handover_line(std::string_view key, const nlohmann::json& answer,
                                                std::uint64_t at_secs) {
  if (key != "site") return std::nullopt;
  const nlohmann::json entry = {{"data", answer}, {"at", at_secs}};
  if (!check_kept_answer(entry)) return std::nullopt;
  // The indent of -1 keeps the JSON on one line, which the line protocol needs. With the replace
  // handler, invalid UTF-8 turns into a replacement character, where the default would throw.
  return "site " + entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Gives null when nothing was kept, and an object whose data is null when a null was kept. The
// entry is copied out, so the lock is free again before the answer is built.
nlohmann::json cached_answer(Panel& panel, std::string_view name) {
  std::optional<KeptAnswer> entry;
  {
    std::lock_guard lock(panel.answers_mutex);
    if (auto it = panel.answers.find(name); it != panel.answers.end()) entry = it->second;
  }
  if (!entry) return nullptr;
  const std::uint64_t now = panel.now_ms();
  // The age is in whole seconds: kept at 90000 and read at 95500 gives 5. An entry dated later
  // than now gets 0, as the unsigned subtraction would wrap.
  nlohmann::json answer = {{"data", std::move(entry->data)}, {"age", now > entry->at ? (now - entry->at) / 1000 : 0}};
  if (entry->stale) answer["stale"] = true;
  return answer;
}

void write_panel_line(Panel& panel, const std::string& line) {
  // Jobs on several threads write here; the lock keeps the text, its line end and the flush of one
  // line together.
  std::lock_guard lock(panel.output_mutex);
  if (panel.hooks.write_line) {
    panel.hooks.write_line(line);
    return;
  }
  // The tray reads this pipe; a closed or broken one loses the line without a report.
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fputc('\n', stdout);
  (void)std::fflush(stdout);
}

void tell_tray(Panel& panel, const std::string& line) {
  // A panel started by hand has no tray to read its lines, so nothing is written. Lines sent by
  // write_panel_line directly skip this test and the password test.
  if (!panel.tray_child) return;
  const std::size_t space = line.find(' ');
  // A rest that does not read as a value, like the name in "tab sites", has no keys to look
  // through and goes out as it is.
  if (space != std::string::npos) {
    const auto value = read_line_value(std::string_view(line).substr(space + 1));
    if (value && contains_password_key(*value)) {
      // Only the word: the line itself holds what must not be written anywhere.
      log_line("a \"" + line.substr(0, space) + "\" line for the tray holds a password: dropped");
      return;
    }
  }
  write_panel_line(panel, line);
}

void emit_task_event(Panel& panel, const nlohmann::json& record) {
  if (!record.is_object()) return;
  const auto id = record.find("id");
  if (id == record.end() || !id->is_string()) return;
  {
    // The newest record of a task replaces the one before it under the same id. The lock ends
    // before the page is told, so the hook can look at the tasks.
    std::lock_guard lock(panel.tasks_mutex);
    panel.tasks[id->get<std::string>()] = record;
  }
  if (panel.hooks.emit) panel.hooks.emit("task", record);
}

void handle_tray_line_in_panel(Panel& panel, std::string_view line) {
  if (line.size() < 5) return;
  // An unreadable rest becomes a discarded value, which keeps it apart from a valid JSON null. The
  // branches below drop it without a word to the tray.
  const auto parse = [](std::string_view rest) {
    return read_line_value(rest).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  };
  if (auto rest = rest_after(line, "task ")) {
    const auto value = parse(*rest);
    if (!value.is_discarded()) emit_task_event(panel, value);
  } else if (auto seed = rest_after(line, "seed ")) {
    const auto value = parse(*seed);
    if (!value.is_discarded()) handle_seed(panel, value);
  } else if (auto components = rest_after(line, "components ")) {
    const auto value = parse(*components);
    if (!value.is_discarded()) handle_components(panel, value);
  } else if (auto show = rest_after(line, "show ")) {
    handle_show(panel, *show);
  }
}

void read_tray_lines(Panel& panel, std::istream& in) {
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The tray writes UTF-8 only: anything else is not the tray talking.
    if (!is_valid_utf8(line)) break;
    handle_tray_line_in_panel(panel, line);
  }
  // Reached at the end of the input and after a line that is not UTF-8. A panel the tray started
  // closes in both cases; one started by hand lives on without the input.
  if (!panel.tray_child) return;
  log_line("the tray is gone: closing the panel");
  if (panel.hooks.quit) panel.hooks.quit();
}

const std::vector<std::string_view>& panel_tabs() {
  static const std::vector<std::string_view> tabs = {"overview", "components", "site",     "sites",   "diagnostic",
                                                     "tools",    "profile",    "settings", "whatsnew"};
  return tabs;
}

std::optional<std::string> normalize_panel_tab(std::string_view tab) {
  // Two other names that lead to the Overview. The match is exact, so "Sites" with a capital is no
  // tab.
  if (tab == "workspaces" || tab == "status") return std::string("overview");
  for (const std::string_view known : panel_tabs()) {
    if (tab == known) return std::string(known);
  }
  return std::nullopt;
}

// Runs a command whose refusals the page can act on. With "busy" among codes, a refusal with that
// code is a successful result holding "ok" false, the code and the error text. A refusal with
// another code, or a run that fails, is an error.
std::expected<nlohmann::json, std::string> map_cli_refusal(const Cli& cli, const std::vector<std::string>& args,
                                                           const std::vector<std::string>& codes) {
  const auto run = run_cli(cli, args, std::nullopt, std::chrono::seconds(120), {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  const ResultEnvelope& envelope = *run;
  if (envelope.ok) {
    if (envelope.data.is_null()) return nlohmann::json{{"ok", true}};
    // A list or a text cannot carry the member the page reads.
    if (!envelope.data.is_object()) return std::unexpected(std::string(kUnexpectedAnswer));
    nlohmann::json data = envelope.data;
    // Set last, so it replaces an "ok" member the command itself may have sent.
    data["ok"] = true;
    return data;
  }
  if (envelope.data.is_object()) {
    const auto code = envelope.data.find("code");
    if (code != envelope.data.end() && code->is_string() &&
        std::find(codes.begin(), codes.end(), code->get<std::string>()) != codes.end()) {
      nlohmann::json refusal = {{"ok", false}, {"code", *code}, {"error", cli_error_text(envelope)}};
      if (const auto detail = envelope.data.find("detail"); detail != envelope.data.end() && detail->is_object()) {
        refusal["detail"] = *detail;
      }
      return refusal;
    }
  }
  return std::unexpected(cli_error_text(envelope));
}

}  // namespace tavrel::desktop
