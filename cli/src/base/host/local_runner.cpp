// The platform-neutral half of LocalRunner: the snapshot, the search rules and the shaping of
// results. The starting of children lives in process_posix.cpp / process_win.cpp.

#include "cli/src/base/host/local_runner.hpp"

#include <algorithm>
#include <fstream>

#include "cli/src/base/host/git_child_env.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/output/request_scope.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/host/ipv4_routes.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/text_decode.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMinimalEnvMaxOutput = 64 * 1024;

constexpr std::string_view kMinimalEnvNames[] = {
    "PATH",   "HOME",    "USERPROFILE", "APPDATA",         "LOCALAPPDATA",    "PROGRAMDATA",
    "SYSTEMROOT", "WINDIR", "PATHEXT",  "TEMP",            "TMP",             "TMPDIR",
    "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "LANG", "LC_ALL"};

CapturedOutput shape(const RawCapture& raw, bool with_exit_code, std::string_view program, std::size_t cap) {
  CapturedOutput out;
  if (raw.overflowed) {
    // A cut answer must not be read as a shorter whole one.
    out.output_over_cap = true;
    const std::string size = cap % (1u << 20) == 0 ? std::to_string(cap >> 20) + " MiB" : std::to_string(cap) + " bytes";
    out.stderr_text = std::string(program) + " printed more than " + size + ": it was stopped and its output dropped";
    return out;
  }
  out.stdout_text = decode_and_trim(raw.out);
  out.stderr_text = decode_and_trim(raw.err);
  // Ended for its question on the terminal: the failure says so, not only what the child printed.
  if (raw.turned_to_terminal)
    out.stderr_text += std::string(out.stderr_text.empty() ? "" : "\n") + std::string(program) +
                       " turned to the terminal (a question, a password) where nobody answers a captured run: it "
                       "was stopped";
  out.success = raw.exit_code == 0;
  out.timed_out = raw.timed_out;
  if (with_exit_code) out.exit_code = raw.exit_code;
  return out;
}

// The search folders of a snapshot; none when it has no search-path variable at all.
std::optional<std::vector<fs::path>> snapshot_folders(const Env::Vars& vars) {
  auto it = vars.find(search_path_name(vars));
  if (it == vars.end()) return std::nullopt;
  std::vector<fs::path> folders;
  for (auto& f : split_search_path(it->second)) folders.emplace_back(f);
  return folders;
}

}  // namespace

void add_child_run_env(Env::Vars& env, ChildAsks asks) {
  add_git_child_env(env);
  // A run of this program that the child starts (itself, or through git, a shell or a script)
  // joins the chain of runs under this run's id.
  if (const auto& id = current_request_id()) env["TAVREL_REQUEST_ID"] = *id;
  if (asks == ChildAsks::kNobody) {
    // An empty GIT_ASKPASS is git's own "none": it then looks neither at core.askPass nor at
    // SSH_ASKPASS, and with GIT_TERMINAL_PROMPT=0 a prompt fails. ssh, which would start its
    // default askpass program wherever a display is named, is told never to start one.
    env["GIT_ASKPASS"] = "";
    env.erase("SSH_ASKPASS");
    env["SSH_ASKPASS_REQUIRE"] = "never";
    // A prompt that ssh puts on the person's terminal instead stops the child's group there, in
    // the background, for good.
    git_ssh_asks_nobody(env);
  }
}

void drop_own_secrets(Env::Vars& env) {
  std::erase_if(env, [](const auto& entry) {
    return std::any_of(std::begin(kOwnSecretVariables), std::end(kOwnSecretVariables),
                       [&](std::string_view secret) { return ascii_iequal(entry.first, secret); });
  });
}

ChildSpec build_command(const Env::Vars& snapshot, std::string_view program,
                        const std::vector<std::string>& args) {
  ChildSpec launch{std::string(program), args, snapshot, std::nullopt};
  launch.env["GIT_TERMINAL_PROMPT"] = "0";
  return launch;
}

Env::Vars minimal_env(const Env::Vars& snapshot) {
  Env::Vars out;
  for (const auto& [name, value] : snapshot)
    for (auto allowed : kMinimalEnvNames)
      if (ascii_iequal(name, allowed)) out.emplace(name, value);
  return out;
}

std::vector<fs::path> netbird_install_folders(const Env::Vars& snapshot) {
  std::vector<fs::path> out;
  for (std::string_view root_var : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    auto it = snapshot.find(root_var);
    if (it == snapshot.end()) continue;
    for (std::string_view leaf : {"NetBird", "Netbird"}) {
      // Windows paths are built with backslashes whatever the host's own separator is.
      fs::path folder = it->second + "\\" + std::string(leaf);
      if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
    }
  }
  if (out.empty()) out.emplace_back("C:\\Program Files\\NetBird");
  return out;
}

std::optional<std::string> tail_of_file(const fs::path& file, std::uint64_t max_bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The size only says where to start: procfs and other generated files report 0 and still have
  // text, and a file that grows while it is read gives what it has, so the read goes to the end.
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  const auto usize = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  in.clear();
  in.seekg(static_cast<std::streamoff>(usize > max_bytes ? usize - max_bytes : 0));
  if (!in) return std::nullopt;
  std::string bytes;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > 2 * max_bytes) bytes.erase(0, bytes.size() - max_bytes);
  }
  if (in.bad()) return std::nullopt;
  if (bytes.size() > max_bytes) bytes.erase(0, bytes.size() - max_bytes);
  return utf8_lossy(bytes);
}

LocalRunner::LocalRunner(const Env& env, CaptureDefaults defaults) : vars_(env.vars()), defaults_(defaults) {}

Env::Vars LocalRunner::snapshot() const {
  std::lock_guard lock(mu_);
  return vars_;
}

bool LocalRunner::has_program(std::string_view name) {
  const auto vars = snapshot();
  auto folders = snapshot_folders(vars);
  if (!folders) return false;
  return search_folders_for(RealFileProbe{}, *folders, name, path_extensions(Env(vars, "."))).has_value();
}

std::optional<CapturedOutput> LocalRunner::run_program(std::string_view program,
                                                       const std::vector<std::string>& args) {
  return run_with_timeout(program, args, kRunProgramLimit);
}

std::optional<CapturedOutput> LocalRunner::run_with_timeout(std::string_view program,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::nanoseconds limit) {
  auto raw = run_captured(build_command(snapshot(), program, args),
                          {.limit = limit, .max_output = defaults_.max_output});
  if (!raw) return std::nullopt;
  return shape(*raw, false, program, defaults_.max_output);
}

std::optional<CapturedOutput> LocalRunner::run_with_input(std::string_view program,
                                                          const std::vector<std::string>& args,
                                                          std::string_view input,
                                                          std::chrono::nanoseconds limit) {
  auto raw = run_captured(build_command(snapshot(), program, args),
                          {.input = std::string(input), .limit = limit, .max_output = defaults_.max_output});
  if (!raw) return std::nullopt;
  return shape(*raw, true, program, defaults_.max_output);
}

std::optional<CapturedOutput> LocalRunner::run_with_minimal_env(
    std::string_view program, const std::vector<std::string>& args) {
  ChildSpec launch{std::string(program), args, minimal_env(snapshot()), std::nullopt};
  auto raw = run_captured(launch, {.limit = defaults_.observe_limit,
                                 .discard_stderr = true,
                                 .max_output = kMinimalEnvMaxOutput,
                                 .whole_group = true});
  if (!raw || raw->timed_out || raw->overflowed || !is_valid_utf8(raw->out)) return std::nullopt;
  CapturedOutput out;
  out.stdout_text = std::string(trim_unicode_space(raw->out));
  out.success = raw->exit_code == 0;
  return out;
}

bool LocalRunner::is_interactive() { return stdin_and_stderr_are_terminals(); }

AttachedOutcome LocalRunner::run_attached(std::string_view program,
                                          const std::vector<std::string>& args) {
  auto status = run_attached_status(program, args);
  if (!status) return AttachedOutcome::kCouldNotStart;
  return status->success ? AttachedOutcome::kSucceeded : AttachedOutcome::kFailed;
}

std::optional<ExitStatus> LocalRunner::run_attached_status(std::string_view program,
                                                           const std::vector<std::string>& args) {
  // A program on the person's terminal is theirs, and a root step or an installer run so must
  // finish whole: it is not killed with this program.
  ChildSpec launch = build_command(snapshot(), program, args);
  launch.life = ChildLife::kOutlivesProgram;
  return run_attached_child(launch);
}

std::optional<ExitStatus> LocalRunner::run_attached_outside(std::string_view program,
                                                            const std::vector<std::string>& args) {
  ChildSpec launch = build_command(snapshot(), program, args);
  launch.life = ChildLife::kOutlivesProgram;
  launch.code = ChildCode::kOutside;
  return run_attached_child(launch);
}

std::unique_ptr<RunningCommand> LocalRunner::spawn_streaming(std::string_view program,
                                                             const std::vector<std::string>& args) {
  return spawn_streaming_child(build_command(snapshot(), program, args));
}

std::unique_ptr<RunningCommand> LocalRunner::spawn_quiet(std::string_view program, const std::vector<std::string>& args) {
  return spawn_quiet_child(build_command(snapshot(), program, args));
}

std::unique_ptr<DetachedProgram> LocalRunner::start_detached(std::string_view program, const std::vector<std::string>& args,
                                                             const std::optional<fs::path>& log_file) {
  return start_detached_child(build_command(snapshot(), program, args), log_file);
}

bool LocalRunner::spawn_detached(std::string_view program, const std::vector<std::string>& args,
                                 const std::optional<fs::path>& log_file) {
  return start_detached(program, args, log_file) != nullptr;
}

bool LocalRunner::spawn_detached_with_input(std::string_view program, const std::vector<std::string>& args,
                                            std::string_view input) {
  return spawn_detached_child(build_command(snapshot(), program, args), std::nullopt, std::string(input));
}

std::optional<fs::path> LocalRunner::find_program(std::string_view name) {
  const auto vars = snapshot();
  const Env env(vars, ".");
  const auto extensions = path_extensions(env);
  RealFileProbe probe;
  if (kHostIsWindows && name == "netbird")
    if (auto hit = search_folders_for(probe, netbird_install_folders(vars), name, extensions))
      return hit;
  // The wider search of setup: the person's own tool folders and the search paths the registry
  // holds, which a fresh login shell puts on the PATH but this run's snapshot may predate.
  return refresh_path_from_registry(*this, env, user_tool_dirs(kHostIsWindows, env), name);
}

void LocalRunner::prepend_to_path(const fs::path& folder) {
  std::lock_guard lock(mu_);
  const std::string name = search_path_name(vars_);
  std::vector<std::string> list{folder.string()};
  if (auto it = vars_.find(name); it != vars_.end())
    for (auto& f : split_search_path(it->second)) list.push_back(std::move(f));
  auto joined = join_search_path(list);
  if (!joined) return;
  vars_[name] = std::move(*joined);
}

std::vector<NetworkInterface> list_network_interfaces() {
  std::vector<NetworkInterface> interfaces;
  for (InterfaceAddress& address : list_interface_addresses()) {
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const NetworkInterface& known) { return known.name == address.interface; });
    if (it == interfaces.end()) it = interfaces.insert(interfaces.end(), {address.interface, {}});
    if (!address.text.empty()) it->addresses.push_back(std::move(address.text));
  }
  return interfaces;
}

std::vector<NetworkInterface> LocalRunner::network_interfaces() { return list_network_interfaces(); }

std::vector<Ipv4Route> LocalRunner::ipv4_routes() {
  if (kHostIsWindows) return powershell_ipv4_routes(*this);
  auto table = tail_of_file("/proc/net/route", 1 << 20);
  if (!table) return {};
  return routes_from_proc_net_route(*table);
}

std::optional<std::string> LocalRunner::read_file_tail(const fs::path& file,
                                                       std::uint64_t max_bytes) {
  return tail_of_file(file, max_bytes);
}

ChildSpec run_request_child(Env::Vars env, const RunRequest& request) {
  ChildSpec launch{request.program, request.args, std::move(env), request.cwd, request.confined, request.life};
  launch.code = request.code;
  for (const auto& name : request.env_remove) launch.env.erase(name);
  for (const auto& [name, value] : request.env_set) {
    launch.env[name] = value;
    // What the caller sets for the run it keeps where it starts confined; nothing it inherited.
    launch.confined.env.push_back(name);
  }
  // Set last so that no caller's value can let a program wait at a hidden password prompt.
  launch.env["GIT_TERMINAL_PROMPT"] = "0";
  return launch;
}

std::unique_ptr<ChildDialogue> LocalRunner::start_dialogue(const RunRequest& request) {
  return start_dialogue_child(run_request_child(snapshot(), request), request.time_limit.value_or(defaults_.time_limit));
}

PipedOutput LocalRunner::run_pipe(const RunRequest& producer, const RunRequest& consumer) {
  PipeBounds bounds;
  bounds.producer_max_err = producer.max_output.value_or(defaults_.max_output);
  bounds.consumer_max_output = consumer.max_output.value_or(defaults_.max_output);
  if (consumer.time_limit && *consumer.time_limit != kNoTimeLimit) bounds.limit = *consumer.time_limit;
  PipedRun raw = run_piped(run_request_child(snapshot(), producer), producer.stdin_bytes.value_or(""),
                            run_request_child(snapshot(), consumer), bounds);
  PipedOutput piped;
  if (raw.producer) piped.producer = shape(*raw.producer, true, producer.program, bounds.producer_max_err);
  if (raw.consumer) {
    piped.consumer = shape(*raw.consumer, true, consumer.program, bounds.consumer_max_output);
    if (consumer.raw_stdout && !raw.consumer->overflowed) piped.consumer->stdout_text = std::move(raw.consumer->out);
  }
  return piped;
}

std::optional<CapturedOutput> LocalRunner::run(const RunRequest& request) {
  ChildSpec launch = run_request_child(snapshot(), request);
  CaptureOptions options;
  options.input = request.stdin_bytes;
  options.discard_stderr = request.discard_stderr;
  options.discard_stdout = request.discard_stdout;
  options.whole_group = request.whole_group;
  options.ends_on_stop = request.ends_on_stop;
  const auto limit = request.time_limit.value_or(defaults_.time_limit);
  if (limit != kNoTimeLimit) options.limit = limit;
  const std::size_t cap = request.max_output.value_or(defaults_.max_output);
  if (cap != kNoOutputCap) options.max_output = cap;
  auto raw = run_captured(launch, options);
  if (!raw || (request.input_must_arrive && raw->input_cut)) return std::nullopt;
  auto out = shape(*raw, true, request.program, cap);
  out.input_cut = raw->input_cut;
  if (request.keep_white_space && !raw->overflowed) {
    out.stdout_text = utf8_lossy(raw->out);
    out.stderr_text = utf8_lossy(raw->err);
  }
  if (request.raw_stdout && !raw->overflowed) out.stdout_text = std::move(raw->out);
  return out;
}

}  // namespace tavrel
