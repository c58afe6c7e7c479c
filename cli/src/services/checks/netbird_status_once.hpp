#pragma once
// One command's read of Netbird's status: the steps of the VPN commands, doctor and connect ask
// it many times, and a daemon that does not answer must cost its time limit once, not once per
// question.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"

namespace tavrel {

/// A runner over another for one command. The first `netbird status --json` started with
/// `run_program` is run and its answer kept; the same question later gets the kept answer. Once
/// anything that may change Netbird starts through it (another netbird command, a command that
/// names Netbird, a program with the person's console, a streamed, detached or dialogue
/// program) or the search path changes, the kept answer is dropped and every later question is
/// run again, so that a wait for Netbird to come up sees it come up. Everything else is passed
/// on unchanged.
class NetbirdStatusOnce final : public CommandRunner {
 public:
  /// Passes every start on to `inner`, which must outlive this runner.
  explicit NetbirdStatusOnce(CommandRunner& inner) : inner_(inner) {}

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
  std::optional<CapturedOutput> run_with_minimal_env(std::string_view program,
                                                     const std::vector<std::string>& args) override;
  bool is_interactive() override;
  AttachedOutcome run_attached(std::string_view program, const std::vector<std::string>& args) override;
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
  std::optional<std::string> read_file_tail(const std::filesystem::path& file, std::uint64_t max_bytes) override;
  std::optional<CapturedOutput> run(const RunRequest& request) override;
  std::unique_ptr<ChildDialogue> start_dialogue(const RunRequest& request) override;

 private:
  // Drops the kept answer for good when the start may change Netbird.
  void note_start(std::string_view program, const std::vector<std::string>& args);
  void stop_keeping();

  CommandRunner& inner_;
  std::mutex mutex_;
  bool keeping_ = true;
  std::optional<std::optional<CapturedOutput>> status_;
};

}  // namespace tavrel
