/*
 * Runs one task against a scripted command-line program and records what the host's callbacks and
 * the publisher receive. A test scripts the fake and sets the switches, calls run, then reads the
 * vectors and calls(). The callbacks hold a pointer to the fixture and write into its members, so
 * it must stay at the address where it was constructed: a copy's callbacks would still fill the
 * first one.
 */
#pragma once
// The runner's tests' fixture: the fake command-line program, a host whose opener and clipboard
// record what they were handed, a fixed clock, and every published record kept as its text.

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/src/tray/task_run.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {

struct TaskRunFixture {
  testing::FakeTavrel fake;
  testing::TempDir dir{"task-run"};
  Cli cli;
  TaskHost host;
  std::vector<std::string> opened;
  bool opener_fails = false;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> copied;
  std::vector<std::chrono::seconds> pauses;
  std::vector<std::string> published;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Stands still unless a test changes it, so a step starts and ends at 1000 and its duration is
  // 0.
  std::uint64_t clock = 1000;

  TaskRunFixture() {
    cli.path = testing::FakeTavrel::program();
    host.open_address = [this](const std::string& url) -> std::expected<void, std::string> {
      if (opener_fails) return std::unexpected(std::string("no browser"));
      opened.push_back(url);
      return {};
    };
    host.copy_text = [this](std::string_view text, std::chrono::milliseconds delay) -> std::expected<void, std::string> {
      copied.emplace_back(std::string(text), delay);
      return {};
    };
    host.now = [this] { return clock; };
    host.pause = [this](std::chrono::seconds wait) { pauses.push_back(wait); };
  }

  // Lies in the temporary folder, so durations kept by one fixture do not reach another.
  std::filesystem::path step_times() const { return dir.file("settings/step-times.json"); }

  Task run(TaskKind kind, nlohmann::json args = nlohmann::json::object()) {
    return run_task(TaskRequest{"t-1", std::move(args), kind}, cli, host, stop,
                    [this](const Task& task) { published.push_back(task_direct_text(task)); }, step_times());
  }

  /// The calls' arguments without the final --json, one a line.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(fake.calls());
    for (std::string line; std::getline(in, line);) {
      // The suffix is seven characters with its leading space: "vm up --json" has twelve and keeps
      // the first five.
      if (line.ends_with(" --json")) line.resize(line.size() - 7);
      out.push_back(line);
    }
    return out;
  }
};

/// A result line.
inline std::string result_line(bool ok, int code, const nlohmann::json& data, const std::string& error = "") {
  nlohmann::json line = {{"type", "result"}, {"ok", ok}, {"code", code}, {"data", data}};
  if (!error.empty()) line["error"] = error;
  return line.dump();
}

}  // namespace tavrel::desktop
