#pragma once
// An author agent seen from outside: whether herdr still lists it, in the pane its start
// recorded, and which model a Claude author really ran, counted over the messages of its session
// transcripts. What cannot be read means no model; only an unreadable herdr is said.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/services/connect_shared/agent_lines.hpp"
#include "cli/src/services/connect_shared/run_homes.hpp"

namespace tavrel {

/// What an earlier claim's author left, as herdr sees it.
struct EarlierAuthor {
  std::optional<std::string> tab;
  std::optional<std::string> model;
};
/// No earlier author (none), its facts, or why its state cannot be read.
using EarlierAuthorObservation = std::expected<std::optional<EarlierAuthor>, std::string>;
/// Looks for the author session of an earlier claim of an issue, by the title and the
/// branch its merge request names (none without one).
using EarlierAuthorObserver = std::function<EarlierAuthorObservation(
    std::uint64_t iid, std::string_view title, const std::optional<std::string>& branch)>;

/// The model a Claude author ran in `worktree`: the model of most assistant messages in its
/// transcripts where its run wrote them (a message streamed over several lines counts once; a tie
/// goes to the name that sorts first), read as far as `budget` (the pass's) lets them be; none
/// without transcripts or messages. `skipped` is told of every line passed over for its length
/// and every transcript read only part way.
std::optional<std::string> claude_session_model(const TranscriptPlaces& places, const std::filesystem::path& worktree,
                                                TranscriptBudget& budget, const AgentLineSkipped& skipped = {});

/// The author as herdr lists it: none when there is no herdr session, no agent of the
/// author's name, or one in another pane than its start recorded; its tab and (for claude) its
/// model otherwise (its transcripts read within `budget`); "herdr could not say whether the author
/// <name> is still running" when herdr's inventory cannot be read.
EarlierAuthorObservation observe_author_agent(CommandRunner& runner, const Env& env, std::string_view project,
                                              std::uint64_t iid, std::string_view title,
                                              const std::optional<std::string>& branch, std::string_view kind,
                                              const std::vector<nlohmann::json>& journal, TranscriptBudget& budget);

/// The label that names an author by a text: "author::" and the text with ASCII letters lowered,
/// digits kept and every other character, one of several bytes too, a "-" ("Claude Code" is
/// "author::claude-code").
std::string author_label(std::string_view text);

}  // namespace tavrel
