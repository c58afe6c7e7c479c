#pragma once
// Waiting for a file another process writes. A file exists as soon as its writer opens it, so a
// test that reads it the moment it appears can read it empty or half written; and a machine under
// load may take seconds to start the writer at all. These wait for what the test needs to see,
// for as long as a loaded machine may take.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace tavrel::testing {

/// How long a test waits for a child process's file.
inline constexpr std::chrono::seconds kChildFileWait{60};

/// The text of `path` once `done` holds for it; the last text read (none when the file never
/// appeared) once `wait` has passed.
inline std::optional<std::string> await_file_text(const std::filesystem::path& path,
                                                  const std::function<bool(const std::string&)>& done,
                                                  std::chrono::milliseconds wait = kChildFileWait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::optional<std::string> last;
  for (;;) {
    if (std::ifstream in(path, std::ios::binary); in) {
      last = std::string(std::istreambuf_iterator<char>(in), {});
      if (done(*last)) return last;
    }
    if (std::chrono::steady_clock::now() >= until) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

/// The text of `path` once it ends with a whole line (what a writer of lines has finished).
inline std::optional<std::string> await_file_line(const std::filesystem::path& path,
                                                  std::chrono::milliseconds wait = kChildFileWait) {
  return await_file_text(path, [](const std::string& text) { return !text.empty() && text.back() == '\n'; }, wait);
}

/// The text of `path` once it is `expected`; else what it held last ("" when it never appeared),
/// for the test's message.
inline std::string await_file_equal(const std::filesystem::path& path, const std::string& expected,
                                    std::chrono::milliseconds wait = kChildFileWait) {
  return await_file_text(path, [&](const std::string& text) { return text == expected; }, wait).value_or("");
}

/// Whether `path` exists within `wait`.
inline bool await_file(const std::filesystem::path& path, std::chrono::milliseconds wait = kChildFileWait) {
  return await_file_text(path, [](const std::string&) { return true; }, wait).has_value();
}

}  // namespace tavrel::testing
