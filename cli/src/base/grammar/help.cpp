// Help and usage texts, laid out the way people know from clap 4: about, usage, then the
// "Commands:", "Arguments:" and "Options:" sections, with the long form switching every entry
// to "name on one line, help indented below" as soon as any long text exists.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/grammar/render.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel::grammar {
namespace detail {
namespace {

constexpr std::size_t kTermWidth = 100;       // no terminal probing: help looks the same in pipes
constexpr std::size_t kNextLineIndent = 10;   // where help starts when it goes below the name

bool takes_value(const Arg& arg) {
  return arg.action == ArgAction::kSet || arg.action == ArgAction::kAppend;
}

// Synthetic flags that every command (help) or the root alone (version) carries.
Arg help_flag(bool long_exists) {
  // The short and long texts point at each other only when --help really has more to show than -h.
  Arg arg = Arg::flag("help", "help", long_exists ? "Print help (see more with '--help')" : "Print help");
  arg.short_name = 'h';
  if (long_exists) arg.long_help = "Print help (see a summary with '-h')";
  return arg;
}

Arg version_flag() {
  Arg arg = Arg::flag("version", "version", "Print version");
  arg.short_name = 'V';
  return arg;
}

// Global arguments declared above the command, which it accepts and lists as its own.
std::vector<const Arg*> inherited_globals(const Chain& chain) {
  // The pointers lead into the command tree, so the tree must outlive the result and its argument
  // lists must not change meanwhile.
  std::vector<const Arg*> out;
  const Command& cmd = *chain.back();
  // Stops before the last command of the chain, whose own arguments the callers list themselves.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    for (const Arg& arg : chain[i]->args) {
      // An argument of the command itself replaces an inherited one with the same id. Among the
      // commands above, the one nearest the root wins, because the walk starts there.
      if (!arg.global || cmd.find_arg(arg.id) != nullptr) continue;
      bool seen = std::any_of(out.begin(), out.end(), [&](const Arg* a) { return a->id == arg.id; });
      if (!seen) out.push_back(&arg);
    }
  }
  return out;
}

bool has_shown_pv_help(const Arg& arg) {
  return std::any_of(arg.possible_values.begin(), arg.possible_values.end(),
                     [](const PossibleValue& pv) { return !pv.hidden && !pv.help.empty(); });
}

// True when --help shows more than -h: a long about, a long argument help, or value help.
bool long_help_exists(const Chain& chain) {
  const Command& cmd = *chain.back();
  if (!cmd.long_about.empty()) return true;
  // Hidden arguments don't count: their long text is not printed, so it must not switch the layout
  // or promise more under --help.
  auto wants_long = [](const Arg& arg) {
    return !arg.hidden && (!arg.long_help.empty() || has_shown_pv_help(arg));
  };
  if (std::any_of(cmd.args.begin(), cmd.args.end(), wants_long)) return true;
  for (const Arg* arg : inherited_globals(chain))
    if (wants_long(*arg)) return true;
  return false;
}

std::string quoted_if_spaced(const std::string& text) {
  // Quotes and backslashes are escaped only inside added quotes, so a"b stays as it is while a "b"
  // becomes "a \"b\"".
  if (text.find_first_of(" \t\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string spec_values(const Arg& arg, bool long_mode) {
  std::vector<std::string> parts;
  if (arg.default_value) parts.push_back("[default: " + quoted_if_spaced(*arg.default_value) + "]");
  if (!arg.shown_aliases.empty()) {
    std::string names;
    for (const std::string& alias : arg.shown_aliases) names += (names.empty() ? "--" : ", --") + alias;
    parts.push_back("[aliases: " + names + "]");
  }
  // When arg_body will list the values with their help, the bracketed list is left out here so
  // they don't appear twice.
  const bool pv_block = long_mode && has_shown_pv_help(arg);
  if (!pv_block) {
    std::string names;
    for (const PossibleValue& pv : arg.possible_values) {
      if (pv.hidden) continue;
      if (!names.empty()) names += ", ";
      names += quoted_if_spaced(pv.name);
    }
    if (!names.empty()) parts.push_back("[possible values: " + names + "]");
  }
  std::string out;
  for (const std::string& part : parts) {
    // Short help keeps the notes on one line, as in "[default: auto] [possible values: auto,
    // off]"; long help gives each its own line.
    if (!out.empty()) out += long_mode ? "\n" : " ";
    out += part;
  }
  return out;
}

// The help body of one argument: its text, its defaults and values, and in long mode the
// "Possible values:" list.
std::string arg_body(const Arg& arg, bool long_mode) {
  // Each mode falls back to the other's text, so an argument with only one of the two still gets a
  // description in both.
  std::string body = long_mode ? (arg.long_help.empty() ? arg.help : arg.long_help)
                               : (arg.help.empty() ? arg.long_help : arg.help);
  std::string values_text = spec_values(arg, long_mode);
  if (!values_text.empty()) {
    if (!body.empty()) body += long_mode ? "\n\n" : " ";
    body += values_text;
  }
  if (long_mode && has_shown_pv_help(arg)) {
    std::size_t longest = 0;
    for (const PossibleValue& pv : arg.possible_values)
      if (!pv.hidden) longest = std::max(longest, display_width(pv.name));
    if (!body.empty()) body += "\n\n";
    body += "Possible values:";
    for (const PossibleValue& pv : arg.possible_values) {
      if (pv.hidden) continue;
      body += "\n- " + pv.name;
      if (!pv.help.empty()) {
        body += ": ";
        // Pads after the colon so that the value texts start in one column: beside "plain", the
        // name "json" gets one extra space.
        body.append(longest - display_width(pv.name), ' ');
        body += pv.help;
      }
    }
  }
  return body;
}

void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  for (char c : text) {
    out += c;
    // Blank lines get the indent too. The public renderers remove those trailing spaces with
    // strip_trailing_spaces.
    if (c == '\n') out.append(indent, ' ');
  }
}

// Clap moves help below the names when the names take much of the width and a help line
// would not fit beside them.
bool forced_next_line(std::size_t longest, std::size_t help_width) {
  const std::size_t taken = longest + 12;
  // With longest 29, taken is 41, and help wider than 59 moves below; with longest 28, taken is
  // exactly 40 percent and help stays beside. The first test must come first: past 100 the
  // subtraction would wrap around. Names that wide keep their help beside them.
  return kTermWidth >= taken && static_cast<double>(taken) / kTermWidth > 0.40 &&
         help_width > kTermWidth - taken;
}

void write_entry(std::string& out, std::string_view head, std::size_t column, bool next_line,
                 std::string_view body) {
  out += head;
  if (body.empty()) return;
  if (next_line) {
    out += '\n';
    out.append(kNextLineIndent, ' ');
    append_indented(out, body, kNextLineIndent);
    return;
  }
  const std::size_t width = display_width(head);
  // A head that reaches the column still gets one space. For "  -v, --verbose", 15 wide, with
  // column 17, two spaces follow.
  out.append(column > width ? column - width : 1, ' ');
  append_indented(out, body, column);
}

std::string arg_head(const Arg& arg) {
  std::string head = "  ";
  if (arg.positional) return head + arg_display(arg);
  if (arg.short_name != '\0') {
    head += '-';
    head += arg.short_name;
    if (!arg.long_name.empty()) head += ", ";
  } else {
    // Four spaces stand in for "-x, ", so that long names line up whether or not there is a short
    // one.
    head += "    ";
  }
  if (!arg.long_name.empty()) head += "--" + arg.long_name;
  if (takes_value(arg)) head += " <" + value_name_of(arg) + ">";
  return head;
}

// One "Arguments:" or "Options:" block, without its heading.
std::string render_args(const std::vector<const Arg*>& args, bool long_mode) {
  std::size_t longest = 2;
  for (const Arg* arg : args) {
    // A flag with only a short name is skipped because its two characters are already covered by
    // the starting value of 2.
    if (takes_value(*arg) || !arg->long_name.empty() || arg->short_name == '\0' || arg->positional)
      longest = std::max(longest, display_width(arg_display(*arg)));
  }
  // One layout holds for the whole block: long mode starts with help below, and in short mode a
  // single entry that doesn't fit moves the help of all of them.
  bool next_line = long_mode;
  std::vector<std::string> bodies;
  bodies.reserve(args.size());
  for (const Arg* arg : args) {
    bodies.push_back(arg_body(*arg, long_mode));
    if (!next_line) {
      std::string_view help = arg->help.empty() ? std::string_view(arg->long_help) : arg->help;
      // Measures the short form's notes, which is enough because this test runs only in short
      // mode. The space between help and notes is not counted.
      next_line = forced_next_line(longest, display_width(help) + display_width(spec_values(*arg, false)));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Blank lines separate entries only in long mode; short help forced below the names stays
    // compact.
    if (i != 0) out += next_line && long_mode ? "\n\n" : "\n";
    // A positional head adds only the two leading spaces to its name, an option head also the four
    // of "-x, ". Both columns then leave a gap of two after the longest name.
    const std::size_t column = args[i]->positional ? longest + 4 : longest + 8;
    write_entry(out, arg_head(*args[i]), column, next_line, bodies[i]);
  }
  return out;
}

// The views point at text owned elsewhere, for subcommands in the command tree, so a row must not
// outlive it.
struct CommandRow {
  std::string_view name;
  std::string_view about;
};

std::string render_commands(const Command& cmd, bool long_mode) {
  std::vector<CommandRow> rows;
  for (const Command& sub : cmd.subcommands) {
    if (sub.hidden) continue;
    rows.push_back({sub.name, sub.about.empty() ? std::string_view(sub.long_about) : sub.about});
  }
  // The help row is added by hand because it is not among the command's own subcommands. It comes
  // last and counts towards the column width.
  rows.push_back({kHelpWord, kHelpAbout});
  std::size_t longest = 2;
  for (const CommandRow& row : rows) longest = std::max(longest, display_width(row.name));
  bool next_line = long_mode;
  for (const CommandRow& row : rows)
    next_line = next_line || forced_next_line(longest, display_width(row.about));
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += '\n';
    // The column is the two leading spaces, the longest name and a gap of two.
    write_entry(out, "  " + std::string(rows[i].name), longest + 4, next_line, rows[i].about);
  }
  return out;
}

// Sets the printed order: the command's own options, inherited globals, help, then version. The
// result keeps the addresses of `help` and `version`, so the caller must hold both until it has
// rendered the list.
std::vector<const Arg*> shown_options(const Chain& chain, const Arg& help, const Arg* version) {
  std::vector<const Arg*> out;
  for (const Arg& arg : chain.back()->args)
    if (!arg.positional && !arg.hidden) out.push_back(&arg);
  for (const Arg* arg : inherited_globals(chain))
    if (!arg->hidden) out.push_back(arg);
  out.push_back(&help);
  if (version != nullptr) out.push_back(version);
  return out;
}

std::string options_block(const Chain& chain, bool long_form) {
  const bool long_exists = long_help_exists(chain);
  const Arg help = help_flag(long_exists);
  const Arg version = version_flag();
  // The version flag is listed only for the root itself, and only when it has a version text.
  const bool root_version = chain.size() == 1 && !chain.front()->version.empty();
  return render_args(shown_options(chain, help, root_version ? &version : nullptr),
                     long_form && long_exists);
}

// Removes spaces before each line break, and both spaces and line breaks at the very end. Callers
// add back the one final newline they want.
void strip_trailing_spaces(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    out += c;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  text = std::move(out);
}

}  // namespace

// Column arithmetic goes through this one measure, so names, heads and help texts are compared in
// the same unit.
std::size_t display_width(std::string_view text) { return utf8_char_count(text); }

std::string value_name_of(const Arg& arg) {
  if (!arg.value_name.empty()) return arg.value_name;
  return ascii_upper(arg.id);
}

// The form of an argument in usage lines, also used to measure option columns: "--limit <N>" for
// an option, "-v" for a flag without a long name, "<FILE>" for a required positional and
// "[FILE]..." for an optional one that repeats.
std::string arg_display(const Arg& arg) {
  if (arg.positional) {
    const std::string name = value_name_of(arg);
    std::string out = arg.required ? "<" + name + ">" : "[" + name + "]";
    if (arg.action == ArgAction::kAppend) out += "...";
    return out;
  }
  std::string out;
  if (!arg.long_name.empty()) {
    out = "--" + arg.long_name;
  } else {
    out = "-";
    out += arg.short_name;
  }
  if (takes_value(arg)) out += " <" + value_name_of(arg) + ">";
  return out;
}

Command help_command() {
  // Built with braces, since parentheses around these two conversions could be read as a function
  // declaration.
  Command help{std::string(kHelpWord), std::string(kHelpAbout)};
  help.with_arg(Arg::positional_arg("command", "COMMAND", "Print help for the subcommand(s)").with_append());
  return help;
}

std::string usage_line(const Chain& chain) {
  std::string out = chain.front()->name;
  for (std::size_t i = 1; i < chain.size(); ++i) out += " " + chain[i]->name;
  const Command& cmd = *chain.back();

  std::vector<const Arg*> options;
  for (const Arg& arg : cmd.args)
    if (!arg.positional && !arg.hidden) options.push_back(&arg);
  for (const Arg* arg : inherited_globals(chain))
    if (!arg->hidden) options.push_back(arg);
  // Required options are spelled out below, so "[OPTIONS]" appears only if a shown one may be left
  // out. The built-in help and version flags are not in this list and don't bring it in by
  // themselves.
  if (std::any_of(options.begin(), options.end(), [](const Arg* a) { return !a->required; }))
    out += " [OPTIONS]";
  for (const Arg* arg : options)
    if (arg->required) out += " " + arg_display(*arg);
  for (const Arg& arg : cmd.args)
    if (arg.positional && !arg.hidden) out += " " + arg_display(arg);

  // A placeholder has no grammar to describe, so its usage says only that words follow, and
  // whether the first must be a command.
  if (cmd.placeholder) {
    out += cmd.subcommand_required ? " <COMMAND> [ARGS]..." : " [ARGS]...";
  } else if (!cmd.subcommands.empty()) {
    out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  }
  return out;
}

std::string help_text(const Chain& chain, bool long_form) {
  const Command& cmd = *chain.back();
  // options_block makes the same long-text check itself, so it takes the plain `long_form` below
  // and still agrees with the other sections.
  const bool long_mode = long_form && long_help_exists(chain);
  std::string out;
  const std::string& about = long_mode && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + usage_line(chain) + "\n\n";

  std::vector<std::string> sections;
  // The section depends on subcommands existing, not on their being shown: if all are hidden, it
  // holds just the help row.
  if (!cmd.subcommands.empty()) sections.push_back("Commands:\n" + render_commands(cmd, long_mode));
  std::vector<const Arg*> positionals;
  for (const Arg& arg : cmd.args)
    if (arg.positional && !arg.hidden) positionals.push_back(&arg);
  if (!positionals.empty()) sections.push_back("Arguments:\n" + render_args(positionals, long_mode));
  // Needs no emptiness check, because the help flag is listed for each command.
  sections.push_back("Options:\n" + options_block(chain, long_form));

  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i != 0) out += "\n\n";
    out += sections[i];
  }
  strip_trailing_spaces(out);
  out += '\n';
  return out;
}

}  // namespace detail

namespace {

// Turns names into the chain the renderers work on. It starts with the root and so is never empty,
// which front() and back() rely on. Aliases resolve too, but the texts then print the canonical
// name. An unknown word throws instead of giving help for the wrong command.
detail::Chain resolve(const Command& root, std::span<const std::string> path) {
  detail::Chain chain{&root};
  for (const std::string& word : path) {
    const Command* next = chain.back()->find_subcommand(word);
    if (next == nullptr)
      throw std::invalid_argument("no command '" + word + "' under '" + chain.back()->name + "'");
    chain.push_back(next);
  }
  return chain;
}

}  // namespace

std::string render_help(const Command& root, std::span<const std::string> path, bool long_form) {
  return detail::help_text(resolve(root, path), long_form);
}

// Returns the line without a final newline, unlike render_help and render_options.
std::string render_usage(const Command& root, std::span<const std::string> path) {
  return "Usage: " + detail::usage_line(resolve(root, path));
}

std::string render_options(const Command& root, std::span<const std::string> path, bool long_form) {
  std::string block = detail::options_block(resolve(root, path), long_form);
  // Without this, the indent after blank lines in long help would remain as trailing spaces.
  detail::strip_trailing_spaces(block);
  return block + "\n";
}

}  // namespace tavrel::grammar
