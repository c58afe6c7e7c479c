#pragma once
// Small text rules of the devfile that other code shares: names and paths, templates and their
// placeholders, Vault references. Values in messages take `tavrel::quoted`'s form.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::devkit {

/// 1 to 40 characters: a lower-case ASCII letter, then lower-case letters, digits or "-".
bool is_definition_name(std::string_view text);
/// Non-empty, no leading "/", no ":" or "\", no empty, "." or ".." segment, no control character.
bool is_relative_repo_path(std::string_view text);
/// 2 to 64 bytes, "/" first, no "/" last, segments of [a-z0-9._-] that are not "." or "..".
bool is_route_path(std::string_view text);
/// 1 to 100 bytes of ASCII letters, digits, "_", ".", ":" or "-".
bool is_rendered_key_name(std::string_view text);
/// 1 to 128 bytes of ASCII letters, digits, "_", "$", "." or "-".
bool is_database_name(std::string_view text);

/// The names between "{" and "}" in order (empty names kept), or "a } without {" / "a { without }".
std::expected<std::vector<std::string>, std::string> parse_placeholders(std::string_view text);

/// `text` with each "{name}" of `pairs` replaced by its value, pair after pair.
std::string replace_placeholders(std::string text,
                                 const std::vector<std::pair<std::string, std::string>>& pairs);

/// A Vault reference `<path>#<key>` split into path (placeholders kept) and key, or the problem.
std::expected<std::pair<std::string, std::string>, std::string> parse_vault_reference(std::string_view text);

/// The words of a Python command guarded as `python -m module args...`: the module and the
/// arguments, or none for any other shape.
std::optional<std::pair<std::string, std::vector<std::string>>> parse_guarded_python(std::string_view run);

/// The placeholder names of one task word, from each "{" to the next "}"; an unpaired "{" ends
/// the list.
std::vector<std::string> param_placeholders(std::string_view word);

/// Splits at runs of Unicode white space, dropping empty words.
std::vector<std::string> split_words(std::string_view text);

/// A text for POSIX shells: bare when non-empty and made only of ASCII letters, digits and
/// "-_./:@,+=%"; otherwise in single quotes with each "'" written '\''.
std::string quote_posix_shell(std::string_view text);

/// A value for dotenv files: bare under the same rule as `quote_posix_shell`; one holding a
/// backtick in single quotes; otherwise in double quotes with \n, \", \$ and \\ escapes; carriage
/// returns dropped. None for a value with a backtick and a "'" or a line feed, which no form reads
/// back as it was without a shell running what the backticks hold.
std::optional<std::string> quote_dotenv_value(std::string_view text);

}  // namespace tavrel::devkit
