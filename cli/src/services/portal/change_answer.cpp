#include "cli/src/services/portal/change_answer.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cli/src/base/records/error_object.hpp"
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
    case SaidKind::kObject: return value.is_object() && !value.empty();
    case SaidKind::kArray: return value.is_array();
    // False and 0 are values; an empty text or object says nothing.
    case SaidKind::kAnyValue:
      return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty()) &&
             !(value.is_object() && value.empty());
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

// Whether `value` holds a number, a truth value or a text that is not empty, at any depth.
bool holds_a_value(const json& value) {
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json& next = *pending.back();
    pending.pop_back();
    if (next.is_string()) {
      if (!next.get_ref<const std::string&>().empty()) return true;
    } else if (next.is_structured()) {
      for (const json& item : next) pending.push_back(&item);
    } else if (!next.is_null() && !next.is_discarded()) {
      return true;
    }
  }
  return false;
}

// The members a refusal is told in: an object of these alone says nothing of a change.
bool is_word_member(std::string_view name) { return name == "message" || name == "detail" || name == "next"; }

// The first text of an "errors" member: itself, its first text element, or that element's
// "message" text.
const std::string* errors_text(const json& errors) {
  if (errors.is_string()) return errors.get_ref<const std::string&>().empty() ? nullptr : &errors.get_ref<const std::string&>();
  if (!errors.is_array()) return nonempty_text(errors, "message");
  for (const json& item : errors) {
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) return &item.get_ref<const std::string&>();
    if (const std::string* words = nonempty_text(item, "message")) return words;
  }
  return nullptr;
}

// The words of an error object: its "error" text, or the "message" text under "error".
const std::string* error_object_words(const json& answer) {
  const json& error = answer.at("error");
  return error.is_string() ? nonempty_text(answer, "error") : nonempty_text(error, "message");
}

// The words of a refusal told in a message: its "message" text, else its "detail" text.
const std::string* message_words(const json& answer) {
  if (const std::string* words = nonempty_text(answer, "message")) return words;
  return nonempty_text(answer, "detail");
}

// A refusal in a 2xx answer as a failure (exit 1, never a change done): its `words`, its "next"
// text as the hint; without words "<path>: unexpected answer (<what>)".
CommandError refusal_failure(const json& answer, const std::string* words, std::string_view path, std::string_view what) {
  if (!words) return unexpected_answer_error(path, what);
  CommandError failure = new_command_error(exit_code::kUnexpected, one_line(*words));
  if (const std::string* next = nonempty_text(answer, "next")) failure = with_next_hint(std::move(failure), one_line(*next));
  return failure;
}

}  // namespace

std::optional<CommandError> error_object_refusal(const json& answer, std::string_view path) {
  if (!records::is_error_object(answer)) return std::nullopt;
  return refusal_failure(answer, error_object_words(answer), path, "an error object");
}

std::optional<CommandError> read_error_refusal(const json& answer, std::string_view path) {
  if (!records::is_error_object(answer)) return std::nullopt;
  const std::string* words = error_object_words(answer);
  if (!words) return std::nullopt;
  for (const auto& [name, value] : answer.items()) {
    if (name != "error" && name != "code" && name != "reason" && name != "message" && name != "detail" && name != "next")
      return std::nullopt;
  }
  // Its body stays the failure's data, as a refusal's does, for the command's own wording.
  return with_error_data(refusal_failure(answer, words, path, "an error object"), answer);
}

std::optional<CommandError> ShownChange::refusal(const json& answer, std::string_view path) {
  if (auto refused = error_object_refusal(answer, path)) return refused;
  if (!answer.is_object()) return std::nullopt;
  if (const json* errors = records::member_at(answer, "errors"); errors && holds_a_value(*errors)) {
    const std::string* words = errors_text(*errors);
    return refusal_failure(answer, words ? words : message_words(answer), path, "an error object");
  }
  const bool not_ok = records::member_or_null(answer, "ok") == json(false);
  const bool fleet_refusal =
      records::member_or_null(answer, "code").is_string() && records::member_or_null(answer, "message").is_string();
  if (not_ok || fleet_refusal) return refusal_failure(answer, message_words(answer), path, "a refusal");
  return std::nullopt;
}

std::expected<ShownChange, CommandError> ShownChange::read(json answer, std::string_view path) {
  if (auto refused = refusal(answer, path)) return std::unexpected(std::move(*refused));
  if (answer.is_null()) return std::unexpected(unexpected_answer_error(path, "no answer"));
  bool beyond_words = answer.is_array();
  if (answer.is_object())
    for (const auto& item : answer.items()) beyond_words = beyond_words || !is_word_member(item.key());
  // Words alone, such as {"message": "forbidden: not an admin"}: a refusal told in them.
  if (!beyond_words && message_words(answer)) return std::unexpected(refusal_failure(answer, message_words(answer), path, ""));
  if (!beyond_words || !holds_a_value(answer))
    return std::unexpected(unexpected_answer_error(path, "nothing said of the change"));
  return ShownChange(std::move(answer));
}

std::expected<ShownChange, CommandError> ShownChange::read_with_defaults(json answer, std::string_view path) {
  if (auto refused = refusal(answer, path)) return std::unexpected(std::move(*refused));
  if (answer.is_null()) return read(std::move(answer), path);
  return ShownChange(std::move(answer));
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
  if (records::is_error_object(answer))
    if (const std::string* words = error_object_words(answer))
      return std::unexpected(refusal_failure(answer, words, path, "an error object"));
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
