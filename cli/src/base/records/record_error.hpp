#pragma once
// The one error type of record reading: a serde-like sentence and where in the document it arose.

#include <string>
#include <vector>

namespace tavrel::records {

/// Why a document or record could not be read. `message` reads like "missing field `portal`" or
/// "trailing characters at line 1 column 9" and never quotes a value of the input (only keys and
/// enumeration words, which the reader must name); `place` is the dotted place of the offending
/// value ("tokens.expires_at", "apps[2].name"), empty for the document root and for syntax errors.
struct RecordError {
  std::string message;
  std::string place;

  /// "place: message", or the message alone when the place is empty.
  std::string placed() const;

  friend bool operator==(const RecordError&, const RecordError&) = default;
};

/// Every problem of one reading, in document order (the caller asked to collect them).
using RecordErrors = std::vector<RecordError>;

}  // namespace tavrel::records
