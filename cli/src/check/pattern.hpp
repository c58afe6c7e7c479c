#pragma once
// Regular expressions of the quality gate (PCRE2): compiled once, searched many times.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::gate {

/// One compiled pattern; searching is unanchored unless the pattern anchors itself.
class Pattern {
 public:
  /// The compiled pattern, or the compiler's message with the offset it names.
  static std::expected<Pattern, std::string> compile(std::string_view pattern);
  /// True when the pattern matches somewhere in `text`.
  bool search(std::string_view text) const;
  /// The groups of the first match (0 the whole match; an unset group is none), or none.
  std::optional<std::vector<std::optional<std::string_view>>> match(std::string_view text) const;
  /// The number of a named group.
  int group(std::string_view name) const;

 private:
  struct Code;
  explicit Pattern(std::shared_ptr<Code> code) : code_(std::move(code)) {}
  std::shared_ptr<Code> code_;
};

/// `text` with every character that means something in a pattern escaped.
std::string escape_pattern(std::string_view text);

}  // namespace tavrel::gate
