/*
 * Checks and rewrites the short texts a devfile is made of: names, paths, placeholders, Vault
 * references, guarded Python commands and quoted values. The checks work on bytes with fixed ASCII
 * sets, so a byte of a multi-byte letter fails wherever such a set applies. Parsers return their
 * pieces or a message, and the yes-or-no checks leave the wording to the caller. Both quoting
 * functions share one rule for what may stay bare, so widening that set changes shell words and
 * dotenv values together. Nothing here keeps state between calls.
 */
#include "devkit/src/devfile/devfile_text.hpp"

#include <fmt/format.h>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel::devkit {

namespace {

// True for an empty text, so callers that need at least one byte must test for that themselves.
template <class Pred>
bool every_byte(std::string_view s, Pred pred) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// Empty text is excluded because a bare empty word would vanish from a command line; it has to be
// written as a pair of quotes.
bool is_shell_safe(std::string_view text) {
  static constexpr std::string_view kSafe = "-_./:@,+=%";
  return !text.empty() &&
         every_byte(text, [](char c) { return is_ascii_alnum(c) || kSafe.find(c) != std::string_view::npos; });
}

}  // namespace

bool is_definition_name(std::string_view text) {
  // The empty check comes first because `text[0]` needs a byte to read. The rest may be empty, so
  // a single letter is a valid name.
  return !text.empty() && text.size() <= 40 && is_ascii_lower(text[0]) &&
         every_byte(text.substr(1), [](char c) { return is_ascii_lower(c) || is_ascii_digit(c) || c == '-'; });
}

bool is_relative_repo_path(std::string_view text) {
  if (text.empty() || text[0] == '/' || text.find_first_of(":\\") != std::string_view::npos) return false;
  if (has_control_character(text)) return false;
  // Refusing ".." outright means the path cannot climb at any point, even where it would come
  // back, as in "a/../b".
  for (std::string_view segment : split_at(text, '/')) {
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return true;
}

bool is_route_path(std::string_view text) {
  if (text.size() < 2 || text.size() > 64 || text.front() != '/' || text.back() == '/') return false;
  // The leading "/" is cut off first, since splitting with it would give an empty first segment
  // and refuse every route. The minimum of two bytes has already ruled out "/" alone.
  for (std::string_view segment : split_at(text.substr(1), '/')) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (!every_byte(segment, [](char c) { return is_ascii_lower(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_'; })) {
      return false;
    }
  }
  return true;
}

bool is_rendered_key_name(std::string_view text) {
  return !text.empty() && text.size() <= 100 &&
         every_byte(text, [](char c) { return is_ascii_alnum(c) || c == '_' || c == '.' || c == ':' || c == '-'; });
}

bool is_database_name(std::string_view text) {
  return !text.empty() && text.size() <= 128 &&
         every_byte(text, [](char c) { return is_ascii_alnum(c) || c == '_' || c == '$' || c == '.' || c == '-'; });
}

std::expected<std::vector<std::string>, std::string> parse_placeholders(std::string_view text) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < text.size()) {
    // Looks for either brace so that a "}" met outside a placeholder is an error. Once a "{" is
    // open, the next "}" closes it: "{a{b}" yields the single name "a{b".
    const std::size_t open = text.find_first_of("{}", i);
    if (open == std::string_view::npos) break;
    if (text[open] == '}') return std::unexpected(std::string("a } without {"));
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) return std::unexpected(std::string("a { without }"));
    names.emplace_back(text.substr(open + 1, close - open - 1));
    i = close + 1;
  }
  return names;
}

// Runs one full pass over the text per pair, so the order of the pairs matters: a later pair also
// sees what earlier ones inserted.
std::string replace_placeholders(std::string text,
                                 const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [name, value] : pairs) {
    const std::string needle = "{" + name + "}";
    std::string out;
    std::size_t start = 0;
    while (true) {
      const std::size_t hit = text.find(needle, start);
      if (hit == std::string::npos) break;
      out.append(text, start, hit - start);
      out += value;
      // Continues behind the placeholder in the old text while the result grows separately. A
      // value that contains its own "{name}" is therefore not expanded again in this pass, and the
      // loop ends.
      start = hit + needle.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
  }
  return text;
}

// Reports the first problem in a fixed order: missing "#", braces, placeholder names, path, then
// key. The first "#" splits the text, so a second one falls into the key and is refused there.
std::expected<std::pair<std::string, std::string>, std::string> parse_vault_reference(std::string_view text) {
  const std::size_t hash = text.find('#');
  if (hash == std::string_view::npos) return std::unexpected(std::string("a Vault reference is <path>#<key>"));
  const std::string_view path = text.substr(0, hash);
  const std::string_view key = text.substr(hash + 1);
  auto names = parse_placeholders(path);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (name != "user" && name != "id") {
      return std::unexpected(fmt::format("unknown placeholder {{{}}} in a Vault path", name));
    }
  }
  const std::string filled = replace_placeholders(std::string(path), {{"user", "u"}, {"id", "i"}});
  bool path_ok = !filled.empty() && filled.front() != '/' && filled.back() != '/';
  if (path_ok) {
    for (std::string_view segment : split_at(filled, '/')) {
      if (segment.empty() || segment == "." || segment == ".." ||
          !every_byte(segment, [](char c) { return is_ascii_lower(c) || is_ascii_digit(c) || c == '_' || c == '-'; })) {
        path_ok = false;
      }
    }
  }
  if (!path_ok) {
    return std::unexpected(fmt::format(
        "the Vault path {} must be relative segments of [a-z0-9_-] (and {{user}}, {{id}})", tavrel::quoted(path)));
  }
  if (key.empty() || key.size() > 64 || !every_byte(key, [](char c) { return is_ascii_alnum(c) || c == '_'; })) {
    return std::unexpected(fmt::format("the Vault key {} must be [A-Za-z0-9_]", tavrel::quoted(key)));
  }
  return std::pair<std::string, std::string>(std::string(path), std::string(key));
}

// Accepts a narrow shape: "python -m app.main --port=8080" gives the module "app.main" and one
// argument. Any word outside the allowed characters rejects the whole command, and no quotes or
// escapes are interpreted.
std::optional<std::pair<std::string, std::vector<std::string>>> parse_guarded_python(std::string_view run) {
  std::vector<std::string> words;
  std::size_t i = 0;
  static constexpr std::string_view kBlank = " \t\n\f\r";
  while (i < run.size()) {
    const std::size_t start = run.find_first_not_of(kBlank, i);
    if (start == std::string_view::npos) break;
    const std::size_t end = run.find_first_of(kBlank, start);
    words.emplace_back(run.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    i = end == std::string_view::npos ? run.size() : end;
  }
  if (words.size() < 3 || words[0] != "python" || words[1] != "-m") return std::nullopt;
  // Each dotted part must look like an identifier, so "app..main" fails on its empty part and
  // "app.2x" on its leading digit.
  for (std::string_view segment : split_at(words[2], '.')) {
    if (segment.empty() || !(is_ascii_alpha(segment[0]) || segment[0] == '_') ||
        !every_byte(segment, [](char c) { return is_ascii_alnum(c) || c == '_'; })) {
      return std::nullopt;
    }
  }
  // Quotes, "$", ";", braces and other shell syntax are absent from this set, so an accepted
  // argument means the same with or without a shell splitting it.
  static constexpr std::string_view kArgChars = "+,-./:=_";
  for (std::size_t k = 3; k < words.size(); ++k) {
    if (!every_byte(words[k], [](char c) { return is_ascii_alnum(c) || kArgChars.find(c) != std::string_view::npos; })) {
      return std::nullopt;
    }
  }
  return std::pair(words[2], std::vector<std::string>(words.begin() + 3, words.end()));
}

// More lenient than `parse_placeholders`: a stray "}" is skipped and an unpaired "{" ends the
// search without an error, which lets task words contain such braces as plain text.
std::vector<std::string> param_placeholders(std::string_view word) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (true) {
    const std::size_t open = word.find('{', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = word.find('}', open + 1);
    if (close == std::string_view::npos) break;
    names.emplace_back(word.substr(open + 1, close - open - 1));
    i = close + 1;
  }
  return names;
}

std::vector<std::string> split_words(std::string_view text) {
  const std::vector<std::string_view> words = split_unicode_space(text);
  // The words are copied into strings of their own, so the result does not depend on the lifetime
  // of `text`.
  return {words.begin(), words.end()};
}

std::string quote_posix_shell(std::string_view text) {
  if (is_shell_safe(text)) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quotes are closed, an escaped
      // apostrophe is written and they are opened again: "it's" becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::optional<std::string> quote_dotenv_value(std::string_view text) {
  if (is_shell_safe(text)) return std::string(text);
  // No reader of these files takes a backtick back from an escape, and a shell that sources the
  // file runs what double quotes hold between two of them: such a value goes in single quotes,
  // which both read as they are, and one that single quotes cannot hold is not written at all.
  if (text.find('`') != std::string_view::npos) {
    // An apostrophe would end the single quotes early, and a line feed would spread the value over
    // two lines. The caller must handle none as a value that cannot be written.
    if (text.find_first_of("'\n") != std::string_view::npos) return std::nullopt;
    std::string out = "'";
    for (char c : text)
      if (c != '\r') out += c;
    return out + "'";
  }
  // Line feeds become a backslash and "n" to keep the value on one line. "$" is escaped so that a
  // shell sourcing the file does not expand it, and a backslash is doubled so that it is not taken
  // for the start of an escape. An empty value comes out as two double quotes.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '$': out += "\\$"; break;
      case '\\': out += "\\\\"; break;
      case '\r': break;
      default: out += c;
    }
  }
  out += "\"";
  return out;
}

}  // namespace tavrel::devkit
