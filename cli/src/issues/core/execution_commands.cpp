// The execution-claim protocol's two commands: the protected controller's (`authority`) and the
// person's own grants (`grants`). Neither falls back to the other's identity.

#include "cli/src/issues/core/execution_commands.hpp"

#include <functional>
#include <type_traits>

#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/issues/core/issues_ground.hpp"
#include "cli/src/issues/core/loop_identity.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "devkit/src/kit/execution_records.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Turns a parsed subcommand into one portal call, sends it under the identity the command requires
// and prints the answer once it reads as the expected record. Both commands take the same path:
// the request is built first, then the credentials or the session are looked up, then
// send_and_print runs the call with the check that the request's `answer` or `list` selects. While
// a request is built or an answer read, a failure is an empty optional or false, and the public
// functions turn it into one fixed message and exit code. Because building comes before the
// identity, a malformed request is a usage error even when nobody is signed in.
constexpr const char* kBadAuthorityRequest = "invalid execution authority request";
constexpr const char* kBadAuthorityAnswer = "invalid execution authority response";
constexpr const char* kBadGrantRequest = "Invalid execution grant request";
constexpr const char* kBadGrantAnswer = "Invalid execution grant response";

// A request file's whole text, at most 8192 bytes; what went wrong is never told.
std::optional<std::string> read_request_file(const Env& env, std::string_view name) {
  // A relative name is resolved against the run's environment, so the result does not depend on
  // the process's own working folder.
  auto path = absolute_user_path(env, name);
  if (!path) return std::nullopt;
  // The limit goes into the reader itself: a file of 8192 bytes is read and one of 8193 is
  // refused, even if the excess is just trailing blanks.
  auto text = read_named_file_text(*path, kMaxExecutionRequestBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The body a request file makes: the record read, checked and written anew.
template <class Read, class Check, class Write>
std::optional<json> request_body(const Env& env, std::string_view file, Read read, Check check, Write write) {
  // `read` settles the shape and `check` the value rules; both must pass before `write` runs. The
  // three functions have to belong to the same record type, since the result of the first is
  // handed to the other two.
  const auto text = read_request_file(env, file);
  if (!text) return std::nullopt;
  const auto record = read(*text);
  if (!record || !check(*record)) return std::nullopt;
  // The body is rebuilt from the record instead of being passed through, so the file's spacing,
  // member order or array form never reaches the portal.
  json body = write(*record);
  // The body goes out as text: one the writer cannot put down is never sent.
  if (!authority_request_body(body)) return std::nullopt;
  return body;
}

// Maps each subcommand to method, path, body and expected answer; an empty result means refused.
// The last branch takes whatever alternative is left, at present the transition, so a new
// subcommand needs its own branch above it.
std::optional<ExecutionRequest> authority_request(const AuthorityArgs& args, const Env& env) {
  const std::string claims = "/api/execution-claims";
  return std::visit(
      [&](const auto& command) -> std::optional<ExecutionRequest> {
        using C = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<C, AuthorityInventory>) {
          return ExecutionRequest{std::nullopt, claims, std::nullopt, AuthorityAnswer::inventory};
        } else if constexpr (std::is_same_v<C, AuthorityGet>) {
          // The id is joined to the path without escaping, so this check is also what keeps a
          // slash or other path characters out of the URL.
          if (!kit::is_canonical_uuid(command.run)) return std::nullopt;
          return ExecutionRequest{std::nullopt, claims + "/" + command.run, std::nullopt, AuthorityAnswer::receipt};
        } else if constexpr (std::is_same_v<C, AuthorityTask>) {
          if (!kit::is_canonical_uuid(command.run)) return std::nullopt;
          return ExecutionRequest{std::nullopt, claims + "/" + command.run + "/task", std::nullopt,
                                  AuthorityAnswer::task};
        } else if constexpr (std::is_same_v<C, AuthorityReserve>) {
          auto body = request_body(env, command.request_file, kit::read_claim_reserve, kit::validate_claim_reserve,
                                   kit::claim_reserve_to_json);
          if (!body) return std::nullopt;
          // This is the same path as the inventory; the method and the body are what make it a
          // reservation, and the answer is a single receipt.
          return ExecutionRequest{ChangeMethod::kPost, claims, std::move(body), AuthorityAnswer::receipt};
        } else {
          auto body = request_body(env, command.request_file, kit::read_claim_transition, kit::validate_claim_transition,
                                   kit::claim_transition_to_json);
          // The file is read before the run id is looked at, but either failure gives the same
          // refusal, so the order does not show to the caller.
          if (!body || !kit::is_canonical_uuid(command.run)) return std::nullopt;
          return ExecutionRequest{ChangeMethod::kPost, claims + "/" + command.run + "/transitions", std::move(body),
                                  AuthorityAnswer::receipt};
        }
      },
      args.command);
}

std::optional<ExecutionRequest> grant_request(const GrantArgs& args, const Env& env) {
  const std::string grants = "/api/execution-grants";
  // Leaves `answer` at its default, which the grants side does not read; `list` alone decides how
  // the reply is checked.
  auto request = [](std::optional<ChangeMethod> change, std::string path, std::optional<json> body, bool list) {
    ExecutionRequest r{change, std::move(path), std::move(body)};
    r.list = list;
    return r;
  };
  return std::visit(
      [&](const auto& command) -> std::optional<ExecutionRequest> {
        using C = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<C, GrantList>) {
          return request(std::nullopt, grants, std::nullopt, true);
        } else if constexpr (std::is_same_v<C, GrantGet>) {
          if (!kit::is_canonical_uuid(command.id)) return std::nullopt;
          return request(std::nullopt, grants + "/" + command.id, std::nullopt, false);
        } else if constexpr (std::is_same_v<C, GrantRevoke>) {
          if (!kit::is_canonical_uuid(command.id)) return std::nullopt;
          // A revocation is a change without a body, because the grant's id in the path already
          // says everything.
          return request(ChangeMethod::kPost, grants + "/" + command.id + "/revoke", std::nullopt, false);
        } else {
          auto body = request_body(env, command.request_file, kit::read_grant_create, kit::validate_grant_create,
                                   kit::grant_create_to_json);
          if (!body) return std::nullopt;
          return request(ChangeMethod::kPost, grants, std::move(body), false);
        }
      },
      args.command);
}

// The answer's text read as the portal wrote it: a key given twice is a malformed answer.
std::optional<json> strict_answer(std::string_view text) {
  auto value = records::parse_json_strict(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Checks an already parsed value against the record the subcommand expects. Size and seal are
// tested here, on top of what the record readers demand.
bool is_valid_authority_answer(AuthorityAnswer kind, const json& value) {
  switch (kind) {
    case AuthorityAnswer::inventory: {
      // The bound is inclusive: 4096 claims pass and 4097 make the whole answer invalid; it is not
      // cut short.
      const auto inventory = kit::read_claim_inventory(value);
      return inventory && inventory->claims.size() <= kMaxInventoryClaims;
    }
    case AuthorityAnswer::task: {
      const auto task = kit::read_claim_task(value);
      // The shape must hold before the digest is computed over the task, and the short circuit
      // also guards the dereference.
      return task && kit::task_digest_matches(*task);
    }
    case AuthorityAnswer::receipt:
      return kit::read_claim_receipt(value).has_value();
  }
  // Each enumerator returns above, so this is reached just for a value outside the enum, which
  // counts as invalid.
  return false;
}

Outcome send_and_print(PortalClient& client, const ExecutionRequest& request, RunContext& ctx,
                       const std::function<std::expected<json, CommandError>(std::string_view)>& check,
                       const char* acknowledgement) {
  // A change's answer is read by the same check as a read's: the record its command expects.
  auto checked = [&](const PortalAnswer& answer) { return check(answer.text); };
  // `change` picks the route: set, the call goes out as a change with its body; empty, as a plain
  // GET. A failure in sending or checking leaves the function here, so nothing is printed for an
  // answer that was refused.
  const json value =
      request.change
          ? TAVREL_TRY(send_portal_change_answered_by(
                client, PortalChange{*request.change, request.path, request.body}, checked))
          : TAVREL_TRY(checked(TAVREL_TRY(send_portal_read_answer(client, PortalRead::get(request.path)))));
  return ctx.out.emit_result(value, std::string(acknowledgement) + "\n");
}

}  // namespace

// Whatever went wrong inside comes out as the one usage error, exit 2.
std::expected<ExecutionRequest, CommandError> build_authority_request(const AuthorityArgs& args, const Env& env) {
  auto request = authority_request(args, env);
  if (!request) return fail(exit_code::kUsage, kBadAuthorityRequest);
  return std::move(*request);
}

std::expected<ExecutionRequest, CommandError> build_grant_request(const GrantArgs& args, const Env& env) {
  auto request = grant_request(args, env);
  if (!request) return fail(exit_code::kUsage, kBadGrantRequest);
  return std::move(*request);
}

// Returns the parsed value and not one rebuilt from the record, so what gets printed is what the
// portal sent.
std::expected<json, CommandError> check_authority_answer(AuthorityAnswer kind, std::string_view text) {
  auto value = strict_answer(text);
  if (!value || !is_valid_authority_answer(kind, *value)) return fail(exit_code::kUnavailable, kBadAuthorityAnswer);
  return std::move(*value);
}

std::expected<json, CommandError> check_grant_response(bool list, std::string_view text) {
  auto value = strict_answer(text);
  // `list` selects exactly one reader: a lone grant is no valid list, and an array holding one
  // grant is no valid grant.
  const bool valid = value && (list ? kit::read_execution_grant_list(*value).has_value()
                                    : kit::read_execution_grant(*value).has_value());
  if (!valid) return fail(exit_code::kUnavailable, kBadGrantAnswer);
  return std::move(*value);
}

Outcome run_authority_command(const AuthorityArgs& args, RunContext& ctx) {
  // Must stay ahead of the credentials, so that a bad request is refused before any token or
  // portal traffic.
  const ExecutionRequest request = TAVREL_TRY(build_authority_request(args, ctx.env));
  // The protected controller only: a person's sign-in is never a way in.
  auto credentials = TAVREL_TRY(load_dispatcher_credentials(ctx.env, &ctx.out));
  // Credentials that fail to load have already returned their own error above; an empty result
  // means that no dispatcher is set up.
  if (!credentials)
    return fail(exit_code::kIncomplete,
                "execution authority requires protected execution machine credentials; personal login is not used");
  const PortalHost host{ctx.services.clock, ctx.services.http};
  PortalClient client = TAVREL_TRY(
      build_dispatch_portal_client(detect_calling_agent(ctx.env), ctx.env, ctx.config_dir, credentials, host));
  return send_and_print(
      client, request, ctx, [&](std::string_view text) { return check_authority_answer(request.answer, text); },
      "Execution authority acknowledgement");
}

Outcome run_grants_command(const GrantArgs& args, RunContext& ctx) {
  const ExecutionRequest request = TAVREL_TRY(build_grant_request(args, ctx.env));
  // A grant is a person's consent: their own stored session, never a machine's or a workspace's.
  const PortalHost host{ctx.services.clock, ctx.services.http};
  // Without a stored session this ends the command before anything is sent, even on a host that
  // has dispatcher credentials.
  PortalClient client = TAVREL_TRY(require_session(ctx.config_dir, detect_calling_agent(ctx.env), host));
  return send_and_print(
      client, request, ctx, [&](std::string_view text) { return check_grant_response(request.list, text); },
      "Execution grant acknowledgement");
}

}  // namespace tavrel
