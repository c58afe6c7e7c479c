#pragma once
// `chat`: an administrator's conversations with the system's coordinator, kept by the portal.
// Each subcommand is one request under /api/chat/; the portal's answer is the result's data
// unchanged and a few of its keys make the human text. A sent message is answered with an event
// stream, read whole and split into events.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// `chat new`.
struct ChatNew {
  std::string model;
  std::string effort;
  std::string provider;
  std::optional<std::string> scope;
};
/// `chat ls`.
struct ChatLs {
  std::optional<std::string> scope;
};
/// `chat show ID`.
struct ChatShow {
  std::string id;
};
/// `chat models`.
struct ChatModels {};
/// `chat model ID MODEL`.
struct ChatModel {
  std::string id;
  std::string model;
  std::optional<std::string> effort;
  std::optional<std::string> provider;
};
/// `chat proposal PROJECT IID`.
struct ChatProposal {
  std::string project;
  std::uint64_t iid = 0;
};
/// `chat approve PROJECT IID --digest DIGEST`.
struct ChatApprove {
  std::string project;
  std::uint64_t iid = 0;
  std::string digest;
};
/// `chat send ID TEXT`.
struct ChatSend {
  std::string id;
  std::string text;
};
/// The parsed subcommand, in the order of the grammar.
using ChatCommand = std::variant<ChatNew, ChatLs, ChatShow, ChatModels, ChatModel, ChatProposal, ChatApprove, ChatSend>;

/// The words of `chat`.
void add_chat_grammar(grammar::Command& command);
/// The matches of `chat` as the parsed subcommand.
std::expected<ChatCommand, CommandError> parse_chat_command(const grammar::Matches& matches);

/// A chat refusal in the portal's words: its `error` text as the message; a generic refusal
/// naming the developers' group (exit 5) as the admins-only refusal; the hint of a known `code`.
/// Exit code and data stay.
CommandError refine_chat_error(CommandError failure);

/// The send result of a message's event stream: {"conversation_id","message","events"}, each
/// event as {"event","data"} with data read as JSON when it is JSON. Exit 7 with the hint
/// "tavrel chat show <id>" when no event named "done" ended in an empty line.
std::expected<nlohmann::json, CommandError> read_chat_stream(std::string_view body, std::string_view conversation_id);

/// One line of `chat ls`: id, scope, model, effort and provider ("?" for what is missing).
std::string format_conversation_row(const nlohmann::json& conversation);

/// The human text of each subcommand's answer.
std::string chat_conversations_text(const nlohmann::json& answer);
std::string chat_messages_text(const nlohmann::json& answer);
std::string chat_models_text(const nlohmann::json& answer);
std::string chat_new_text(const nlohmann::json& answer);
std::string chat_switch_text(const nlohmann::json& answer);
std::string chat_proposal_text(const ChatProposal& proposal, const nlohmann::json& answer);
std::string chat_approval_text(const ChatApprove& approve, const nlohmann::json& answer);

/// Carries out one parsed subcommand with the person's portal client.
Outcome run_chat(const ChatCommand& command, RunContext& ctx);

/// `chat` as the command table calls it.
Outcome run_chat_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
