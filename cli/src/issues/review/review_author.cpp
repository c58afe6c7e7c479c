/*
 * Establishes which model an issue's author runs on and gets that author working again. The bot's
 * notes are the lasting record: the earliest claim note comes first, then the first model note
 * after it, and resolve_author_model falls back to session, claim or launch settings when neither
 * names a model. restart_author_agent prompts an agent that is still running, and otherwise starts
 * one with the branch, model and gateway session from the claim. Names and sessions read from
 * notes or claims are checked for shape before use.
 */
#include "cli/src/issues/review/review_author.hpp"

#include <algorithm>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/review/review_runs.hpp"
#include "cli/src/issues/review/review_slots.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::string_view kClaimPrefix = "Dispatcher: claimed by the dispatcher";
// Both written by resolve_author_model and matched by parse_author_model_note, so a change of
// wording makes notes already posted unreadable.
constexpr std::string_view kModelPrefix = "Dispatcher: author model ";

// A note of the bot that counts as written: no system note, never edited.
bool unedited_bot_note(const json& note, std::uint64_t bot) {
  if (!note.is_object() || !authored_by_user_id(note, bot)) return false;
  if (const json* system = records::member_at(note, "system"); system && system->is_boolean() && system->get<bool>())
    return false;
  const json* created = records::member_at(note, "created_at");
  const json* updated = records::member_at(note, "updated_at");
  // Equal times mean never edited. If both are absent, null equals null and the note counts; if
  // one is absent, it does not.
  return (created ? *created : json()) == (updated ? *updated : json());
}

}  // namespace

// Accepts up to 128 characters with at most one slash, and that not at either end:
// "vendor/model-1.5" passes, "/model" and "a/b/c" do not.
bool is_gateway_model_name(std::string_view text) {
  if (text.empty() || text.size() > 128 || text.front() == '/' || text.back() == '/') return false;
  if (std::ranges::count(text, '/') > 1) return false;
  return std::ranges::all_of(text, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-' || c == '/'; });
}

// Picks the claim by lowest note id, so the order of the list does not matter. The text comes back
// trimmed, which read_claim_model relies on when it tests the prefix.
std::optional<std::pair<std::string, std::uint64_t>> read_claim_note(const std::vector<json>& notes,
                                                                     std::optional<std::uint64_t> bot_user_id) {
  if (!bot_user_id) return std::nullopt;
  const json* earliest = nullptr;
  std::uint64_t earliest_id = 0;
  std::string earliest_text;
  for (const json& note : notes) {
    if (!note.is_object() || !authored_by_user_id(note, *bot_user_id)) continue;
    if (const json* system = records::member_at(note, "system"); system && system->is_boolean() && system->get<bool>())
      continue;
    const json* body = records::member_at(note, "body");
    const auto id = event_count(note, "id");
    if (!id || !body || !body->is_string()) continue;
    const std::string text(trim_unicode_space(body->get_ref<const std::string&>()));
    if (!text.starts_with(kClaimPrefix)) continue;
    // " with " has to come before the first semicolon; without a semicolon find gives npos and the
    // whole text is searched.
    const std::string_view first_part = std::string_view(text).substr(0, text.find(';'));
    if (first_part.find(" with ") == std::string_view::npos) continue;
    // Edited notes still compete here. If the earliest claim turns out to be edited, the answer is
    // nothing, rather than a later claim taking its place.
    if (!earliest || *id < earliest_id) earliest = &note, earliest_id = *id, earliest_text = text;
  }
  // An edited claim note is no evidence of what the claim recorded.
  if (!earliest || !unedited_bot_note(*earliest, *bot_user_id)) return std::nullopt;
  return std::pair{earliest_text, earliest_id};
}

// Splits what follows the prefix at semicolons: " with claude; model opus; effort high" yields
// "opus". The first part starting with "model " decides, so an unusable name there ends the
// search.
std::optional<std::string> read_claim_model(std::string_view claim_body) {
  if (!claim_body.starts_with(kClaimPrefix)) return std::nullopt;
  for (const std::string_view raw : split_at(claim_body.substr(kClaimPrefix.size()), ';')) {
    const std::string_view part = trim_ascii_space(raw);
    if (!part.starts_with("model ")) continue;
    const auto words = split_unicode_space(part.substr(6));
    if (words.empty()) return std::nullopt;
    if (is_safe_name(words[0]) || is_gateway_model_name(words[0])) return std::string(words[0]);
    return std::nullopt;
  }
  return std::nullopt;
}

// Takes the first word after the prefix, so "(from the claim)" behind the name is dropped. Who
// wrote the note and whether it was edited is for the caller to check.
std::optional<std::pair<std::uint64_t, std::string>> parse_author_model_note(const json& note) {
  const auto id = event_count(note, "id");
  const json* body = records::member_at(note, "body");
  if (!id || !body || !body->is_string()) return std::nullopt;
  std::string_view text = body->get_ref<const std::string&>();
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  if (!text.starts_with(kModelPrefix)) return std::nullopt;
  const auto words = split_unicode_space(text.substr(kModelPrefix.size()));
  if (words.empty() || !is_safe_name(words[0])) return std::nullopt;
  return std::pair{*id, std::string(words[0])};
}

std::optional<std::string> read_review_notes(const std::vector<json>& notes, std::optional<std::uint64_t> bot_user_id) {
  const auto claim = read_claim_note(notes, bot_user_id);
  if (!claim) return std::nullopt;
  if (auto model = read_claim_model(claim->first)) return model;
  std::optional<std::pair<std::uint64_t, std::string>> first;
  for (const json& note : notes) {
    // Dereferencing the bot id is sound here: read_claim_note finds no claim without one, and the
    // function has then already returned.
    if (!unedited_bot_note(note, *bot_user_id)) continue;
    const auto recorded = parse_author_model_note(note);
    // Notes up to the claim's id do not count, and of the later ones the lowest id wins. With the
    // claim at 40 and model notes at 35, 52 and 61, note 52 decides, so a later note cannot change
    // a recorded model.
    if (!recorded || recorded->first <= claim->second) continue;
    if (!first || recorded->first < first->first) first = recorded;
  }
  if (!first) return std::nullopt;
  return first->second;
}

json author_model_event(std::string_view project, std::uint64_t iid, std::string_view model, std::string_view source) {
  json arg = nullptr;
  // The argument is the name without its seven-character "claude-" prefix: "claude-opus" gives
  // "opus". Any other form leaves it null.
  if (model.starts_with("claude-") && is_safe_name(model.substr(7))) arg = std::string(model.substr(7));
  return json{{"event", "author_model"}, {"project", project}, {"iid", iid}, {"kind", "claude"},
              {"model", model},          {"model_arg", arg},   {"source", source}};
}

// An empty result means there is nothing to settle: the author is not of kind claude, or the claim
// already agrees with the notes. When not acting, the event is still returned but nothing is
// posted, labelled or journalled.
std::expected<std::optional<json>, CommandError> resolve_author_model(const AuthorModelRun& run) {
  if (run.claim.kind != std::optional<std::string>("claude")) return std::nullopt;
  const auto set_model_label = [&](const std::string& model) -> std::expected<void, CommandError> {
    const std::string label = slugify_text("model::", model);
    return set_agent_state_label(run.api, run.iid, {label}, list_other_model_labels(run.labels, label));
  };
  if (const auto recorded = read_review_notes(run.notes, run.bot_user_id)) {
    // A recorded model outranks the claim's. On a mismatch the label is set to the recorded one,
    // and the event is returned without being appended to the journal here.
    if (run.claim.model == recorded) return std::nullopt;
    if (run.acting)
      if (auto labelled = set_model_label(*recorded); !labelled) return std::unexpected(labelled.error());
    return author_model_event(run.project, run.iid, *recorded, "note");
  }
  std::string model, source, words;
  std::optional<std::string> from_session;
  // Sources are tried from strongest to weakest: the model seen in the session, the one the claim
  // names, then the one the launch settings would choose.
  if (run.claim.session_id && run.session_model) from_session = run.session_model(*run.claim.session_id);
  if (from_session) {
    model = *from_session, source = "session", words = "from the author's session";
  } else if (run.claim.model && !run.claim.model->empty()) {
    model = *run.claim.model, source = "claim", words = "from the claim";
  } else {
    const auto requested = run.env.get_nonempty("TAVREL_DISPATCH_AUTHOR_MODEL");
    model = claude_model_choice("claude", requested ? std::optional<std::string>(*requested) : std::nullopt, "sonnet").name;
    source = "inferred", words = "inferred from the launch model";
  }
  json event = author_model_event(run.project, run.iid, model, source);
  if (!run.acting) return event;
  // The note goes first because it is what later runs read back. If labelling then fails, the
  // error returns before the journal entry, and a run that finds the note sets the label from it.
  if (auto posted = post_issue_note(run.api, run.iid, std::string(kModelPrefix) + model + " (" + words + ")"); !posted)
    return std::unexpected(posted.error());
  if (run.claim.model != model)
    if (auto labelled = set_model_label(model); !labelled) return std::unexpected(labelled.error());
  if (run.journal) append_dispatch_event(*run.journal, event);
  return event;
}

// The session must be 8 to 64 letters, digits or hyphens, so a 36-character UUID passes; the route
// follows the gateway name rules.
bool check_gateway_session(std::string_view route, std::string_view session) {
  return is_gateway_model_name(route) && session.size() >= 8 && session.size() <= 64 &&
         std::ranges::all_of(session, [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// Three outcomes: true for an agent to prompt, false when none is found and a new one may be
// started, and an error when the lookup fails or the pane does not check out. Without a pane id
// the pane is not checked.
std::expected<bool, std::string> find_reusable_author_agent(CommandRunner& runner, const HerdrContext& herdr,
                                                            std::string_view agent, std::string_view kind,
                                                            const std::optional<std::string>& pane_id) {
  const auto found = check_agent_kind(runner, herdr, agent, kind);
  if (!found) return std::unexpected(found.error());
  if (!found->found) return false;
  // Only the agent the dispatcher started, in the pane it started it in, is ever prompted.
  if (pane_id)
    if (auto pane = herdr_tab_lookup(runner, herdr, agent, pane_id); !pane) return std::unexpected(pane.error());
  return true;
}

// The checks on credentials, gateway and branch come after the attempt to reuse, since they matter
// just for a new start. The last field of the result tells the caller whether an agent was
// started.
std::expected<AuthorRestart, std::string> restart_author_agent(const AuthorRestartRun& run) {
  WorkspaceContext context = build_herdr_environment(run.env);
  if (!context.herdr) return std::unexpected(std::string("no herdr session here"));
  if (run.herdr_limit) context.herdr->call_limit = *run.herdr_limit;
  const std::string kind = run.claim.kind.value_or("claude");
  // Without a recorded name, the label is rebuilt from the repository and branch, so it must be
  // derived the same way as when the agent was launched.
  const std::string agent = run.claim.agent_name.value_or(
      worktree_label(repo_name_of_project(run.project), run.branch.value_or(make_issue_branch_name(run.iid, run.title))));
  const auto runs = find_reusable_author_agent(run.runner, *context.herdr, agent, kind, run.claim.pane_id);
  if (!runs) return std::unexpected(runs.error());
  if (*runs) {
    // A running agent that refuses the prompt is an error, not a reason to go on, as a second
    // author would then work beside it.
    if (!herdr_agent_args(run.runner, *context.herdr, agent, run.text))
      return std::unexpected("the author's agent " + agent + " is running but did not take the prompt (blocked?)");
    return AuthorRestart{kind, agent, false};
  }
  if (!run.has_bot_credentials) return std::unexpected(std::string("no bot credentials in this run"));
  // Checked when both halves are recorded; with either one missing, the start below gets no
  // gateway session at all.
  if (run.claim.gateway_route && run.claim.gateway_session &&
      !check_gateway_session(*run.claim.gateway_route, *run.claim.gateway_session))
    return std::unexpected(std::string("the recorded Pellow session is invalid; refusing to restart the author"));
  if (!run.start)
    return std::unexpected(std::string("the author's agent could not be started again: not available in this build"));
  // A new author gets only the branch its claim named: any bot merge request's branch named
  // "<iid>-..." (and the commits on it) would otherwise become its worktree.
  const std::string named = run.claim.branch.value_or(make_issue_branch_name(run.iid, run.title));
  if (run.branch && *run.branch != named)
    return std::unexpected("the merge request's branch is not the branch the claim names (" + named +
                           "); refusing to start the author on it");
  // The model the claim launched with, so a restart never moves the author to another one.
  std::optional<std::string> alias;
  // An argument that is not a safe name is dropped, and the route then carries the model name
  // without an alias.
  if (run.claim.model_arg && is_safe_name(*run.claim.model_arg)) alias = run.claim.model_arg;
  const ModelRoute route{run.claim.model.value_or("default"), alias, run.claim.effort};
  std::optional<GatewaySession> gateway;
  if (run.claim.gateway_route && run.claim.gateway_session)
    gateway = GatewaySession{*run.claim.gateway_route, *run.claim.gateway_session};
  auto started = run.start(kind, named, route, gateway);
  if (!started)
    return std::unexpected(started.error().in_work
                               ? "the author's agent could not be started again: " + started.error().message
                               : started.error().message);
  // A field absent from the start's answer becomes null in the journal, because the agent is
  // already running and the restart should still be recorded.
  const auto at = [&](const char* object, const char* key) {
    const json* outer = records::member_at(*started, object);
    const json* value = outer ? records::member_at(*outer, key) : nullptr;
    return value ? *value : json(nullptr);
  };
  if (run.journal)
    append_dispatch_event(*run.journal, json{{"event", "author_restart"},
                                             {"project", run.project},
                                             {"iid", run.iid},
                                             {"agent_name", at("agent", "name")},
                                             {"worktree", at("worktree", "path")},
                                             {"pane", at("tab", "pane")}});
  return AuthorRestart{kind, agent, true};
}

}  // namespace tavrel
