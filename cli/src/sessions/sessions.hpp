#pragma once
// `tavrel sessions`: the boot list of agent sessions in herdr tabs (`sessions.json` in the
// configuration folder), shown, changed and brought back after a restart, and the coordinators
// made from one template. Local state only: no portal, no sign-in.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

class CommandRunner;

/// One listed session. An empty `agent` means claude; an empty `prompt` means none.
struct SessionEntry {
  std::string name;
  std::string herdr_session;
  std::string cwd;
  std::string prompt;
  std::string agent;
  bool operator==(const SessionEntry&) const = default;
};

/// {"name", "herdr_session", "cwd", "prompt"[, "agent" when not empty]}, in that order.
nlohmann::ordered_json session_entry_json(const SessionEntry& entry);

/// The list in the file; an absent file is the empty list (nothing created). Fails "reading
/// <path>: <error>" (exit 1) or "<path> is not valid: <error>" (exit 6, with the fix hint).
std::expected<std::vector<SessionEntry>, CommandError> load_sessions(const std::filesystem::path& path);
/// Replaces the file whole with the list (its folder made first; a link's target is what is
/// replaced); fails "writing <path>: <error>" (exit 1), as does a folder that cannot be made. Changes go through the two below, which
/// hold the list's lock.
std::expected<void, CommandError> save_sessions(const std::filesystem::path& path,
                                                const std::vector<SessionEntry>& entries);
/// Replaces the entry of that name in its place or appends it; false when an equal entry was
/// there (nothing written). Holds `sessions.lock` beside the file from reading to writing, so
/// that runs at once each keep their change; exit 7 when another run holds it for 10 seconds.
/// An entry with text that is not UTF-8 is refused (exit 2) before anything is made.
std::expected<bool, CommandError> upsert_session(const std::filesystem::path& path, const SessionEntry& entry);
/// Takes every entry of that name out, as `upsert_session` changes the list; false when none was
/// listed (nothing written).
std::expected<bool, CommandError> remove_session(const std::filesystem::path& path, std::string_view name);

/// A word `up` hands the agent on its command line, as the session it resumes or as its first
/// prompt: made only by the two checks below, so that no such word is one the agent reads as an
/// option of its own (`-p`, `--dangerously-skip-permissions`).
class AgentWord {
 public:
  const std::string& text() const { return text_; }

 private:
  explicit AgentWord(std::string text) : text_(std::move(text)) {}
  friend std::expected<AgentWord, CommandError> session_name_word(std::string_view name);
  friend std::expected<AgentWord, CommandError> session_prompt_word(std::string_view prompt);
  std::string text_;
};

/// A name that `up` can hand to the agent as its session: one that begins with "-" would be read
/// as an option, and control characters would reach the pane; exit 2 for either.
std::expected<AgentWord, CommandError> session_name_word(std::string_view name);
/// A first prompt that `up` can hand to the agent: one that begins with "-" would be read as an
/// option, exit 2 "the session's prompt \"…\" must not begin with \"-\": …". Its line breaks are
/// the person's and stay.
std::expected<AgentWord, CommandError> session_prompt_word(std::string_view prompt);

struct SessionsSet {
  std::string name;
  std::string herdr_session = "ops";
  std::optional<std::string> cwd;
  std::string prompt;
};
struct SessionsRm {
  std::string name;
};
struct SessionsLs {};
struct SessionsUp {};
struct CoordinatorNew {
  std::string scope;
  std::string agent = "claude";
  std::string herdr_session = "ops";
  std::optional<std::string> cwd;
};
using SessionsCommand = std::variant<SessionsLs, SessionsSet, SessionsRm, SessionsUp, CoordinatorNew>;

/// Adds ls, set, rm, up and `coordinator new` to `sessions`.
void add_sessions_grammar(grammar::Command& sessions);
/// The subcommand of `sessions`' matches.
SessionsCommand parse_sessions_command(const grammar::Matches& matches);

/// Finds the sessions file and carries out the subcommand.
Outcome run_sessions(Output& out, const Env& env, CommandRunner& runner, const SessionsCommand& command);

/// The `sessions` word as the command table calls it.
Outcome run_sessions_command(const grammar::Matches& matches, RunContext& ctx);

/// `sessions up` alone (the boot unit's work), on an already found sessions file.
Outcome bring_sessions_back(Output& out, const Env& env, CommandRunner& runner, const std::filesystem::path& file);

}  // namespace tavrel
