/*
 * Words the messages of record reading and keeps the problems found until the caller asks for the
 * first or for all. Decoders and object readers add problems in the order the fields are asked
 * for, which may differ from the document's, so each carries a list of child indexes and sorting
 * happens only on the way out.
 */
#include "cli/src/base/records/record_reader.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tavrel::records {

std::string_view kind_word(ValueKind kind) {
  switch (kind) {
    case ValueKind::null: return "null";
    case ValueKind::boolean: return "boolean";
    case ValueKind::number_integer:
    // Both integer kinds share one word, so a message does not tell a negative number from a
    // positive one.
    case ValueKind::number_unsigned: return "integer";
    case ValueKind::number_float: return "floating point";
    case ValueKind::string: return "string";
    case ValueKind::array: return "sequence";
    case ValueKind::object: return "map";
    case ValueKind::binary: return "bytes";
    case ValueKind::discarded: break;
  }
  return "value";
}

std::string invalid_type_message(ValueKind found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_word(found), expected);
}

std::string invalid_value_message(ValueKind found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", kind_word(found), expected);
}

std::string invalid_length_message(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field_message(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

namespace {

// The expectation list in the words strict readers use: one name, two joined by "or", more as
// "one of" a comma-separated list.
template <class Names>
std::string expected_list(const Names& names, std::string_view none) {
  // An empty list gives `none` alone, without "expected". Three names give "expected one of `a`,
  // `b`, `c`".
  if (names.empty()) return std::string(none);
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string unknown_field_message(std::string_view key, std::span<const std::string> expected) {
  return fmt::format("unknown field `{}`, {}", key, expected_list(expected, "there are no fields"));
}

std::string unknown_variant_message(std::string_view word, std::span<const std::string_view> expected) {
  return fmt::format("unknown variant `{}`, {}", word, expected_list(expected, "there are no variants"));
}

std::string invalid_variant_type_message(ValueKind found, std::span<const std::string_view> expected) {
  return fmt::format("invalid type: {}, {}", kind_word(found), expected_list(expected, "there are no variants"));
}

void Problems::add(Order order, RecordError error) {
  // Problems are only ever added: `finish` compares the count with the one at its start to learn
  // whether its record failed.
  items_.emplace_back(std::move(order), std::move(error));
}

RecordError Problems::first() const {
  if (items_.empty()) throw std::logic_error("no problem was recorded");
  // Index lists compare element by element and a prefix comes first: {1} is before {1, 0}, which
  // is before {2}. If the second key is read first and fails at {1}, a later failure at {0} still
  // wins. Of equal places, the one recorded first is returned.
  auto it = std::min_element(items_.begin(), items_.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
  return it->second;
}

RecordErrors Problems::in_order() const {
  // Sorts a copy, so the recorded order stays as it was and the errors can be moved out of the
  // copy below.
  std::vector<std::pair<Order, RecordError>> sorted = items_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  RecordErrors out;
  for (auto& item : sorted) out.push_back(std::move(item.second));
  return out;
}

}  // namespace tavrel::records
