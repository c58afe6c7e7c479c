#pragma once
// Git's credential description, the "key=value" lines git writes to a credential helper and
// `git credential fill` writes back: one reader for every helper of this program and for the
// answers it asks git for, so that each applies its own rules to the same reading.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel {

/// The attributes of one credential description, in the order git wrote them.
class CredentialRequest {
 public:
  /// Reads the lines of `text` up to its first empty line or its end; a "\r" before a line
  /// feed is dropped and a line without "=" is skipped. Values are kept as written.
  static CredentialRequest read(std::string_view text);
  /// The attributes of lines already read without their line ends; a line without "=" is
  /// skipped, and a line is taken whole (a carriage return in it stays in its value).
  static CredentialRequest from_lines(const std::vector<std::string>& lines);

  /// The value of the first line with `key`; none when no line has it.
  std::optional<std::string> first(std::string_view key) const;
  /// The value of the last line with `key`, as git reads a description (a later line
  /// overrides); none when no line has it.
  std::optional<std::string> last(std::string_view key) const;

 private:
  void add_line(std::string_view line);

  std::vector<std::pair<std::string, std::string>> attributes_;
};

}  // namespace tavrel
