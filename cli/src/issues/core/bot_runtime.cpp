/*
 * Gives an agent's run its access to GitLab as the bot: a private folder under XDG_RUNTIME_DIR
 * with the token, the host and glab's configuration, plus the environment and git credential
 * helper that point into it. prepare_bot_credentials finds the folder, checks the secret, writes
 * the files and then builds the environment. When git later runs the helper, answer_git_credential
 * reads the same folder back, so the file names and JSON keys must match on both sides. The
 * remaining functions choose cargo and model settings and turn Herdr's answer or a capacity
 * reading into a verdict. Failures come back as values that the caller must check.
 */
#include <system_error>

#include "cli/src/base/git/credential_request.hpp"
#include "cli/src/base/http/answer_json.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/base/output/request_scope.hpp"
#include "cli/src/base/records/yaml_write.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/work/work.hpp"
#include "cli/src/issues/core/issues_ground.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"

namespace tavrel {
namespace {

// Returns a copy, so the result outlives the text it was cut from.
std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

// Walks whole code points, not bytes, so that a space of several bytes is seen too: the no-break
// space C2 A0 is one character here.
bool has_space_or_quote(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_utf8(text, i);
    if (cp == '"' || cp == '\'' || is_unicode_white_space(cp)) return true;
    i += len;
  }
  return false;
}

// "/home/u//" becomes "/home/u" and "/" becomes "", so a caller can append "/.cache" without
// doubling the slash.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Runtime folders hold the bot's token: nobody but the user may even list them.
std::expected<void, CommandError> make_private_folder(const std::filesystem::path& folder) {
  // A folder that is already there is no error for create_directories, so the permissions are set
  // again on a later run. The second step runs only after the first succeeded, which keeps the
  // first error for the message.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  if (ec) return fail(exit_code::kUnexpected, folder.string() + ": " + ec.message());
  return {};
}

CommandError held_error(const std::string& where, std::error_code error) {
  return new_command_error(exit_code::kUnexpected, where + ": " + held_failure_text(error));
}

// "glab/config.yml" as its folder ("" for none) and its name.
std::pair<std::string_view, std::string_view> split_relative(std::string_view relative) {
  // Cuts at the first slash: "token" gives "" and "token". Both views point into the given text,
  // which must stay alive while they are used.
  const auto slash = relative.find('/');
  if (slash == std::string_view::npos) return {std::string_view(), relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

}  // namespace

std::string gitlab_url_protocol(std::string_view gitlab_url) {
  return loopback_in_clear(gitlab_url) ? "http" : "https";
}

std::string answer_git_credential(const std::filesystem::path& dir, std::string_view op,
                                          std::string_view request, std::string_view protocol) {
  // Git calls a helper with store and erase as well. Those get an empty answer and change nothing
  // in the folder.
  if (op != "get") return {};
  std::optional<std::string> host;
  std::optional<std::string> username;
  // Missing or malformed JSON, or a host that is not a text, leaves host unset, and then no answer
  // is given. A missing username alone does not stop the answer: the default name stands in.
  if (auto meta = read_file_text(dir / "meta.json")) {
    const nlohmann::json value = json_or_null(*meta);
    if (value.is_object()) {
      if (auto it = value.find("host"); it != value.end() && it->is_string()) host = it->get<std::string>();
      if (auto it = value.find("username"); it != value.end() && it->is_string()) username = it->get<std::string>();
    }
  }
  // Trimming lets the file end in a line break. A token of white space alone becomes empty and is
  // refused below.
  std::string token;
  if (auto text = read_file_text(dir / "token")) token = trimmed(*text);
  const CredentialRequest asked = CredentialRequest::read(request);
  // The first host line is the one compared, byte for byte after trimming: a request with
  // host=other.test before the right host gets nothing, and neither does GitLab.lab.test for
  // gitlab.lab.test.
  const std::string asked_host = trimmed(asked.first("host").value_or(""));
  // The token goes in the clear over anything but TLS: only the scheme GitLab is configured with
  // is answered, and git's own reading of the protocol (its last line) is the one compared.
  if (!host || asked_host != *host || asked.last("protocol") != protocol || token.empty()) return {};
  // A name or a token with a line break in it would add attributes of its own: no answer then.
  return credential_lines({{"username", username.value_or("tavrel-agent")}, {"password", token}}).value_or("");
}

// Reads git's request from input and writes the answer, if there is one. The result is 0 even with
// no answer, since an empty output is how a helper tells git that it has nothing to offer.
int run_git_credential_helper(Writer& out, std::istream& input, const std::filesystem::path& dir,
                              std::string_view op, std::string_view protocol) {
  std::string request;
  std::string line;
  while (std::getline(input, line)) {
    // getline drops the line break and reaches the end of input only when the last line had none.
    // The break is put back just where one was read, so request holds the input as it came.
    const bool ended = !input.eof();
    // A line that is not UTF-8 ends the reading and is left out. What came before it is still
    // answered, if it already names the host and the protocol.
    if (!is_valid_utf8(line)) break;
    request += line;
    if (ended) request += '\n';
    // The empty line ends a request, so reading stops there and does not wait for git to close its
    // end. With CRLF input getline leaves the '\r' on each line, hence the second form.
    if (request.ends_with("\n\n") || request.ends_with("\r\n\r\n") || !ended) break;
  }
  // Written raw: the masks of human text would hide the very password git asked for.
  out.write(answer_git_credential(dir, op, request, protocol));
  out.flush();
  return 0;
}

// Only works out the path and creates nothing. An empty XDG_RUNTIME_DIR counts as unset, and there
// is no fallback folder.
std::expected<std::filesystem::path, CommandError> resolve_bot_runtime_dir(const Env& env, std::string_view project,
                                                                           std::string_view suffix) {
  auto runtime = env.get_nonempty("XDG_RUNTIME_DIR");
  if (!runtime)
    return fail(with_next_hint(
        new_command_error(exit_code::kUsage,
                          "XDG_RUNTIME_DIR is not set: the bot's token is only ever written to a tmpfs, never to a "
                          "persistent disk"),
        "run it in the workspace's login session (XDG_RUNTIME_DIR=/run/user/<uid>)"));
  // Project "group/sub/repo" with suffix "42" gives tavrel/bot/group_sub_repo-42 below the runtime
  // folder.
  return std::filesystem::path(std::string(*runtime)) / "tavrel" / "bot" / run_folder_name(project, suffix);
}

std::expected<std::filesystem::path, CommandError> resolve_issue_bot_path(const Env& env, std::string_view project,
                                                                          std::uint64_t iid) {
  return resolve_bot_runtime_dir(env, project, std::to_string(iid));
}

// "group/sub/repo" gives "repo"; a name without a slash is returned whole.
std::string repo_name_of_project(std::string_view project) {
  const std::size_t slash = project.rfind('/');
  return std::string(slash == std::string_view::npos ? project : project.substr(slash + 1));
}

// The slot follows the number, so issue 42 with slot "b" passes "42-b" to worktree_label.
// Different slots on one issue thus ask for different labels.
std::string reviewer_agent_label(std::string_view project, std::uint64_t iid, std::string_view slot) {
  return worktree_label(repo_name_of_project(project), std::to_string(iid) + "-" + std::string(slot));
}

// The reviewer's label is the folder's suffix, so a change to the label also moves the folder.
std::expected<std::filesystem::path, CommandError> resolve_reviewer_bot_path(const Env& env, std::string_view project,
                                                                             std::uint64_t iid, std::string_view slot) {
  return resolve_bot_runtime_dir(env, project, reviewer_agent_label(project, iid, slot));
}

// Makes or reopens the run's folder as an entry of its held parent and keeps it held. read and
// write then start from that held folder instead of looking its path up again.
std::expected<BotFolder, CommandError> BotFolder::open(const std::filesystem::path& folder) {
  // The folders above it are the loop's own (no agent sees them); the run's folder is its agent's.
  TAVREL_TRY_VOID(make_private_folder(folder.parent_path()));
  const std::filesystem::path runtime = folder.parent_path();
  auto root = hold_folder(runtime);
  if (!root) return fail(held_error(folder.parent_path().string(), root.error()));
  auto held = root->make_folder(folder.filename().string(), HeldMode::owner_only(), IfThere::kOpen);
  if (!held) return fail(held_error(folder.string(), held.error()));
  // A folder that was already there may have another mode, so it is set to 0700 before a caller
  // can write a secret into it.
  if (const std::error_code ec = held->set_mode(0700)) return fail(held_error(folder.string(), ec));
  return BotFolder(std::move(*held));
}

// Takes a name or one folder and a name, as write does. Every failure gives nullopt, so a caller
// cannot tell a missing file from one that could not be read. The limit handed to read_file is 64
// << 10 = 65536 bytes.
std::optional<std::string> BotFolder::read(std::string_view relative) const {
  const auto [sub, name] = split_relative(relative);
  constexpr std::size_t kCap = 64 << 10;
  if (sub.empty()) {
    auto text = held_.read_file(name, kCap);
    return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
  }
  auto folder = held_.folder(sub);
  if (!folder) return std::nullopt;
  auto text = folder->read_file(name, kCap);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

// "token" goes straight into the run's folder; "glab/config.yml" first makes or opens glab. Just
// one folder level is split off.
std::expected<void, CommandError> BotFolder::write(std::string_view relative, std::string_view text,
                                                   HeldMode mode) const {
  const auto [sub, name] = split_relative(relative);
  if (sub.empty()) {
    if (const std::error_code ec = held_.replace_file(name, text, mode)) return fail(held_error((path() / name).string(), ec));
    return {};
  }
  // A link or a file where the folder goes is what an agent put there: it goes, as itself.
  auto folder = held_.make_folder(sub, HeldMode::owner_only(), IfThere::kOpen);
  // Only these two errors mean that something other than a folder holds the name. Any other error
  // removes nothing and is reported below.
  if (!folder && (folder.error() == std::errc::too_many_symbolic_link_levels || folder.error() == std::errc::not_a_directory)) {
    if (const std::error_code ec = held_.remove_entry(sub)) return fail(held_error((path() / sub).string(), ec));
    // The name was just cleared, so an entry found there now is a new one: kRefuse makes that a
    // failure instead of opening it.
    folder = held_.make_folder(sub, HeldMode::owner_only(), IfThere::kRefuse);
  }
  if (!folder) return fail(held_error((path() / sub).string(), folder.error()));
  if (const std::error_code ec = folder->replace_file(name, text, mode)) return fail(held_error((path() / relative).string(), ec));
  return {};
}

// Callers run this before they open the folder, so that a bad secret leaves nothing on disk. The
// token, the user name and the host are checked; the mail address is not.
std::expected<void, CommandError> check_bot_secret_shape(const BotIdentity& identity, std::string_view host) {
  for (std::string_view part : {std::string_view(identity.token), std::string_view(identity.username), host})
    if (part.empty() || has_space_or_quote(part))
      return fail(exit_code::kIncomplete, "the bot's secret has an unexpected shape (empty, or with spaces or quotes)");
  return {};
}

std::string glab_config_text(std::string_view host, std::string_view gitlab_url, std::string_view token) {
  // glab sends the token to <protocol>://<api_host>, whatever address the loop itself reaches
  // GitLab at (a tunnel to this computer for a named host): in clear only where the secrets rule
  // lets a token go in clear, the host itself.
  const auto in_clear = SecretDestination::check("http://" + std::string(host));
  const std::string protocol = gitlab_url_protocol(gitlab_url) == "http" && in_clear && in_clear->in_clear() ? "http" : "https";
  // glab reads the file as YAML: the host stands plain only where it reads back as itself there
  // (an address in brackets would open a list), and the token is always a double-quoted text
  // with YAML's escapes, so a backslash or a control character in it reaches glab as written.
  const std::string host_text = records::is_plain_yaml_text(host) ? std::string(host) : records::double_quoted_yaml(host);
  // The indentation is the structure here: the host is a key under hosts, and the four-space lines
  // are its settings. The same host_text serves as key and as api_host, so both read back alike.
  std::string text = "hosts:\n  " + host_text + ":\n";
  text += "    token: " + records::double_quoted_yaml(token) + "\n";
  text += "    api_host: " + host_text + "\n";
  text += "    api_protocol: " + protocol + "\n";
  text += "    git_protocol: " + protocol + "\n";
  return text;
}

std::expected<void, CommandError> write_glab_config(const std::filesystem::path& folder, std::string_view host,
                                                    std::string_view gitlab_url, const BotIdentity& identity) {
  TAVREL_TRY_VOID(check_bot_secret_shape(identity, host));
  const BotFolder bot = TAVREL_TRY(BotFolder::open(folder));
  return bot.write("glab/config.yml", glab_config_text(host, gitlab_url, identity.token));
}

// Only the token is checked here; the user name is not used and the host is written as given. One
// text goes into two folders, and a failed first write leaves the second untouched.
std::expected<void, CommandError> write_reviewer_glab_config(const std::filesystem::path& folder, std::string_view host,
                                                             std::string_view gitlab_url, const BotIdentity& identity) {
  if (identity.token.empty() || has_space_or_quote(identity.token))
    return fail(exit_code::kIncomplete, "the bot's secret has an unexpected shape (empty, or with spaces or quotes)");
  const BotFolder bot = TAVREL_TRY(BotFolder::open(folder));
  const std::string text = glab_config_text(host, gitlab_url, identity.token);
  TAVREL_TRY_VOID(bot.write(std::string(kLoopGlabFolder) + "/config.yml", text));
  return bot.write("glab/config.yml", text);
}

std::expected<AgentGitEnv, CommandError> prepare_bot_credentials(const Env& env, std::string_view project,
                                                                 std::uint64_t iid, std::string_view host,
                                                                 std::string_view gitlab_url,
                                                                 const BotIdentity& identity,
                                                                 std::optional<std::string> title) {
  // The path is resolved and the secret checked before the folder is opened, so either failure
  // comes before the first write.
  auto folder = TAVREL_TRY(resolve_issue_bot_path(env, project, iid));
  TAVREL_TRY_VOID(check_bot_secret_shape(identity, host));
  const BotFolder bot = TAVREL_TRY(BotFolder::open(folder));
  TAVREL_TRY_VOID(bot.write("glab/config.yml", glab_config_text(host, gitlab_url, identity.token)));
  TAVREL_TRY_VOID(bot.write("token", identity.token));
  // These two keys are the ones answer_git_credential looks up; renaming one here alone would lose
  // the host or the name there.
  const nlohmann::json meta{{"host", std::string(host)}, {"username", identity.username}};
  TAVREL_TRY_VOID(bot.write("meta.json", meta.dump()));
  // The running program is only the second choice for the helper, after a tavrel found on PATH.
  auto git = TAVREL_TRY(build_agent_git_env(env, folder, host, identity, running_executable()));
  git.title = std::move(title);
  return git;
}

// The address and the credential word are fixed; only the model and the session vary. The session
// travels as a custom header on the agent's requests.
std::vector<std::string> build_gateway_agent_env(const GatewaySession& session) {
  return {"ANTHROPIC_BASE_URL=http://127.0.0.1:3425", "ANTHROPIC_AUTH_TOKEN=zorvik", "ANTHROPIC_API_KEY=zorvik",
          "ANTHROPIC_MODEL=" + session.model, "ANTHROPIC_CUSTOM_HEADERS=X-Pellow-Session: " + session.session};
}

// The kind is compared exactly, so "Claude" gets no entries. Model and effort are independent:
// either may be absent, and its entry is then left out.
std::vector<std::string> build_claude_model_env(const ModelRoute& route, std::string_view kind) {
  std::vector<std::string> entries;
  if (kind != "claude") return entries;
  if (route.model) entries.push_back("ANTHROPIC_MODEL=" + *route.model);
  if (route.effort) {
    // The enumerator's number is the index, so this order must follow ReasoningEffort: kXhigh has
    // to be 3. A new or moved enumerator needs the same change here.
    static constexpr const char* kWords[] = {"low", "medium", "high", "xhigh"};
    entries.push_back(std::string("CLAUDE_CODE_EFFORT_LEVEL=") + kWords[static_cast<int>(*route.effort)]);
  }
  return entries;
}

// The first variable that is set and not empty wins; HOME only supplies a default. With none of
// the three there is no folder, and build_agent_build_env leaves the entry out.
std::optional<std::filesystem::path> resolve_agent_cargo_target_dir(const Env& env) {
  if (auto dir = env.get_nonempty("CARGO_TARGET_DIR")) return std::filesystem::path(std::string(*dir));
  if (auto dir = env.get_nonempty("TAVREL_AGENT_CARGO_TARGET_DIR")) return std::filesystem::path(std::string(*dir));
  if (auto home = env.get_nonempty("HOME"))
    return std::filesystem::path(without_trailing_slashes(*home) + "/.cache/cargo-target-agents");
  return std::nullopt;
}

std::vector<std::string> build_agent_build_env(const Env& env) {
  // An empty variable counts as unset: CARGO_BUILD_JOBS="" gives 2, while "8" is passed on.
  auto or_default = [&](std::string_view name, std::string fallback) {
    auto value = env.get_nonempty(name);
    return value ? std::string(*value) : std::move(fallback);
  };
  std::vector<std::string> entries{"CARGO_BUILD_JOBS=" + or_default("CARGO_BUILD_JOBS", "2")};
  if (auto target = resolve_agent_cargo_target_dir(env)) {
    std::error_code ignored;  // the entry names the folder whether or not it could be made
    std::filesystem::create_directories(*target, ignored);
    entries.push_back("CARGO_TARGET_DIR=" + target->string());
  }
  const auto home = env.get_nonempty("HOME");
  // author-code-ok: named for the agent's own cargo, which runs it inside the agent's sandbox.
  const std::filesystem::path wrapper = std::filesystem::path(env.cwd()) / "infra/check/rustc-wrapper.sh";
  std::error_code ec;
  // The three compiler cache entries stand or fall together. Without HOME or without the wrapper
  // file none is added, even if RUSTC_WRAPPER is set. An error while looking counts as no file.
  if (home && std::filesystem::is_regular_file(wrapper, ec)) {
    entries.push_back("RUSTC_WRAPPER=" + or_default("RUSTC_WRAPPER", wrapper.string()));
    entries.push_back("SCCACHE_DIR=" + or_default("SCCACHE_DIR", without_trailing_slashes(*home) + "/.cache/tavrel/sccache"));
    entries.push_back("SCCACHE_CACHE_SIZE=" + or_default("SCCACHE_CACHE_SIZE", "40G"));
  }
  return entries;
}

namespace {

// Accepts 8 to 64 ASCII letters, digits and hyphens. The ranges are spelled out so that the locale
// has no say.
bool usable_request_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Searches PATH first, then takes the running program, then the bare name, so there is always an
// answer.
std::string helper_program(const Env& env, const std::optional<std::filesystem::path>& running) {
  if (auto path = env.get(path_variable_name(env))) {
    for (const auto& folder : split_search_path(*path)) {
      if (folder.empty()) continue;
      // git runs the helper from the agent's worktree, so a folder named relative to this
      // run's working folder must go into the helper whole.
      std::filesystem::path candidate = std::filesystem::path(folder) / "tavrel";
      if (candidate.is_relative()) candidate = std::filesystem::path(env.cwd()) / candidate;
      std::error_code ec;
      // A folder named tavrel does not count, and the search goes on with the next PATH entry.
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
    }
  }
  if (running) {
    std::string text = running->string();
    // Linux adds this suffix of 10 characters to the running program's path once its file has been
    // removed or replaced. Without it the text names the place where a new copy may stand.
    if (text.ends_with(" (deleted)")) text.resize(text.size() - 10);
    std::error_code ec;
    // canonical fails when nothing exists at the path; the text is then used unresolved.
    auto canonical = std::filesystem::canonical(text, ec);
    return ec ? text : canonical.string();
  }
  return "tavrel";
}

}  // namespace

// Uses the same search as the credential helper, so both name the same program for the same
// arguments.
std::filesystem::path loop_program(const Env& env, const std::optional<std::filesystem::path>& running_program) {
  return helper_program(env, running_program);
}

std::expected<std::string, CommandError> bot_credential_helper(const Env& env, const std::filesystem::path& folder,
                                                               const std::optional<std::filesystem::path>& running_program) {
  const std::string program = helper_program(env, running_program);
  const std::string dir = folder.string();
  // The helper is a shell line between single quotes: a quote in either path would end them.
  if (program.find('\'') != std::string::npos || dir.find('\'') != std::string::npos)
    return fail(exit_code::kUnexpected, "a quote in the executable's or the run's path");
  // A leading "!" makes git hand the rest to a shell, with the operation such as get added at the
  // end. The quotes keep a path with spaces in one piece.
  return "!'" + program + "' issues git-credential --dir '" + dir + "'";
}

std::expected<AgentGitEnv, CommandError> build_agent_git_env(const Env& env, const std::filesystem::path& folder,
                                                             std::string_view host, const BotIdentity& identity,
                                                             const std::optional<std::filesystem::path>& running_program) {
  const std::string dir = folder.string();
  AgentGitEnv git;
  git.credential_helper = TAVREL_TRY(bot_credential_helper(env, folder, running_program));
  // This must stay the folder that "glab/config.yml" is written to, because glab looks for its
  // configuration there.
  git.entries.push_back("GLAB_CONFIG_DIR=" + dir + "/glab");
  git.entries.push_back("GITLAB_HOST=" + std::string(host));
  // An id from the environment is taken only in the accepted form. Otherwise the current request's
  // id is used, and if there is none the entry is left out.
  if (auto id = env.get("TAVREL_REQUEST_ID"); id && usable_request_id(*id))
    git.entries.push_back("TAVREL_REQUEST_ID=" + std::string(*id));
  else if (const auto& current = current_request_id())
    git.entries.push_back("TAVREL_REQUEST_ID=" + *current);
  for (auto& entry : build_agent_build_env(env)) git.entries.push_back(std::move(entry));
  git.username = identity.username;
  git.email = identity.email;
  return git;
}

// The prefix is copied unchanged. In the text, each character that is no ASCII letter or digit
// becomes one hyphen, and runs are not merged: "Claude Opus 4.1" gives "claude-opus-4-1".
std::string slugify_text(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_char_length(text, i);
    // A length of 0 would stop the loop from advancing, so such a byte counts as one character and
    // ends up as a hyphen.
    if (len == 0) len = 1;
    const char c = text[i];
    if (len == 1 && c >= 'A' && c <= 'Z') out += static_cast<char>(c + 32);
    else if (len == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) out += c;
    else out += '-';
    i += len;
  }
  return out;
}

HerdrAgentLookup herdr_agent_lookup(CommandRunner& runner, const Env& env) {
  // The runner and the environment are captured by reference, so both must outlive the returned
  // lookup. The Herdr context is built anew on each call.
  return [&runner, &env](std::string_view agent) -> std::expected<HerdrAgentState, std::string> {
    const WorkspaceContext context = build_herdr_environment(env);
    if (!context.herdr) return std::unexpected("no herdr session on this machine");
    const AgentTabStatus status = run_herdr(runner, *context.herdr, agent);
    if (status.state != AgentTabStatus::State::kFound) return std::unexpected("herdr does not list the agent");
    return HerdrAgentState{status.tab_id, status.agent_status};
  };
}

// nullopt means ready; a text is the reason why not. The lookup is not called when the run has no
// recorded tab.
std::optional<std::string> check_reviewer_tab_ready(const nlohmann::json& run, std::string_view agent,
                                                    const HerdrAgentLookup& lookup) {
  const auto tab = run.is_object() ? run.find("run_tab") : run.end();
  if (!run.is_object() || tab == run.end() || !tab->is_string() || tab->get<std::string>().empty())
    return "the exact review run has no recorded tab";
  auto state = lookup(agent);
  if (!state || !state->status) return "Herdr cannot confirm the exact reviewer tab is ready";
  // Both must match: an agent that is "done" in another tab, or with no tab reported, is not
  // ready.
  if (*state->status == "done" && state->tab == tab->get<std::string>()) return std::nullopt;
  return "the exact reviewer tab is no longer ready for input";
}

CapacityVerdict parse_capacity_reading(const nlohmann::json& reading) {
  const auto hosts = reading.is_object() ? reading.find("hosts") : reading.end();
  if (!reading.is_object() || hosts == reading.end() || !hosts->is_array() || hosts->empty())
    return std::unexpected("the capacity reading has no hosts");
  // The first entry stands in until one with the role "platform" is found; the first of those
  // wins.
  const nlohmann::json* host = &hosts->front();
  for (const auto& h : *hosts)
    if (h.is_object() && h.value("role", nlohmann::json()) == "platform") {
      host = &h;
      break;
    }
  // Gives a null pointer for a missing key and for a host entry that is not an object, so the
  // checks below need no test of their own for that.
  auto field = [&](const char* key) -> const nlohmann::json* {
    if (!host->is_object()) return nullptr;
    auto it = host->find(key);
    return it == host->end() ? nullptr : &*it;
  };
  const nlohmann::json* name_value = field("host");
  const std::string name = name_value && name_value->is_string() ? name_value->get<std::string>() : "the platform host";
  const nlohmann::json* reachable = field("reachable");
  // Only the JSON value true counts; the text "true" is treated as unreachable.
  if (reachable && *reachable == nlohmann::json(true)) {
    const nlohmann::json* headroom = field("headroom_mib");
    // A fraction such as 1.5 is refused, and so is an unsigned number above INT64_MAX, which would
    // not fit the signed value read next.
    if (!headroom || !headroom->is_number_integer() ||
        (headroom->is_number_unsigned() && headroom->get<std::uint64_t>() > INT64_MAX))
      return std::unexpected(name + " gave no headroom reading");
    const std::int64_t mib = headroom->get<std::int64_t>();
    // Zero and negative readings are errors, so a caller that gets a number always has at least 1
    // MiB.
    if (mib > 0) return mib;
    return std::unexpected(name + " has no headroom (" + std::to_string(mib) + " MiB)");
  }
  const nlohmann::json* error = field("error");
  return std::unexpected(name + " is not readable (" +
                         (error && error->is_string() ? error->get<std::string>() : std::string("unreachable")) + ")");
}

}  // namespace tavrel
