/*
 * Turns a service's task definitions into concrete results: the repository path of a model file,
 * the text of the copy generated from it, and the argument list of a task run. Rendering passes
 * the model through one line-based edit per setting and then puts a marker comment in front, so
 * untouched lines keep their bytes. Building an argument list first collects the problems with the
 * given values and goes on to split and fill the command when there are none. The functions share
 * no state and do no file access or process start themselves; they work on the texts and values
 * passed in.
 */
#include "devkit/src/devfile/devfile_tasks.hpp"

#include <fmt/format.h>

#include "devkit/src/devfile/devfile_text.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel::devkit {

namespace {

// One setting applied to the text: the first matching line of its section replaced.
std::expected<std::string, std::string> apply_setting(const std::string& text, const std::string& key,
                                                      const std::string& value, const std::string& copy) {
  // The first dot separates section from name, so "db.host" is `host` in `[db]` and "a.b.c" is
  // `b.c` in `[a]`. A key without a dot has an empty section, which matches the lines before the
  // first header.
  const std::size_t dot = key.find('.');
  const std::string section = dot == std::string::npos ? std::string() : key.substr(0, dot);
  const std::string name = dot == std::string::npos ? key : key.substr(dot + 1);
  std::string out;
  std::string current;
  bool replaced = false;
  bool dropping = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The line keeps its line feed, and a last line without one runs to the end of the text.
    // Appending whole lines therefore reproduces the model exactly.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + start, end - start);
    start = end;
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    // The line ending is kept apart so that a replaced line gets back the one it had: CRLF, LF or
    // none at the end of the text.
    const std::string_view ending = line.substr(content.size());
    const std::string_view trimmed = trim_ascii_space(content);
    // After a replacement, indented lines belong to the old value and are skipped. The first blank
    // or unindented line ends this and is then handled like any other line, so a following section
    // header is still recognised.
    if (dropping) {
      if (!trimmed.empty() && (content[0] == ' ' || content[0] == '\t')) continue;
      dropping = false;
    }
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
      current = std::string(trim_ascii_space(trimmed.substr(1, trimmed.size() - 2)));
      out += line;
      continue;
    }
    // A matching prefix is not enough: the next character after blanks must be "=" or ":". For
    // `host`, the line "hostname = x" leaves "name = x" and is passed over, while "host: x" is
    // accepted.
    if (!replaced && current == section && trimmed.substr(0, name.size()) == name) {
      std::string_view rest = trimmed.substr(name.size());
      const std::size_t first = rest.find_first_not_of(" \t");
      if (first != std::string_view::npos && (rest[first] == '=' || rest[first] == ':')) {
        // The line is rebuilt, so its indentation, a ":" separator and anything after the old
        // value are not carried over.
        out += fmt::format("{} = {}{}", name, value, ending);
        replaced = true;
        dropping = true;
        continue;
      }
    }
    out += line;
  }
  if (!replaced) return std::unexpected(fmt::format("{} is not in {}", key, copy));
  return out;
}

}  // namespace

// Walks the path with a stack of segments that starts as the service's folder. With "api/src" and
// "../settings.ini", ".." removes `src` and the result is "api/settings.ini"; a ".." that finds
// the stack empty would leave the repository and gives none.
std::optional<std::string> resolve_copy_path(const TaskFile& file, const std::optional<std::string>& service_dir) {
  const std::string& path = file.copy;
  if (path.empty() || path[0] == '/' || path.find_first_of(":\\") != std::string::npos) return std::nullopt;
  std::vector<std::string> segments;
  if (service_dir) {
    for (std::string_view s : split_at(*service_dir, '/')) segments.emplace_back(s);
  }
  for (std::string_view s : split_at(path, '/')) {
    if (s.empty() || s == ".") return std::nullopt;
    if (s == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
      continue;
    }
    if (has_control_character(s)) return std::nullopt;
    segments.emplace_back(s);
  }
  // A path such as ".." from a one-level folder ends at the repository root, which is a folder and
  // cannot name a file to copy.
  if (segments.empty()) return std::nullopt;
  std::string out;
  for (const std::string& s : segments) {
    if (!out.empty()) out += "/";
    out += s;
  }
  return out;
}

std::expected<std::string, std::string> render_task_file(const TaskFile& file, std::string_view model,
                                                         std::string_view marker) {
  // One CRLF anywhere in the model selects CRLF for the marker line, so the added line follows the
  // model's style.
  const std::string_view ending = model.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string text(model);
  // Each setting works on the result of the one before, and the first one that is not found ends
  // the rendering with no partial text returned.
  for (const auto& [key, value] : file.set) {
    auto next = apply_setting(text, key, value, file.copy);
    if (!next) return std::unexpected(next.error());
    text = std::move(*next);
  }
  // Mako templates take "##" for a comment that is left out of their output; a single "#" there
  // would be ordinary template text.
  const std::string_view mark = file.path.ends_with(".mako") ? "##" : "#";
  return fmt::format("{} {}{}{}", mark, marker, ending, text);
}

std::optional<std::string> validate_task_param(std::string_view value) {
  if (value.empty()) return "is empty";
  std::size_t chars = 0;
  bool control = false;
  // Length is counted in code points, not bytes, so 500 two-byte letters (1000 bytes) still fit.
  // The loop runs to the end before judging, which lets the length problem be reported ahead of a
  // control character.
  for (std::size_t i = 0; i < value.size();) {
    auto [cp, len] = decode_utf8(value, i);
    control = control || is_control_code_point(cp);
    ++chars;
    i += len;
  }
  if (chars > 500) return "is too long (500 characters at most)";
  if (control) return "must be one line of text";
  // A leading "-" could make the started program take the value for an option.
  if (value[0] == '-') return "cannot start with '-'";
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> resolve_task_argv(
    const Task& task, const std::map<std::string, std::string>& values) {
  std::vector<std::string> problems;
  std::string declared;
  for (const Param& p : task.params) declared += (declared.empty() ? "" : ", ") + p.name;
  // Problems are collected instead of returned one by one: unknown names come first in the order
  // of the map, then the declared parameters in declaration order.
  for (const auto& [name, _] : values) {
    bool known = false;
    for (const Param& p : task.params) known = known || p.name == name;
    if (!known) {
      problems.push_back(fmt::format("unknown param {} (it takes: {})", tavrel::quoted(name), declared.empty() ? "none" : declared));
    }
  }
  for (const Param& p : task.params) {
    // A given value is checked even when the parameter is optional, so passing an empty text is a
    // problem while leaving the parameter out is not.
    auto given = values.find(p.name);
    if (given != values.end()) {
      if (auto problem = validate_task_param(given->second)) problems.push_back(p.name + " " + *problem);
    } else if (p.required) {
      problems.push_back(p.name + " is required");
    }
  }
  if (!problems.empty()) {
    std::string joined;
    for (const std::string& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return std::unexpected(std::move(joined));
  }
  std::vector<std::string> words;
  // A command line is split before any value is put in, so blanks inside a value cannot create
  // more arguments. A command given as a list is used word by word as it stands.
  if (const auto* line = std::get_if<std::string>(&task.run)) {
    words = split_words(*line);
  } else {
    words = std::get<std::vector<std::string>>(task.run);
  }
  std::vector<std::string> argv;
  for (std::string word : words) {
    const std::vector<std::string> names = param_placeholders(word);
    bool missing = false;
    for (const std::string& n : names) missing = missing || !values.contains(n);
    // The whole word goes, not just the placeholder: without `since`, "--since={since}" disappears
    // instead of passing an empty option. A placeholder that no parameter declares is dropped the
    // same way, because a value for it was refused above.
    if (missing) continue;
    for (const std::string& n : names) word = replace_placeholders(std::move(word), {{n, values.at(n)}});
    argv.push_back(std::move(word));
  }
  return argv;
}

}  // namespace tavrel::devkit
