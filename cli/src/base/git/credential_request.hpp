#pragma once
// Git's credential description, the "key=value" lines git writes to a credential helper and
// `git credential fill` writes back: one reader for every helper of this program and for the
// answers it asks git for, so that each applies its own rules to the same reading.

#include <initializer_list>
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

/// The lines a credential helper answers git with ("key=value", each ended by a line feed), in the
/// order given; none when a value holds a line feed, a carriage return or a NUL, which would add
/// an attribute of its own (another host, a quit) to what git reads back, or when a key is not a
/// plain word. The one writer of such lines: every helper of this program and every description
/// it hands `git credential` go through it.
std::optional<std::string> credential_lines(std::initializer_list<std::pair<std::string_view, std::string_view>> attributes);

}  // namespace tavrel
