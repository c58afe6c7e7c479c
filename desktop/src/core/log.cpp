#include "desktop/src/core/log.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>

#include "cli/src/base/host/file_identity.hpp"
#include "desktop/src/core/files.hpp"

namespace tavrel::desktop {
namespace {

struct LogState {
  std::mutex file_mutex;
  std::FILE* file = nullptr;
  std::mutex kept_mutex;
  std::deque<std::string> kept;
};

LogState& state() {
  static LogState* s = new LogState;  // never destroyed: threads may log while the process ends
  return *s;
}

std::mutex& stderr_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// The text as one line: every control character (a line break, a carriage return, an escape that
// would move a terminal) a blank, so that what another program or a file wrote starts no line.
std::string one_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return line;
}

}  // namespace

void log_line(std::string_view given) {
  const std::string shown = one_line(given);
  const std::string_view text = shown;
  {
    std::string line = "[tavrel-desktop] ";
    line.append(text);
    line.push_back('\n');
    std::lock_guard lock(stderr_mutex());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  LogState& s = state();
  {
    std::lock_guard lock(s.file_mutex);
    if (s.file != nullptr) {
      std::string line = std::to_string(unix_now_secs());
      line.push_back(' ');
      line.append(text);
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), s.file);
      std::fflush(s.file);
    }
  }
  std::lock_guard lock(s.kept_mutex);
  if (s.kept.size() == kKeptLogLines) s.kept.pop_front();
  s.kept.emplace_back(text);
}

void open_log_file(const std::filesystem::path& logs_dir, std::string_view mode) {
  namespace fs = std::filesystem;
  // The earlier file is closed first: a new one that cannot be opened leaves no log file.
  close_log_file();
  const fs::path file = logs_dir / (std::string(mode) + ".log");
  // Nothing is touched in a folder that is not this person's, not even the old file's rename.
  if (auto made = make_private_dirs(logs_dir); !made) {
    log_line("no log file: " + made.error());
    return;
  }
  std::error_code ec;
  if (fs::is_regular_file(link_status(file, ec)) && fs::file_size(file, ec) > kLogRotateBytes && !ec) {
    fs::rename(file, logs_dir / (std::string(mode) + ".log.1"), ec);
  }
  auto opened = open_private_append(file);
  if (!opened) {
    log_line("no log file: " + opened.error());
    return;
  }
  LogState& s = state();
  std::lock_guard lock(s.file_mutex);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = *opened;
}

void close_log_file() {
  LogState& s = state();
  std::lock_guard lock(s.file_mutex);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
}

std::vector<std::string> recent_log_lines() {
  LogState& s = state();
  std::lock_guard lock(s.kept_mutex);
  return {s.kept.begin(), s.kept.end()};
}

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace tavrel::desktop
