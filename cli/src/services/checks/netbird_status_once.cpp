/*
 * Stands in front of another runner and passes calls on to it, answering a repeated `netbird
 * status --json` from memory. Before other programs start, `note_start` judges by program and
 * arguments whether Netbird may change, or `stop_keeping` is called outright. The two share
 * `keeping_` and `status_`, guarded by `mutex_`; `keeping_` goes from true to false once and never
 * back. The mutex is not held while a program runs.
 */
#include "cli/src/services/checks/netbird_status_once.hpp"

#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace {

// Finds the name anywhere in the text and in any case, so the "Netbird.Netbird" of a winget
// install counts too.
bool names_netbird(std::string_view text) { return ascii_lower(text).find("netbird") != std::string::npos; }

// The match is exact: a full path to netbird or one more argument makes it an ordinary start,
// which is run each time.
bool is_status_read(std::string_view program, const std::vector<std::string>& args) {
  return program == "netbird" && args == std::vector<std::string>{"status", "--json"};
}

// Netbird's own reads: they show its state and change nothing.
bool reads_netbird_only(const std::vector<std::string>& args) {
  // Only the first argument is looked at. A start without arguments is not taken for a read, so it
  // ends the keeping.
  return !args.empty() && (args.front() == "status" || args.front() == "version");
}

}  // namespace

void NetbirdStatusOnce::stop_keeping() {
  std::lock_guard lock(mutex_);
  keeping_ = false;
  status_.reset();
}

void NetbirdStatusOnce::note_start(std::string_view program, const std::vector<std::string>& args) {
  // Only the file name counts, so a program `/opt/netbird/tool` is not taken for Netbird because
  // of its folder, while `netbird.exe` is.
  if (names_netbird(std::filesystem::path(program).filename().string())) {
    if (!reads_netbird_only(args)) stop_keeping();
    return;
  }
  // Another program may act on Netbird through its arguments, as `sudo netbird up` does. What it
  // would do is not examined, so `sudo netbird status` ends the keeping as well.
  for (const auto& arg : args) {
    if (names_netbird(arg)) {
      stop_keeping();
      return;
    }
  }
}

bool NetbirdStatusOnce::has_program(std::string_view name) { return inner_.has_program(name); }

std::optional<CapturedOutput> NetbirdStatusOnce::run_program(std::string_view program,
                                                             const std::vector<std::string>& args) {
  if (!is_status_read(program, args)) {
    note_start(program, args);
    return inner_.run_program(program, args);
  }
  {
    // The lock ends with this block, before the program starts, so a slow status read does not
    // hold up `stop_keeping` on another thread.
    std::lock_guard lock(mutex_);
    // The outer optional tells whether the question was asked, the inner one is the answer. A run
    // that gave no result is therefore kept too and not repeated.
    if (keeping_ && status_) return *status_;
  }
  auto answer = inner_.run_program(program, args);
  std::lock_guard lock(mutex_);
  // Checked again because a command that may change Netbird can have started during the read. This
  // caller still gets the answer, but it is not kept for later ones.
  if (keeping_) status_ = answer;
  return answer;
}

std::optional<CapturedOutput> NetbirdStatusOnce::run_with_timeout(std::string_view program,
                                                                  const std::vector<std::string>& args,
                                                                  std::chrono::nanoseconds limit) {
  // A status read with a limit is run every time: it neither uses the kept answer nor drops it.
  note_start(program, args);
  return inner_.run_with_timeout(program, args, limit);
}

std::optional<CapturedOutput> NetbirdStatusOnce::run_with_input(std::string_view program,
                                                                const std::vector<std::string>& args,
                                                                std::string_view input,
                                                                std::chrono::nanoseconds limit) {
  note_start(program, args);
  return inner_.run_with_input(program, args, input, limit);
}

std::optional<CapturedOutput> NetbirdStatusOnce::run_with_minimal_env(std::string_view program,
                                                                      const std::vector<std::string>& args) {
  note_start(program, args);
  return inner_.run_with_minimal_env(program, args);
}

bool NetbirdStatusOnce::is_interactive() { return inner_.is_interactive(); }

AttachedOutcome NetbirdStatusOnce::run_attached(std::string_view program, const std::vector<std::string>& args) {
  // No names are looked at here, so even a harmless program ends the keeping. It ends before the
  // start, so that a question asked while the program runs is already answered afresh.
  stop_keeping();
  return inner_.run_attached(program, args);
}

std::optional<ExitStatus> NetbirdStatusOnce::run_attached_status(std::string_view program,
                                                                 const std::vector<std::string>& args) {
  stop_keeping();
  return inner_.run_attached_status(program, args);
}

std::optional<ExitStatus> NetbirdStatusOnce::run_attached_outside(std::string_view program,
                                                                  const std::vector<std::string>& args) {
  stop_keeping();
  return inner_.run_attached_outside(program, args);
}

std::unique_ptr<RunningCommand> NetbirdStatusOnce::spawn_streaming(std::string_view program,
                                                                   const std::vector<std::string>& args) {
  stop_keeping();
  return inner_.spawn_streaming(program, args);
}

std::unique_ptr<RunningCommand> NetbirdStatusOnce::spawn_quiet(std::string_view program,
                                                               const std::vector<std::string>& args) {
  stop_keeping();
  return inner_.spawn_quiet(program, args);
}

std::unique_ptr<DetachedProgram> NetbirdStatusOnce::start_detached(std::string_view program,
                                                                   const std::vector<std::string>& args,
                                                                   const std::optional<std::filesystem::path>& log_file) {
  // The program may go on after this call returns, so there is no later moment at which keeping
  // answers could begin again.
  stop_keeping();
  return inner_.start_detached(program, args, log_file);
}

bool NetbirdStatusOnce::spawn_detached(std::string_view program, const std::vector<std::string>& args,
                                       const std::optional<std::filesystem::path>& log_file) {
  stop_keeping();
  return inner_.spawn_detached(program, args, log_file);
}

bool NetbirdStatusOnce::spawn_detached_with_input(std::string_view program, const std::vector<std::string>& args,
                                                  std::string_view input) {
  stop_keeping();
  return inner_.spawn_detached_with_input(program, args, input);
}

std::optional<std::filesystem::path> NetbirdStatusOnce::find_program(std::string_view name) {
  return inner_.find_program(name);
}

void NetbirdStatusOnce::prepend_to_path(const std::filesystem::path& folder) {
  // With another search path the name `netbird` may lead to a different program, whose answer need
  // not match the kept one.
  stop_keeping();
  inner_.prepend_to_path(folder);
}

std::vector<NetworkInterface> NetbirdStatusOnce::network_interfaces() { return inner_.network_interfaces(); }

std::vector<Ipv4Route> NetbirdStatusOnce::ipv4_routes() { return inner_.ipv4_routes(); }

std::optional<std::string> NetbirdStatusOnce::read_file_tail(const std::filesystem::path& file,
                                                             std::uint64_t max_bytes) {
  return inner_.read_file_tail(file, max_bytes);
}

std::optional<CapturedOutput> NetbirdStatusOnce::run(const RunRequest& request) {
  // Judged by program and arguments alone; a status read sent as a request is passed on and its
  // answer is not kept.
  note_start(request.program, request.args);
  return inner_.run(request);
}

std::unique_ptr<ChildDialogue> NetbirdStatusOnce::start_dialogue(const RunRequest& request) {
  // What a dialogue's program is told later is not seen here.
  stop_keeping();
  return inner_.start_dialogue(request);
}

}  // namespace tavrel
