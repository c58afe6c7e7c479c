#pragma once
// The loop's side of an author's question to a person: an author that cannot go on writes a
// note beginning "Question:" and labels its issue `agent::question`. Each select phase relays a
// person's answer (acknowledged once, then the issue goes back to `agent::ready`), leaves an
// unanswered question waiting, or hands an issue without a question of the agent to a person.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// One note as the question relay reads it.
struct QuestionNote {
  std::string body;
  std::uint64_t id = 0;
  bool system = true;
  bool by_bot = false;
  bool by_person = false;
  bool operator==(const QuestionNote&) const = default;
};

/// No question of the agent in the history.
struct NoQuestion {
  bool operator==(const NoQuestion&) const = default;
};
/// The agent's latest question has no answer yet.
struct QuestionWaiting {
  bool operator==(const QuestionWaiting&) const = default;
};
/// Persons answered the latest question: the answers no acknowledgement names yet (in note
/// order) and the last answer.
struct QuestionAnswered {
  std::vector<std::uint64_t> unacked;
  std::uint64_t latest = 0;
  bool operator==(const QuestionAnswered&) const = default;
};
using QuestionState = std::variant<NoQuestion, QuestionWaiting, QuestionAnswered>;

/// The note as a `QuestionNote`; none when its `id` is not a non-negative integer.
std::optional<QuestionNote> read_question_note(const nlohmann::json& note, std::optional<std::uint64_t> bot_id,
                                               const std::set<std::uint64_t>& person_ids);
/// What the notes (oldest first) say of the agent's latest question.
QuestionState read_question_state(const std::vector<QuestionNote>& notes);
/// The note id of an acknowledgement word "ack:<id>" (trailing non-digits dropped, one leading
/// "+" allowed); none for any other word.
std::optional<std::uint64_t> parse_ack_token(std::string_view word);

/// One pass over the open `agent::question` issues: an action record per hand-over or relayed
/// answer (`applied` says whether it was written). A failed GitLab write is the error; the
/// records made before it are dropped, what was written stays.
std::expected<std::vector<nlohmann::json>, CommandError> ask_person(JournalContext& journal, const GitLabApi& api,
                                                                    std::string_view project,
                                                                    std::optional<std::uint64_t> bot_id,
                                                                    const std::set<std::uint64_t>& person_ids,
                                                                    bool apply);

}  // namespace tavrel
