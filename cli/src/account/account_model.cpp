/*
 * Turns portal answers into the JSON data and the human texts of the account commands, without any
 * input or output of its own. Answers are read leniently: members go through member_or_null, so a
 * missing member or an answer of another shape becomes null, an empty text or a fallback line
 * instead of an exception. whoami_text is the exception, as it reads what whoami_data built.
 */
#include "cli/src/account/account_model.hpp"

#include <fmt/format.h>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/output/output.hpp"

namespace tavrel {

namespace {

// The member `key` of an object answer, or null: answers of another shape read as empty.
nlohmann::json member_or_null(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(key);
  return it == answer.end() ? nlohmann::json(nullptr) : *it;
}

// Other types are not converted: {"username": 5} gives "", not "5".
std::string text_or_empty(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool equals_none(std::string_view text) { return ascii_iequal(text, "none"); }

}  // namespace

// whoami_data also puts this wording into the JSON output, so changing it changes what scripts
// read.
std::string_view account_identity_text(AccountIdentity identity) {
  return identity == AccountIdentity::kSession ? "session" : "workspace credential (read-only)";
}

nlohmann::json whoami_data(const nlohmann::json& me, std::string_view portal,
                           const std::optional<std::string>& agent,
                           std::optional<std::uint64_t> token_expires_at, AccountIdentity identity) {
  return nlohmann::json{
      {"username", text_or_empty(member_or_null(me, "username"))},
      {"name", member_or_null(me, "name")},
      {"email", member_or_null(me, "email")},
      {"roles", member_or_null(me, "roles")},
      {"portal", std::string(portal)},
      {"agent", agent ? nlohmann::json(*agent) : nlohmann::json(nullptr)},
      {"token_expires_at", token_expires_at ? nlohmann::json(*token_expires_at) : nlohmann::json(nullptr)},
      {"identity", std::string(account_identity_text(identity))},
  };
}

// Needs the object whoami_data makes: `at` throws on a missing key and get_ref on a member that is
// no string. Only the agent may be null, which leaves its part out.
std::string whoami_text(const nlohmann::json& data) {
  std::string agent_part;
  if (const auto& agent = data.at("agent"); agent.is_string())
    agent_part = fmt::format(" (agent: {})", one_line(agent.get_ref<const std::string&>()));
  return fmt::format("{} on {} via the {}{}", one_line(data.at("username").get_ref<const std::string&>()),
                     one_line(data.at("portal").get_ref<const std::string&>()),
                     one_line(data.at("identity").get_ref<const std::string&>()), agent_part);
}

nlohmann::json dotfiles_body(std::string_view value) {
  // Invalid UTF-8 is replaced first, because the JSON library throws when it serializes such a
  // string. `text` has to outlive `trimmed`, which is a view into it.
  const std::string text = utf8_lossy(value);
  const std::string_view trimmed = trim_unicode_space(text);
  // "  None  " is trimmed to "None" and sent as null, while "nonesuch" stays a value because the
  // whole text is compared.
  if (trimmed.empty() || equals_none(trimmed)) return nlohmann::json{{"dotfiles", nullptr}};
  return nlohmann::json{{"dotfiles", std::string(trimmed)}};
}

std::string render_profile_text(const nlohmann::json& answer) {
  if (auto dotfiles = member_or_null(answer, "dotfiles"); dotfiles.is_string())
    return "dotfiles: " + one_line(dotfiles.get_ref<const std::string&>()) +
           "\n(applied on the first boot of workspaces you create from now on)\n";
  return "dotfiles: none\nSet one: tavrel profile dotfiles <url|group/project>\n";
}

// The widths and their two separators make 38 + 1 + 24 + 1 + 16 = 80 characters, so a session that
// is no object gives 80 blanks and a newline.
std::string profile_session_line(const nlohmann::json& session) {
  std::string clients;
  if (auto list = member_or_null(session, "clients"); list.is_array()) {
    for (const auto& client : list) {
      if (!client.is_string()) continue;
      // The comma depends on the text so far, not on the index, so skipped elements leave no gap:
      // ["a", 7, "b"] gives "a,b".
      if (!clients.empty()) clients += ",";
      clients += client.get_ref<const std::string&>();
    }
  }
  // Compares with the JSON boolean: the text "true" or the number 1 does not mark the session.
  const bool current = member_or_null(session, "current") == true;
  // Columns count characters (a wide one is one too), and nothing is cut.
  return pad_right(text_or_empty(member_or_null(session, "id")), 38) + " " + pad_right(clients, 24) + " " +
         pad_right(text_or_empty(member_or_null(session, "ip")), 16) + (current ? " (this one)" : "") + "\n";
}

std::string render_profile_sessions(const nlohmann::json& answer) {
  const nlohmann::json sessions = member_or_null(answer, "sessions");
  if (!sessions.is_array() || sessions.empty()) return "no session\n";
  std::string lines;
  for (const auto& session : sessions) lines += profile_session_line(session);
  return lines;
}

std::string render_session_revoked(const nlohmann::json& answer) {
  // The value is shown as JSON, so a text keeps its quotes: "abc" gives `"abc": ended`, and a
  // missing member gives `null: ended`.
  return dump_record(member_or_null(answer, "revoked")) + ": ended\n";
}

std::string render_signed_out_everywhere(const nlohmann::json& answer) {
  return "signed out everywhere (" + dump_record(member_or_null(answer, "sessions_ended")) + " sessions)\n";
}

}  // namespace tavrel
