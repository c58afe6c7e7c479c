#pragma once
// The editors of a development run against the local site: the coding agents find this program
// as their MCP server, and the editors get their run, debug and attach files.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "cli/src/base/context/run_context.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel::dev_run {

/// The agents' files of the checkout, then the editor files of the repository's services and the
/// step "dev.tooling". Nothing fails.
void write_editor_configs(RunContext& ctx, const std::filesystem::path& checkout,
                          std::span<const devkit::AppManifest> catalogue, std::string_view repository);

/// `write_editor_configs` with the app's repository when both the checkout and the app are known.
void write_editor_configs_for_app(RunContext& ctx, std::span<const devkit::AppManifest> catalogue,
                                  const std::optional<std::filesystem::path>& checkout,
                                  const std::optional<devkit::AppManifest>& app);

}  // namespace tavrel::dev_run
