#pragma once
// The part of the Fluent message format that the catalogues use: messages with text, variable
// references, select expressions on a number (plural categories) or a text, NUMBER with
// minimumFractionDigits, and comments. One parsed catalogue is a `FluentBundle` of one language.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrel::desktop {

/// A value handed to a message: a text or a number.
using FluentValue = std::variant<std::string, double>;
/// The named values of one message.
using FluentArgs = std::map<std::string, FluentValue, std::less<>>;

/// The plural rules of a bundle's language.
enum class PluralRules { kEnglish, kFrench, kSpanish };

/// The messages of one catalogue in one language.
class FluentBundle {
 public:
  /// Parses `text`; an entry that does not parse is skipped, and of an id given twice the first
  /// definition stays.
  FluentBundle(PluralRules rules, std::string_view text);
  ~FluentBundle();
  FluentBundle(FluentBundle&&) noexcept;
  FluentBundle& operator=(FluentBundle&&) noexcept;

  /// Whether the bundle holds the message.
  bool has_message(std::string_view id) const;
  /// The message formatted with `args`, plain digits for numbers and no isolation marks; a
  /// missing variable shows as {$name}. None when the bundle lacks the message.
  std::optional<std::string> format(std::string_view id, const FluentArgs& args) const;
  /// How many messages the bundle holds.
  std::size_t size() const { return messages_.size(); }

 private:
  // One message: its id and its value's text, both within `texts_`.
  struct Message {
    std::uint32_t id_at;
    std::uint32_t id_size;
    std::uint32_t value_at;
    std::uint32_t value_size;
  };
  std::string_view id_of(const Message& m) const { return std::string_view(texts_).substr(m.id_at, m.id_size); }
  const Message* find(std::string_view id) const;

  PluralRules rules_;
  // The messages' ids and value texts, one after another; a message is parsed when it is
  // formatted, so that a bundle costs little more than its text (a whole catalogue parsed into
  // its pieces took six times that, for the life of the program).
  std::string texts_;
  // Sorted by id.
  std::vector<Message> messages_;
};

/// The plural category ("one" or "other") of `n` under `rules`.
std::string_view plural_category(PluralRules rules, double n);

}  // namespace tavrel::desktop
