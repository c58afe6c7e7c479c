#pragma once
// The real CommandRunner: starts programs on this machine with a copy of the run's Env.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// Starts programs with the run's environment snapshot (changed only by `prepend_to_path`);
/// lives for one command run. Thread-safe: the snapshot is copied under a lock per start.
class LocalRunner final : public CommandRunner {
 public:
  /// A runner whose snapshot is a copy of every variable of `env`, with `defaults` for the
  /// captured runs that set no bounds of their own.
  explicit LocalRunner(const Env& env, CaptureDefaults defaults = {});

  bool has_program(std::string_view name) override;
  std::optional<CapturedOutput> run_program(std::string_view program,
                                            const std::vector<std::string>& args) override;
  std::optional<CapturedOutput> run_with_timeout(std::string_view program,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::nanoseconds limit) override;
  std::optional<CapturedOutput> run_with_input(std::string_view program,
                                               const std::vector<std::string>& args,
                                               std::string_view input,
                                               std::chrono::nanoseconds limit) override;
  std::optional<CapturedOutput> run_with_minimal_env(
      std::string_view program, const std::vector<std::string>& args) override;
  bool is_interactive() override;
  AttachedOutcome run_attached(std::string_view program,
                               const std::vector<std::string>& args) override;
  std::optional<ExitStatus> run_attached_status(std::string_view program,
                                                const std::vector<std::string>& args) override;
  std::optional<ExitStatus> run_attached_outside(std::string_view program,
                                                 const std::vector<std::string>& args) override;
  std::unique_ptr<RunningCommand> spawn_streaming(std::string_view program,
                                                  const std::vector<std::string>& args) override;
  std::unique_ptr<RunningCommand> spawn_quiet(std::string_view program, const std::vector<std::string>& args) override;
  std::unique_ptr<DetachedProgram> start_detached(std::string_view program, const std::vector<std::string>& args,
                                                  const std::optional<std::filesystem::path>& log_file) override;
  bool spawn_detached(std::string_view program, const std::vector<std::string>& args,
                      const std::optional<std::filesystem::path>& log_file) override;
  bool spawn_detached_with_input(std::string_view program, const std::vector<std::string>& args,
                                 std::string_view input) override;
  std::optional<std::filesystem::path> find_program(std::string_view name) override;
  void prepend_to_path(const std::filesystem::path& folder) override;
  std::vector<NetworkInterface> network_interfaces() override;
  std::vector<Ipv4Route> ipv4_routes() override;
  std::optional<std::string> read_file_tail(const std::filesystem::path& file,
                                            std::uint64_t max_bytes) override;
  std::optional<CapturedOutput> run(const RunRequest& request) override;
  std::unique_ptr<ChildDialogue> start_dialogue(const RunRequest& request) override;
  PipedOutput run_pipe(const RunRequest& producer, const RunRequest& consumer) override;

  /// A copy of the current snapshot.
  Env::Vars snapshot() const;

 private:
  mutable std::mutex mu_;
  Env::Vars vars_;
  CaptureDefaults defaults_;
};

/// The snapshot's variables that a probe run may see (PATH, HOME, the temporary and locale
/// folders, ...), names compared ignoring ASCII case.
Env::Vars minimal_env(const Env::Vars& snapshot);

/// The folders searched first for "netbird" on Windows: NetBird and Netbird under ProgramFiles,
/// ProgramW6432 and ProgramFiles(x86), each once; "C:\Program Files\NetBird" when none is set.
std::vector<std::filesystem::path> netbird_install_folders(const Env::Vars& snapshot);

/// The file's last `max_bytes` bytes (all of it when shorter) decoded as UTF-8 with invalid
/// sequences replaced; none when it cannot be opened or read.
std::optional<std::string> tail_of_file(const std::filesystem::path& file, std::uint64_t max_bytes);

}  // namespace tavrel
