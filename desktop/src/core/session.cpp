#include "desktop/src/core/session.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/child.hpp"
#include "desktop/src/core/log.hpp"

namespace tavrel::desktop {

std::optional<SessionLock> try_lock_file(const std::filesystem::path& path) {
  auto locked = lock_file(path);
  if (!locked) return std::nullopt;
  return std::move(*locked);
}

std::expected<std::optional<SessionLock>, std::string> lock_file_within(const std::filesystem::path& path,
                                                                        std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kTryEvery{20};
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto locked = lock_file(path);
    if (!locked || *locked || std::chrono::steady_clock::now() >= until) return locked;
    std::this_thread::sleep_for(kTryEvery);
  }
}

std::optional<SessionLock> take_session_lock(const std::filesystem::path& runtime, std::string_view name) {
  return try_lock_file(runtime / name);
}

bool setup_running(const std::filesystem::path& runtime) {
  const auto locked = lock_file(runtime / kSetupLock);
  return locked && !locked->has_value();
}

bool session_lock_held(const std::filesystem::path& runtime, std::string_view name) {
  return !take_session_lock(runtime, name).has_value();
}

std::expected<void, std::string> ask_tray(const std::filesystem::path& runtime, std::string_view name,
                                          std::string_view line) {
  return write_file_atomically(runtime / ("tavrel-tray-" + std::string(name) + ".ask"), line,
                               Durability::kVolatile);
}

std::optional<std::filesystem::path> program_to_start() {
  static const std::optional<std::filesystem::path> installed = own_executable();
  return installed;
}

std::expected<void, std::string> spawn_desktop_process(
    const std::filesystem::path& cli_path, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra) {
  auto exe = program_to_start();
  if (!exe) return std::unexpected("the program's own path cannot be read");
  auto env = extra;
  env.emplace_back("TAVREL_DESKTOP_CLI", cli_path.string());
  return DetachedStarts::start_detached(*exe, args, env);
}

void open_setup_wizard(const std::filesystem::path& cli_path, const StartDesktop& start) {
  const std::vector<std::string> args = {"--panel", "setup"};
  auto started = start ? start(cli_path, args) : spawn_desktop_process(cli_path, args);
  if (!started) log_line("cannot start the wizard: " + started.error());
}

std::vector<std::string> take_tray_requests(const std::filesystem::path& runtime) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(runtime, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("tavrel-tray-") && name.ends_with(".ask") && is_valid_utf8(name))
      files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& file : files) {
    auto text = read_own_file(file, kMaxTrayRequestBytes);
    // Text that is not UTF-8 came from no writer of requests; it stays for its owner to see.
    if (!text || !is_valid_utf8(*text)) continue;
    std::error_code removed;
    if (!std::filesystem::remove(file, removed) || removed) continue;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string line = text->substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines.push_back(std::move(line));
      start = end + 1;
    }
  }
  return lines;
}

}  // namespace tavrel::desktop
