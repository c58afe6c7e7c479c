// The human text of each chat answer: a few keys of the portal's answer, "?" for what is missing
// or of another type, each value kept on its line.

#include "cli/src/base/text/quoted.hpp"
#include "cli/src/chat/chat.hpp"

namespace tavrel {

namespace {

// The string at `key` of `value`, or none when `value` is no object or the member is no string.
std::optional<std::string> text_at(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return one_line(found->get_ref<const std::string&>());
}

std::string shown(const nlohmann::json& value, std::string_view key) { return text_at(value, key).value_or("?"); }

// The string elements of the array at `key`, joined with ",".
std::string joined_strings(const nlohmann::json& value, std::string_view key) {
  std::string out;
  if (!value.is_object()) return out;
  auto found = value.find(key);
  if (found == value.end() || !found->is_array()) return out;
  for (const auto& element : *found) {
    if (!element.is_string()) continue;
    if (!out.empty()) out += ",";
    out += one_line(element.get_ref<const std::string&>());
  }
  return out;
}

// The elements of the array at `key` when it has any.
const nlohmann::json* nonempty_array(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  if (found == value.end() || !found->is_array() || found->empty()) return nullptr;
  return &*found;
}

}  // namespace

std::string format_conversation_row(const nlohmann::json& c) {
  return shown(c, "id") + "  " + shown(c, "scope") + "  " + shown(c, "model") + " " + shown(c, "effort") + " " +
         shown(c, "provider") + "\n";
}

std::string chat_conversations_text(const nlohmann::json& answer) {
  const nlohmann::json* conversations = nonempty_array(answer, "conversations");
  if (!conversations) return "no conversations\n";
  std::string out;
  for (const auto& c : *conversations) out += format_conversation_row(c);
  return out;
}

std::string chat_messages_text(const nlohmann::json& answer) {
  const nlohmann::json* messages = nonempty_array(answer, "messages");
  if (!messages) return "no messages\n";
  std::string out;
  for (const auto& m : *messages) {
    std::string content;
    if (m.is_object()) {
      auto found = m.find("content");
      // One line per message: a reply's own line breaks could forge the next message's line.
      if (found != m.end() && found->is_string()) content = one_line(found->get_ref<const std::string&>());
    }
    out += shown(m, "role") + ": " + content + "\n";
  }
  return out;
}

std::string chat_models_text(const nlohmann::json& answer) {
  const nlohmann::json* models = nonempty_array(answer, "models");
  if (!models) return "";
  std::string out;
  for (const auto& m : *models) out += shown(m, "model") + "  " + shown(m, "provider") + "  " + joined_strings(m, "efforts") + "\n";
  return out;
}

std::string chat_new_text(const nlohmann::json& a) {
  return shown(a, "id") + " (" + shown(a, "scope") + ", " + shown(a, "model") + " " + shown(a, "effort") + ")\n";
}

std::string chat_switch_text(const nlohmann::json& a) {
  return shown(a, "id") + " now answers with " + shown(a, "model") + " " + shown(a, "effort") + "\n";
}

std::string chat_proposal_text(const ChatProposal& proposal, const nlohmann::json& a) {
  return one_line(proposal.project) + "#" + std::to_string(proposal.iid) + " " + shown(a, "title") + "\n  state " +
         shown(a, "state") + ", labels " + joined_strings(a, "labels") + "\n  digest " + shown(a, "digest") + "\n";
}

std::string chat_approval_text(const ChatApprove& approve, const nlohmann::json& a) {
  const std::string issue = one_line(approve.project) + "#" + std::to_string(approve.iid);
  const bool changed = a.is_object() && a.contains("changed") && a["changed"].is_boolean() && a["changed"].get<bool>();
  return issue + (changed ? " is agent::ready, approved by you\n" : " was already agent::ready: nothing changed\n");
}

}  // namespace tavrel
