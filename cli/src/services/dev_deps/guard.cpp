// The Python development guard: a module loaded by every process of a service's virtual
// environment that keeps error reports off the company's server and starts telemetry when the
// run asks, installed next to the environment's packages and checked to load.

#include <system_error>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"
#include "cli/src/services/dev_deps/guard.hpp"
#include "cli/src/services/dev_deps/npm.hpp"
#include "cli/src/services/dev_run/written_files.hpp"

namespace tavrel::dev_deps {
namespace fs = std::filesystem;

namespace {

// The report's base field lets probe_python_interpreter tell a virtual environment from a plain
// Python, because sys.prefix and sys.base_prefix differ only inside an environment. The version is
// cut to three numbers so that it can be compared part by part with a python@ spec.
constexpr std::string_view kProbeScript =
    "import json,sys,sysconfig; print(json.dumps({'exe':sys.executable,'prefix':sys.prefix,'base':sys.base_prefix,"
    "'site':sysconfig.get_path('purelib'),'version':list(sys.version_info[:3])}))";
// Importing the module does not put its finder in place, so active() holds only if the .pth file
// already ran install() at start-up. The path comparison fails when a module of the same name was
// loaded from another place on sys.path. A failed assert ends Python with a nonzero exit status,
// which is how the caller learns of it.
constexpr std::string_view kVerifyScript =
    "import os,sys,tavrel_dev_guard as g; assert g.active() and os.path.realpath(g.__file__) == "
    "os.path.realpath(sys.argv[1])";

std::optional<std::string> read_whole(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Without a newline, find gives npos and substr returns the whole text.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// A guard file is a page of Python; a larger file in its place is no guard of ours.
constexpr std::size_t kGuardFileCap = std::size_t{1} << 20;

// A guard file's text may be replaced by `content`: it is `content`, or an earlier guard module
// (the same first line).
bool replaceable_guard(std::string_view existing, std::string_view content) {
  // The .pth text has no docstring, so only an identical .pth file passes. A module with the same
  // first line and a different body passes as an earlier guard. Changing the docstring's first
  // line would therefore make guards already installed count as foreign files, and the install
  // would be refused.
  return existing == content || (content.starts_with("\"\"\"") && first_line(existing) == first_line(content));
}

// Writes one guard file after the checks that keep it from replacing what is not ours.
std::expected<void, CommandError> install_guard_file(CommandRunner& runner, const fs::path& cwd,
                                                     const fs::path& path, std::string_view content) {
  const CommandError linked = incomplete("Python guard path is a symlink; refusing to write it");
  const CommandError differs = incomplete("Python guard file already exists and differs; it was not overwritten");
  std::error_code ec;
  // This comes before the exists check, which follows links and would report a dangling one as
  // absent.
  if (is_link_or_junction(path)) return std::unexpected(linked);
  // An existing file that cannot be read becomes an empty string, which is not replaceable, so it
  // is refused rather than overwritten.
  if (fs::exists(path, ec) && !replaceable_guard(read_whole(path).value_or(""), content)) return std::unexpected(differs);
  // When Git cannot run or the folder is in no repository, control falls through to the
  // held-folder write below.
  if (auto top = git_command(runner, cwd, {"rev-parse", "--show-toplevel"}); top && top->success &&
                                                                            !top->stdout_text.empty()) {
    auto root = canonicalize_path(top->stdout_text);
    if (!root) return std::unexpected(incomplete("cannot resolve repository root"));
    if (lies_inside(*root, path)) {
      // With root /work/app and an environment in /work/app/.venv, this begins with .venv/ and
      // holds no root. The generic form keeps forward slashes on Windows, as Git expects in its
      // paths.
      const std::string relative = path.lexically_relative(*root).generic_string();
      // With --error-unmatch, ls-files fails for a path Git does not track, so success here means
      // the file is tracked and must not be changed.
      if (auto tracked = git_command(runner, *root, {"ls-files", "--error-unmatch", "--", relative});
          tracked && tracked->success)
        return std::unexpected(incomplete("the Python guard path is tracked by Git"));
      auto ignored = git_command(runner, *root, {"check-ignore", "-q", "--", relative});
      // A check that could not run is treated like a path that is not ignored. The exclusion comes
      // before the write, so if it fails, no guard file has been added to the checkout.
      if (!ignored || !ignored->success) TAVREL_TRY_VOID(ensure_git_excluded(runner, *root, relative));
      // In the checkout, through its one writer: no link on the way followed, and a guard file
      // that appeared since the look above is not replaced.
      const std::string_view marker = content.starts_with("\"\"\"") ? first_line(content) : std::string_view();
      // The marker is the same sign that replaceable_guard goes by. For the .pth text it is empty.
      const CheckoutFile file = TAVREL_TRY(look_at_checkout_file({}, *root, relative, content, marker));
      if (file.state() == CheckoutFileState::kNotAFile) return std::unexpected(linked);
      // A file already holding this content is let through even if it is not marked writable, so
      // installing again over a current guard is no error.
      if (!file.writable() && file.state() != CheckoutFileState::kSame) return std::unexpected(differs);
      if (!write_checkout_file(file)) return std::unexpected(incomplete("cannot install Python guard"));
      return {};
    }
  }
  // An environment outside the checkout is written by its own packages' code too: the file is
  // judged again and replaced through its one held folder, so neither a link put at its name
  // nor one in the folder's place since the checks above leads the write to another file.
  const CommandError failed = incomplete("cannot install Python guard");
  const fs::path environment = path.parent_path();
  auto folder = hold_folder(environment);
  if (!folder) return std::unexpected(failed);
  const std::string name = path.filename().string();
  const auto entry = folder->look(name);
  if (!entry) return std::unexpected(failed);
  if (entry->kind == HeldKind::kLink) return std::unexpected(linked);
  // An absent entry needs no content check and goes straight to the write.
  if (entry->kind != HeldKind::kAbsent) {
    if (entry->kind != HeldKind::kFile) return std::unexpected(differs);
    const auto existing = folder->read_file(name, kGuardFileCap);
    // A failed read counts as a differing file, so an existing file is replaced only after its
    // text has been seen and accepted.
    if (!existing || !replaceable_guard(*existing, content)) return std::unexpected(differs);
  }
  // A true result means failure here, the opposite of write_checkout_file above.
  if (folder->replace_file(name, content, HeldMode::plain())) return std::unexpected(failed);
  return {};
}

}  // namespace

// The module's install() puts a finder first in sys.meta_path. It answers only for names in
// _PATCHES and returns None for others, so their import goes on as usual. For a listed name it
// wraps the normal loader and patches the module just after its code has run, so sentry_sdk is not
// imported in processes that never use it. A sentry_sdk loaded earlier is patched directly, and
// the _tavrel_guarded marks keep a function from being wrapped twice.
const std::string& guard_module_text() {
  // The init wrapper takes the DSN from the first positional argument, else the dsn keyword, else
  // SENTRY_DSN. If its host is COMPANY, SENTRY_DSN takes its place, or an empty string when that
  // is blocked or unset too. Hosts are compared in lower case without trailing dots. A DSN that
  // cannot be parsed is blocked, while one that is no string or has no host passes.
  static const std::string text = std::string(R"py("""Install the lab Sentry guard lazily for this Python virtual environment.

Every Python process of this virtual environment loads tavrel_dev_guard.pth at start-up, children
and commands started by hand included, and so this guard. An interpreter started without the
site module (python -S), or another interpreter, bypasses it.
"""
import importlib.abc
import importlib.machinery
import logging
import os
import sys
import threading
import urllib.parse

# The host of the company's own error-tracking server, which development runs never report to.
# An empty setting keeps the default: the guard is not switched off by a variable left blank.
COMPANY = (os.environ.get("TAVREL_COMPANY_SENTRY_HOST", "").strip() or ")py") +
                                  std::string(kCompanyErrorTrackingHost) + std::string(R"py(").lower().rstrip(".")


def _blocked(dsn):
    if not isinstance(dsn, str):
        return False
    try:
        host = urllib.parse.urlsplit(dsn).hostname
    except Exception:
        return True
    if host is None:
        return False
    return bool(COMPANY) and host.lower().rstrip(".") == COMPANY


def _protect(module):
    original = getattr(module, "init", None)
    if original is None or getattr(original, "_tavrel_guarded", False):
        return

    def init(*args, **kwargs):
        args = list(args)
        if args:
            dsn = args[0]
        elif "dsn" in kwargs:
            dsn = kwargs["dsn"]
        else:
            dsn = os.environ.get("SENTRY_DSN")
        if _blocked(dsn):
            lab = os.environ.get("SENTRY_DSN", "")
            replacement = "" if _blocked(lab) else lab
            if args:
                args[0] = replacement
            else:
                kwargs["dsn"] = replacement
            if replacement and os.environ.get("SENTRY_ENVIRONMENT") is not None:
                kwargs["environment"] = os.environ["SENTRY_ENVIRONMENT"]
        ca = os.environ.get("TAVREL_SENTRY_CA_CERTS")
        if ca and not kwargs.get("ca_certs"):
            kwargs["ca_certs"] = ca
        return original(*args, **kwargs)

    init._tavrel_guarded = True
    module.init = init


class _Loader(importlib.abc.Loader):
    def __init__(self, loader, patch):
        self._loader = loader
        self._patch = patch

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        self._patch(module)


def _restart_without_console(module):
    if sys.platform != "win32":
        return
    reload = getattr(module, "BaseReload", None)
    if reload is None or getattr(reload.restart, "_tavrel_guarded", False):
        return

    def restart(self):
        self.process.terminate()
        self.process.join()
        self.process = module.get_subprocess(config=self.config, target=self.target, sockets=self.sockets)
        self.process.start()

    restart._tavrel_guarded = True
    reload.restart = restart


_PATCHES = {"sentry_sdk": _protect, "uvicorn.supervisors.basereload": _restart_without_console}


class _Finder(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path=None, target=None):
        patch = _PATCHES.get(fullname)
        if patch is None:
            return None
        spec = importlib.machinery.PathFinder.find_spec(fullname, path)
        if spec is not None and spec.loader is not None:
            spec.loader = _Loader(spec.loader, patch)
        return spec


def _endpoint(url):
    try:
        parts = urllib.parse.urlsplit(url)
        host = parts.hostname
        port = parts.port or {"https": 443, "http": 80}.get(parts.scheme)
    except Exception:
        return None
    if not host or not port:
        return None
    return "%s:%d" % (host, port)


def _quiet_exporter():
    endpoints = [e for e in (_endpoint(os.environ.get("OTEL_EXPORTER_OTLP_ENDPOINT", "")),
                             _endpoint(os.environ.get("SENTRY_DSN", ""))) if e]

    def keep(record):
        name = threading.current_thread().name
        if name.startswith("raven-sentry.") or name.startswith("sentry-sdk."):
            return False
        message = record.getMessage()
        return not any(e in message for e in endpoints)

    logging.getLogger("urllib3.connectionpool").addFilter(keep)


def _telemetry():
    if os.environ.get("TAVREL_OTEL") != "1" or getattr(sys, "_tavrel_otel", False):
        return
    sys._tavrel_otel = True
    try:
        _quiet_exporter()
        from opentelemetry.instrumentation.auto_instrumentation import initialize
        initialize()
    except Exception as error:
        sys.stderr.write("tavrel dev: this process sends no telemetry (%s)\n" % (error,))


def install():
    if not any(isinstance(f, _Finder) for f in sys.meta_path):
        sys.meta_path.insert(0, _Finder())
    if "sentry_sdk" in sys.modules:
        _protect(sys.modules["sentry_sdk"])
    _telemetry()


def active():
    return any(isinstance(f, _Finder) for f in sys.meta_path)
)py");
  // Telemetry starts only when TAVREL_OTEL is 1, and the flag kept on sys stops a second start in
  // the same process. An exception there goes to stderr and the program still runs. The log filter
  // drops connection messages naming the telemetry or Sentry endpoint as host:port, where an https
  // address without a port counts as 443.
  return text;
}

// Python's site module executes a .pth line only if it starts with import, and takes each line
// alone, so the import and the call must share one line.
std::string_view guard_pth_text() { return "import tavrel_dev_guard; tavrel_dev_guard.install()\n"; }

// Both files must match byte for byte. An earlier guard module that install_guard_file would
// replace counts as not present here.
bool guard_files_present(const fs::path& site_packages) {
  const std::pair<const char*, std::string_view> files[] = {{"tavrel_dev_guard.py", guard_module_text()},
                                                            {"tavrel_dev_guard.pth", guard_pth_text()}};
  for (const auto& [name, content] : files) {
    const auto seen = file_identity(site_packages / name);
    if (!seen || seen->kind != FileKind::kRegular) return false;
    auto bytes = read_whole(site_packages / name);
    if (!bytes || *bytes != content) return false;
  }
  return true;
}

// Finds the interpreter, checks that it belongs to the expected environment, writes both guard
// files into its site-packages and starts it again to prove they load. Nothing is written before
// the checks pass. If the final proof fails, the written files stay in place.
std::expected<PythonIdentity, CommandError> probe_python_interpreter(CommandRunner& runner, const fs::path& cwd,
                                                                     const EnvPairs& pairs,
                                                                     const std::optional<std::vector<std::string>>& specs) {
  RunRequest probe = outside_code_run();
  // Stays unset when no specs are given, and the comparison with the reported prefix is then
  // skipped.
  std::optional<std::string> active;
  if (!specs) {
    probe.program = "python";
  } else {
    // The last VIRTUAL_ENV among the pairs wins, and the process's own environment is asked only
    // when the pairs have none.
    for (const auto& [name, value] : pairs)
      if (name == "VIRTUAL_ENV") active = value;
    if (!active) {
      const Env live = Env::from_process();
      if (auto v = live.get("VIRTUAL_ENV")) active = std::string(*v);
    }
    // An empty value in the pairs hides the process's setting and then counts as no environment,
    // which leads to the mise branch.
    if (active && active->empty()) active.reset();
    if (active) {
      probe.program = venv_python(*active).string();
    } else {
      probe.program = program_path_or_name("mise").string();
      probe.args = {"--no-hooks", "exec"};
      probe.args.insert(probe.args.end(), specs->begin(), specs->end());
      probe.args.insert(probe.args.end(), {"--", "python"});
    }
  }
  // Isolated mode ignores PYTHONPATH and the user's site folder, so neither can bend the report.
  // The verify run below leaves -I out and so sees the variables in the pairs.
  probe.args.insert(probe.args.end(), {"-I", "-c", std::string(kProbeScript)});
  probe.cwd = cwd;
  // PYTHONHOME goes after the pairs are set, even one the pairs give.
  EnvPairs without_home;
  for (const auto& pair : pairs)
    if (pair.first != "PYTHONHOME") without_home.push_back(pair);
  probe.env_set = without_home;
  probe.env_remove = {"PYTHONHOME"};
  probe.time_limit = kNoTimeLimit;
  probe.raw_stdout = true;
  auto ran = runner.run(probe);
  if (!ran) return std::unexpected(incomplete("guarded Python needs an active virtual environment and python on PATH"));
  const auto read = records::parse_outside_json(ran->stdout_text);
  if (!ran->success || !read) return std::unexpected(incomplete("cannot inspect guarded Python interpreter"));
  const nlohmann::json& report = *read;
  if (!report.is_object() || !report.contains("prefix") || !report["prefix"].is_string())
    return std::unexpected(incomplete("Python did not report its virtual environment"));
  // A system Python reports /usr for both, while an environment reports its own folder as prefix
  // and /usr as base.
  if (report.contains("base") && report["base"].is_string() && report["base"] == report["prefix"])
    return std::unexpected(incomplete("guarded Python needs an active virtual environment"));
  if (!report.contains("exe") || !report["exe"].is_string())
    return std::unexpected(incomplete("Python did not report its executable"));
  auto prefix = canonicalize_path(report["prefix"].get<std::string>());
  if (!prefix) return std::unexpected(incomplete("cannot resolve virtual environment"));
  if (active) {
    auto resolved = canonicalize_path(*active);
    if (!resolved) return std::unexpected(incomplete("cannot resolve active Python virtual environment"));
    // Both sides are canonical, so an environment reached through a link still compares equal.
    if (*resolved != *prefix) return std::unexpected(incomplete("Python does not belong to the active virtual environment"));
  }
  // Only the first python@ spec counts, since each way through the loop body after the prefix test
  // leaves the loop. The spec python@latest accepts whatever version the environment has.
  if (specs) {
    for (const std::string& tool : *specs) {
      if (!tool.starts_with("python@")) continue;
      if (tool == "python@latest") break;
      const auto version = report.contains("version") && report["version"].is_array() ? report["version"]
                                                                                      : nlohmann::json::array();
      // Seven is the length of "python@".
      std::string_view rest = std::string_view(tool).substr(7);
      std::size_t index = 0;
      bool matches = true;
      for (;;) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        unsigned long number = 0;
        // An empty part, as after the dot in "3.", is no match, and neither is one with a
        // non-digit, such as "12-dev". The number built from such a part is not used, because
        // parsed is tested first.
        bool parsed = !part.empty();
        for (char c : part) {
          if (c < '0' || c > '9') parsed = false;
          number = number * 10 + static_cast<unsigned long>(c - '0');
        }
        // A missing version list became an empty array above, so the first part already fails. A
        // spec with more parts than the report fails here too.
        if (!parsed || index >= version.size() || !version[index].is_number_unsigned() ||
            version[index].get<unsigned long>() != number) {
          matches = false;
          break;
        }
        ++index;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
      }
      if (!matches)
        return std::unexpected(incomplete("active Python virtual environment does not match the selected toolchain"));
      break;
    }
  }
  if (!report.contains("site") || !report["site"].is_string())
    return std::unexpected(incomplete("Python did not report its site-packages"));
  auto site = canonicalize_path(report["site"].get<std::string>());
  if (!site) return std::unexpected(incomplete("cannot resolve site-packages"));
  // Keeps the guard files from being written into a folder shared with Python installations
  // outside this environment.
  if (!lies_inside(*prefix, *site)) return std::unexpected(incomplete("Python site-packages is outside the virtual environment"));
  // The module goes first, because the .pth file imports it at each start of this Python. If the
  // module cannot be written, no .pth file is added that would import a missing module.
  TAVREL_TRY_VOID(install_guard_file(runner, cwd, *site / "tavrel_dev_guard.py", guard_module_text()));
  TAVREL_TRY_VOID(install_guard_file(runner, cwd, *site / "tavrel_dev_guard.pth", guard_pth_text()));
  RunRequest verify = outside_code_run();
  // The reported executable is run directly, even when the probe went through mise, so the proof
  // covers the same path that is returned.
  verify.program = report["exe"].get<std::string>();
  verify.args = {"-c", std::string(kVerifyScript), (*site / "tavrel_dev_guard.py").string()};
  verify.cwd = cwd;
  verify.env_set = without_home;
  verify.env_remove = {"PYTHONHOME"};
  verify.time_limit = kNoTimeLimit;
  auto verified = runner.run(verify);
  if (!verified) return std::unexpected(incomplete("cannot verify Python guard"));
  if (!verified->success) return std::unexpected(incomplete("Python guard did not load; refusing to start"));
  // The executable is returned as reported, not canonicalized: in a virtual environment it is
  // often a link to the base Python, and resolving it would lose the environment.
  return PythonIdentity{report["exe"].get<std::string>(), *site};
}

fs::path venv_python(const fs::path& venv) {
#ifdef _WIN32
  return venv / "Scripts" / "python.exe";
#else
  return venv / "bin" / "python";
#endif
}

}  // namespace tavrel::dev_deps
