#pragma once
// Python dependencies of a development run, in a virtual environment of the cache.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/services/dev_deps/npm.hpp"

namespace tavrel::dev_deps {

/// Installs one Python dependency unless its cached environment is current; gives the virtual
/// environment folder the service runs in.
std::expected<std::filesystem::path, CommandError> install_python_dependency(Output& out, CommandRunner& runner,
                                                                             InstallerRunner& installers,
                                                                             const DependencyJob& request);

/// The interpreter identity "path\nX.Y.Z" of a probe's output.
std::expected<std::string, CommandError> parse_python_identity(std::string_view output);

/// The selected Python's identity, kept per fingerprint of mise's folders like tool versions.
std::expected<std::string, CommandError> cached_python_identity(const std::filesystem::path& cache_root,
                                                                const std::optional<std::filesystem::path>& mise_data,
                                                                const std::filesystem::path& root,
                                                                const std::vector<std::string>& toolchain,
                                                                InstallerRunner& installers);

/// True when pip must install (the pinned uv does not answer with its version).
bool needs_pip_fallback(CommandRunner& runner, const std::filesystem::path& root);

/// Copies the dependency's files into entry/source, then checks that neither the listing nor
/// the key changed meanwhile.
std::expected<void, CommandError> copy_dependency_source(CommandRunner& runner, const std::filesystem::path& entry,
                                                         const std::vector<std::filesystem::path>& source,
                                                         const std::filesystem::path& root,
                                                         const std::filesystem::path& dir, const std::string& key,
                                                         const devkit::Dependency& dependency,
                                                         const std::vector<std::filesystem::path>& key_files,
                                                         const std::vector<std::string>& inputs);

}  // namespace tavrel::dev_deps
