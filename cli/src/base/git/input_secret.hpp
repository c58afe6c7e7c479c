#pragma once
// A secret (a password, a token, a key) handed to a PowerShell script or another program. It has
// no text form: the script quoting helpers (`powershell_literal`, `quote_powershell`, the guest
// reader's literal) cannot take it, so it never stands in a script's text, which the process list
// and PowerShell's script block logging show. The one way it reaches a script or a program is its
// standard input, through `StandardInput`.

#include <string>
#include <string_view>
#include <utility>

namespace tavrel {

class InputSecret {
 public:
  InputSecret() = default;
  explicit InputSecret(std::string value) : value_(std::move(value)) {}

  bool empty() const { return value_.empty(); }
  /// Whether the secret holds a line break (CR or LF): a reader of one line would take it in part.
  bool holds_line_break() const { return value_.find_first_of("\r\n") != std::string::npos; }
  /// The secret without the line breaks (CR, LF) a file holding it may end with.
  InputSecret without_line_end() const;

  friend bool operator==(const InputSecret&, const InputSecret&) = default;

 private:
  friend class StandardInput;
  std::string value_;
};

// A secret is never quoted into a script: it goes on the script's standard input.
std::string powershell_literal(const InputSecret&) = delete;
std::string powershell_literal_path(const InputSecret&) = delete;
std::string shell_quote(const InputSecret&) = delete;

/// What a script or a program reads on its standard input (or a kept file holds): secrets and
/// plain data, in the order they are added.
class StandardInput {
 public:
  /// `secret` and a line break: the script reads it with ReadLine.
  StandardInput& secret_line(const InputSecret& secret);
  /// `secret` as it is.
  StandardInput& secret(const InputSecret& secret);
  /// Plain data as it is.
  StandardInput& data(std::string_view text);

  /// The bytes, for the runner that writes them to the child (or the file that keeps them).
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace tavrel
