#pragma once
// Masks for text the program did not write itself (tool output, agent transcripts, error
// messages) before it is shown, journaled or sent with an error report. Every mask is a pure
// function that never fails: a line that is not valid UTF-8 is repaired (invalid sequences
// become U+FFFD) and then masked, never passed through untouched.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// Known secret values plus the five fixed redaction patterns. Immutable after construction;
/// one instance may be shared between threads. The patterns are compiled once per process.
class Redactor {
 public:
  /// Keeps the values of at least 4 characters, longest (in bytes) first, equal lengths in the
  /// given order, duplicates removed.
  explicit Redactor(std::vector<std::string> known_values = {});
  /// The literal secrets, in the order they are replaced.
  const std::vector<std::string>& known_values() const { return known_values_; }

 private:
  std::vector<std::string> known_values_;
};

/// Builds the redactor for a list of known secret values (which may be empty).
Redactor redaction_patterns(std::vector<std::string> known_values);

/// Builds the same redactor from any range of texts.
template <typename Range>
Redactor build_redaction_patterns(const Range& values) {
  std::vector<std::string> copy;
  for (const auto& value : values) copy.emplace_back(value);
  return Redactor(std::move(copy));
}

/// Replaces every known value by "***", then applies the five patterns in order: authorization
/// headers, bearer/basic credentials, key=value secrets, secret query parameters, and the
/// password of a URL's user part, again until nothing changes. A text that is still changing
/// after 32 such rounds (crafted, one layer of masks inside another) comes back as "***".
std::string redact_secret_matches(const Redactor& redactor, std::string_view text);

/// The forms in which a secret the program sends can come back in a peer's answer: as it is;
/// JSON-escaped (UTF-8 kept or written as \u escapes, hexadecimal in either letter case, "/"
/// kept or escaped), and that text JSON-escaped once more; form-encoded (space as "+") and
/// percent-encoded (space as "%20"), hexadecimal in either letter case; and the same of its
/// base64 (standard and URL-safe, padded or not). Each form once, the longest first; none for an
/// empty secret.
std::vector<std::string> secret_sent_forms(std::string_view secret);

/// The secrets a client sends when it authenticates with an id and a secret, for
/// `mask_sent_secrets`: the secret, and the two pairs HTTP Basic may carry it in ("id:secret" as
/// they are, and each part form-encoded first), whose base64 is the Basic credential. None for an
/// empty secret.
std::vector<std::string> client_credentials_sent(std::string_view client_id, std::string_view client_secret);

/// `text` with every sent form of each secret replaced by `replacement`, in one pass from the
/// left that takes the longest form matching at each place (so no piece of a longer secret
/// stays behind, and a replacement is never matched again). Empty secrets are ignored.
std::string mask_sent_secrets(std::string_view text, const std::vector<std::string>& secrets,
                              std::string_view replacement);

/// Keeps `secrets`, the values the program's HTTP client attached to a request, for the rest of
/// the process, so that nothing the program shows gives them back (`mask_remembered_secrets`): a
/// value shorter than 6 bytes is not kept (it would match anywhere, a sha's digits among them),
/// and of more than 256 values the oldest go first. Safe from any thread.
void remember_sent_secrets(const std::vector<std::string>& secrets);

/// `text` with every sent form (`secret_sent_forms`) of each remembered secret replaced by "***",
/// as `mask_sent_secrets` does; the text as it is while none is kept.
std::string mask_remembered_secrets(std::string_view text);

/// Masks one (trimmed) line of tool output: drops the user part of URLs, applies the
/// patterns, then `mask_secret_words`.
std::string mask_output_line(std::string_view line);

/// Appends `mask_output_line(line)` to `out`: the form for masking many lines into one buffer.
void mask_output_line_into(std::string_view line, std::string& out);

/// Appends `mask_output_line(redact_secret_matches(redactor, line))` to `out`: how a line of a
/// service the program runs is masked, without a working copy for the many lines where neither
/// a known value nor a pattern can match.
void mask_service_line_into(const Redactor& redactor, std::string_view line, std::string& out);

/// The masked tail of a command's output: its non-blank lines, trimmed, each masked with
/// `mask_output_line`; the last `count` of them in order.
std::vector<std::string> mask_url_credentials(std::string_view text, std::size_t count);

/// True for a run of at least 20 ASCII letters and digits that holds a digit, or both an
/// upper- and a lower-case letter.
bool looks_like_secret(std::string_view run);

/// The same test under its other name.
inline bool looks_like_secret_run(std::string_view run) { return looks_like_secret(run); }

/// Masks one word (no spaces): "***" for a token-shaped word of 32+ bytes with a digit, else
/// each secret-looking run of letters and digits becomes "***".
std::string mask_secret_word(std::string_view word);

/// Applies `mask_secret_word` to each piece between single spaces; spacing is kept.
std::string mask_secret_words(std::string_view line);

/// The one-line signature of an error text: paths become "<path>", secrets "<redacted>" (a
/// secret's value attached to its key, or the word after "Bearer", "Basic", "token" or an option
/// naming a secret, as in "--password x"), then `normalize_failure_text`. At most 200 characters.
std::string mask_secret_arguments(std::string_view text);

/// Blanks numbers ("#") and hexadecimal ids ("<hex>"), collapses white space and keeps the
/// first 200 characters.
std::string normalize_failure_text(std::string_view text);

/// The same reduction under the name error signatures use.
inline std::string normalize_signature_text(std::string_view text) {
  return normalize_failure_text(text);
}

/// Appends the normal form of one run of ASCII letters and digits to `out`.
void normalize_failure_word(std::string_view word, std::string& out);

/// True when a configuration key must be treated as secret: its lower-case form names a
/// password, passwd, pwd, secret or token, or `secret_entries` (the caller's table entries of
/// the secret kind) holds it exactly.
bool is_secret_key_name(std::string_view name,
                        const std::set<std::string, std::less<>>& secret_entries);

/// True when a line names no password, secret, token or credential (any case) and may be shown.
bool line_names_no_secret(std::string_view line);

/// The 13 characters stripped from the ends of a word before it is judged.
bool is_wrapping_punctuation(char32_t c);

}  // namespace tavrel
