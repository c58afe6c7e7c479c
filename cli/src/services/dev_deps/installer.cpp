// The installers' processes: the controlled environment every installer runs in, the tool
// output probes, and the one-sentence reason of a failed installer.

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/supervised_stop.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/short_texts.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "cli/src/services/dev_deps/guard.hpp"

namespace tavrel::dev_deps {
namespace fs = std::filesystem;

namespace {

// Runs package installers as child processes and turns a failure into one sentence. run_installer
// builds the request with its temporary folders, registry and caches, then gives it to the plain
// runner or, when supervised_ is set, to run_supervised, which polls the child and can stop it.
// Both pass the exit code and standard error to classify_installer_failure, whose result
// installer_failure wraps as a command error. Tool questions go through the same runner_ in
// capture_tool_output and guard_venv_python.
struct FailureClass {
  // Searched for in lower-cased output, so a pattern written here with a capital letter would not
  // match.
  std::vector<std::string_view> patterns;
  std::string_view message;
};

// The order decides: the first class with a match wins, wherever its text stands in the output.
// Output holding both "ensurepip" and "no space left on device" is reported as a full disk. The
// space in " enotfound" matters too, since a lower-cased "ModuleNotFoundError" contains
// "enotfound" and would otherwise be blamed on the network.
const std::vector<FailureClass>& failure_classes() {
  static const std::vector<FailureClass> classes = {
      {{"javascript heap out of memory", "reached heap limit"},
       "Node ran out of memory; close other programs or raise NODE_OPTIONS=--max-old-space-size"},
      {{"enospc", "no space left on device"}, "the disk is full; free space and retry"},
      {{"enametoolong", "winerror 206", "filename or extension is too long", "file name too long", "path too long",
        "max_path"},
       "a path is too long for Windows (over 260 characters); enable long paths or use a shorter folder"},
      {{"ensurepip"},
       "Python could not install pip into the new virtual environment; on Windows this is usually a path over 260 "
       "characters (enable long paths)"},
      {{"e401", "e403", "401 unauthorized", "403 forbidden"},
       "the package registry denied access; check your registry login and permissions"},
      {{"e404", "404 not found"},
       "a package is not in the registry; a private one comes from the lab's npm proxy (catalog: npm_proxy)"},
      {{"eresolve", "resolutionimpossible"}, "dependency versions conflict; check the lockfile and package requirements"},
      {{"elockverify", "npm ci can only install"}, "the npm lockfile does not match the manifests"},
      {{"econnreset", "network aborted", "502 bad gateway", "503 service unavailable", "504 gateway", "e502", "e503",
        "e504"},
       "the package registry dropped the connection or answered with a server error; retry, and if it repeats check "
       "the registry (proxy) is up"},
      {{" enotfound", "econnrefused", "eai_again", "etimedout", "timed out"},
       "the package registry could not be reached; check network and proxy"},
      {{"certificate_verify_failed"}, "the package registry certificate could not be verified"},
      {{"no matching distribution found"}, "a required package is unavailable for the selected Python or platform"},
  };
  return classes;
}

// Accepts both spellings of npm's prefix and returns only a token of capitals, digits and
// underscores, so no free text from the output reaches the message. "npm error code ERESOLVE"
// gives "ERESOLVE"; "npm error code 127" gives none, because the first character must be a
// capital.
std::optional<std::string> npm_error_code(std::string_view line) {
  std::string_view rest;
  if (line.starts_with("npm error code ")) {
    rest = line.substr(15);
  } else if (line.starts_with("npm ERR! code ")) {
    rest = line.substr(14);
  } else {
    return std::nullopt;
  }
  rest = trim_ascii_space(rest);
  if (rest.size() < 3 || rest.size() > 40 || !is_ascii_upper(rest[0])) return std::nullopt;
  for (char c : rest)
    if (!is_ascii_upper(c) && !is_ascii_digit(c) && c != '_') return std::nullopt;
  return std::string(rest);
}

// Takes the name before the first colon when it looks like a plain exception class:
// "ModuleNotFoundError: No module named 'x'" gives "ModuleNotFoundError". "ERROR: ..." fails on
// the case-sensitive ending, and a dotted name such as "pkg.SomeError: ..." fails on the dot.
std::optional<std::string> python_exception(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  if (name.size() < 5 || name.size() > 40 || !name.ends_with("Error") || !is_ascii_upper(name[0])) return std::nullopt;
  for (char c : name)
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '_') return std::nullopt;
  return std::string(name);
}

// A negative code is also shown as its unsigned 32-bit value, the form in which Windows status
// codes are usually written: -1073741819 becomes "exit -1073741819 = 0xC0000005".
std::string exit_text(std::optional<std::int32_t> code) {
  if (!code) return "terminated by a signal or killed";
  if (*code >= 0) return fmt::format("exit {}", *code);
  return fmt::format("exit {} = 0x{:08X}", *code, static_cast<std::uint32_t>(*code));
}

// The three download caches and the argument that asks for each.
struct DownloadCache {
  std::string_view trigger;
  std::string_view folder;
  std::string_view variable;
};
constexpr DownloadCache kDownloadCaches[] = {
    {"pip", "pip-downloads", "PIP_CACHE_DIR"},
    {"npm", "npm-downloads", "npm_config_cache"},
    {"uv", "uv-downloads", "UV_CACHE_DIR"},
};

// How long a supervised installer's next line is waited for before the stop request is asked
// again, and how long the output of an installer that ended may still be read. Its standard
// error is kept whole, as the plain form keeps it: the reason may stand on any line.
constexpr std::chrono::milliseconds kInstallerLineWait{20};
constexpr std::chrono::milliseconds kOutputDrain{1'000};

// The installer's command as the person would type it: "npm ci" for mise's `exec ... -- npm ci`.
std::string installer_words(const RunRequest& request) {
  auto word = request.args.begin();
  std::string words;
  if (auto dashes = std::find(request.args.begin(), request.args.end(), "--"); dashes != request.args.end()) {
    word = std::next(dashes);
  } else {
    words = fs::path(request.program).filename().string();
  }
  // Takes at most two words and stops at the first option. With no "--" the program's name is
  // already there, so uv with "pip install -r x" gives "uv pip install"; after a "--", "python -m
  // pip" gives just "python".
  for (int taken = 0; word != request.args.end() && taken < 2 && !word->starts_with("-"); ++word, ++taken)
    words += (words.empty() ? "" : " ") + *word;
  // Reached with no words when "--" is the last argument or an option follows it; the program's
  // file name then stands in, so the message still names something.
  return words.empty() ? fs::path(request.program).filename().string() : words;
}

// A directory that is no link, junction or other reparse point.
bool is_plain_directory(const fs::path& path) {
  const auto seen = file_identity(path);
  return seen && seen->kind == FileKind::kDirectory;
}

}  // namespace

InstallerFailure classify_installer_failure(std::optional<std::int32_t> exit_code, std::string_view stderr_bytes) {
  const std::string text = utf8_lossy(stderr_bytes);
  // These views point into text, which must stay unchanged for as long as they are used.
  std::vector<std::string_view> kept;
  std::string_view rest = text;
  for (;;) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // Warnings are dropped before the search, so a word in a harmless npm warning cannot choose
    // the reason. They are missing from the reported tail as well.
    if (!is_npm_warning_line(line)) kept.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += '\n';
    joined += kept[i];
  }
  const std::string lowered = ascii_lower(joined);
  std::optional<std::string> reason;
  for (const FailureClass& c : failure_classes()) {
    for (std::string_view pattern : c.patterns)
      if (lowered.find(pattern) != std::string::npos) {
        reason = std::string(c.message);
        break;
      }
    if (reason) break;
  }
  // Asked only when no pattern matched, so a cause named in the output goes before the bare crash
  // code.
  if (!reason && exit_code && (*exit_code == -1073741819 || *exit_code == -1073740791))
    reason = "the installer crashed";
  if (!reason) {
    // Read from the last line upwards, so the latest error named wins. A Python traceback, for
    // one, ends with the line that names its exception.
    for (auto it = kept.rbegin(); it != kept.rend() && !reason; ++it) {
      const std::string_view line = trim_ascii_space(*it);
      // A line with npm's prefix but an unusable code is passed over, and the search goes on to
      // the lines above it.
      if (line.starts_with("npm error code ") || line.starts_with("npm ERR! code ")) {
        if (auto code = npm_error_code(line)) reason = "the installer failed with npm error code " + *code;
      } else if (auto name = python_exception(line)) {
        reason = "the installer failed with Python " + *name;
      }
    }
  }
  if (!reason) reason = "the installer failed for a reason it did not name";
  InstallerFailure failure;
  failure.message = fmt::format("{} ({})", *reason, exit_text(exit_code));
  // Taken from joined and not from lowered, so the person sees the output in its own case, after
  // the masking step.
  failure.tail = mask_url_credentials(joined, 8);
  return failure;
}

// Looks up only a bare name such as "npm". A path like "./npm", an empty text or invalid UTF-8
// comes back as given, and so does a name that is not found, which leaves the failure to the start
// of the process.
fs::path program_path_or_name(std::string_view program) {
  const fs::path given(program);
  const bool bare = is_valid_utf8(program) && !program.empty() && !given.has_parent_path() &&
                    !given.has_root_path() && std::distance(given.begin(), given.end()) == 1;
  if (!bare) return given;
  if (auto found = resolve_program(Env::from_process(), program)) return *found;
  return given;
}

// Puts the environment's program folder ahead of the PATH of the running process: with /c/v and a
// PATH of /usr/bin the result is "/c/v/bin:/usr/bin". The pairs are only returned; the process's
// own environment is not changed.
std::expected<EnvPairs, CommandError> virtual_environment_variables(const fs::path& venv) {
#ifdef _WIN32
  constexpr char kSeparator = ';';
  const fs::path scripts = venv / "Scripts";
#else
  constexpr char kSeparator = ':';
  const fs::path scripts = venv / "bin";
#endif
  const std::string scripts_text = scripts.string();
  // An entry holding the separator cannot stand in a path list.
  if (scripts_text.find(kSeparator) != std::string::npos)
    return fail(exit_code::kIncomplete, "cannot construct virtual environment PATH");
  const char* live = std::getenv("PATH");
  std::string path = scripts_text;
  // Without this test an unset or empty PATH would leave a separator at the end, and POSIX reads
  // an empty entry as the current folder.
  if (live && *live) {
    path += kSeparator;
    path += live;
  }
  return EnvPairs{{"VIRTUAL_ENV", venv.string()}, {"PATH", std::move(path)}};
}

// Returns none on success. The request is completed before the choice between the plain and the
// supervised run, so a setting added above that choice holds for both.
std::optional<InstallerFailure> ProcessInstallerRunner::run_installer(std::string_view program,
                                                                      const std::vector<std::string>& args,
                                                                      const fs::path& cwd, const fs::path& state,
                                                                      const EnvPairs& registry) {
  RunRequest request = outside_code_run();
  request.program = program_path_or_name(program).string();
  request.args = args;
  request.cwd = cwd;
  request.time_limit = kNoTimeLimit;
  request.max_output = kNoOutputCap;
  // Only standard error says why an installer failed; what it prints on standard output goes.
  request.discard_stdout = true;
  // A package installer finishes its folder whole: a run killed meanwhile leaves it to end, and
  // the folder's lock names it until it has (install_lock).
  request.life = ChildLife::kOutlivesProgram;
  // All three names are set because tools differ in which one they read; temporary files then land
  // in the state folder.
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) request.env_set.emplace_back(name, state.string());
  if (!registry.empty()) {
    // Both spellings go, so an inherited registry cannot compete with the one given. With no
    // registry given, the inherited settings stay.
    request.env_remove = {"npm_config_registry", "NPM_CONFIG_REGISTRY"};
    for (const auto& pair : registry) request.env_set.push_back(pair);
  }
  for (const DownloadCache& cache : kDownloadCaches) {
    // Several caches may apply to one command: arguments holding both "uv" and "pip" set up both
    // folders.
    if (std::find(args.begin(), args.end(), cache.trigger) == args.end()) continue;
    const fs::path folder = state / cache.folder;
    std::error_code ec;
    const auto status = link_status(folder, ec);
    // Something already at this name must be a real directory. A link would send the downloads
    // elsewhere, so it is refused before anything is created.
    if (fs::exists(status) && !is_plain_directory(folder))
      return InstallerFailure{"the installer cache is not a real directory", {}};
    fs::create_directories(folder, ec);
    // Looked at again because the name may have changed since the first look, and
    // create_directories also succeeds on a link to a directory.
    if (ec || !is_plain_directory(folder)) return InstallerFailure{"cannot create the installer cache", {}};
    request.env_set.emplace_back(std::string(cache.variable), folder.string());
  }
  // An active environment or a foreign PYTHONHOME or PYTHONPATH would change which Python and
  // modules build the new environment. This holds only when the program is given as plain "mise",
  // not as a path to it.
  if (program == "mise" && std::find(args.begin(), args.end(), "venv") != args.end())
    for (const char* name : {"VIRTUAL_ENV", "PYTHONHOME", "PYTHONPATH"}) request.env_remove.emplace_back(name);
  if (supervised_) return run_supervised(*supervised_, request);
  auto ran = runner_.run(request);
  if (!ran) return InstallerFailure{"the installer could not start", {}};
  if (ran->success) return std::nullopt;
  return classify_installer_failure(ran->exit_code, ran->stderr_text);
}

// Polls the child until it ends or a stop is requested, gathering its standard error on the way. A
// stop ends the child in stages, then its process group; an ordinary end is judged by signal and
// exit code.
std::optional<InstallerFailure> ProcessInstallerRunner::run_supervised(const SupervisedInstalls& supervised,
                                                                       const RunRequest& request) {
  const ChildSpec launch = run_request_child(supervised.env, request);
  std::string error_text;
  std::unique_ptr<SupervisedChild> child = spawn_supervised_child(launch, error_text);
  if (!child) return InstallerFailure{"the installer could not start", {}};
  // Told before the first poll, so the group is already known should this run be killed while the
  // installer works.
  if (const auto group = child->process_group()) installer_started(*group);
  std::string errors;
  ChildLines taken;
  // Also handed to the two-stage stop, so output is still collected while the child winds down.
  // Each line gets a newline back because the classifier splits the text into lines again.
  const auto take = [&] {
    child->take_stream_lines(taken);
    for (const ChildLine line : taken) {
      if (!line.from_stderr) continue;
      errors += line.text;
      errors += '\n';
    }
  };
  SystemClock clock;
  bool stopped = false;
  std::optional<ChildEnd> end;
  for (;;) {
    take();
    // Polled before the stop request is looked at, so an installer that has already ended is
    // judged by its own result and not reported as stopped.
    if ((end = child->poll())) break;
    if (supervised.stop_requested && supervised.stop_requested()) {
      stopped = true;
      if (supervised.announce)
        supervised.announce(fmt::format("stopping: waiting for {} to end", installer_words(request)));
      (void)stop_child_in_two_stages(*child, clock, supervised.grace, kChildKillGrace, take);
      end = child->poll();
      // What the installer started goes with it: left behind, it would go on changing the folder.
      if (const auto group = child->process_group()) {
        // The wait has a limit: the group is signalled about every 20 ms until it is gone or
        // kChildKillGrace has passed, so a process that will not die cannot hold this run forever.
        const auto until = clock.steady_now() + kChildKillGrace;
        while (process_group_alive(*group) && clock.steady_now() < until) {
          (void)signal_process_group(*group, true);
          clock.sleep_for(kInstallerLineWait);
        }
      }
      break;
    }
    // The sleep keeps the loop from spinning when the wait comes back at once without lines.
    if (!child->wait_for_lines(kInstallerLineWait)) clock.sleep_for(kInstallerLineWait);
  }
  // What it wrote just before its end is part of the reason.
  const auto drained_by = clock.steady_now() + kOutputDrain;
  // Limited to one second, because a process the installer left behind may hold the output open
  // long after the installer itself has ended.
  while (!child->output_done() && clock.steady_now() < drained_by) {
    if (!child->wait_for_lines(kInstallerLineWait)) clock.sleep_for(kInstallerLineWait);
    take();
  }
  // A requested stop outranks the exit code, even 0, and the output is not classified: errors
  // caused by the stop would read as a fault of the installer. The stopped flag lets a caller tell
  // the two apart.
  if (stopped) {
    InstallerFailure failure{fmt::format("{} was stopped before it ended", installer_words(request)), {}};
    failure.stopped = true;
    return failure;
  }
  if (end && end->signal == 0 && end->exit_code == 0) return std::nullopt;
  // An end by signal, or no known end, passes no exit code, which exit_text words as "terminated
  // by a signal or killed".
  return classify_installer_failure(end && end->signal == 0 ? end->exit_code : std::nullopt, errors);
}

std::optional<std::string> ProcessInstallerRunner::capture_tool_output(std::string_view program,
                                                                       const std::vector<std::string>& args,
                                                                       const fs::path& cwd) {
  RunRequest request = outside_code_run();
  request.program = program_path_or_name(program).string();
  request.args = args;
  request.cwd = cwd;
  // With an active environment left in place, the answer could describe that environment's Python
  // instead of the tool asked about.
  request.env_remove = {"VIRTUAL_ENV", "PYTHONHOME", "PYTHONPATH"};
  request.raw_stdout = true;
  // mise may first install the tool it is asked to run: the answer is waited for to its end.
  request.time_limit = kNoTimeLimit;
  auto ran = runner_.run(request);
  // A failed start, a failed exit and output that is not UTF-8 all give none; the caller cannot
  // tell them apart.
  if (!ran || !ran->success || !is_valid_utf8(ran->stdout_text)) return std::nullopt;
  return ran->stdout_text;
}

// The probe gets the environment's own variables, with its program folder first in PATH, so a
// lookup of Python by name meets the one in venv first.
std::expected<PythonIdentity, CommandError> ProcessInstallerRunner::guard_venv_python(
    const fs::path& venv, const fs::path& cwd, const std::optional<std::vector<std::string>>& specs) {
  const EnvPairs pairs = TAVREL_TRY(virtual_environment_variables(venv));
  return probe_python_interpreter(runner_, cwd, pairs, specs);
}

// The sentence goes into the message after the context, while the masked tail travels apart as
// "installer_output" in the error's data.
CommandError installer_failure(std::string_view context, const InstallerFailure& failure) {
  return with_error_data(new_command_error(exit_code::kIncomplete, fmt::format("{}: {}", context, failure.message)),
                         nlohmann::json{{"installer_output", failure.tail}});
}

}  // namespace tavrel::dev_deps
