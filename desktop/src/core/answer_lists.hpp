#pragma once
// The one reader of a list in the command-line program's answers. A page that reads a list reads
// it through `read_list` (or `answer_list` for a listing's container), which checks each member
// against the shape the page needs before the page sees any: a list with a member the page cannot
// read is an unexpected answer, never rows named "null", nor an empty list read as "nothing
// there". An `AnswerList` is made only by these readers, so a page that holds one holds a list
// whose every member fits.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "cli/src/base/records/json.hpp"

namespace tavrel::desktop {

/// The words for an answer whose shape the desktop cannot read: a program older or newer than
/// the app.
inline constexpr std::string_view kUnexpectedAnswer = "tavrel gave an unexpected answer";

/// What each member of a list must be.
class Members {
 public:
  /// Texts.
  static constexpr Members texts() { return Members(Kind::kTexts, {}); }
  /// Objects, whatever they hold (the page reads each member by member, with its own defaults).
  static constexpr Members objects() { return Members(Kind::kObjects, {}); }
  /// Objects whose member `key` is a text: the row's name or id.
  static constexpr Members named(std::string_view key) { return Members(Kind::kObjects, key); }
  /// Pairs of texts, such as a choice's value and its label.
  static constexpr Members text_pairs() { return Members(Kind::kTextPairs, {}); }
  /// Any value: a list handed on whole, whose members the receiver reads by its own reader.
  static constexpr Members values() { return Members(Kind::kValues, {}); }

  bool admits(const nlohmann::json& member) const;

 private:
  enum class Kind { kTexts, kObjects, kTextPairs, kValues };
  constexpr Members(Kind kind, std::string_view key) : kind_(kind), key_(key) {}
  Kind kind_;
  std::string_view key_;
};

/// A list of an answer whose every member fits the shape it was read with. It refers to the
/// answer it was read from, which must outlive it.
class AnswerList {
 public:
  using const_iterator = nlohmann::json::const_iterator;
  const_iterator begin() const { return list_->cbegin(); }
  const_iterator end() const { return list_->cend(); }
  std::size_t size() const { return list_->size(); }
  bool empty() const { return list_->empty(); }
  const nlohmann::json& operator[](std::size_t i) const { return (*list_)[i]; }
  const nlohmann::json& front() const { return list_->front(); }
  const nlohmann::json& back() const { return list_->back(); }
  /// The list as JSON, to hand on whole.
  const nlohmann::json& json() const { return *list_; }

 private:
  explicit AnswerList(const nlohmann::json* list) : list_(list) {}
  friend std::expected<AnswerList, std::string> read_list(const nlohmann::json& value, Members members);
  friend std::expected<AnswerList, std::string> read_list_or_none(const nlohmann::json& value, Members members);
  friend std::expected<AnswerList, std::string> answer_list(const nlohmann::json& data, std::string_view key,
                                                            std::string_view name_key, bool bare);
  const nlohmann::json* list_;
};

/// `value` as a list whose every member fits `members`; anything else (no list, or a member
/// that does not fit) is `kUnexpectedAnswer`.
std::expected<AnswerList, std::string> read_list(const nlohmann::json& value, Members members);
/// A list is read from the answer that holds it, never from a copy that ends with the statement.
std::expected<AnswerList, std::string> read_list(nlohmann::json&& value, Members members) = delete;

/// The same, where the answer may leave the list out: an absent member (null) is an empty list.
std::expected<AnswerList, std::string> read_list_or_none(const nlohmann::json& value, Members members);
std::expected<AnswerList, std::string> read_list_or_none(nlohmann::json&& value, Members members) = delete;

/// Whether `value` is a list whose every member fits: where a list's presence tells one answer
/// from another.
bool holds_list(const nlohmann::json& value, Members members);

/// The list an answer's `data` must hold: its member `key` when `data` is an object holding a
/// list there, or `data` itself when it is a list and `bare` allows that, each member an object
/// whose member `name_key` is a text; anything else is `kUnexpectedAnswer`. Every page read of a
/// listing goes through it, so that an answer it cannot read is never shown as an empty list,
/// nor as rows without a name.
std::expected<AnswerList, std::string> answer_list(const nlohmann::json& data, std::string_view key,
                                                   std::string_view name_key, bool bare = false);
std::expected<AnswerList, std::string> answer_list(nlohmann::json&& data, std::string_view key, std::string_view name_key,
                                                   bool bare = false) = delete;

}  // namespace tavrel::desktop
