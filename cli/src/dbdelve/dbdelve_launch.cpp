// DBDelve's start: the checks before it, the detached start and the watch of its first seconds.

#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/dbdelve/dbdelve.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr bool kLaunchOnWindows = kHostIsWindows;

constexpr auto kWatchTick = std::chrono::milliseconds(200);

// The log of a browser that ended within its first seconds; a larger one is not diagnosed.
constexpr std::size_t kMaxStartLogBytes = 64u << 20;

CommandError coded(std::string message, std::optional<std::string> next, json data) {
  return CommandError{std::move(message), std::move(next), std::move(data), exit_code::kUnexpected};
}

class SystemLauncher final : public DbdelveLauncher {
 public:
  SystemLauncher(RunContext& ctx, std::chrono::milliseconds watch) : ctx_(ctx), watch_(watch) {}

  bool is_running() override {
    if (!kLaunchOnWindows) return dbdelve_running_here();
    return dbdelve_in_task_list(ctx_.services.runner, ctx_.env);
  }

  std::expected<void, CommandError> launch(const fs::path& exe, const fs::path& log) override {
    const std::string cannot_start = "cannot start " + exe.string() + ": ";
    std::error_code ec;
    fs::create_directories(log.parent_path(), ec);
    if (ec) return fail(exit_code::kUnexpected, cannot_start + log.parent_path().string() + ": " + ec.message());
    errno = 0;
    std::ofstream emptied(log, std::ios::binary | std::ios::trunc);
    if (!emptied) {
      const int error = errno;
      return fail(exit_code::kUnexpected,
                  cannot_start + log.string() + ": " + (error != 0 ? std::strerror(error) : "cannot be written"));
    }
    emptied.close();
    // Its own process group, no arguments, nothing of ours held open: the browser outlives us.
    const StartReason why;
    const auto started = ctx_.services.runner.start_detached(exe.string(), {}, log);
    if (!started) return fail(exit_code::kUnexpected, "cannot start " + exe.string() + ": " + why.text());
    // The start itself is watched: a launcher that hands over to a program of another name
    // still runs, and another DBDelve that runs says nothing about this one.
    Clock& clock = ctx_.services.clock;
    const auto until = clock.steady_now() + watch_;
    while (clock.steady_now() < until) {
      if (started->ended() == true) {
        const auto text = read_file_text(log, kMaxStartLogBytes);
        return std::unexpected(dbdelve_start_failure(text && is_valid_utf8(*text) ? *text : std::string()));
      }
      clock.sleep_for(kWatchTick);
    }
    return {};
  }

 private:
  RunContext& ctx_;
  std::chrono::milliseconds watch_;
};

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// A Windows account name as `tasklist`'s filter takes it: no character Windows refuses in one,
// no control character, and no blank at either end.
bool is_task_list_account(std::string_view name) {
  if (name.empty() || name.size() > 104 || name.front() == ' ' || name.back() == ' ') return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || std::string_view("\"/\\[]:;|=,+*?<>").find(c) != std::string_view::npos)
      return false;
  }
  return is_valid_utf8(name);
}

}  // namespace

bool dbdelve_in_task_list(CommandRunner& runner, const Env& env) {
  // Without the account's filter the task list names every session's processes.
  const auto account = env.get_nonempty("USERNAME");
  if (!account || !is_task_list_account(*account)) return false;
  const auto listed = runner.run_program(
      "tasklist", {"/FI", "IMAGENAME eq dbdelve.exe", "/FI", "USERNAME eq " + std::string(*account), "/FO", "CSV", "/NH"});
  return listed && utf8_lossy(listed->stdout_text).find("\"dbdelve.exe\"") != std::string::npos;
}

CommandError dbdelve_start_failure(std::string_view log) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    auto end = log.find('\n', start);
    if (end == std::string_view::npos) end = log.size();
    std::string line(log.substr(start, end - start));
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  std::string output;
  for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i)
    output += (output.empty() ? "" : "\n") + lines[i];
  const std::string lower = lower_ascii(log);
  for (const char* word : {"vulkan", "opengl", "egl", "glx", "gpu", "adapter", "wgpu", "blade", "no suitable"}) {
    if (lower.find(word) == std::string::npos) continue;
    return coded("DBDelve could not start: it needs a Vulkan or OpenGL graphics driver, which this computer (a VM or a "
                 "remote desktop without GPU acceleration?) does not offer",
                 "use tavrel db ls to inspect available SQL instances", json{{"code", "dbdelve_no_graphics"}, {"output", output}});
  }
  return coded("DBDelve stopped as it started: " + std::string(trim_unicode_space(output)), "run it from a terminal to see why (dbdelve)",
               json{{"code", "dbdelve_failed"}, {"output", output}});
}

std::unique_ptr<DbdelveLauncher> system_dbdelve_launcher(RunContext& ctx, std::chrono::milliseconds watch) {
  return std::make_unique<SystemLauncher>(ctx, watch);
}

bool has_graphical_session(bool windows, const Env& env) {
  return windows || env.get_nonempty("DISPLAY") || env.get_nonempty("WAYLAND_DISPLAY");
}

std::expected<bool, CommandError> check_dbdelve_can_open(const Env& env, DbdelveLauncher& host, const DbdelvePaths& paths) {
  std::error_code ec;
  if (!fs::is_regular_file(paths.exe, ec))
    return std::unexpected(coded("DBDelve is not installed", "tavrel components update dbdelve", json{{"code", "dbdelve_missing"}}));
  if (const auto missing = check_vc_runtime(env, paths); !missing.empty())
    return std::unexpected(vc_runtime_missing_error(missing));
  if (!has_graphical_session(paths.windows, env)) {
    return std::unexpected(coded("no graphical session here (DISPLAY, WAYLAND_DISPLAY) to show DBDelve in",
                                 "run it from your desktop session", json{{"code", "dbdelve_no_display"}}));
  }
  return host.is_running();
}

Outcome run_dbdelve_open(RunContext& ctx, DbdelveLauncher& launcher) {
  const auto paths = dbdelve_install_dir(kLaunchOnWindows, ctx.env);
  if (!paths) return fail(exit_code::kUnexpected, "no home directory (HOME, USERPROFILE)");
  if (!TAVREL_TRY(check_dbdelve_can_open(ctx.env, launcher, *paths))) {
    const fs::path log = TAVREL_TRY(cache_dir(ctx.env)) / "dbdelve.log";
    TAVREL_TRY_VOID(launcher.launch(paths->exe, log));
  }
  return ctx.out.emit_result(json{{"opened", true}}, "DBDelve opened\n");
}

}  // namespace tavrel
