// Python dependencies: a virtual environment in the cache, built from an isolated copy of the
// dependency's files, checked before reuse, and pointed back at the checkout so the service
// imports its own code from there.

#include <chrono>
#include <fstream>
#include <system_error>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/services/dev_deps/guard.hpp"
#include "cli/src/services/dev_deps/identity.hpp"
#include "cli/src/services/dev_deps/npm.hpp"
#include "cli/src/services/dev_deps/python.hpp"
#include "cli/src/services/dev_deps/verified.hpp"

namespace tavrel::dev_deps {
namespace fs = std::filesystem;

namespace {

// The whole text is the tool name given to mise; needs_pip_fallback drops the first three
// characters, "uv@", to get the version it expects uv to print.
constexpr std::string_view kPinnedUv = "uv@0.11.31";

// Removes the copied distributions after the install and points a .pth at the checkout.
constexpr std::string_view kCheckoutScript = R"py(import json, locale, os, sys, sysconfig
from importlib import metadata
from urllib.parse import unquote, urlsplit
from urllib.request import url2pathname

copy, dep = sys.argv[1], sys.argv[2]
SKIP = {"build", "dist", "__pycache__", ".git", ".venv", "venv", "node_modules"}


def same(a, b):
    return os.path.normcase(os.path.realpath(a)) == os.path.normcase(os.path.realpath(b))


def from_copy(dist):
    text = dist.read_text("direct_url.json")
    info = {}
    if text is not None:
        try:
            info = json.loads(text)
        except Exception:
            return False
    url = info.get("url", "") if isinstance(info, dict) else ""
    if not isinstance(url, str) or not url.startswith("file:"):
        return False
    return same(url2pathname(unquote(urlsplit(url).path)), copy)


def modules(dist):
    names = set()
    for f in dist.files or []:
        first = f.parts[0]
        name = first[:-3] if first.endswith(".py") else first
        if name.isidentifier() and (first.endswith(".py") or os.path.isdir(str(dist.locate_file(first)))):
            names.add(name)
    return sorted(names)


def folder_of(module):
    queue = [(copy, 0)]
    while queue:
        folder, depth = queue.pop(0)
        if os.path.isdir(os.path.join(folder, module)) or os.path.isfile(os.path.join(folder, module + ".py")):
            return os.path.relpath(folder, copy)
        if depth <= 2:
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                if os.path.isdir(path) and name not in SKIP and not name.endswith(".egg-info"):
                    queue.append((path, depth + 1))
    return None


dists = [d for d in metadata.distributions() if from_copy(d)]
if dists:
    roots = []
    for dist in dists:
        for module in modules(dist):
            relative = folder_of(module)
            if relative is None:
                sys.stderr.write("tavrel dev: the module %s is not in the dependency's folder\n" % module)
                sys.exit(1)
            root = os.path.normpath(os.path.join(dep, relative))
            if root not in roots:
                roots.append(root)
    if not roots:
        sys.stderr.write("tavrel dev: the dependency installed no module\n")
        sys.exit(1)
    encoding = "utf-8" if sys.version_info >= (3, 13) else locale.getpreferredencoding(False)
    with open(os.path.join(sysconfig.get_path("purelib"), "tavrel_dev_checkout.pth"), "w", encoding=encoding) as f:
        for root in roots:
            f.write(root + "\n")
    for dist in dists:
        print(dist.metadata["Name"])
)py";

// One lock for the whole process, so environments are built one at a time. It is taken after the
// lock of the cache entry; keep that order, since taking them the other way round elsewhere could
// deadlock.
std::mutex& python_install_lock() {
  static std::mutex lock;
  return lock;
}

// Uses the steady clock, which changes to the system time do not move, and turns a negative span
// into 0 before the unsigned cast could make it huge.
std::uint64_t ms_since(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// Returned when the entry's folder cannot be created, which includes a folder that already exists
// but did not pass the cache check.
const CommandError& incomplete_cache() {
  static const CommandError error = new_command_error(
      exit_code::kIncomplete, "dependency cache is incomplete or unavailable; use --reinstall-deps to create a fresh copy");
  return error;
}

// Succeeds only for an existing real directory. It runs before reuse and again right after
// creation, in both cases before the environment's interpreter is started.
std::expected<void, CommandError> check_virtual_environment_folder(const fs::path& venv) {
  std::error_code ec;
  const auto status = link_status(venv, ec);
  // Absence can come with an error code too, so not_found passes here and is refused by the next
  // check.
  if (ec && status.type() != fs::file_type::not_found)
    return std::unexpected(incomplete("cannot inspect Python virtual environment"));
  if (!fs::exists(status)) return std::unexpected(incomplete("cannot inspect Python virtual environment"));
  if (!is_real_directory(venv))
    return std::unexpected(incomplete("Python virtual environment is not a real directory"));
  return {};
}

// Tells how a reused environment was accepted: by a fresh verified record alone, or by a full pip
// check. It only feeds the "check" field of the reported step.
enum class CheckResult { kMarker, kFull };

// Has three outcomes: a value means reuse the environment, an empty optional means it cannot be
// reused and the caller goes on to install, and an error ends the run. The cheap file checks come
// first, so the interpreter is started only for an entry that is complete and whose verified
// record is not fresh.
std::expected<std::optional<CheckResult>, CommandError> check_cached_python_environment(
    InstallerRunner& installers, const fs::path& root, const fs::path& entry, const fs::path& venv,
    const fs::path& python, const std::string& key, const std::vector<std::string>& toolchain) {
  std::error_code ec;
  const auto status = link_status(entry, ec);
  // A failed lookup also reads as not existing, so the error code has to separate an absent entry,
  // which leads to an install, from one that cannot be inspected, which is an error.
  if (!fs::exists(status)) {
    if (ec && status.type() != fs::file_type::not_found)
      return std::unexpected(incomplete("cannot inspect dependency cache"));
    return std::optional<CheckResult>{};
  }
  if (!is_real_directory(entry)) return std::unexpected(incomplete("dependency cache is not a real directory"));
  // The marker is written as the last step of an install, so an interrupted one has none. It is
  // compared with the full key, while the folder name carries only 12 characters of it, so two
  // keys with the same beginning are still told apart.
  if (!marker_holds_key(entry / "complete", key)) return std::optional<CheckResult>{};
  // fs::status follows links, so an interpreter that is a link is judged by its target, and a
  // dangling link counts as missing.
  const auto interpreter = fs::status(python, ec);
  if (ec || !fs::exists(interpreter) || interpreter.type() == fs::file_type::directory)
    return std::optional<CheckResult>{};
  // The interpreter check above would also pass through a venv folder that is itself a link; this
  // one refuses it with an error.
  TAVREL_TRY_VOID(check_virtual_environment_folder(venv));
  if (verified_record_is_fresh(entry, venv, key, std::chrono::system_clock::now())) return CheckResult::kMarker;
  // The old record goes before the full check starts, so a check that fails or is cut short leaves
  // no record behind for the next run to rely on.
  forget_verified_record(entry);
  TAVREL_TRY(installers.guard_venv_python(venv, root, toolchain));
  // run_installer hands back a failure when there is one, so a set result here means pip check did
  // not pass.
  if (installers.run_installer(python.string(), {"-m", "pip", "check"}, entry, entry, {}))
    return std::unexpected(with_next_hint(new_command_error(exit_code::kIncomplete, "cached Python dependencies failed verification"),
                                          "retry with --reinstall-deps"));
  write_verified_record(entry, venv, key, std::chrono::system_clock::now());
  return CheckResult::kFull;
}

// Runs the script above inside the new environment, then uninstalls what it names. The script
// picks the distributions whose direct_url.json points at the copy, finds the folder of each of
// their modules and writes the matching checkout folders to a .pth file: a module found at
// copy/src/app gives the line dir/src. The script must run before the uninstall, because it reads
// the file lists of the installed distributions.
std::expected<void, CommandError> run_python_dependency_from_checkout(InstallerRunner& installers, const fs::path& python,
                                                                      const fs::path& copy, const fs::path& dir,
                                                                      const std::vector<std::string>& argv,
                                                                      const fs::path& entry) {
  // Only a "." argument installs the dependency itself; with, say, only "-r requirements.txt"
  // there is no copy to replace.
  if (std::find(argv.begin(), argv.end(), ".") == argv.end()) return {};
  // -I makes Python ignore PYTHON* variables and the user's site folder. With -c the arguments
  // start at sys.argv[1], so copy comes before dir, as the script reads them.
  auto printed = installers.capture_tool_output(python.string(), {"-I", "-c", std::string(kCheckoutScript), copy.string(), dir.string()}, entry);
  auto failed = [] { return std::unexpected(incomplete("could not set the Python dependency to run from the checkout")); };
  if (!printed) return failed();
  // The names are collected and checked in full before the first uninstall, so one bad line stops
  // the step with no distribution removed.
  std::vector<std::string> names;
  std::string_view rest = *printed;
  while (!rest.empty()) {
    // The last line may lack a newline: find then gives npos, substr takes the remainder and rest
    // becomes empty, which ends the loop.
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty()) continue;
    // The names become pip arguments. Requiring a letter or digit first keeps a line such as "-r"
    // from being read as an option.
    if (line.size() > 128 || !std::isalnum(static_cast<unsigned char>(line[0]))) return failed();
    for (char c : line)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return failed();
    names.emplace_back(line);
  }
  // -y answers pip's confirmation question in advance. The first failure ends the loop, with
  // earlier names already removed and the .pth file in place.
  for (const std::string& name : names)
    if (auto failure = installers.run_installer(python.string(), {"-m", "pip", "uninstall", "-y", name}, entry, entry, {}))
      return std::unexpected(incomplete("could not uninstall the copy of " + name + ": " + failure->message));
  return {};
}

// Creates the environment with the selected Python, checks it, installs into it from the copy and
// finally points it at the checkout. argv must begin with four words of the form "python -m pip
// install": the pip way drops only the first, the uv way drops all four. So "python -m pip install
// -r requirements.txt" becomes "-m pip install -r requirements.txt" for the environment's
// interpreter, or "-r requirements.txt" after uv's own options.
std::expected<void, CommandError> install_python_environment(InstallerRunner& installers, const fs::path& root,
                                                             const fs::path& venv, const fs::path& python,
                                                             const fs::path& copy, const fs::path& dir,
                                                             const std::vector<std::string>& argv,
                                                             const std::vector<std::string>& toolchain, bool use_pip) {
  const std::string entry_spec = TAVREL_TRY(select_toolchain_entry(toolchain, "python"));
  if (!venv.has_parent_path()) return std::unexpected(incomplete("invalid virtual environment"));
  const fs::path entry = venv.parent_path();
  // --no-config keeps mise's configuration files out of the choice, so the Python is exactly the
  // one named by entry_spec.
  if (auto failure = installers.run_installer(
          "mise", {"--no-config", "--no-hooks", "exec", entry_spec, "--", "python", "-m", "venv", venv.string()}, root,
          entry, {}))
    return std::unexpected(installer_failure("could not create the Python virtual environment", *failure));
  TAVREL_TRY_VOID(check_virtual_environment_folder(venv));
  // Comes before the interpreter is used for the first time; a failure here ends the install.
  TAVREL_TRY(installers.guard_venv_python(venv, root, toolchain));
  if (!entry.has_parent_path()) return std::unexpected(incomplete("invalid dependency cache"));
  const fs::path cache_root = entry.parent_path();
  std::string program;
  std::vector<std::string> args;
  if (use_pip) {
    // Running the environment's own interpreter is what makes pip install into this environment;
    // uv is a separate program and has to be told with --python.
    program = python.string();
    args.assign(argv.begin() + 1, argv.end());
  } else {
    program = "mise";
    args = {"--no-config", "--no-hooks", "exec", std::string(kPinnedUv), "--", "uv", "pip", "install", "--no-config",
            "--python", python.string()};
    args.insert(args.end(), argv.begin() + 4, argv.end());
  }
  // The install works on the copy, so "." means the copy and build leftovers stay out of the
  // checkout.
  if (auto failure = installers.run_installer(program, args, copy, cache_root, {}))
    return std::unexpected(installer_failure("Python dependency installation failed", *failure));
  return run_python_dependency_from_checkout(installers, python, copy, dir, argv, entry);
}

}  // namespace

// Takes the interpreter's path from the first line and a version of three numbers from the second,
// ignoring further lines. "/opt/bin/python\r\n3.12.4\r\n" gives "/opt/bin/python\n3.12.4". The
// result parses to itself, which lets cached_python_identity pass a stored value through again.
std::expected<std::string, CommandError> parse_python_identity(std::string_view output) {
  auto invalid = [] { return std::unexpected(incomplete("selected Python returned an invalid identity")); };
  std::vector<std::string_view> lines;
  for (std::string_view rest = output; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Python on Windows ends its lines with "\r\n"; a kept "\r" would fail the digit check and
    // become part of the path.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (lines.size() < 2 || lines[0].empty()) return invalid();
  const std::string_view version = lines[1];
  int dots = 0;
  for (char c : version) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return invalid();
  }
  // Exactly two dots are needed, so "3.12" is refused.
  if (dots != 2) return invalid();
  // Counting dots lets "3..4" through; this loop splits at each dot and refuses the empty middle
  // part.
  for (std::string_view rest = version;;) {
    const auto dot = rest.find('.');
    if (rest.substr(0, dot).empty()) return invalid();
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return std::string(lines[0]) + "\n" + std::string(version);
}

// Asks the selected Python for its path and version, or takes the record cached_identity keeps for
// this toolchain entry, which saves starting mise and Python.
std::expected<std::string, CommandError> cached_python_identity(const fs::path& cache_root,
                                                                const std::optional<fs::path>& mise_data,
                                                                const fs::path& root,
                                                                const std::vector<std::string>& toolchain,
                                                                InstallerRunner& installers) {
  const std::string entry = TAVREL_TRY(select_toolchain_entry(toolchain, "python"));
  auto probe = [&]() -> std::expected<std::string, CommandError> {
    // Only the first three parts of version_info are printed, so a pre-release gives three plain
    // numbers as well and fits the parser.
    auto printed = installers.capture_tool_output(
        "mise",
        {"--no-config", "--no-hooks", "exec", entry, "--", "python", "-c",
         "import sys; print(sys.executable); print('.'.join(map(str, sys.version_info[:3])))"},
        root);
    if (!printed) return std::unexpected(incomplete("cannot inspect the selected Python"));
    return parse_python_identity(*printed);
  };
  const std::string value = TAVREL_TRY(cached_identity(cache_root, mise_data, "python", {entry}, probe));
  // The value may come from a kept record instead of the probe, so it has to pass the same checks
  // again.
  return parse_python_identity(value);
}

// Answers true unless uv can be run through mise and reports exactly the pinned version. For "uv
// 0.11.31 (build)" the second word is "0.11.31" and matches; a failed start, a single word or
// another version means pip is used.
bool needs_pip_fallback(CommandRunner& runner, const fs::path& root) {
  ProcessInstallerRunner direct(runner);
  auto printed = direct.capture_tool_output("mise", {"--no-config", "--no-hooks", "exec", std::string(kPinnedUv), "--", "uv", "--version"}, root);
  if (!printed) return true;
  std::vector<std::string> words;
  std::string word;
  for (char c : *printed) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
    } else {
      word += c;
    }
  }
  // Output that does not end in white space leaves its last word here.
  if (!word.empty()) words.push_back(word);
  return !(words.size() >= 2 && words[1] == kPinnedUv.substr(3));
}

// Copies the listed files to entry/source, then lists and keys the dependency again. Both must
// equal what the caller worked from, or the environment would be stored under a key that does not
// describe its source.
std::expected<void, CommandError> copy_dependency_source(CommandRunner& runner, const fs::path& entry,
                                                         const std::vector<fs::path>& source, const fs::path& root,
                                                         const fs::path& dir, const std::string& key,
                                                         const devkit::Dependency& dependency,
                                                         const std::vector<fs::path>& key_files,
                                                         const std::vector<std::string>& inputs) {
  const fs::path copy = entry / "source";
  std::error_code ec;
  // create_directory returns false without an error when the folder exists, so leftovers of an
  // earlier copy are refused and not mixed in.
  if (!fs::create_directory(copy, ec) || ec) return std::unexpected(incomplete("cannot create isolated source copy"));
  for (const fs::path& file : source) {
    // For a file outside dir the relative path would begin with ".." and the target would leave
    // the copy.
    if (!lies_inside(dir, file)) return std::unexpected(incomplete("invalid dependency source"));
    // With dir /r/api, the file /r/api/src/app.py goes to entry/source/src/app.py.
    const fs::path target = copy / file.lexically_relative(dir);
    if (!target.has_parent_path()) return std::unexpected(incomplete("invalid dependency source"));
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(incomplete("cannot create isolated source copy"));
    if (!fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec) || ec)
      return std::unexpected(incomplete("cannot copy dependency source"));
  }
  const SourceListing again = TAVREL_TRY(list_dependency_source(runner, root, dir));
  // Compares the paths in order, so a file added, removed or renamed since the first listing is
  // noticed.
  if (source_paths(again.files) != source) return std::unexpected(incomplete("dependency source changed during copy"));
  const std::string rekeyed = TAVREL_TRY(dependency_cache_key(root, dependency, key_files, inputs));
  if (rekeyed != key) return std::unexpected(incomplete("dependency source changed during copy; retry"));
  return {};
}

// Lists the source, derives a key, and reuses the cache entry of that key or builds a new one;
// returns the path of the virtual environment. request.context.toolchain must be set, as it is
// read without a check.
std::expected<fs::path, CommandError> install_python_dependency(Output& out, CommandRunner& runner,
                                                                InstallerRunner& installers, const DependencyJob& request) {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string>& toolchain = *request.context.toolchain;
  const SourceListing listing = TAVREL_TRY(list_dependency_source(runner, request.root, request.dir,
                                                                  last_listing_file(request.cache_root, request.dir)));
  // Only packaging files go into the key where there are some, so editing a module keeps the
  // environment, which imports the code from the checkout anyway. Without a packaging file, the
  // whole listing decides.
  std::vector<SourceFile> seen_key_files;
  for (const SourceFile& file : listing.files)
    if (is_packaging_file(file.path)) seen_key_files.push_back(file);
  if (seen_key_files.empty()) seen_key_files = listing.files;
  const std::vector<fs::path> source = source_paths(listing.files);
  const std::vector<fs::path> key_files = source_paths(seen_key_files);
  const std::string identity =
      TAVREL_TRY(cached_python_identity(request.cache_root, request.mise_data, request.root, toolchain, installers));
  // Covers the listing and the Python identity; the key itself is computed after this reading.
  const std::uint64_t key_ms = ms_since(started);
  std::vector<std::string> inputs;
  // Other tools of the toolchain stay out of the key, so a new Node version, for example, does not
  // rebuild Python environments.
  for (const std::string& entry : toolchain)
    if (entry.starts_with("python@")) inputs.push_back(entry);
  inputs.push_back(identity);
  // This fixed text is part of each key; changing it gives all dependencies new keys and so new
  // entries.
  inputs.push_back("python-deps-only-1");
  const std::string key = TAVREL_TRY(
      remembered_dependency_cache_key(request.cache_root, request.root, request.dependency, seen_key_files, inputs,
                                      listing.looked_at_ns));
  const fs::path entry = request.cache_root / ("py-" + key.substr(0, 12));
  // Held until return, so of two jobs with the same entry the second waits and can then find the
  // first one's finished environment. It also covers the ".r" folders chosen below.
  std::lock_guard entry_lock(path_lock(entry));
  fs::path chosen = entry;
  // A reinstall leaves existing folders untouched and takes the first free sibling: the entry's
  // name with ".r0", or ".r1" if that is taken, up to ".r999".
  if (request.reinstall) {
    bool found = false;
    for (int i = 0; i < 1000 && !found; ++i) {
      fs::path candidate = entry;
      candidate += ".r" + std::to_string(i);
      std::error_code ec;
      const auto status = fs::status(candidate, ec);
      // A lookup error counts as free as well; if the folder cannot be created there,
      // create_directory below fails and ends the run.
      if (ec || !fs::exists(status)) {
        chosen = candidate;
        found = true;
      }
    }
    if (!found) return std::unexpected(incomplete("cannot allocate a fresh dependency cache"));
  }
  const fs::path venv = chosen / "venv";
  const fs::path python = venv_python(venv);
  mark_environment_used(chosen);
  const auto check_started = std::chrono::steady_clock::now();
  if (!request.reinstall) {
    const auto checked = TAVREL_TRY(check_cached_python_environment(installers, request.root, chosen, venv, python, key, toolchain));
    if (checked) {
      emit_dependency_step(out, "python", "Python dependencies are current (cached)",
                           {{"state", "cached"},
                            {"check", *checked == CheckResult::kMarker ? "marker" : "full"},
                            {"elapsed_ms", ms_since(started)},
                            {"key_ms", key_ms},
                            {"check_ms", ms_since(check_started)}});
      // Returns before the install lock is taken, so a current environment does not wait for
      // another dependency's install.
      return venv;
    }
  }
  std::lock_guard install_lock(python_install_lock());
  std::error_code ec;
  // An entry that exists but was found incomplete ends here: create_directory returns false, and
  // the error points to --reinstall-deps, which picks a fresh folder.
  if (!fs::create_directory(chosen, ec) || ec) return std::unexpected(incomplete_cache());
  TAVREL_TRY_VOID(copy_dependency_source(runner, chosen, source, request.root, request.dir, key, request.dependency,
                                         key_files, inputs));
  const bool use_pip = needs_pip_fallback(runner, request.root);
  out.emit_step(std::string("Python dependencies are new or their packaging files or toolchain changed; installing from "
                            "an isolated copy with ") +
                (use_pip ? "pip" : "uv"));
  TAVREL_TRY_VOID(install_python_environment(installers, request.root, venv, python, chosen / "source", request.dir,
                                             request.dependency.argv, toolchain, use_pip));
  // Must stay the last step: each failure above returns before it, so a half-built entry has no
  // marker and is not reused.
  TAVREL_TRY_VOID(write_dependency_marker(chosen / "complete", key));
  return venv;
}

}  // namespace tavrel::dev_deps
