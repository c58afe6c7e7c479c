/*
 * Writes the coding agents' configuration and then the editor files into a checkout, for one
 * repository's share of the catalogue; the variant for an app does so only when checkout and app
 * are both known.
 */
#include "cli/src/dev/run/editor_configs.hpp"

#include "cli/src/agents/agents.hpp"
#include "cli/src/services/editor_files/editor_files.hpp"

namespace tavrel::dev_run {

void write_editor_configs(RunContext& ctx, const std::filesystem::path& checkout,
                          std::span<const devkit::AppManifest> catalogue, std::string_view repository) {
  write_agent_tool_configs(ctx.out, ctx.env, ctx.services.runner, ctx.config_dir, checkout, catalogue, repository);
  editor_files::write_editor_files(ctx.out, ctx.services.runner, checkout, catalogue, repository);
}

void write_editor_configs_for_app(RunContext& ctx, std::span<const devkit::AppManifest> catalogue,
                                  const std::optional<std::filesystem::path>& checkout,
                                  const std::optional<devkit::AppManifest>& app) {
  // An empty path counts as no checkout, since file names joined to it would land in the current
  // folder.
  if (!checkout || checkout->empty() || !app) return;
  write_editor_configs(ctx, *checkout, catalogue, app->repository);
}

}  // namespace tavrel::dev_run
