#include "cli/src/services/portal/change_answer.hpp"

#include <optional>

#include <fmt/format.h>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/services/portal/portal_errors.hpp"

namespace tavrel {

namespace {

using nlohmann::json;

}  // namespace

bool is_said(const json& value, SaidKind kind) {
  switch (kind) {
    // An empty text says nothing happened.
    case SaidKind::kText: return value.is_string() && !value.get_ref<const std::string&>().empty();
    case SaidKind::kNumber: return value.is_number();
    case SaidKind::kBoolean: return value.is_boolean();
    case SaidKind::kObject: return value.is_object();
    case SaidKind::kArray: return value.is_array();
    case SaidKind::kAnyValue: return !value.is_null();
    case SaidKind::kTextOrNull: return value.is_string() || value.is_null();
    case SaidKind::kNumberOrNull: return value.is_number() || value.is_null();
  }
  return false;
}

std::string_view said_kind_word(SaidKind kind) {
  switch (kind) {
    case SaidKind::kText: return "text";
    case SaidKind::kNumber: return "number";
    case SaidKind::kBoolean: return "boolean";
    case SaidKind::kObject: return "object";
    case SaidKind::kArray: return "list";
    case SaidKind::kAnyValue: return "value";
    case SaidKind::kTextOrNull: return "text or null";
    case SaidKind::kNumberOrNull: return "number or null";
  }
  return "value";
}

namespace {

const std::string* nonempty_text(const json& value, std::string_view name) {
  const json* member = records::member_at(value, name);
  return member && member->is_string() && !member->get_ref<const std::string&>().empty()
             ? &member->get_ref<const std::string&>()
             : nullptr;
}

bool is_refusal_shape(const json& answer, RefusalShapes shapes) {
  if (!answer.is_object()) return false;
  if (answer.contains("error")) return true;
  return shapes == RefusalShapes::kFleet && answer.size() == 2 && answer.contains("message") && answer.contains("code");
}

// The words of a refusal in a 2xx answer (exit 1, never a change done): the "error" text, else
// the "message" text under "error" or beside "code"; its "next" text as the hint. None when it
// has no words.
std::optional<CommandError> refusal_words(const json& answer) {
  const json& error = records::member_or_null(answer, "error");
  const std::string* words = error.is_string() ? nonempty_text(answer, "error") : nonempty_text(error, "message");
  if (!words && !answer.contains("error")) words = nonempty_text(answer, "message");
  if (!words) return std::nullopt;
  CommandError failure = new_command_error(exit_code::kUnexpected, *words);
  if (const std::string* next = nonempty_text(answer, "next")) failure = with_next_hint(std::move(failure), *next);
  return failure;
}

}  // namespace

std::expected<ShownChange, CommandError> ShownChange::read(json answer, std::string_view path, RefusalShapes shapes) {
  const bool refused = is_refusal_shape(answer, shapes);
  if ((answer.is_object() || answer.is_array()) && !answer.empty() && !refused) return ShownChange(std::move(answer));
  if (refused) {
    if (auto words = refusal_words(answer)) return std::unexpected(std::move(*words));
    return std::unexpected(unexpected_answer_error(path, "an error object"));
  }
  return std::unexpected(unexpected_answer_error(path, answer.is_null() ? "no answer" : "nothing said of the change"));
}

std::expected<ShownChange, CommandError> ShownChange::read_with_defaults(json answer, std::string_view path,
                                                                         RefusalShapes shapes) {
  if (!answer.is_null() && !is_refusal_shape(answer, shapes)) return ShownChange(std::move(answer));
  return read(std::move(answer), path, shapes);
}

namespace {

std::string names_text(const ChangeMember& member) {
  std::string text;
  for (std::size_t i = 0; i < member.names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == member.names.size() ? " or " : ", ") + fmt::format("\"{}\"", member.names[i]);
  return text;
}

}  // namespace

std::expected<ChangeAnswer, CommandError> ChangeAnswer::read(json answer, std::string_view path,
                                                             const ChangeMember& member) {
  for (std::string_view name : member.names) {
    // A member that is not there is never said, also where null would be.
    const json* there = records::member_at(answer, name);
    if (!there || !is_said(*there, member.kind)) continue;
    const json& value = *there;
    if (member.kind == SaidKind::kText && !member.words.empty()) {
      const std::string word = value.get<std::string>();
      bool known = false;
      for (std::string_view w : member.words) known = known || w == word;
      if (!known) {
        return std::unexpected(unexpected_answer_error(path, fmt::format("\"{}\" is {}", name, tavrel::quoted(word))));
      }
    }
    return ChangeAnswer(std::move(answer), std::string(name));
  }
  // The portal's own refusal in a 2xx answer: its words, never a success. The answer is not kept
  // as the failure's data: it may hold a password made for the change.
  if (is_refusal_shape(answer, RefusalShapes::kPortal))
    if (auto words = refusal_words(answer)) return std::unexpected(std::move(*words));
  return std::unexpected(
      unexpected_answer_error(path, fmt::format("no {} {}", names_text(member), said_kind_word(member.kind))));
}

std::expected<ChangeAnswer, CommandError> ChangeAnswer::read_any(json answer, std::string_view path,
                                                                 const std::vector<ChangeMember>& members) {
  std::optional<CommandError> first;
  for (const ChangeMember& member : members) {
    auto read = ChangeAnswer::read(answer, path, member);
    if (read) return read;
    if (!first) first = std::move(read.error());
  }
  return std::unexpected(first ? std::move(*first) : unexpected_answer_error(path, "no member said"));
}

std::string ChangeAnswer::said_text() const {
  const json& value = said();
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

CommandError ChangeAnswer::with_answer(CommandError error) const { return with_error_data(std::move(error), answer_); }

std::string ChangeAnswer::compact_text() const { return answer_.dump(-1, ' ', false, json::error_handler_t::replace); }

const json& ChangeAnswer::other(std::string_view name) const {
  if (name == said_name_) return said();
  return records::member_or_null(answer_, name);
}

void ChangeAnswer::set_other(std::string_view name, json value) {
  if (name == said_name_ || !answer_.is_object()) return;
  answer_[std::string(name)] = std::move(value);
}

}  // namespace tavrel
