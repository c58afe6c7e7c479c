#pragma once
// The runner under every hypervisor and guest command. It is narrower than the run's
// CommandRunner (one captured run with optional input) and adds what the VM code needs besides:
// a pause that tests make instant, files read whole, and copies with extra environment.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"

namespace tavrel {

class Clock;

/// Extra environment variables for a derived runner: (name, value), later pairs win.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

/// The QEMU guest agent of one libvirt domain, reached through libvirt's library on one
/// connection for as long as it lives.
class GuestAgentLink {
 public:
  virtual ~GuestAgentLink() = default;
  /// Sends one agent message and waits at most `timeout` for its answer: the answer's text, or
  /// libvirt's reason there is none.
  virtual std::expected<std::string, std::string> command(std::string_view message,
                                                          std::chrono::seconds timeout) = 0;
};

/// Opens the guest agent of domain `name` on libvirt's connection `uri`; libvirt's reason when
/// it cannot.
using GuestAgentOpener = std::function<std::expected<std::unique_ptr<GuestAgentLink>, std::string>(
    std::string_view uri, std::string_view name)>;

/// The real opener: libvirt's library in the program's libvirt module, opened on first use.
std::expected<std::unique_ptr<GuestAgentLink>, std::string> open_libvirt_guest_agent(std::string_view uri,
                                                                                    std::string_view name);

/// Starts the hypervisor's programs. No operation fails with an exception: a program that cannot
/// start answers none.
class VmRunner {
 public:
  virtual ~VmRunner() = default;
  /// Runs the program directly (no shell) with `input` written whole to its standard input (the
  /// null device when absent) and waits for its end without a time limit; none when it cannot
  /// start or does not take the whole input. The record carries the exit code and everything the
  /// program wrote, decoded as UTF-8 (invalid sequences become U+FFFD) with its white space kept;
  /// a program that prints more than `max_output` bytes (both streams together) is stopped and
  /// its record says so (`output_over_cap`).
  virtual std::optional<CapturedOutput> run_program(std::string_view program,
                                                    const std::vector<std::string>& args,
                                                    const std::optional<std::string>& input,
                                                    std::size_t max_output = kNoOutputCap) = 0;
  /// `run_program` with both texts trimmed of white space at both ends: the form of every caller
  /// that reads a value, a line or a message out of the output.
  std::optional<CapturedOutput> run(std::string_view program, const std::vector<std::string>& args,
                                    const std::optional<std::string>& input, std::size_t max_output = kNoOutputCap);
  /// Starts the program directly for a dialogue of lines (one program taking many requests);
  /// null when it cannot start.
  virtual std::unique_ptr<ChildDialogue> start_dialogue(std::string_view program,
                                                        const std::vector<std::string>& args) = 0;
  /// True when the program is found on the runner's search path.
  virtual bool program_exists(std::string_view name) = 0;
  /// The whole file as text, or none when it cannot be read or is not UTF-8.
  virtual std::optional<std::string> read_file(const std::filesystem::path& path) = 0;
  /// Blocks for `duration` (a test runner returns at once).
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  /// A monotonic point for time budgets (a test runner's advances with its sleeps).
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  /// A separately owned runner whose children also get `pairs`.
  virtual std::unique_ptr<VmRunner> with_env(const EnvPairs& pairs) = 0;
  /// The guest agent of domain `name` on `uri` through libvirt's library (no program started).
  virtual std::expected<std::unique_ptr<GuestAgentLink>, std::string> open_guest_agent(std::string_view uri,
                                                                                      std::string_view name) = 0;
};

/// The runner over the run's CommandRunner and Clock; the pairs are set on every child.
class SystemVmRunner final : public VmRunner {
 public:
  SystemVmRunner(CommandRunner& runner, Clock& clock, EnvPairs env = {},
                 GuestAgentOpener agents = open_libvirt_guest_agent);

  std::optional<CapturedOutput> run_program(std::string_view program, const std::vector<std::string>& args,
                                            const std::optional<std::string>& input,
                                            std::size_t max_output = kNoOutputCap) override;
  std::unique_ptr<ChildDialogue> start_dialogue(std::string_view program,
                                                const std::vector<std::string>& args) override;
  bool program_exists(std::string_view name) override;
  std::optional<std::string> read_file(const std::filesystem::path& path) override;
  void sleep(std::chrono::milliseconds duration) override;
  std::chrono::steady_clock::time_point steady_now() override;
  std::unique_ptr<VmRunner> with_env(const EnvPairs& pairs) override;
  std::expected<std::unique_ptr<GuestAgentLink>, std::string> open_guest_agent(std::string_view uri,
                                                                              std::string_view name) override;

 private:
  CommandRunner& runner_;
  Clock& clock_;
  EnvPairs env_;
  GuestAgentOpener agents_;
};

}  // namespace tavrel
