#pragma once
// `tavrel installers` (and its old name `packages`) and `tavrel recipes`: the fleet's recipes and
// their installers as the portal reads them from the fleet repository, Ruriva and GitLab; a
// recipe's new version proposed as one merge request and followed; an installer's build
// followed as it happens. Every portal answer is the result's data as it came; the texts here
// are its human form, built from the answer alone and never failing.

#include <cstdint>
#include <expected>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/text/event_stream.hpp"
#include "cli/src/services/portal/change_answer.hpp"

namespace tavrel::installers {

/// `list`, `show NAME`, `watch NAME` and the hidden `new-version`.
void add_installers_grammar(grammar::Command& installers);
/// `new-version NAME --source --ref --version` and `follow NAME IID [--commit] [--version]`.
void add_recipes_grammar(grammar::Command& recipes);
/// Runs the matched `installers` subcommand.
Outcome run_installers_command(const grammar::Matches& matches, RunContext& ctx);
/// Runs the matched `recipes` subcommand.
Outcome run_recipes_command(const grammar::Matches& matches, RunContext& ctx);

/// "/api/recipes/<name>/versions/<iid>" (the name checked as a request path's segment) and, when
/// given, "?commit=..&version=.." (each value percent-encoded, absent pairs left out, no "?"
/// without any).
std::expected<std::string, CommandError> recipe_follow_path(std::string_view name, std::uint64_t iid,
                                                            const std::optional<std::string>& commit,
                                                            const std::optional<std::string>& version);

/// The human text of `installers list`.
std::string render_installers_list(const nlohmann::json& answer);
/// The reading notes of an answer's `ruriva` and `gitlab` fields.
std::string render_source_notes(const nlohmann::json& answer);
/// The human text of `installers show`.
std::string render_installer_detail(const nlohmann::json& answer);
/// The block of an installer's latest build ("Latest build: none found" when it is no object).
std::string render_installer_build(const nlohmann::json& build);
/// One environment where the installer runs, and its hosts; no line end.
std::string runs_on_line(const nlohmann::json& element);
/// One host of a runs-on line.
std::string runs_on_host_text(const nlohmann::json& host);
/// The human text of a proposed recipe version.
std::string render_recipe_proposal(const ChangeAnswer& answer);
/// The one line of where a proposal is, by its phase.
std::string follow_recipe_version(const nlohmann::json& answer);
/// The human text of `vendor list`: the inventory, one line per vendor item.
std::string render_vendor_list(const nlohmann::json& answer);
/// The warning when an item's publisher is not checked (`verify.method` "none"); none otherwise.
std::optional<std::string> unchecked_publisher_warning(const nlohmann::json& verify);

/// What `installers watch` keeps between the events of one stream.
struct BuildWatchState {
  std::optional<nlohmann::json> previous;
  bool done = false;
  bool failed = false;
  bool json = false;
};

/// The lines of one event of the build stream ("build" or "done"), each without its line end;
/// under `json` one {"data","event"} line per event. Nothing once done.
std::vector<std::string> watch_installer_build(BuildWatchState& state, const StreamEvent& event);

}  // namespace tavrel::installers
