#include "cli/src/setup/git_setup.hpp"

#include <chrono>
#include <limits>
#include <thread>

#include "cli/src/base/git/credential_request.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/private_folder.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/records/json_parse.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxProfileBytes = 1u << 20;

std::optional<CapturedOutput> git_config_global(SetupHost& host, std::vector<std::string> args) {
  args.insert(args.begin(), {"config", "--global"});
  return host.runner.run_program("git", args);
}

bool git_config_ok(SetupHost& host, std::vector<std::string> args) {
  auto run = git_config_global(host, std::move(args));
  return run && run->success;
}

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

bool has_unicode_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_utf8(text, i);
    if (is_unicode_white_space(cp)) return true;
    i += len == 0 ? 1 : len;
  }
  return false;
}

// Characters that git's shell form reads as something other than part of a file name.
bool is_plain_path(std::string_view path) {
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("/._-+:@%,=~").find(c) != std::string_view::npos ||
                       static_cast<unsigned char>(c) >= 0x80;
    if (!plain) return false;
  }
  return !has_unicode_space(path);
}

// An older helper of this program, or one at another path.
bool is_own_helper(std::string_view value) {
  while (!value.empty() && std::string_view(" \t\r\n\f\v").find(value.back()) != std::string_view::npos)
    value.remove_suffix(1);
  return value.ends_with("git-credential") && value.find("tavrel") != std::string_view::npos;
}

std::optional<std::string> text_member(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

struct Profile {
  std::string name;
  std::string email;
};

std::optional<Profile> read_gitlab_profile(const SetupContext& ctx, const Facts& facts, const GitLabToken& token) {
  auto configured = ctx.env.get_nonempty("TAVREL_GITLAB_BASE_URL");
  const std::string base = configured ? std::string(trim_trailing_slashes(*configured)) : "https://" + facts.gitlab_host;
  const auto pinned = read_pinned_ca(ctx.config_dir);
  auto client = build_http_client(ctx.http, pinned ? std::optional<std::string_view>(*pinned) : std::nullopt);
  if (!client) return std::nullopt;
  // The profile is optional: an address the token may not go to leaves it unread.
  auto to = SecretDestination::check(base + "/api/v4/user");
  if (!to) return std::nullopt;
  HttpRequest request = secret_request("GET", *to, Credential::bearer(token.access_token));
  request.headers.push_back({"Accept", "application/json"});
  request.max_body_bytes = kMaxProfileBytes;
  auto answer = (*client)->send(request);
  if (!answer || answer->status < 200 || answer->status > 299 || answer->body_error) return std::nullopt;
  auto parsed = records::parse_json_value(answer->body);
  if (!parsed) return std::nullopt;
  const json& profile = *parsed;
  auto name = text_member(profile, "name");
  if (!name) name = text_member(profile, "username");
  std::optional<std::string> email;
  for (std::string_view key : {"commit_email", "email", "public_email"})
    if (!email) email = text_member(profile, key);
  if (!name || !email) return std::nullopt;
  return Profile{*name, *email};
}

// What git prints for `-z`: every text between NUL characters (an empty one included), nothing
// after the last; empty when git fails.
std::vector<std::string> nul_separated(SetupHost& host, std::vector<std::string> args) {
  auto run = host.runner.run(RunRequest{"git", std::move(args)});
  std::vector<std::string> values;
  if (!run || !run->success) return values;
  std::string_view text = run->stdout_text;
  while (true) {
    auto nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    values.emplace_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  return values;
}

// One blank value (git then forgets the helpers inherited for the host), the other helpers in
// their order, this program last.
std::vector<std::string> wanted_helpers(const std::vector<std::string>& current, const std::string& helper) {
  std::vector<std::string> wanted{""};
  for (const auto& value : current)
    if (!is_blank(value) && !is_own_helper(value) && value != helper) wanted.push_back(value);
  wanted.push_back(helper);
  return wanted;
}

// A key without values yet holds nothing of the person's: its values are added one by one, and
// when one is refused (another writer holds git's lock) those added before it go again, so that
// a blank value alone never switches off the person's own helpers for the lab's host. Git's lock
// is held for a moment only: the undo is tried for a second before it gives up.
std::expected<void, std::string> add_helpers(SetupHost& host, const std::string& key, const std::string& helper) {
  bool added = false;
  for (const auto& value : wanted_helpers({}, helper)) {
    if (git_config_ok(host, {"--add", key, value})) {
      added = true;
      continue;
    }
    if (!added) return std::unexpected(std::string("git config --add failed"));
    for (int tries = 0; tries < 20; ++tries) {
      if (git_config_ok(host, {"--unset-all", key})) return std::unexpected(std::string("git config --add failed"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::unexpected("git config --add failed, and " + key + " keeps a blank value: remove it with git config --global --unset-all " + shell_quote(key));
  }
  return {};
}

// The values of a key that has some are replaced the way git replaces its own files. The new
// list is built by git in a copy of the file, in a folder of this run's own; then the edited copy
// is put in "<file>.lock", made new, which keeps every other git writer out, and, the file still
// being what the copy was made of, the lock is renamed over the file. A value another writer added
// meanwhile makes the edit start again from the file as it is, so it is kept. The lock exists
// only from its making to its rename, with no program run between: a run killed while git edits
// the copy leaves the file as it was and no lock that git would refuse every later change for.
std::expected<void, std::string> replace_helpers(SetupHost& host, const std::string& key, const std::string& helper) {
  namespace fs = std::filesystem;
  const std::vector<std::string> found =
      nul_separated(host, {"config", "--global", "--show-origin", "--get-all", "-z", key});
  std::optional<std::string> origin;
  for (std::size_t i = 0; i + 1 < found.size(); i += 2) {
    if (!found[i].starts_with("file:") || (origin && *origin != found[i]))
      return std::unexpected(key + " has values in more than one place");
    origin = found[i];
  }
  if (!origin) return std::unexpected("git does not say which file holds " + key);
  std::error_code ec;
  const fs::path file = fs::canonical(fs::path(origin->substr(5)), ec);
  if (ec) return std::unexpected(origin->substr(5) + ": " + ec.message());
  const PrivateFolder scratch("tavrel-git-config-");
  const HeldFolder* folder = scratch.folder();
  if (!folder) return std::unexpected(std::string("no private folder for the copy of ") + file.string());
  // Git is handed the copy's path: the folder is this run's own, owner-only.
  const fs::path copy = folder->own_path(OwnFolder::kRunsPrivate) / "gitconfig";
  auto in_copy = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"config", "--file", copy.string()});
    auto run = host.runner.run_program("git", args);
    return run && run->success;
  };
  const fs::path lock = file.string() + ".lock";
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto content = read_file_text(file);
    if (!content) return std::unexpected(content.error().message);
    if (folder->replace_file("gitconfig", *content, HeldMode::owner_only()))
      return std::unexpected("the copy of " + file.string() + " could not be written");
    const std::vector<std::string> current = nul_separated(host, {"config", "--file", copy.string(), "--get-all", "-z", key});
    if (!current.empty() && !in_copy({"--unset-all", key})) return std::unexpected("git config --unset-all failed");
    for (const auto& value : wanted_helpers(current, helper))
      if (!in_copy({"--add", key, value})) return std::unexpected("git config --add failed");
    auto edited = folder->read_file("gitconfig", std::numeric_limits<std::size_t>::max());
    if (!edited) return std::unexpected("the copy of " + file.string() + " could not be read back");
    const fs::perms mode = fs::status(file, ec).permissions();
    if (ec) return std::unexpected(file.string() + ": " + ec.message());
    auto made = write_new_state_file(lock, *edited, StateFileMode::kOwnerOnly);
    if (!made) return std::unexpected(made.error().message);
    if (!*made) return std::unexpected(lock.string() + " exists: another program is writing it");
    auto now = read_file_text(file);
    if (now && *now == *content) {
      fs::rename(lock, file, ec);
      if (ec) {
        std::error_code ignored;
        fs::remove(lock, ignored);
        return std::unexpected(file.string() + ": " + ec.message());
      }
      // The file keeps the person's mode; it was owner-only, never wider, until then.
      fs::permissions(file, mode, ec);
      return {};
    }
    fs::remove(lock, ec);
  }
  return std::unexpected(file.string() + " kept changing while it was edited: run again");
}

}  // namespace

std::string git_helper_key(std::string_view gitlab_host) {
  return "credential.https://" + std::string(gitlab_host) + ".helper";
}

std::string credential_helper_value(const std::filesystem::path& executable) {
  std::string path = executable.string();
  for (char& c : path)
    if (c == '\\') c = '/';
  if (is_plain_path(path)) return path + " git-credential";
  // Git hands a "!" value to its shell. Inside double quotes the shell still reads "$", "`", "\"
  // and a closing quote; a path free of them is written in double quotes, any other in single
  // quotes, where nothing of the path is read as a command.
  if (path.find_first_of("$`\\\"") == std::string::npos) return "!\"" + path + "\" git-credential";
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "!" + quoted + "' git-credential";
}

std::vector<std::string> git_config_values(SetupHost& host, std::string_view key) {
  return nul_separated(host, {"config", "--global", "--get-all", "-z", std::string(key)});
}

bool git_helper_configured(SetupHost& host, std::string_view gitlab_host) {
  const std::vector<std::string> values = git_config_values(host, git_helper_key(gitlab_host));
  const std::string helper = credential_helper_value(host.self_path);
  bool blank_seen = false;
  for (const auto& value : values) {
    if (value == helper) return blank_seen;
    if (is_blank(value)) blank_seen = true;
  }
  return false;
}

void configure_git_helper(Output& out, SetupRun& run, SetupHost& host, const Facts& facts) {
  // The host becomes part of a key of git's configuration: a pattern there would hand every
  // matching host to this helper and switch off the person's own helpers for them.
  if (!is_lab_host(facts.gitlab_host)) {
    record_setup_step(run, out, "git_helper", "fail", json::object(),
                      "setup.json's gitlab_host " + tavrel::quoted(facts.gitlab_host) +
                          " is not a host name: git's credential helper was not configured",
                      "tavrel setup");
    return;
  }
  if (git_helper_configured(host, facts.gitlab_host)) {
    record_setup_step(run, out, "git_helper", "skip", json::object(), "git's credential helper is already configured");
    return;
  }
  const std::string key = git_helper_key(facts.gitlab_host);
  const std::string helper = credential_helper_value(host.self_path);
  auto written = git_config_values(host, key).empty() ? add_helpers(host, key, helper) : replace_helpers(host, key, helper);
  if (written) {
    record_setup_step(run, out, "git_helper", "done", json{{"gitlab_host", facts.gitlab_host}},
                      "git asks tavrel for " + facts.gitlab_host + "'s credentials");
    return;
  }
  out.emit_warning("could not write git's global configuration: " + written.error());
  record_setup_step(run, out, "git_helper", "fail", json::object(), "git's credential helper was not configured",
                    "tavrel setup");
}

std::expected<GitLabToken, CommandError> fetch_gitlab_token(const Env& env, const std::filesystem::path& config_dir,
                                                            Clock& clock, HttpClientFactory& http,
                                                            std::string_view gitlab_host) {
  PortalClient client = TAVREL_TRY(require_session(config_dir, detect_calling_agent(env), PortalHost{clock, http}));
  json answer = TAVREL_TRY(
      send_portal_read(client, PortalRead::get("/api/gitlab/token?host=" + percent_encode_unreserved(gitlab_host))));
  auto token = text_member(answer, "access_token");
  if (!token) return fail(exit_code::kUnexpected, "the portal gave no GitLab token");
  GitLabToken result{*token, std::nullopt};
  if (auto it = answer.find("expires_at_unix"); it != answer.end()) {
    if (it->is_number_integer() &&
        (!it->is_number_unsigned() || it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())))
      result.expires_at_unix = it->get<std::int64_t>();
  }
  return result;
}

bool has_error_code(const CommandError& error) {
  return error.data && error.data->is_object() && error.data->value("code", json()) == "gitlab_not_connected";
}

std::string gitlab_connect_url(std::string_view portal) { return std::string(trim_trailing_slashes(portal)) + "/gitlab"; }

bool git_email_is_set(SetupHost& host) { return git_config_get_all(host.runner, "user.email").has_value(); }

void set_git_identity(const SetupContext& ctx, SetupRun& run, const Confirmer& confirm, const Facts& facts,
                      bool no_prompt) {
  Output& out = ctx.out;
  if (git_email_is_set(ctx.host)) {
    record_setup_step(run, out, "git_identity", "skip", json::object(), "git's user.email is already set");
    return;
  }
  auto token = fetch_gitlab_token(ctx.env, ctx.config_dir, ctx.clock, ctx.http, facts.gitlab_host);
  const std::string connect = gitlab_connect_url(facts.portal);
  if (!token && has_error_code(token.error()) && !out.is_json() && !no_prompt) {
    const bool opened = ctx.open_browser && ctx.open_browser(connect);
    out.emit_step(opened ? "GitLab is not connected: your browser opened " + connect + "; press Connect GitLab there"
                         : "GitLab is not connected: open " + connect + " and press Connect GitLab");
    if (confirm && confirm({"check GitLab again once you pressed Connect GitLab at " + connect}))
      token = fetch_gitlab_token(ctx.env, ctx.config_dir, ctx.clock, ctx.http, facts.gitlab_host);
  }
  if (!token) {
    const bool not_connected = has_error_code(token.error());
    const std::string detail = not_connected ? "GitLab is not connected: open " + connect + " and press Connect GitLab"
                                             : "no GitLab token: " + token.error().message;
    out.emit_warning("the commit identity is not set: " + detail);
    record_setup_step(run, out, "git_identity", "skip", json::object(), detail,
                      not_connected ? "tavrel setup" : "tavrel doctor");
    return;
  }
  auto profile = read_gitlab_profile(ctx, facts, *token);
  if (!profile) {
    out.emit_warning("GitLab did not give a name and an email: the commit identity is not set");
    record_setup_step(run, out, "git_identity", "skip", json::object(), "GitLab gave no name or email",
                      "git config --global user.email <you>");
    return;
  }
  if (git_config_ok(ctx.host, {"user.name", profile->name}) && git_config_ok(ctx.host, {"user.email", profile->email})) {
    record_setup_step(run, out, "git_identity", "done", json::object(),
                      "commit identity set: " + profile->name + " <" + profile->email + ">");
    return;
  }
  record_setup_step(run, out, "git_identity", "fail", json::object(), "could not write git's global configuration");
}

int run_git_credential(std::string_view op, const CredentialRequest& request, const Env& env,
                       const std::filesystem::path& config_dir, Clock& clock, HttpClientFactory& http, Output& out) {
  if (op != "get") return 0;
  // As git reads its own description: a later line overrides an earlier one.
  const std::string protocol = request.last("protocol").value_or("");
  const std::string host = request.last("host").value_or("");
  auto stored = read_setup_facts(config_dir);
  if (!stored) {
    // Facts no setup would have kept name no host this helper answers for: git shows why.
    out.stderr_writer().write("tavrel: " + one_line(stored.error().message + ": run tavrel setup") + "\n");
    out.stderr_writer().flush();
    return stored.error().code;
  }
  std::optional<std::string> lab_host;
  if (const std::optional<Facts>& facts = *stored; facts && !facts->gitlab_host.empty())
    lab_host = facts->gitlab_host;
  else if (auto variable = env.get_nonempty("TAVREL_GITLAB_HOST")) lab_host = std::string(*variable);
  if (!lab_host || protocol != "https" || host != *lab_host) return 0;
  auto token = fetch_gitlab_token(env, config_dir, clock, http, *lab_host);
  if (token) {
    const std::string expiry = token->expires_at_unix ? std::to_string(*token->expires_at_unix) : std::string();
    const auto lines = token->expires_at_unix
                           ? credential_lines({{"username", "oauth2"}, {"password", token->access_token},
                                               {"password_expiry_utc", expiry}})
                           : credential_lines({{"username", "oauth2"}, {"password", token->access_token}});
    if (!lines) {
      // Nothing of the token is shown: git gets no answer from this helper.
      out.stderr_writer().write("tavrel: the portal's GitLab token holds a line break, which git cannot take as a password\n");
      out.stderr_writer().flush();
      return exit_code::kUnexpected;
    }
    out.stdout_writer().write(*lines);
    out.stdout_writer().flush();
    return 0;
  }
  std::string line = has_error_code(token.error())          ? "GitLab is not connected: /gitlab › Connect GitLab"
                     : token.error().code == exit_code::kNotLoggedIn ? "not logged in to the portal: run tavrel login"
                                                                 : "no GitLab token: " + token.error().message;
  // One line for git to show, with the control characters of the message replaced. It stays out
  // of the secret patterns, which would take the word after "token:" for a secret.
  out.stderr_writer().write("tavrel: " + one_line(line) + "\n");
  out.stderr_writer().flush();
  return token.error().code;
}

std::expected<int, CommandError> run_setup_git_identity(const SetupContext& ctx) {
  const LockFile lock = TAVREL_TRY(wait_setup_lock(ctx.env, ctx.config_dir));
  auto facts = TAVREL_TRY(read_setup_facts(ctx.config_dir));
  if (!facts) return fail(exit_code::kUsage, "setup this PC first");
  SetupRun run;
  set_git_identity(ctx, run, Confirmer(), *facts, true);
  if (!git_email_is_set(ctx.host))
    return fail(with_next_hint(new_command_error(exit_code::kUnexpected, "git identity could not be set"),
                               "tavrel doctor"));
  return ctx.out.emit_result(json{{"steps", run.steps}}, "git identity is set\n");
}

}  // namespace tavrel
