#pragma once
// Git against the lab's GitLab without a password: this program as git's credential helper for
// the lab's host, the `git-credential` answer from the portal's GitLab token, and the commit
// identity from the person's GitLab profile.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/git/credential_request.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/setup/setup_run.hpp"

namespace tavrel {

class Clock;
class HttpClientFactory;
class Output;

/// "credential.https://<gitlab_host>.helper".
std::string git_helper_key(std::string_view gitlab_host);

/// The helper value git runs: "<path> git-credential" for a path of plain characters (every
/// backslash turned into "/"); a path holding anything a shell would read is quoted behind "!"
/// so that git's shell runs it as one word: in double quotes, or in single quotes when it holds
/// what the shell still reads inside double quotes ("$", "`", a double quote).
std::string credential_helper_value(const std::filesystem::path& executable);

/// Every value of the key in git's global configuration (`--get-all -z`); empty when git fails.
std::vector<std::string> git_config_values(SetupHost& host, std::string_view key);

/// True when a value is the helper value and a blank value stands before its first occurrence.
bool git_helper_configured(SetupHost& host, std::string_view gitlab_host);

/// Setup's "git_helper" step: the helper registered after one empty value, other helpers kept.
void configure_git_helper(Output& out, SetupRun& run, SetupHost& host, const Facts& facts);

/// The portal's GitLab token of the person.
struct GitLabToken {
  std::string access_token;
  std::optional<std::int64_t> expires_at_unix;
};

/// GET /api/gitlab/token?host=<host> with the stored session (exit 4 without one); "the portal
/// gave no GitLab token" (exit 1) for an answer without one.
std::expected<GitLabToken, CommandError> fetch_gitlab_token(const Env& env, const std::filesystem::path& config_dir,
                                                            Clock& clock, HttpClientFactory& http,
                                                            std::string_view gitlab_host);

/// The failure's data names the code "gitlab_not_connected".
bool has_error_code(const CommandError& error);

/// "<portal>/gitlab".
std::string gitlab_connect_url(std::string_view portal);

/// The last value of git's global user.email is not blank.
bool git_email_is_set(SetupHost& host);

/// Setup's "git_identity" step: user.name and user.email from the GitLab profile when no email
/// is set. `no_prompt` forbids the browser and the question. Never fails.
void set_git_identity(const SetupContext& ctx, SetupRun& run, const Confirmer& confirm, const Facts& facts,
                      bool no_prompt);

/// `git-credential <op>`: git's credential protocol on standard input and output. The exit code.
int run_git_credential(std::string_view op, const CredentialRequest& request, const Env& env,
                       const std::filesystem::path& config_dir, Clock& clock, HttpClientFactory& http,
                       Output& out);

/// `setup git-identity`.
std::expected<int, CommandError> run_setup_git_identity(const SetupContext& ctx);

}  // namespace tavrel
