#pragma once
// The Python development guard and the interpreter probe that installs it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/services/dev_deps/dev_deps.hpp"

namespace tavrel::dev_deps {

/// The text of tavrel_dev_guard.py.
const std::string& guard_module_text();
/// The one line of tavrel_dev_guard.pth.
std::string_view guard_pth_text();

/// True when both guard files are plain files with exactly the expected bytes.
bool guard_files_present(const std::filesystem::path& site_packages);

/// Asks the interpreter (the active virtual environment's, or mise's for the specs, or python
/// on PATH) who it is, checks it is the expected virtual environment's, installs the guard into
/// its site-packages and checks that the guard loads.
std::expected<PythonIdentity, CommandError> probe_python_interpreter(
    CommandRunner& runner, const std::filesystem::path& cwd, const EnvPairs& pairs,
    const std::optional<std::vector<std::string>>& specs);

/// The interpreter of a virtual environment (bin/python; Scripts/python.exe on Windows).
std::filesystem::path venv_python(const std::filesystem::path& venv);

}  // namespace tavrel::dev_deps
