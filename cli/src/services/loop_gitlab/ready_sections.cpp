/*
 * Reads an issue description as Markdown sections and judges whether it says enough to work from.
 * One line-by-line parser drops HTML comments, placeholders and headings and gathers the rest
 * under the lower-case name of its level 2 heading. The missing-section check, the dependency list
 * and the check of a new issue's body all build on that map, so they agree on what counts as
 * content. The template is written to fit the parser.
 */
#include "cli/src/services/loop_gitlab/ready_sections.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace {

// The guidance sits in comments, which the parser drops, so an untouched template leaves its
// sections empty except for the `None` under Dependencies. The `- #123` in the last comment is
// therefore no blocker.
constexpr std::string_view kTemplate =
    "<!-- Fill every required section; comments, empty sections and TODO/TBD are not a specification.\n"
    "Use the English headings below in every language. Owner labels and the dispatch contract bound\n"
    "the allowed paths; this template never grants author approval or lowers the merge gate's tier. -->\n"
    "\n"
    "## Goal\n"
    "<!-- Describe the observable outcome and the intended design/approach. -->\n"
    "\n"
    "## Non-goals\n"
    "<!-- State what this work must leave out. -->\n"
    "\n"
    "## Allowed paths\n"
    "<!-- List the files/directories within the issue's owner area. -->\n"
    "\n"
    "## Verification plan\n"
    "<!-- Give acceptance cases and the exact tests/commands that demonstrate them, including failures.\n"
    "The MR must report each planned check, its actual result and the tested commit. -->\n"
    "\n"
    "## Tier hint\n"
    "<!-- Give a tier and rationale. This cannot lower the gate's computed tier. -->\n"
    "\n"
    "## Dependencies\n"
    "None\n"
    "<!-- Optional: replace None with one `- #123` per blocking issue in this project.\n"
    "A blocker must be closed and have a merged closing MR with a merge commit SHA (the required output).\n"
    "Native is_blocked_by links also block. Mentions, relates_to links and outgoing blocks do not.\n"
    "Unreadable/incomplete evidence or cross-project blockers wait for a person to resolve them. -->\n";

std::string_view trim(std::string_view s) { return trim_ascii_space(s); }
std::string lower(std::string_view s) { return ascii_lower(s); }

// Decoration around a line (list marks, emphasis, code ticks, checkbox brackets) is no content,
// and neither are the placeholders people leave in a template.
bool is_content(std::string_view trimmed) {
  constexpr std::string_view kDecoration = " -*_`[]";
  const auto first = trimmed.find_first_not_of(kDecoration);
  if (first == std::string_view::npos) return false;
  const auto last = trimmed.find_last_not_of(kDecoration);
  const std::string rest = lower(trimmed.substr(first, last - first + 1));
  return rest != "todo" && rest != "tbd" && rest != "...";
}

std::size_t run_of(std::string_view s, char c) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == c) ++n;
  return n;
}

// The open code fence; a zero mark is none.
struct Fence {
  char mark = 0;
  // A closing fence must be at least this long, so a fence of four marks can hold a line of three.
  std::size_t length = 0;
};

}  // namespace

std::string_view new_issue_template() { return kTemplate; }

// Three things carry over from line to line: the current section, an open comment and an open
// fence. Text before the first level 2 heading is dropped. A section that is present but empty
// stays in the map with empty text.
IssueSections check_definition_of_ready(std::string_view description) {
  IssueSections sections;
  std::string current;
  bool in_comment = false;
  Fence fence;
  while (true) {
    const auto nl = description.find('\n');
    const std::string_view raw = description.substr(0, nl);
    std::string line;
    // Inside a fence the line is taken raw, so a comment mark in a code sample stays text and
    // hides nothing.
    if (fence.mark != 0) {
      line = raw;
    } else {
      // Switches between text and comment at each mark: "a <!-- b --> c" becomes "a  c". Without a
      // further mark the state carries over to the next line, which is how a comment spans lines.
      for (std::string_view rest = raw; !rest.empty();) {
        const std::string_view mark = in_comment ? "-->" : "<!--";
        const auto at = rest.find(mark);
        if (!in_comment) line += rest.substr(0, at);
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + mark.size());
        in_comment = !in_comment;
      }
    }
    const std::string_view trimmed = trim(line);
    // An indented line is content as it stands: it can neither open a fence nor start a section.
    const bool structural = !trimmed.empty() && !line.starts_with("    ") && !line.starts_with('\t');
    bool content = true;
    if (structural && (trimmed.front() == '~' || trimmed.front() == '`')) {
      const char mark = trimmed.front();
      const std::size_t run = run_of(trimmed, mark);
      // The lines that open or close a fence are not content, but the code between them is. Text
      // after the marks is allowed on the opening line only.
      if (run >= 3) {
        if (fence.mark == 0) {
          fence = Fence{mark, run};
          content = false;
        } else if (mark == fence.mark && run >= fence.length && trim(trimmed.substr(run)).empty()) {
          fence = Fence{};
          content = false;
        }
      }
    } else if (structural && fence.mark == 0 && trimmed.front() == '#') {
      const std::size_t run = run_of(trimmed, '#');
      // The space is required, so "#123" stays content and does not end a section.
      if (run < trimmed.size() && trimmed[run] == ' ') {
        // A level 1 heading ends the section. Level 3 and deeper stay within it but add no text,
        // so a section of bare subheadings is still empty.
        if (run == 1) current.clear();
        if (run == 2) {
          std::string_view name = trimmed.substr(3);
          while (!name.empty() && name.back() == '#') name.remove_suffix(1);
          current = lower(trim(name));
          // Keeps the text already gathered when a heading is repeated; both parts end up in one
          // section.
          sections.try_emplace(current);
        }
        content = false;
      }
    }
    if (content && is_content(trimmed)) {
      // A heading such as "## ##" leaves an empty name, whose text is dropped like text outside a
      // section.
      if (auto section = sections.find(current); section != sections.end() && !current.empty())
        section->second.append(trimmed).append("\n");
    }
    if (nl == std::string_view::npos) break;
    description.remove_prefix(nl + 1);
  }
  return sections;
}

std::vector<std::string> missing_ready_sections(std::string_view description) {
  const IssueSections sections = check_definition_of_ready(description);
  std::vector<std::string> missing;
  for (const std::string_view name : kRequiredReadySections) {
    // An absent section and one holding only comments or placeholders are reported alike, in the
    // required list's order and spelling.
    const auto found = sections.find(lower(name));
    if (found == sections.end() || found->second.empty()) missing.emplace_back(name);
  }
  return missing;
}

// No section means no blockers, the same as `None`. One bad line fails the whole list, so that a
// blocker is not silently lost. Duplicates stay in; check_dependencies removes them.
std::expected<std::vector<std::uint64_t>, std::string> parse_dependencies(const IssueSections& sections) {
  std::vector<std::uint64_t> blockers;
  const auto section = sections.find("dependencies");
  if (section == sections.end()) return blockers;
  std::string_view text = section->second;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (lower(line) == "none") continue;
    std::string_view digits = line.starts_with("- #") ? line.substr(3) : std::string_view();
    // `from_chars` takes no plus sign, so one is dropped first: "- #+12" gives 12.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The number must fill the rest of the line and fit 64 bits: "- #12, #13" stops at the comma
    // and is refused, as are "- #0" and "* #12".
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || number == 0)
      return std::unexpected(std::string("Dependencies must contain one `- #123` per blocking issue, or `None`"));
    blockers.push_back(number);
  }
  return blockers;
}

// Applies the same section check as the loop before an issue exists. The error carries the names
// twice, joined in the message and as a list in its data.
std::expected<void, CommandError> check_new_issue_body(std::string_view body) {
  const std::vector<std::string> missing = missing_ready_sections(body);
  if (missing.empty()) return {};
  std::string names;
  for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
  return fail(with_error_data(
      with_next_hint(new_command_error(exit_code::kUsage, "the body lacks or leaves empty: " + names +
                                                              "; the loop would hold the issue as needs-spec"),
                     "start from `tavrel issues new --template`"),
      {{"missing", missing}}));
}

}  // namespace tavrel
