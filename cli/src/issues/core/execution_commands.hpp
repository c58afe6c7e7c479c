#pragma once
// `tavrel issues authority` and `tavrel issues grants`: one portal call each, built and checked
// here before anything is sent, under one identity each (the dispatcher's machine for authority,
// the person's own session for grants), the answer read strictly and then printed as it came.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/issues/core/issues.hpp"
#include "cli/src/services/portal/portal_change.hpp"

namespace tavrel {

/// What an authority answer must read as.
enum class AuthorityAnswer { receipt, inventory, task };

/// The one portal call of a subcommand.
struct ExecutionRequest {
  /// The change it makes (a reserve, a transition, a grant made or revoked); none for a read.
  std::optional<ChangeMethod> change;
  std::string path;
  std::optional<nlohmann::json> body;
  /// Authority: the record the answer must be.
  AuthorityAnswer answer = AuthorityAnswer::receipt;
  /// Grants: the answer is a list of grants.
  bool list = false;
};

/// The most claims a complete inventory holds.
inline constexpr std::size_t kMaxInventoryClaims = 4096;
/// The largest request file read.
inline constexpr std::size_t kMaxExecutionRequestBytes = 8192;

/// The call of an authority subcommand (a relative request file is the run's folder's); every refusal (a run id that is not a canonical
/// lower-case UUID, a request file that is missing, unreadable, over 8192 bytes, not the record
/// or breaking a value rule) is "invalid execution authority request", exit 2, nothing more.
std::expected<ExecutionRequest, CommandError> build_authority_request(const AuthorityArgs& args, const Env& env);

/// The call of a grants subcommand; every refusal is "Invalid execution grant request", exit 2.
std::expected<ExecutionRequest, CommandError> build_grant_request(const GrantArgs& args, const Env& env);

/// The answer's text read strictly as the record `kind` (an inventory of at most 4096 claims, a
/// task whose seal holds); its value, else "invalid execution authority response", exit 7.
std::expected<nlohmann::json, CommandError> check_authority_answer(AuthorityAnswer kind, std::string_view text);

/// The answer's text read strictly as one grant or, with `list`, an array of grants; its value,
/// else "Invalid execution grant response", exit 7.
std::expected<nlohmann::json, CommandError> check_grant_response(bool list, std::string_view text);

/// The commands: the answer printed as its JSON value, "Execution authority acknowledgement" /
/// "Execution grant acknowledgement" in the human form.
Outcome run_authority_command(const AuthorityArgs& args, RunContext& ctx);
Outcome run_grants_command(const GrantArgs& args, RunContext& ctx);

}  // namespace tavrel
