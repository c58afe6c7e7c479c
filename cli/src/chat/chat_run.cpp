// `chat`: one portal request per subcommand and one result record with the portal's answer.

#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/plumbing/record_readers.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/chat/chat.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {

namespace {

constexpr std::string_view kConversations = "/api/chat/conversations";

// A conversation id as one path segment, a "~" kept as it is like the query values; an empty,
// "." or ".." id would address another route.
std::expected<std::string, CommandError> conversation_path(std::string_view id, std::string_view rest = "") {
  return ::tavrel::request_path(std::string(kConversations) + "/{}" + std::string(rest),
                                {{.value = id, .what = "conversation id", .keep_tilde = true}});
}

// The conversation's id of the subcommands that name one, checked before anything is read.
std::expected<std::string, CommandError> request_path(const ChatCommand& command) {
  if (const auto* c = std::get_if<ChatShow>(&command)) return conversation_path(c->id, "/messages");
  if (const auto* c = std::get_if<ChatModel>(&command)) return conversation_path(c->id);
  if (const auto* c = std::get_if<ChatSend>(&command)) return conversation_path(c->id, "/messages");
  if (const auto* c = std::get_if<ChatLs>(&command)) {
    return c->scope ? std::string(kConversations) + "?scope=" + percent_encode(*c->scope) : std::string(kConversations);
  }
  if (std::holds_alternative<ChatNew>(command)) return std::string(kConversations);
  if (std::holds_alternative<ChatModels>(command)) return std::string("/api/chat/models");
  if (const auto* c = std::get_if<ChatProposal>(&command)) {
    return "/api/chat/proposals?project=" + percent_encode(c->project) + "&iid=" + std::to_string(c->iid);
  }
  return std::string("/api/chat/approvals");
}

// A read of the chat; its changes go through `send_portal_change`.
std::expected<nlohmann::json, CommandError> chat_read(PortalClient& client, const std::string& path) {
  auto answer = send_portal_read(client, PortalRead::get(path));
  if (!answer) return std::unexpected(refine_chat_error(std::move(answer.error())));
  return answer;
}

// The coordinator may think for minutes between two events, but a stream that brings not one
// byte for this long is taken as lost.
constexpr std::uint64_t kDefaultIdleSeconds = 300;
// What curl's own limit (a long) and its clock take without doubt.
constexpr std::uint64_t kMaxIdleSeconds = 86400;

std::chrono::seconds stream_idle_limit(const Env& env) {
  return std::chrono::seconds(number_setting_or(env, "TAVREL_CHAT_IDLE_SECONDS", kDefaultIdleSeconds, {1, kMaxIdleSeconds}));
}

// A send that failed once the request may have reached the portal: whether the message was
// stored is for `chat show` to tell.
CommandError lost_send(CommandError failure, std::string_view id) {
  return with_next_hint(std::move(failure), shown_command_with_values({"tavrel", "chat", "show"}, {id}));
}

// The stream of a sent message is read whole (capped like every portal answer) before it is
// looked at; no retry, also not after a 401.
std::expected<nlohmann::json, CommandError> send_message(PortalClient& client, const std::string& path,
                                                         const ChatSend& send, std::chrono::seconds idle) {
  HttpRequest request;
  request.headers.push_back({"accept", "text/event-stream"});
  request.headers.push_back({"content-type", "application/json"});
  request.body = nlohmann::json{{"content", send.text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.max_body_bytes = kMaxPortalJsonBytes;
  const OwnClientChange change = TAVREL_TRY(OwnClientChange::authorize(client, ChangeMethod::kPost, path, std::move(request)));
  auto pem = read_pinned_ca(client.config_dir);
  // No overall time-out on the stream client; only silence ends it.
  HttpClientSettings settings =
      lab_client_settings(HttpClientKind::kStream, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  settings.low_speed_bytes = 1;
  settings.low_speed_time = idle;
  auto made = client.http_factory->make(settings);
  if (!made) return fail(exit_code::kUnexpected, made.error().text());
  auto answer = change.send(**made);
  if (!answer) return std::unexpected(lost_send(portal_unreachable_error("the portal", change.url(), answer.error()), send.id));
  if (answer->body_error) {
    return std::unexpected(lost_send(
        portal_unreachable_error("the portal", change.url(), TransportError{*answer->body_error, {}}), send.id));
  }
  const std::string text = utf8_lossy(answer->body);
  if (answer->status < 200 || answer->status > 299) {
    auto body = records::parse_json_value(text);
    return std::unexpected(
        refine_chat_error(portal_error_from_response(answer->status, body ? *body : nlohmann::json(nullptr), change.url())));
  }
  return read_chat_stream(text, send.id);
}

// A request from this program to approve is refused: a person approves in the portal's page.
CommandError approval_failure(CommandError failure) {
  const bool has_code = failure.data && failure.data->is_object() && failure.data->contains("code") &&
                        !(*failure.data)["code"].is_null();
  if (failure.code == exit_code::kRefused && !has_code) {
    return with_next_hint(new_command_error(exit_code::kRefused,
                                            "a person approves an issue in the portal's web page, not with the CLI"),
                          "open Chat in the portal's web page, read the issue and approve it there");
  }
  return refine_chat_error(std::move(failure));
}

// What says each change was made: the new conversation's id, the model it now answers with,
// and whether the approval changed the issue (false: it was ready already).
const ChangeMember kNewChatSaid{{"id"}};
const ChangeMember kModelSwitchSaid{{"model"}};
const ChangeMember kApprovalSaid{{"changed"}, SaidKind::kBoolean};

template <class T>
nlohmann::json with_optional(nlohmann::json body, std::string_view key, const std::optional<T>& value) {
  if (value) body[std::string(key)] = *value;
  return body;
}

}  // namespace

Outcome run_chat(const ChatCommand& command, RunContext& ctx) {
  const std::string path = TAVREL_TRY(request_path(command));
  auto client = TAVREL_TRY(require_session(ctx.config_dir, detect_calling_agent(ctx.env),
                                           PortalHost{ctx.services.clock, ctx.services.http}));
  Output& out = ctx.out;
  if (std::holds_alternative<ChatLs>(command)) {
    auto answer = TAVREL_TRY(chat_read(client, path));
    return out.emit_result(answer, chat_conversations_text(answer));
  }
  if (std::holds_alternative<ChatShow>(command)) {
    auto answer = TAVREL_TRY(chat_read(client, path));
    return out.emit_result(answer, chat_messages_text(answer));
  }
  if (std::holds_alternative<ChatModels>(command)) {
    auto answer = TAVREL_TRY(chat_read(client, path));
    return out.emit_result(answer, chat_models_text(answer));
  }
  if (const auto* c = std::get_if<ChatNew>(&command)) {
    const nlohmann::json body =
        with_optional(nlohmann::json{{"model", c->model}, {"effort", c->effort}, {"provider", c->provider}}, "scope", c->scope);
    const ChangeAnswer answer = TAVREL_TRY(send_portal_change(client, {ChangeMethod::kPost, path, body, refine_chat_error}, kNewChatSaid));
    return answer.emit(out, answer.shown(chat_new_text));
  }
  if (const auto* c = std::get_if<ChatModel>(&command)) {
    const nlohmann::json body =
        with_optional(with_optional(nlohmann::json{{"model", c->model}}, "effort", c->effort), "provider", c->provider);
    const ChangeAnswer answer =
        TAVREL_TRY(send_portal_change(client, {ChangeMethod::kPatch, path, body, refine_chat_error}, kModelSwitchSaid));
    return answer.emit(out, answer.shown(chat_switch_text));
  }
  if (const auto* c = std::get_if<ChatProposal>(&command)) {
    auto answer = TAVREL_TRY(chat_read(client, path));
    return out.emit_result(answer, chat_proposal_text(*c, answer));
  }
  if (const auto* c = std::get_if<ChatApprove>(&command)) {
    const nlohmann::json body{{"project", c->project}, {"iid", c->iid}, {"digest", c->digest}};
    const ChangeAnswer answer = TAVREL_TRY(send_portal_change(client, {ChangeMethod::kPost, path, body, approval_failure}, kApprovalSaid));
    return answer.emit(out, answer.shown([&](const nlohmann::json& a) { return chat_approval_text(*c, a); }));
  }
  const auto& send = std::get<ChatSend>(command);
  auto result = TAVREL_TRY(send_message(client, path, send, stream_idle_limit(ctx.env)));
  return out.emit_result(result, "sent to " + one_line(send.id) + "\n");
}

Outcome run_chat_command(const grammar::Matches& matches, RunContext& ctx) {
  auto command = TAVREL_TRY(parse_chat_command(matches));
  return run_chat(command, ctx);
}

}  // namespace tavrel
