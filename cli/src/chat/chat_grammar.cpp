// The words of `chat` and the conversion of their matches. No I/O.

#include "cli/src/base/context/usage.hpp"
#include "cli/src/chat/chat.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;
using grammar::ValueType;

namespace {

// The first string is the key parse_chat_command reads the value by, the second is the name shown
// to the user. `show`, `model` and `send` share this argument.
Arg id_arg() { return Arg::positional_arg("id", "ID", "The conversation's id (`chat ls`)").with_required(); }

Arg project_arg() {
  return Arg::positional_arg("project", "PROJECT", "The issue's project (`ovantis/marn/tavrel`)").with_required();
}

// Typed as unsigned because parse_chat_command reads it as a count, not as text.
Arg iid_arg() {
  return Arg::positional_arg("iid", "IID", "The issue's number").with_required().with_type(ValueType::kUnsigned);
}

}  // namespace

// The subcommand words and argument keys here are tied to parse_chat_command by spelling alone. A
// word or key changed on one side only still compiles: a subcommand without its branch there ends
// as unknown, and a required key that differs is not found.
void add_chat_grammar(Command& command) {
  // Model, effort and provider are all required for a new conversation, while `model` below lets
  // the last two be left out.
  command.with_subcommand(
      Command("new", "Start a conversation (admins): the model, effort and provider that answer in it")
          .with_arg(Arg::option("model", "model", "MODEL", "The model that answers").with_required())
          .with_arg(Arg::option("effort", "effort", "EFFORT", "Its effort level").with_required())
          .with_arg(Arg::option("provider", "provider", "PROVIDER", "Its provider").with_required())
          .with_arg(Arg::option("scope", "scope", "SCOPE", "`system` (default) or `project:<id>`")));
  command.with_subcommand(Command("ls", "Your conversations, most recently updated first")
                              .with_arg(Arg::option("scope", "scope", "SCOPE", "Only this scope: `system` or `project:<id>`")));
  command.with_subcommand(Command("show", "One conversation with its messages").with_arg(id_arg()));
  command.with_subcommand(
      Command("models", "The models and effort levels a conversation may use (configuration of the portal)"));
  // An effort or provider that is not given is left out of the request instead of being sent
  // empty, so the defaults named in the help texts are not filled in by this program.
  command.with_subcommand(
      Command("model", "Switch a conversation's model; its messages stay and the next turn uses the new one")
          .with_arg(id_arg())
          .with_arg(Arg::positional_arg("model", "MODEL", "The model, one of `chat models`").with_required())
          .with_arg(Arg::option("effort", "effort", "EFFORT", "Its effort level (default: the conversation's current one)"))
          .with_arg(Arg::option("provider", "provider", "PROVIDER", "Its provider (default: the model's own)")));
  // Takes the same project and number as `approve`, so the pair that was read can be given again
  // together with the digest.
  command.with_subcommand(
      Command("proposal", "An issue the coordinator proposed, as your GitLab account reads it, with the digest `approve` needs")
          .with_arg(project_arg())
          .with_arg(iid_arg()));
  command.with_subcommand(
      Command("approve", "Ask to approve an issue (admins); the CLI is directed to the portal web page")
          .with_arg(project_arg())
          .with_arg(iid_arg())
          .with_arg(Arg::option("digest", "digest", "DIGEST",
                                "The digest `chat proposal` showed: if the issue changed since, nothing is applied (exit 5)")
                        .with_required()));
  command.with_subcommand(Command("send", "Send a message and read the event stream the portal answers with")
                              .with_arg(id_arg())
                              .with_arg(Arg::positional_arg("text", "TEXT", "What to say").with_required()));
}

// Each branch reads its required values first and returns the first error, so a command is built
// only when all of them are there. Optional values are passed on as they are, and an absent one
// stays empty.
std::expected<ChatCommand, CommandError> parse_chat_command(const Matches& matches) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  const Matches& m = *sub;
  // Captures the matches by reference and is used only within this call.
  auto text = [&](std::string_view id) { return required_value(m, id); };
  if (word == "new") {
    auto model = TAVREL_TRY(text("model"));
    auto effort = TAVREL_TRY(text("effort"));
    auto provider = TAVREL_TRY(text("provider"));
    // Without a scope the field stays empty and run_chat sends none; the default named in the help
    // text is not set here.
    return ChatCommand(ChatNew{std::move(model), std::move(effort), std::move(provider), m.value("scope")});
  }
  if (word == "ls") return ChatCommand(ChatLs{m.value("scope")});
  if (word == "show") return ChatCommand(ChatShow{TAVREL_TRY(text("id"))});
  if (word == "models") return ChatCommand(ChatModels{});
  if (word == "model") {
    auto id = TAVREL_TRY(text("id"));
    // "model" is both the subcommand's word and the key of its second argument; here it is the
    // argument.
    auto model = TAVREL_TRY(text("model"));
    return ChatCommand(ChatModel{std::move(id), std::move(model), m.value("effort"), m.value("provider")});
  }
  if (word == "proposal") {
    auto project = TAVREL_TRY(text("project"));
    // The number was declared unsigned in the grammar and is carried as an integer from here on.
    auto iid = TAVREL_TRY(required_count(m, "iid"));
    return ChatCommand(ChatProposal{std::move(project), iid});
  }
  if (word == "approve") {
    auto project = TAVREL_TRY(text("project"));
    auto iid = TAVREL_TRY(required_count(m, "iid"));
    auto digest = TAVREL_TRY(text("digest"));
    return ChatCommand(ChatApprove{std::move(project), iid, std::move(digest)});
  }
  if (word == "send") {
    auto id = TAVREL_TRY(text("id"));
    // Named body because `text` is already the lambda; "text" is the key of the message argument.
    auto body = TAVREL_TRY(text("text"));
    return ChatCommand(ChatSend{std::move(id), std::move(body)});
  }
  // Reached only by a word that the grammar accepted but no branch above handles.
  return fail(unknown_subcommand(word));
}

}  // namespace tavrel
