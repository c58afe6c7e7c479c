#pragma once
// The panel of the panel's tests: over the fake command-line program, with its own home and
// settings folder, its standard output and its page events kept. The kit's fake program and
// temporary folder come in as parameters.

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/panel/panel.hpp"

namespace tavrel::desktop {

using Answer = std::expected<nlohmann::json, std::string>;

// A panel over the fake program, with its own settings folder, its standard output and its
// page events kept.
template <class FakeProgram, class TempFolder>
struct BasicPanelFixture {
  FakeProgram fake;
  TempFolder home{"panel-home"};
  std::shared_ptr<Panel> panel;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, nlohmann::json>> events;

  explicit BasicPanelFixture(bool by_tray = false) {
    Env::Vars vars = {{"HOME", home.path().string()},
                      {"XDG_CONFIG_HOME", home.file("config").string()},
                      {"TAVREL_DESKTOP_CONFIG_DIR", home.file("settings").string()},
                      {"TAVREL_DESKTOP_CLI", FakeProgram::program()},
                      {"PATH", "/usr/bin:/bin"}};
    Env env(vars, home.path().string());
    Cli cli = find_cli(env);
    cli.cancel = std::make_shared<std::atomic<bool>>(false);
    cli.runs = std::make_shared<RunsInFlight>();
    panel = std::make_shared<Panel>(cli, env);
    panel->tray_child = by_tray;
    panel->hooks.write_line = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
    panel->hooks.emit = [this](std::string_view event, const nlohmann::json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), payload);
    };
  }
  ~BasicPanelFixture() {
    (void)stop_runs(panel->cli, std::chrono::seconds(5));
    // A task run inside the panel reports to this fixture until its end.
    const auto running = [&] {
      std::lock_guard lock(panel->stop_mutex);
      return !panel->stop_flags.empty();
    };
    for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Starts a call; the future holds its answer.
  std::future<Answer> start(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    const bool handled =
        dispatch_panel_command(panel, name, args, [promise](Answer a) { promise->set_value(std::move(a)); });
    if (!handled) promise->set_value(std::unexpected("no command " + std::string(name)));
    return answer;
  }
  Answer call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto answer = start(name, args);
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::unexpected("no answer");
    return answer.get();
  }
  std::vector<std::pair<std::string, nlohmann::json>> seen_events() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// A case's answer: the value when one is expected, else a failure with `error` (any text when
// empty).
inline void expect_answer(const Answer& answer, const std::optional<nlohmann::json>& expect, const std::string& error) {
  if (expect) {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, *expect);
    return;
  }
  ASSERT_FALSE(answer) << answer->dump();
  if (!error.empty()) {
    EXPECT_EQ(answer.error(), error);
  }
}

// The values a page could send where a name goes into a command line, with the exact refusal.
inline const std::vector<std::pair<std::string, std::string>>& hostile_names() {
  static const std::vector<std::pair<std::string, std::string>> cases = {
      {"-x", R"("-x" is not a plain name)"},
      {"--json", R"("--json" is not a plain name)"},
      {"", R"("" is not a plain name)"},
      {std::string(65, 'a'), "\"" + std::string(65, 'a') + "\" is not a plain name"},
      {"a b", R"("a b" is not a plain name)"},
      {"a\nb", R"("a\nb" is not a plain name)"},
      {"a\x1b[2J", R"("a\u{1b}[2J" is not a plain name)"},
      {"a\"b", R"("a\"b" is not a plain name)"},
      {"\xC3\xA9", "\"\xC3\xA9\" is not a plain name"},
  };
  return cases;
}

// The result line the fake prints: ok with `data`, or refused with `code`, `error` and `data`.
inline std::string result_line(const nlohmann::json& data) {
  return nlohmann::json{{"type", "result"}, {"ok", true}, {"code", 0}, {"data", data}}.dump();
}
inline std::string refusal_line(int code, const std::string& error, const nlohmann::json& data,
                                const std::optional<std::string>& next = std::nullopt) {
  nlohmann::json line = {{"type", "result"}, {"ok", false}, {"code", code}, {"error", error}, {"data", data}};
  if (next) line["next"] = *next;
  return line.dump();
}

// One page command through the real runner against the fake program: its arguments, the words
// it must run (none: nothing may run), what the fake prints, and the answer or failure text.
struct CommandCase {
  std::string label;
  std::string command;
  nlohmann::json args;
  std::vector<std::string> words;
  std::string lines;
  std::optional<nlohmann::json> expect;
  std::string error;
};

template <class Fixture>
void run_command_case(const CommandCase& c) {
  SCOPED_TRACE(c.label);
  Fixture f;
  std::string key;
  for (const auto& w : c.words) key += (key.empty() ? "" : " ") + w;
  if (!c.words.empty()) f.fake.answer(key, c.lines);
  expect_answer(f.call(c.command, c.args), c.expect, c.error);
  const auto calls = f.fake.words();
  if (c.words.empty()) {
    EXPECT_TRUE(calls.empty()) << f.fake.calls();
    return;
  }
  ASSERT_EQ(calls.size(), 1u) << f.fake.calls();
  auto expected = c.words;
  expected.push_back("--json");
  EXPECT_EQ(calls[0], expected);
}

}  // namespace tavrel::desktop
