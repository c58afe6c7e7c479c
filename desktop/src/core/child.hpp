#pragma once
// Starting the command-line program as a child: in a process group of its own, the signals it
// must not inherit as ignored or blocked put back to their defaults, standard input and error on
// the null device and standard output on a pipe. child_posix.cpp and child_win.cpp implement it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/env.hpp"

namespace tavrel::desktop {

/// A started child whose standard output is a pipe read by its owner. Only `CountedChild`
/// (runner.hpp) starts one, so that every child is among its process's runs.
class Child {
 public:
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  /// Ends and reaps a child that was not waited for, so that none is left behind.
  ~Child();

  /// Reads what is there of the output, waiting at most `wait`; the bytes read (empty on a
  /// time-out), or none once the output has closed or failed.
  std::optional<std::string> read_some(std::chrono::milliseconds wait);
  /// `read_some` appending to `out` in place (no copy of the bytes); the count appended (0 on a
  /// time-out), or none once the output has closed or failed.
  /// At most `most` bytes are read.
  std::optional<std::size_t> read_into(std::string& out, std::chrono::milliseconds wait,
                                       std::size_t most = 65536);
  /// Closes the reading end: the child's further writes fail.
  void close_output();
  /// How many bytes of the output have been read so far.
  std::size_t output_read() const { return read_; }
  /// How many bytes wait in the output to be read now; none once it is closed or cannot say.
  std::optional<std::size_t> output_waiting() const;
  /// Writes all of `text` to the child's standard input (a child started with
  /// a piped input); false when it cannot take it (its input is closed or gone).
  bool write_input(std::string_view text);
  /// Closes the child's standard input: it reads the end of it.
  void close_input();
  /// Waits for the child to end and reaps it; its exit code, none when it was ended by a signal
  /// or the wait failed. Once reaped, the code it had.
  std::optional<int> wait();
  /// Ends the child's whole group: SIGTERM, then SIGKILL once the leader has ended or after
  /// 3 seconds, both before the leader is reaped (so its id cannot be reused in between); then
  /// reaps it.
  void end_group();

  /// Whether the child has ended (it is reaped then, and `wait` gives its exit code); never
  /// waits.
  bool ended();
  /// `ended`, waiting at most `limit` for the end.
  bool ended_within(std::chrono::milliseconds limit);

  /// The child's process id (the group's id too).
  std::int64_t id() const { return pid_; }

 private:
  // Every child is started by the counted start (runner.hpp), the only caller of these, and lives
  // inside it: nobody else can make one or move one out of the count.
  friend class CountedChild;
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  // The child with its output on a pipe, its errors on the null device, and its input on the
  // null device or, with `piped_input`, on a pipe this object writes.
  static std::expected<void, std::string> start_reading(Child& into, const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const std::optional<std::filesystem::path>& cwd,
                                                         bool piped_input);
  // The child with `input` written to its standard input and closed (or, with `keep_input`,
  // left open for `write_input`), its output and errors on the null device.
  static std::expected<void, std::string> start_fed(Child& into, const std::filesystem::path& program,
                                                     const std::vector<std::string>& args, std::string_view input,
                                                     bool keep_input);

  std::int64_t pid_ = -1;
  std::size_t read_ = 0;
  std::intptr_t out_ = -1;
  std::intptr_t in_ = -1;
  bool reaped_ = true;
  std::optional<int> code_;
};

#ifdef _WIN32
/// The program's path and its arguments as one Windows command line, as `windows_launch` makes
/// it (a batch file through the system's cmd.exe); fails on a word a batch file cannot be given.
std::expected<std::wstring, std::string> windows_command_line(const std::filesystem::path& program,
                                                               const std::vector<std::string>& args);
#endif

/// How a platform writes a list of folders such as `PATH`.
enum class PathListRules { kPosix, kWindows };
#ifdef _WIN32
inline constexpr PathListRules kThisPathListRules = PathListRules::kWindows;
#else
inline constexpr PathListRules kThisPathListRules = PathListRules::kPosix;
#endif

/// The entries of `list` in order, empty ones included: POSIX parts them at ':'; Windows at ';'
/// outside double quotes, which group and are dropped (`C:\a;"C:\b;c"` is `C:\a` and `C:\b;c`).
std::vector<std::string> split_path_list(std::string_view list, PathListRules rules);

/// The `PATH` a Windows child of the desktop gets: the desktop's entries with winget's links
/// folder ("Microsoft\\WinGet\\Links" in `local_app_data`) added last, so that tools winget
/// installed after the person signed in are found. None leaves the inherited `PATH` alone: no
/// `local_app_data`, the folder missing, already listed, or an entry that cannot be joined again.
std::optional<std::string> windows_child_path(std::optional<std::string_view> path,
                                              std::optional<std::string_view> local_app_data,
                                              const std::function<bool(const std::filesystem::path&)>& is_folder);

class PersonProgram;

/// The detached starts: a program nobody waits for, its standard streams on the null device,
/// reaped when it ends, that outlives the desktop. Each is a named road, and no other code can
/// start one: a program of the person's (`start_program`, only with a program its choosers
/// found), this program's own processes (`spawn_desktop_process`), and the system's restart and
/// sign-out. The command-line program is started only counted (`CountedChild`), never here.
class DetachedStarts {
 public:
  DetachedStarts() = delete;

 private:
  // Starts `program` with `args` and `extra_env` added to this process's environment; the error
  // is the system's reason.
  static std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const std::vector<std::pair<std::string, std::string>>& extra_env);
  friend std::expected<void, std::string> start_program(const PersonProgram& program,
                                                        const std::vector<std::string>& args);
  friend std::expected<void, std::string> spawn_desktop_process(
      const std::filesystem::path& cli_path, const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& extra);
  friend std::expected<void, std::string> system_reboot(const Env& env);
  friend std::expected<void, std::string> system_sign_out(const Env& env);
};

}  // namespace tavrel::desktop
