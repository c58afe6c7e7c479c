#pragma once
// A secret (a password, a token, a key) handed to a PowerShell script or another program. It has
// no text form: the script quoting helpers (`powershell_literal`, `quote_powershell`, the guest
// reader's literal) cannot take it, so it never stands in a script's text, which the process list
// and PowerShell's script block logging show. The one way it reaches a script or a program is its
// standard input, through `StandardInput`.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel {

class JsonWithSecrets;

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
  friend class JsonWithSecrets;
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
  friend class JsonWithSecrets;
  /// `secret` and a line break: the script reads it with ReadLine.
  StandardInput& secret_line(const InputSecret& secret);
  /// `secret` as it is.
  StandardInput& secret(const InputSecret& secret);
  /// Plain data as it is.
  StandardInput& data(std::string_view text);

  /// A JSON body that holds secrets, as `JsonWithSecrets` makes it.
  StandardInput& json(const JsonWithSecrets& body);

  /// The bytes, for the runner that writes them to the child (or the file that keeps them).
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

/// A JSON body holding secrets, for a script's standard input or a kept file. The body is built
/// as any JSON is, with `slot(secret)` standing where each secret goes; `dumped` takes the body's
/// dump and puts each secret, as a JSON string, in its slot. A slot is a marker no value of the
/// body can hold unless it knew it (a control character and 128 random bits), so a plain member
/// never takes a secret's place.
class JsonWithSecrets {
 public:
  JsonWithSecrets();
  /// The string to put in the body where `secret` goes.
  std::string slot(const InputSecret& secret);
  /// The string to put where `input` goes, as one JSON string (a script that hands it on as its
  /// own standard input).
  std::string slot(const StandardInput& input);
  /// The body: `dump` (the body built with the slots, dumped) with each slot's secret in it.
  JsonWithSecrets& dumped(std::string dump);

 private:
  friend class StandardInput;
  std::string marker_;
  std::vector<std::string> secrets_;
  std::string text_;
};

}  // namespace tavrel
