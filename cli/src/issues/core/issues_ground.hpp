#pragma once
// The issue loop's shared ground that every stage calls: the bot's runtime folder and the
// answer its git gets from `issues git-credential`, the environment of agent runs, agent labels
// and the reviewer tab check, the capacity verdict, and the loop's identities and Vault secrets.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/services/connect_shared/run_homes.hpp"

namespace tavrel {

/// One GitLab identity read from Vault.
struct BotIdentity {
  std::string username;
  std::string email;
  std::string token;
};

/// What an agent's git and glab need to act as the bot.
struct AgentGitEnv {
  std::vector<std::string> entries;  ///< NAME=value, in order
  std::string username;
  std::string email;
  std::string credential_helper;     ///< "!'<program>' issues git-credential --dir '<folder>'"
  std::optional<std::string> title;  ///< the issue's title, set by `prepare_bot_credentials`
};

/// "http" for a GitLab base address the secrets rule lets a token reach in clear (this computer's
/// loopback), else "https": the bot's token is never handed out for plain http elsewhere.
std::string gitlab_url_protocol(std::string_view gitlab_url);

/// git's credential answer from the run's folder: only for "get", only for the host of its
/// meta.json (exact) asked over `protocol` (the configured GitLab address's scheme), only with a
/// non-empty token; "username=…\npassword=…\n" or "".
std::string answer_git_credential(const std::filesystem::path& dir, std::string_view op,
                                          std::string_view request, std::string_view protocol);

/// `issues git-credential`: reads git's request from `input` (up to an empty line, the end, a
/// read error or a line that is not UTF-8), writes the answer raw to `out`; always 0.
int run_git_credential_helper(Writer& out, std::istream& input, const std::filesystem::path& dir,
                              std::string_view op, std::string_view protocol);

/// The repository of a project path: its last "/"-separated segment.
std::string repo_name_of_project(std::string_view project);
/// A reviewer run's agent label, the one name of the run in herdr, in the journal's
/// "agent_name" and of its bot folder: `worktree_label` of the repository and "<iid>-<slot>"
/// (the slot's label, "review" or "review2").
std::string reviewer_agent_label(std::string_view project, std::uint64_t iid, std::string_view slot);

/// A bot folder, "$XDG_RUNTIME_DIR/tavrel/bot/<run_folder_name>" of the project and `suffix`;
/// without XDG_RUNTIME_DIR exit 2 (never a folder on a persistent disk).
std::expected<std::filesystem::path, CommandError> resolve_bot_runtime_dir(const Env& env, std::string_view project,
                                                                           std::string_view suffix);
/// The author's of issue `iid`, named with the iid;
std::expected<std::filesystem::path, CommandError> resolve_issue_bot_path(const Env& env, std::string_view project,
                                                                          std::uint64_t iid);
/// and a reviewer's of the issue's slot, named with its agent label.
std::expected<std::filesystem::path, CommandError> resolve_reviewer_bot_path(const Env& env, std::string_view project,
                                                                             std::uint64_t iid, std::string_view slot);
/// The folder of a bot folder that holds glab's configuration (GLAB_CONFIG_DIR).
inline constexpr std::string_view kGlabFolder = "glab";

/// A run's bot folder, held open: the one way the loop writes into it. Its agent sees it, and
/// what an agent may have put there is never followed: a file is replaced as itself, and a
/// link or a file standing where a folder of it goes is removed and the folder made anew.
class BotFolder {
 public:
  /// Holds `folder` (one `resolve_bot_runtime_dir` named), made owner-only with the loop's
  /// folders above it where missing; fails (exit 1) naming what refused (a link in its place).
  static std::expected<BotFolder, CommandError> open(const std::filesystem::path& folder);

  /// Where it was reached, in words for messages: every act in it goes through the folder held.
  const HeldPlace& path() const { return held_.path(); }
  /// The text of `relative` ("token", or "glab/config.yml": a name, or a folder's and a name),
  /// at most 64 KiB; none where no plain file is.
  std::optional<std::string> read(std::string_view relative) const;
  /// Replaces `relative` with `text` (owner-only unless `mode` says otherwise), its folder made
  /// where missing; fails (exit 1) naming what refused.
  std::expected<void, CommandError> write(std::string_view relative, std::string_view text,
                                          HeldMode mode = HeldMode::owner_only()) const;

 private:
  explicit BotFolder(HeldFolder held) : held_(std::move(held)) {}
  HeldFolder held_;
};

/// Token, user name and host must be non-empty, without white space or quotes (exit 6).
std::expected<void, CommandError> check_bot_secret_shape(const BotIdentity& identity, std::string_view host);
/// Checks the secret, then writes "<folder>/glab/config.yml" (owner-only).
std::expected<void, CommandError> write_glab_config(const std::filesystem::path& folder, std::string_view host,
                                                    std::string_view gitlab_url, const BotIdentity& identity);
/// The folder of a reviewer's bot folder whose glab configuration only the loop's own glab reads
/// (its fetch of the head in the shared clone): the reviewer sees it read-only, while glab's own
/// folder, which glab writes back into, is the reviewer's to write.
inline constexpr std::string_view kLoopGlabFolder = "loop-glab";
/// A reviewer identity's "<folder>/glab/config.yml" and "<folder>/loop-glab/config.yml"
/// (owner-only): only the token's shape is checked, since a reviewer's git author name may hold
/// blanks.
std::expected<void, CommandError> write_reviewer_glab_config(const std::filesystem::path& folder, std::string_view host,
                                                             std::string_view gitlab_url, const BotIdentity& identity);
/// The glab configuration text for the host, URL and token.
std::string glab_config_text(std::string_view host, std::string_view gitlab_url, std::string_view token);
/// Writes the author's folder of issue `iid` (glab configuration, token, meta.json, all
/// owner-only, only after the shape check) and returns the agent's git environment.
std::expected<AgentGitEnv, CommandError> prepare_bot_credentials(const Env& env, std::string_view project,
                                                                 std::uint64_t iid, std::string_view host,
                                                                 std::string_view gitlab_url,
                                                                 const BotIdentity& identity,
                                                                 std::optional<std::string> title);

/// The local gateway's model and session.
struct GatewaySession {
  std::string model;
  std::string session;
  bool operator==(const GatewaySession&) const = default;
};
enum class ReasoningEffort { kLow, kMedium, kHigh, kXhigh };
/// A route of the model routing policy.
struct ModelRoute {
  std::string name;
  std::optional<std::string> model;
  std::optional<ReasoningEffort> effort;
};

/// The five entries that send a claude agent through the local gateway.
std::vector<std::string> build_gateway_agent_env(const GatewaySession& session);
/// The model and effort entries of a claude agent (none for any other kind).
std::vector<std::string> build_claude_model_env(const ModelRoute& route, std::string_view kind);
/// The folder below which every agent run has its build folder: CARGO_TARGET_DIR,
/// TAVREL_AGENT_CARGO_TARGET_DIR, else "$HOME/.cache/cargo-target-agents".
std::optional<std::filesystem::path> resolve_agent_cargo_target_dir(const Env& env);
/// The build entries: parallel jobs, the folder of the runs' build folders (created), the folder
/// of their compiler caches. An agent's sandbox gives its run a build folder and a compiler cache
/// of its own below them, named after its worktree (`prepare_author_sandbox`).
std::vector<std::string> build_agent_build_env(const Env& env);
/// The program an agent run's helpers and launchers name: `tavrel` on PATH, else the running
/// executable (`running_program`, its canonical path), else the bare name.
std::filesystem::path loop_program(const Env& env, const std::optional<std::filesystem::path>& running_program);
/// "!'<program>' issues git-credential --dir '<folder>'": git's helper line for a bot folder,
/// the program being `tavrel` on PATH, else the running executable; a single quote in either
/// path fails (exit 1).
std::expected<std::string, CommandError> bot_credential_helper(const Env& env, const std::filesystem::path& folder,
                                                               const std::optional<std::filesystem::path>& running_program);
/// The git and glab set-up of an agent run whose credential helper is this program; a single
/// quote in the program's or the folder's path fails (exit 1). `running_program` is the running
/// executable, when known.
std::expected<AgentGitEnv, CommandError> build_agent_git_env(const Env& env, const std::filesystem::path& folder,
                                                             std::string_view host, const BotIdentity& identity,
                                                             const std::optional<std::filesystem::path>& running_program);

/// `prefix` and the text with A-Z lowered, a-z and 0-9 kept, and every other character as "-".
std::string slugify_text(std::string_view prefix, std::string_view text);

/// What herdr says of one agent: its tab and its status, each when known.
struct HerdrAgentState {
  std::optional<std::string> tab;
  std::optional<std::string> status;
};
/// Asks herdr for the agent of this name; fails when herdr cannot run or does not list it.
using HerdrAgentLookup = std::function<std::expected<HerdrAgentState, std::string>(std::string_view agent)>;
/// The lookup through this machine's herdr session (from the Env): herdr's agent listing.
HerdrAgentLookup herdr_agent_lookup(CommandRunner& runner, const Env& env);
/// Ready (no reason) when the run's recorded "run_tab" is herdr's tab of the agent and it is
/// "done"; else the reason it is not.
std::optional<std::string> check_reviewer_tab_ready(const nlohmann::json& run, std::string_view agent,
                                                    const HerdrAgentLookup& lookup);

/// A capacity verdict: a positive headroom in MiB, or the reason there is none.
using CapacityVerdict = std::expected<std::int64_t, std::string>;
/// Judges the portal's capacity reading by its platform host (else its first host).
CapacityVerdict parse_capacity_reading(const nlohmann::json& reading);

/// The failure of an execution-authority request (a claim's task or transition through the
/// portal) whose body the JSON writer refused: "invalid execution authority request", exit 2,
/// nothing else; the writer's own text is not shown.
CommandError invalid_authority_request_error(const nlohmann::json::exception& error);
/// The compact JSON text of an execution-authority request body, or the failure above when the
/// body cannot be written (text that is not UTF-8); the request is then not sent.
std::expected<std::string, CommandError> authority_request_body(const nlohmann::json& body);

}  // namespace tavrel
