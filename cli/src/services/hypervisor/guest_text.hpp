#pragma once
// Text from inside a VM (its agent's answer, a guest script's output, a PowerShell Direct
// session's errors) or from a local peer (the share connector), as it stands under a message of
// the program's own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrel {

/// The only kinds of word a guest's text may leave `GuestText` as: a rule of the program's own,
/// never one a caller writes.
enum class GuestWord {
  /// A VM's name (`is_vm_name`).
  kVmName,
  /// A plain name (`is_plain_name`: a database's or an app's name).
  kPlainName,
  /// 1 to 200 printable ASCII characters and no blank (a version, a digest).
  kToken,
};

/// Text a guest or a local peer wrote: a marker line of a guest script, a field of its answer, a
/// connector's answer. It is compared, checked and passed on as JSON, and becomes a message's text
/// only through `quote_guest_text` or `quote_guest_line`: there is no way to join it raw.
class GuestText {
 public:
  GuestText() = default;
  /// What the guest or peer sent, as it came.
  explicit GuestText(std::string text) noexcept : text_(std::move(text)) {}

  bool empty() const noexcept { return text_.empty(); }
  bool operator==(std::string_view other) const noexcept { return text_ == other; }
  bool operator==(const GuestText&) const = default;
  auto operator<=>(const GuestText&) const = default;
  bool contains(std::string_view part) const noexcept { return text_.find(part) != std::string::npos; }

  /// The text as a plain string, when it is a word of the kind `rule` names: such a word holds no
  /// blank, line break or control character, so it can start no line of the program's own.
  std::optional<std::string> checked(GuestWord rule) const;

  /// As a JSON string, for a record or another guest script's input: JSON escapes what it holds.
  friend void to_json(nlohmann::json& j, const GuestText& text);

 private:
  friend struct GuestReader;
  friend std::string quote_guest_text(const GuestText& text, std::size_t last_lines);
  friend std::string quote_guest_line(const GuestText& text);
  std::string text_;
};

/// The one reader of what guests and peers send: every `GuestText` a message can word comes out of
/// here, so what a guest wrote cannot lose its type on the way.
struct GuestReader {
  /// The rest of each trimmed line of `output` that begins with `marker`, in order.
  static std::vector<GuestText> marked_lines(std::string_view output, std::string_view marker);
  /// The first of `marked_lines`, if any.
  static std::optional<GuestText> first_marked_line(std::string_view output, std::string_view marker);
  /// The text before the first `separator` and the text after it; none without one.
  static std::optional<std::pair<GuestText, GuestText>> split(const GuestText& text, char separator);
  /// The pieces of `text` between each `separator`, each trimmed (the fields of a marker line).
  static std::vector<GuestText> fields(const GuestText& text, char separator);
  /// The `fields` of `text` but the empty ones (a list of names a guest gave).
  static std::vector<GuestText> list(const GuestText& text, char separator);
  /// `text` without the white space at its ends.
  static GuestText trimmed(const GuestText& text);
  /// Equal to `word` in ASCII letters of either case.
  static bool same_word(const GuestText& text, std::string_view word);
  /// The text as a JSON value; none when it is no JSON.
  static std::optional<nlohmann::json> json(const GuestText& text);
  /// The string member `key` of a guest's JSON object; none when missing or no string.
  static std::optional<GuestText> text_member(const nlohmann::json& object, std::string_view key);
  /// The strings of the array member `key` (other entries skipped); empty when missing.
  static std::vector<GuestText> text_list(const nlohmann::json& object, std::string_view key);
  /// A JSON string value as guest text; none when it is no string.
  static std::optional<GuestText> text_value(const nlohmann::json& value);
  /// The first `max_chars` characters of `text`, each but ASCII letters, digits, "-" and "_" made
  /// "_" (a character of several bytes one "_"): a name the program can use as its own.
  static std::string plain_characters(const GuestText& text, std::size_t max_chars);
  /// The digits and dots that follow the first `words` in `text` (a version it names), the dots
  /// at their end left out; none without `words`.
  static std::optional<std::string> version_after(const GuestText& text, std::string_view words);
};

/// `value` as JSON: null when none, else the guest's text as a JSON string.
nlohmann::json guest_json(const std::optional<GuestText>& value);

/// `text` quoted under a message: a line break, then each of its non-blank lines on a line of its
/// own indented by four spaces, each run of blanks in it one space (padding cannot wrap a word to
/// the margin), its control characters shown as "?" and secrets masked, so that
/// none of it starts a line that reads as the program's own ("next: ..."). A carriage return
/// alone breaks a line as a line feed does. With `last_lines` above 0 only that many of the last
/// lines are kept. Empty when the text holds nothing but white space. Every road that puts a
/// guest's text into a message goes through here.
std::string quote_guest_text(std::string_view text, std::size_t last_lines = 0);
std::string quote_guest_text(const GuestText& text, std::size_t last_lines = 0);
/// `text` inside a line of the program's own (a name in a sentence, a one-line reason): each run
/// of blanks and line breaks one space, so that neither a break nor padding that wraps in a
/// terminal puts a word of it at the margin, its control characters shown as "?" and secrets
/// masked.
std::string quote_guest_line(const GuestText& text);

/// Each of `texts` as `quote_guest_line` words it, joined by `separator` (a list within a line).
std::string quote_guest_list(const std::vector<GuestText>& texts, std::string_view separator);

/// `message`, followed by ":" and the quoted `text` when that holds anything.
std::string with_guest_text(std::string message, std::string_view text, std::size_t last_lines = 0);
std::string with_guest_text(std::string message, const GuestText& text, std::size_t last_lines = 0);

}  // namespace tavrel
