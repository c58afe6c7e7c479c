#pragma once
// The declarative command tree: the single source of truth for the parser, the help renderer,
// the grouped help, the command path of error reports and (later) the catalogue and MCP tools.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::grammar {

/// One allowed value of an option or positional, with the help text that help lists.
struct PossibleValue {
  std::string name;
  std::string help;
  bool hidden = false;
};

/// How an argument takes its values.
enum class ArgAction {
  kFlag,    // present means true; takes no value
  kCount,   // a flag that may repeat (-vv); the count is kept
  kSet,     // one value; given twice is an error
  kAppend,  // one value per occurrence (or several positionals), kept in order
};

/// The type a value must have; numbers are strict decimals (no sign games, octal or wrap-around).
enum class ValueType { kText, kUnsigned, kSigned };

/// One option, flag or positional of a command.
struct Arg {
  std::string id;              // field name; also the key in Matches
  std::string long_name;       // without the dashes: "no-workspace" parses "--no-workspace"; empty for none
  char short_name = '\0';      // "-x"; '\0' for none
  std::vector<std::string> hidden_aliases;  // more long names, not shown in help
  std::vector<std::string> shown_aliases;   // more long names, listed in help beside the argument
  std::string value_name;      // "URL", shown as <URL>; defaults to the id upper-cased
  std::string help;            // one line, for -h and lists
  std::string long_help;       // for --help; falls back to help
  ArgAction action = ArgAction::kFlag;
  ValueType value_type = ValueType::kText;
  bool positional = false;
  bool required = false;
  bool global = false;         // accepted at any depth below the command that declares it
  bool hidden = false;
  bool trailing = false;       // positional that takes every remaining word, options included
  bool last = false;           // positional accepted only after "--" (a script's words)
  bool allow_hyphen_values = false;  // a value may begin with "-"
  bool greedy = false;         // an option that takes every following word up to the next option
  std::vector<PossibleValue> possible_values;  // empty: any value
  std::optional<std::string> default_value;    // recorded when the argument is absent
  std::vector<std::string> conflicts_with;     // ids
  std::vector<std::string> requires_ids;       // ids that must be present with this one
  bool plus_sign = false;                      // an unsigned value may begin with one "+"
  std::optional<std::uint64_t> min_value;      // an unsigned value below this is refused
  std::optional<std::uint64_t> max_value;      // an unsigned value above this is refused
  std::optional<std::int64_t> signed_min;      // a signed value below this is refused
  std::optional<std::int64_t> signed_max;      // a signed value above this is refused
  // The one sentence for every whole number outside the range, too large to fit included
  // ("--limit is a number from 1 to 100"); without it the range is said after the value.
  std::optional<std::string> range_sentence;

  // Builders for the common shapes; chain the setters below for the rest. Each setter has an
  // rvalue form so that a chain on a temporary moves into `with_arg` instead of copying.
  static Arg flag(std::string id, std::string long_name, std::string help);
  static Arg option(std::string id, std::string long_name, std::string value_name,
                    std::string help);
  static Arg positional_arg(std::string id, std::string value_name, std::string help);

  Arg& with_short(char c) & { short_name = c; return *this; }
  Arg&& with_short(char c) && { short_name = c; return std::move(*this); }
  Arg& with_long_help(std::string text) & { long_help = std::move(text); return *this; }
  Arg&& with_long_help(std::string text) && { long_help = std::move(text); return std::move(*this); }
  Arg& with_required(bool v = true) & { required = v; return *this; }
  Arg&& with_required(bool v = true) && { required = v; return std::move(*this); }
  Arg& with_global(bool v = true) & { global = v; return *this; }
  Arg&& with_global(bool v = true) && { global = v; return std::move(*this); }
  Arg& with_hidden(bool v = true) & { hidden = v; return *this; }
  Arg&& with_hidden(bool v = true) && { hidden = v; return std::move(*this); }
  Arg& with_append() & { action = ArgAction::kAppend; return *this; }
  Arg&& with_append() && { action = ArgAction::kAppend; return std::move(*this); }
  Arg& with_greedy() & { action = ArgAction::kAppend; greedy = true; return *this; }
  Arg&& with_greedy() && { action = ArgAction::kAppend; greedy = true; return std::move(*this); }
  Arg& with_count() & { action = ArgAction::kCount; return *this; }
  Arg&& with_count() && { action = ArgAction::kCount; return std::move(*this); }
  Arg& with_type(ValueType t) & { value_type = t; return *this; }
  Arg&& with_type(ValueType t) && { value_type = t; return std::move(*this); }
  Arg& with_trailing() & { trailing = true; allow_hyphen_values = true; action = ArgAction::kAppend; return *this; }
  Arg&& with_trailing() && { trailing = true; allow_hyphen_values = true; action = ArgAction::kAppend; return std::move(*this); }
  Arg& after_double_dash() & { last = true; return *this; }
  Arg&& after_double_dash() && { last = true; return std::move(*this); }
  Arg& with_hyphen_values(bool v = true) & { allow_hyphen_values = v; return *this; }
  Arg&& with_hyphen_values(bool v = true) && { allow_hyphen_values = v; return std::move(*this); }
  Arg& with_values(std::vector<PossibleValue> values) & { possible_values = std::move(values); return *this; }
  Arg&& with_values(std::vector<PossibleValue> values) && { possible_values = std::move(values); return std::move(*this); }
  Arg& with_default(std::string v) & { default_value = std::move(v); return *this; }
  Arg&& with_default(std::string v) && { default_value = std::move(v); return std::move(*this); }
  Arg& with_conflicts(std::vector<std::string> ids) & { conflicts_with = std::move(ids); return *this; }
  Arg&& with_conflicts(std::vector<std::string> ids) && { conflicts_with = std::move(ids); return std::move(*this); }
  Arg& with_requires(std::vector<std::string> ids) & { requires_ids = std::move(ids); return *this; }
  Arg&& with_requires(std::vector<std::string> ids) && { requires_ids = std::move(ids); return std::move(*this); }
  /// An unsigned number with one optional leading "+", within [`min`, `max`].
  Arg& with_unsigned_range(std::uint64_t min, std::uint64_t max) & {
    value_type = ValueType::kUnsigned; plus_sign = true; min_value = min; max_value = max; return *this;
  }
  Arg&& with_unsigned_range(std::uint64_t min, std::uint64_t max) && {
    value_type = ValueType::kUnsigned; plus_sign = true; min_value = min; max_value = max; return std::move(*this);
  }
  /// An unsigned number within [`min`, `max`] (plain digits, no "+"); any other value is a
  /// usage error that names the option, the value and the range.
  Arg&& with_bounds(std::uint64_t min, std::uint64_t max) && {
    value_type = ValueType::kUnsigned; min_value = min; max_value = max;
    return std::move(*this);
  }
  /// As above, every whole number outside the range refused with `sentence` alone, as the
  /// option's help says the range.
  Arg&& with_bounds(std::uint64_t min, std::uint64_t max, std::string sentence) && {
    value_type = ValueType::kUnsigned; min_value = min; max_value = max; range_sentence = std::move(sentence);
    return std::move(*this);
  }
  /// A signed number within [`min`, `max`].
  Arg&& with_signed_range(std::int64_t min, std::int64_t max) && {
    value_type = ValueType::kSigned; signed_min = min; signed_max = max; return std::move(*this);
  }
  /// A time limit in whole units (seconds, minutes): any unsigned 64-bit number from `min`. The
  /// code that turns it into a deadline saturates where its clock ends.
  Arg&& with_time_limit(std::uint64_t min = 0) && { return std::move(*this).with_unsigned_range(min, UINT64_MAX); }
  Arg& with_alias(std::string long_alias) & { hidden_aliases.push_back(std::move(long_alias)); return *this; }
  Arg&& with_alias(std::string long_alias) && { hidden_aliases.push_back(std::move(long_alias)); return std::move(*this); }
  /// Another long name that parses as this one and that help lists as "[aliases: --name]".
  Arg&& with_shown_alias(std::string long_alias) && { shown_aliases.push_back(std::move(long_alias)); return std::move(*this); }
};

/// One command or subcommand.
struct Command {
  std::string name;
  std::string about;        // one line: command lists and -h
  std::string long_about;   // --help; when empty the about text is shown
  std::string version;      // root only: enables --version / -V
  std::vector<std::string> hidden_aliases;  // more words that parse as this command
  bool hidden = false;
  bool subcommand_required = false;  // a subcommand must be named
  bool help_on_empty = false;        // given no arguments at all, answer with this command's help
  // Each plain flag of this command and of the commands below it may be given once: a second is
  // a usage error, as for an option of one value. A global flag of a command above (`--json`,
  // which a wrapper may add beside the person's own) and a counted flag still repeat.
  bool flags_once = false;
  // A command whose own grammar is not built yet: it accepts any words after it (kept under
  // `kPlaceholderWords`) and, when `subcommand_required`, needs at least one non-option word.
  bool placeholder = false;
  std::vector<Arg> args;
  std::vector<Command> subcommands;

  explicit Command(std::string name_ = {}, std::string about_ = {})
      : name(std::move(name_)), about(std::move(about_)) {}

  // Setters; the rvalue forms let `Command(...).with_arg(...)` chains move whole subtrees.
  Command& with_about(std::string text) & { about = std::move(text); return *this; }
  Command&& with_about(std::string text) && { about = std::move(text); return std::move(*this); }
  Command& with_long_about(std::string text) & { long_about = std::move(text); return *this; }
  Command&& with_long_about(std::string text) && { long_about = std::move(text); return std::move(*this); }
  Command& with_arg(Arg arg) & { args.push_back(std::move(arg)); return *this; }
  Command&& with_arg(Arg arg) && { args.push_back(std::move(arg)); return std::move(*this); }
  Command& with_subcommand(Command cmd) & { subcommands.push_back(std::move(cmd)); return *this; }
  Command&& with_subcommand(Command cmd) && { subcommands.push_back(std::move(cmd)); return std::move(*this); }
  Command& with_alias(std::string word) & { hidden_aliases.push_back(std::move(word)); return *this; }
  Command&& with_alias(std::string word) && { hidden_aliases.push_back(std::move(word)); return std::move(*this); }
  Command& with_hidden(bool v = true) & { hidden = v; return *this; }
  Command&& with_hidden(bool v = true) && { hidden = v; return std::move(*this); }
  /// Marks the command as a stand-in whose words are kept unparsed (see `placeholder`).
  Command& as_placeholder() & { placeholder = true; return *this; }
  Command&& as_placeholder() && { placeholder = true; return std::move(*this); }
  /// States that its own plain flags and those of the commands below it are given once.
  Command& with_flags_once() & { flags_once = true; return *this; }
  Command&& with_flags_once() && { flags_once = true; return std::move(*this); }
  /// Marks the command as needing a subcommand and answering with its help when given nothing.
  Command& requiring_subcommand() & { subcommand_required = true; help_on_empty = true; return *this; }
  Command&& requiring_subcommand() && { subcommand_required = true; help_on_empty = true; return std::move(*this); }

  /// The direct subcommand named `word` or one of its hidden aliases; null when none.
  const Command* find_subcommand(std::string_view word) const;
  Command* find_subcommand(std::string_view word);
  /// The argument with this id; null when none.
  const Arg* find_arg(std::string_view id) const;
};

/// Id under which a placeholder command keeps the words it was given.
inline constexpr std::string_view kPlaceholderWords = "words";

/// What the parser found for one command level.
/// A command word in upper camel case: `git-credential` → `GitCredential`.
std::string upper_camel(std::string_view word);

class Matches {
 public:
  /// True when the flag (or counted flag) was given, at this level or, for globals, anywhere.
  bool flag(std::string_view id) const;
  /// How often a counted flag was given.
  std::size_t count(std::string_view id) const;
  /// The single value of an option or positional (the default when absent and one is declared).
  std::optional<std::string> value(std::string_view id) const;
  /// Every value, in order (empty when absent and without default).
  std::vector<std::string> values(std::string_view id) const;
  /// The strictly parsed unsigned / signed number (the parser already checked it).
  std::optional<std::uint64_t> unsigned_value(std::string_view id) const;
  std::optional<std::int64_t> signed_value(std::string_view id) const;
  /// True when the argument appeared on the command line (defaults don't count).
  bool present(std::string_view id) const;

  /// The matched subcommand's canonical name (aliases resolved) and its matches.
  const std::optional<std::string>& subcommand_name() const { return sub_name_; }
  const Matches* subcommand() const { return sub_.get(); }

  /// The arguments as a developer reads them in an internal error: `id: "value"`, `id: ["a",
  /// "b"]`, `flag: true` or `flag: 2`, then the subcommand as its name in upper camel case with
  /// its own arguments in parentheses (`Map(env: "dev")`); empty when nothing was matched.
  std::string debug_form() const;

  // Filled by the parser.
  void add_value(const std::string& id, std::string value);
  void add_flag(const std::string& id);
  void set_default(const std::string& id, std::string value);
  void set_subcommand(std::string name, std::unique_ptr<Matches> sub);

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
  std::map<std::string, std::size_t, std::less<>> counts_;
  std::map<std::string, std::string, std::less<>> defaults_;
  std::optional<std::string> sub_name_;
  std::unique_ptr<Matches> sub_;
};

/// The kinds of outcome a parse can have besides success.
enum class ErrorKind {
  kDisplayHelp,            // -h / --help / help <cmd>: print `rendered`, exit 0
  kDisplayVersion,         // --version on the root: print `rendered`, exit 0
  kDisplayHelpOnMissing,   // a help-on-empty command given nothing: a usage error with its help
  kUnknownArgument,
  kInvalidSubcommand,
  kMissingRequiredArgument,
  kMissingSubcommand,
  kInvalidValue,
  kInvalidNumber,
  kNoValue,                // an option given without its value
  kUnexpectedValue,        // a flag given "=value"
  kTooManyValues,          // an option of one value given twice, or a surplus positional
  kArgumentConflict,
};

/// A parse that did not yield matches: help, version, or a usage error.
struct ParseError {
  ErrorKind kind;
  std::string message;   // the one-line cause, e.g. "unrecognized subcommand 'foo'"
  std::string rendered;  // the whole text to print ("error: ...\n\nUsage: ...\n\nFor more ...")
  /// True when `message` is an option's own range sentence: it is the whole failure, with no
  /// usage text and no hint after it.
  bool plain = false;
  /// True for help and version requests (exit 0), false for usage errors (exit 2).
  bool is_request() const { return kind == ErrorKind::kDisplayHelp || kind == ErrorKind::kDisplayVersion; }
};

/// The parse result of a whole command line.
struct Parsed {
  Matches matches;                       // root level; subcommands nest inside
  std::vector<std::string> command_path; // canonical names of the matched commands, root excluded
};

/// Why `text` is not a number `arg` takes ("'lots' is not a whole number", with the option's range
/// where it has one, or "... is too large to fit" where it has none), or nothing when it is one.
/// A whole number outside an option's range reads the same however far outside it lies, too
/// large to fit included: the option's `range_sentence` where it has one. One wording for every
/// numeric option; families that read a number themselves use it too.
std::optional<std::string> number_problem(const Arg& arg, std::string_view text);

/// Parses `args` (without the program path) against `root`.
std::optional<ParseError> parse(const Command& root, std::span<const std::string> args, Parsed& out);

/// The help of the command reached by `path` (names from the root, root excluded);
/// `long_form` for --help, short for -h.
std::string render_help(const Command& root, std::span<const std::string> path, bool long_form);
/// "Usage: tavrel [OPTIONS] [COMMAND]" for the command reached by `path`.
std::string render_usage(const Command& root, std::span<const std::string> path);
/// The options block of a command (what help prints under "Options:"), without the heading.
std::string render_options(const Command& root, std::span<const std::string> path, bool long_form);

}  // namespace tavrel::grammar
