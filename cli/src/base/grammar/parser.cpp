// The command-line parser: one left-to-right pass over the words against the command tree,
// then the checks that need the whole line (required, conflicts, a missing subcommand).
// Behaviour and error texts follow clap 4, which most of our users already know.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/grammar/render.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel::grammar {
namespace {

using detail::Chain;

// Last line of each text that error() builds, after the tips and the usage.
constexpr std::string_view kTryHelp = "For more information, try '--help'.\n";

// Decides whether an option consumes a value or is only marked as seen. Arguments with another
// action go to take_flag(), which refuses an inline value before it gets that far.
bool takes_value(const Arg& arg) {
  return arg.action == ArgAction::kSet || arg.action == ArgAction::kAppend;
}

// Accepts a minus and digits only: "-5" passes, "-5.2" and "-x" do not. The size test is needed
// because all_of is true for an empty range, which would let a lone "-" through.
bool looks_negative_number(std::string_view word) {
  return word.size() > 1 && word[0] == '-' &&
         std::all_of(word.begin() + 1, word.end(), is_ascii_digit);
}

// Jaro similarity, as clap uses it for "a similar ... exists" tips.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Two equal characters match only if their positions differ by at most this much: for lengths 5
  // and 4 it is 5/2 - 1 = 1. The inner max keeps the unsigned subtraction from wrapping when the
  // longer word has one character.
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Each character of `b` can be claimed once, so a doubled letter in one word does not match
      // a single letter in the other twice.
      if (b_hit[j] || a[i] != b[j]) continue;
      a_hit[i] = b_hit[j] = true;
      ++matches;
      break;
    }
  }
  // Without this the last formula would divide by zero.
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  // Walks the matched characters of both words in step and counts the places where they differ.
  // Both sides have the same number of hits, so the inner search for the next hit in `b` always
  // ends.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // The count is halved because one swap makes two places differ. "lsit" against "list" has 4
  // matches and 2 differing places, so (4/4 + 4/4 + 3/4) / 3, about 0.92.
  return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

// Picks the candidate with the best score above 0.7, or none. On a tie the earlier candidate
// stays, so the order of the list matters. The result is a view into the candidate's own storage
// and must not outlive it.
std::optional<std::string_view> similar(std::string_view word, const std::vector<std::string_view>& candidates) {
  std::optional<std::string_view> best;
  double best_score = 0.7;
  for (std::string_view c : candidates) {
    const double score = jaro(word, c);
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

// The whole character that starts at byte `at`, so that a message never cuts a multi-byte
// character of a short-option cluster ("-é") in half.
std::string utf8_char_at(std::string_view text, std::size_t at) {
  // The first byte is taken whatever it is; the loop then adds continuation bytes, those of the
  // form 10xxxxxx. For "é" (C3 A9) both bytes come back.
  std::size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return std::string(text.substr(at, end - at));
}

// State of one command on the line; the root is level 0 and each subcommand word adds one. It
// points into the command tree, which has to outlive the parse.
struct Level {
  const Command* cmd;
  std::unique_ptr<Matches> matches;
  std::size_t rest_start;  // index of the first word after this command's own word
  // The command's positionals in declaration order, which is also the order in which words fill
  // them.
  std::vector<const Arg*> positionals;
  // Index into `positionals`. It stays put on a positional that appends or trails, so such a one
  // takes all the positional words that follow.
  std::size_t next_positional = 0;
  bool positional_seen = false;  // after the first positional, words no longer name subcommands
};

// One use of a global option. Hits are held apart from the levels' matches until finish() copies
// them to every level, so a check made while words are still being read has to look here.
struct GlobalHit {
  const Arg* arg;
  std::optional<std::string> value;  // empty for flags
};

// Serves one run() only, because a successful run moves the path and the matches out. It keeps
// references to the tree and the words, so both must live as long as it does.
class Parser {
 public:
  Parser(const Command& root, std::span<const std::string> args) : root_(root), args_(args) {
    // With the root entered here, levels_ and chain_ are never empty and back() can be used
    // everywhere.
    enter(root, 0);
  }

  std::optional<ParseError> run(Parsed& out);

 private:
  void enter(const Command& cmd, std::size_t rest_start);
  // The index goes by reference where an option may take following words as values. It is left on
  // the last word used, and the loop in run() steps past it.
  std::optional<ParseError> long_word(std::size_t& i);
  std::optional<ParseError> short_word(std::size_t& i);
  std::optional<ParseError> placeholder_word(std::size_t i);
  std::optional<ParseError> positional_word(const std::string& word);
  std::optional<ParseError> help_subcommand(std::size_t first);
  std::optional<ParseError> take_value(const Arg& arg, bool global, std::string value);
  std::optional<ParseError> take_flag(const Arg& arg, bool global);
  std::optional<ParseError> check_value(const Arg& arg, const std::string& value);
  std::optional<ParseError> value_from_next(const Arg& arg, bool global, std::size_t& i);
  std::optional<ParseError> finish();

  // Lookup: the command's own options first, then the globals of the commands above it.
  struct Found {
    // A null `arg` means that nothing matched. `global` decides where the hit is stored: in
    // globals_, or in the matches of the current level.
    const Arg* arg = nullptr;
    bool global = false;
  };
  Found find_long(std::string_view name) const;
  Found find_short(char c) const;
  bool own_short(char c) const;
  const Arg* next_positional() const;
  bool next_positional_takes_hyphen(std::string_view word) const;

  ParseError help(bool long_form) const {
    return {ErrorKind::kDisplayHelp, "", detail::help_text(chain_, long_form)};
  }
  ParseError error(ErrorKind kind, std::string message, std::vector<std::string> tips = {},
                   bool with_usage = true, std::string detail_lines = {}) const;
  ParseError unknown_argument(const std::string& word, bool is_long) const;

  const Command& root_;
  std::span<const std::string> args_;
  std::vector<Level> levels_;
  // Grows together with levels_. The usage line in errors is made from it, so code that reports
  // against another command changes it for a moment and then puts it back.
  Chain chain_;
  // The commands' own names, not the words typed, so an alias yields the same path. The root is
  // left out.
  std::vector<std::string> path_;
  std::vector<GlobalHit> globals_;
  bool trailing_ = false;  // after "--", or once a trailing positional began: all words are values
  bool verbatim_ = false;  // a placeholder after "--": words are kept untouched
};

void Parser::enter(const Command& cmd, std::size_t rest_start) {
  Level level{&cmd, std::make_unique<Matches>(), rest_start, {}};
  for (const Arg& arg : cmd.args)
    if (arg.positional) level.positionals.push_back(&arg);
  levels_.push_back(std::move(level));
  chain_.push_back(&cmd);
  if (levels_.size() > 1) path_.push_back(cmd.name);
}

// Builds both forms of an error: `message` is kept as the short one, while `detail_lines`, when
// given, replaces it in the rendered text only. Tips, usage and the closing hint follow in that
// order.
ParseError Parser::error(ErrorKind kind, std::string message, std::vector<std::string> tips,
                         bool with_usage, std::string detail_lines) const {
  std::string rendered = "error: " + (detail_lines.empty() ? message : detail_lines) + "\n\n";
  for (const std::string& tip : tips) rendered += "  tip: " + tip + "\n\n";
  if (with_usage) rendered += "Usage: " + detail::usage_line(chain_) + "\n\n";
  rendered += kTryHelp;
  return {kind, std::move(message), std::move(rendered)};
}

ParseError Parser::unknown_argument(const std::string& word, bool is_long) const {
  std::vector<std::string> tips;
  if (is_long) {
    std::vector<std::string_view> longs{"help"};
    if (levels_.size() == 1 && !root_.version.empty()) longs.push_back("version");
    // Only names that would be accepted at this point are suggested: those of the current command,
    // and globals of the commands above it. Hidden arguments are passed over.
    for (const Level& level : levels_)
      for (const Arg& arg : level.cmd->args)
        if (!arg.hidden && !arg.long_name.empty() && (level.cmd == chain_.back() || arg.global))
          longs.push_back(arg.long_name);
    // Drops the dashes and any inline value before comparing, so "--jsn=1" is looked up as "jsn".
    std::string_view name = std::string_view(word).substr(2);
    name = name.substr(0, name.find('='));
    if (auto best = similar(name, longs)) tips.push_back("a similar argument exists: '--" + std::string(*best) + "'");
  }
  // The hint about "--" is given only when no similar name was found, the command has positionals,
  // and "--" was not used yet.
  if (tips.empty() && !trailing_ && !levels_.back().positionals.empty())
    tips.push_back("to pass '" + word + "' as a value, use '-- " + word + "'");
  return error(ErrorKind::kUnknownArgument, "unexpected argument '" + word + "' found", std::move(tips));
}

Parser::Found Parser::find_long(std::string_view name) const {
  auto matches = [&](const Arg& arg) {
    // Positionals are filled by place, so they can never be reached by a long name.
    if (arg.positional) return false;
    if (arg.long_name == name) return true;
    return std::find(arg.hidden_aliases.begin(), arg.hidden_aliases.end(), name) != arg.hidden_aliases.end() ||
           std::find(arg.shown_aliases.begin(), arg.shown_aliases.end(), name) != arg.shown_aliases.end();
  };
  // The current command is searched first, so its own option hides a global of the same name from
  // above.
  for (const Arg& arg : levels_.back().cmd->args)
    if (matches(arg)) return {&arg, arg.global};
  // Starts at the parent and climbs to the root, so the nearest global wins. The decrement inside
  // the condition lets the unsigned index reach 0 without wrapping; with the root alone the loop
  // does not run.
  for (std::size_t k = levels_.size() - 1; k-- > 0;)
    for (const Arg& arg : levels_[k].cmd->args)
      if (arg.global && matches(arg)) return {&arg, true};
  return {};
}

// Same search order as find_long(): own options first, then globals from the nearest command
// upwards.
Parser::Found Parser::find_short(char c) const {
  for (const Arg& arg : levels_.back().cmd->args)
    if (!arg.positional && arg.short_name == c) return {&arg, arg.global};
  for (std::size_t k = levels_.size() - 1; k-- > 0;)
    for (const Arg& arg : levels_[k].cmd->args)
      if (arg.global && !arg.positional && arg.short_name == c) return {&arg, true};
  return {};
}

// True for globals of the commands above as well, since it asks find_short().
bool Parser::own_short(char c) const { return find_short(c).arg != nullptr; }

// Null once all positionals are filled, or when the command has none.
const Arg* Parser::next_positional() const {
  const Level& level = levels_.back();
  return level.next_positional < level.positionals.size() ? level.positionals[level.next_positional] : nullptr;
}

// A word that begins with "-" but is no known option goes to a positional that welcomes it.
bool Parser::next_positional_takes_hyphen(std::string_view word) const {
  const Arg* pos = next_positional();
  if (pos == nullptr) return false;
  // A signed number positional takes "-5" but not "-x"; one that allows hyphen values takes
  // either.
  return pos->allow_hyphen_values || (pos->value_type == ValueType::kSigned && looks_negative_number(word));
}

std::optional<ParseError> Parser::check_value(const Arg& arg, const std::string& value) {
  // The comparison is exact, case included. A value that passes still goes through the number
  // check below.
  if (!arg.possible_values.empty()) {
    auto it = std::find_if(arg.possible_values.begin(), arg.possible_values.end(),
                           [&](const PossibleValue& pv) { return pv.name == value; });
    if (it == arg.possible_values.end()) {
      std::string listed;
      std::vector<std::string_view> names;
      for (const PossibleValue& pv : arg.possible_values) {
        // A hidden value is accepted above, but it is neither listed nor suggested.
        if (pv.hidden) continue;
        if (!listed.empty()) listed += ", ";
        listed += pv.name;
        names.push_back(pv.name);
      }
      std::string message = "invalid value '" + value + "' for '" + detail::arg_display(arg) + "'";
      std::string lines = message + "\n  [possible values: " + listed + "]";
      std::vector<std::string> tips;
      if (auto best = similar(value, names)) tips.push_back("a similar value exists: '" + std::string(*best) + "'");
      return error(ErrorKind::kInvalidValue, message, std::move(tips), false, lines);
    }
  }
  if (auto problem = number_problem(arg, value)) {
    // The option's own sentence says all there is to say.
    if (problem == arg.range_sentence) {
      // `problem` holds a text here, so the comparison is false for an option without a range
      // sentence. The sentence stands as the whole message, without the usual "invalid value"
      // lead.
      ParseError refused = error(ErrorKind::kInvalidNumber, *problem, {}, false);
      refused.plain = true;
      return refused;
    }
    return error(ErrorKind::kInvalidNumber,
                 "invalid value '" + value + "' for '" + detail::arg_display(arg) + "': " + *problem, {}, false);
  }
  return std::nullopt;
}

std::optional<ParseError> Parser::take_value(const Arg& arg, bool global, std::string value) {
  // The check comes before anything is stored, so a refused value never reaches the matches.
  if (auto bad = check_value(arg, value)) return bad;
  // Only a kSet option is limited to one use. Appending ones collect values, and positionals are
  // limited by positional_word(), which moves on to the next.
  if (arg.action == ArgAction::kSet && !arg.positional) {
    // A global may be given at different levels of the line, so repeats are looked for among all
    // global hits and not in this level's matches.
    const bool seen = global ? std::any_of(globals_.begin(), globals_.end(), [&](const GlobalHit& h) { return h.arg->id == arg.id; })
                             : levels_.back().matches->present(arg.id);
    if (seen)
      return error(ErrorKind::kTooManyValues,
                   "the argument '" + detail::arg_display(arg) + "' cannot be used multiple times");
  }
  if (global) {
    globals_.push_back({&arg, std::move(value)});
  } else {
    levels_.back().matches->add_value(arg.id, std::move(value));
  }
  return std::nullopt;
}

std::optional<ParseError> Parser::take_flag(const Arg& arg, bool global) {
  // A repeated global flag is harmless (`--json` may come from a wrapper and from the user); a
  // command's own plain flag is too, unless its grammar says each is given once.
  if (global) {
    globals_.push_back({&arg, std::nullopt});
    return std::nullopt;
  }
  Matches& matches = *levels_.back().matches;
  // One command in the chain with `flags_once` is enough, so the setting also covers the
  // subcommands below it. Flags with an action other than kFlag may still repeat.
  const bool once = arg.action == ArgAction::kFlag &&
                    std::any_of(chain_.begin(), chain_.end(), [](const Command* c) { return c->flags_once; });
  if (once && matches.present(arg.id))
    return error(ErrorKind::kTooManyValues, "the argument '" + detail::arg_display(arg) + "' cannot be used multiple times");
  matches.add_flag(arg.id);
  return std::nullopt;
}

// Expects `i` on the option's own word. On success `i` is on the last value taken, which for a
// greedy option can be several words further.
std::optional<ParseError> Parser::value_from_next(const Arg& arg, bool global, std::size_t& i) {
  if (i + 1 < args_.size()) {
    const std::string& next = args_[i + 1];
    // An empty word and a lone "-" count as values. Other words with a leading dash need an option
    // that allows hyphens, or a signed one given a negative number.
    const bool plain = next.empty() || next[0] != '-' || next == "-";
    if (plain || arg.allow_hyphen_values || (arg.value_type == ValueType::kSigned && looks_negative_number(next))) {
      ++i;
      if (auto e = take_value(arg, global, next)) return e;
      // A greedy option goes on with every following word that is no option.
      while (arg.greedy && i + 1 < args_.size() && !args_[i + 1].empty() && args_[i + 1][0] != '-') {
        ++i;
        if (auto e = take_value(arg, global, args_[i])) return e;
      }
      return std::nullopt;
    }
  }
  std::string message = "a value is required for '" + detail::arg_display(arg) + "' but none was supplied";
  std::string lines = message;
  std::string listed;
  for (const PossibleValue& pv : arg.possible_values)
    if (!pv.hidden) listed += (listed.empty() ? "" : ", ") + pv.name;
  if (!listed.empty()) lines += "\n  [possible values: " + listed + "]";
  return error(ErrorKind::kNoValue, message, {}, false, lines);
}

std::optional<ParseError> Parser::long_word(std::size_t& i) {
  const std::string& word = args_[i];
  std::string_view body = std::string_view(word).substr(2);
  // Splits at the first "=" only: "--out=a=b" is `out` with the value "a=b". "--out=" gives an
  // empty value, which differs from giving none.
  const std::size_t eq = body.find('=');
  const std::string_view name = body.substr(0, eq);
  std::optional<std::string> inline_value;
  if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));

  // Reads `inline_value` without a test, so it may be called only when there is one.
  auto unexpected_value = [&](std::string shown) {
    return error(ErrorKind::kUnexpectedValue,
                 "unexpected value '" + *inline_value + "' for '" + shown + "' found; no more were expected");
  };
  const Found found = find_long(name);
  // The built-in help and version are tried only after the lookup, so a command may define options
  // with those names itself.
  if (found.arg == nullptr) {
    if (name == "help") return inline_value ? unexpected_value("--help") : help(true);
    if (name == "version" && levels_.size() == 1 && !root_.version.empty()) {
      if (inline_value) return unexpected_value("--version");
      return ParseError{ErrorKind::kDisplayVersion, "", root_.name + " " + root_.version + "\n"};
    }
    if (next_positional_takes_hyphen(word)) return positional_word(word);
    return unknown_argument(word, true);
  }
  const Arg& arg = *found.arg;
  if (!takes_value(arg)) {
    if (inline_value) return unexpected_value(detail::arg_display(arg));
    return take_flag(arg, found.global);
  }
  // An inline value skips the hyphen test of value_from_next(): "--offset=-5" needs no special
  // permission.
  if (inline_value) return take_value(arg, found.global, std::move(*inline_value));
  return value_from_next(arg, found.global, i);
}

std::optional<ParseError> Parser::short_word(std::size_t& i) {
  const std::string& word = args_[i];
  if (next_positional_takes_hyphen(word)) {
    const bool all_known = std::all_of(word.begin() + 1, word.end(), [&](char c) {
      return own_short(c) || c == 'h' || (c == 'V' && levels_.size() == 1 && !root_.version.empty());
    });
    // A positional that welcomes hyphens gets the word whole, unless each letter is a known short
    // option. A negative number goes there even if its digits are option letters.
    if (!all_known || looks_negative_number(word)) return positional_word(word);
  }
  for (std::size_t j = 1; j < word.size(); ++j) {
    const char c = word[j];
    const Found found = find_short(c);
    if (found.arg == nullptr) {
      // Letters are handled from left to right, so `h` asks for help wherever it stands, provided
      // no earlier letter took the rest as its value or failed.
      if (c == 'h') return help(false);
      if (c == 'V' && levels_.size() == 1 && !root_.version.empty())
        return ParseError{ErrorKind::kDisplayVersion, "", root_.name + " " + root_.version + "\n"};
      return unknown_argument("-" + utf8_char_at(word, j), false);
    }
    const Arg& arg = *found.arg;
    if (!takes_value(arg)) {
      if (j + 1 < word.size() && word[j + 1] == '=') {
        return error(ErrorKind::kUnexpectedValue, "unexpected value '" + word.substr(j + 2) + "' for '" +
                                                      detail::arg_display(arg) + "' found; no more were expected");
      }
      if (auto e = take_flag(arg, found.global)) return e;
      continue;
    }
    // The rest of the cluster is the value ("-n5", "-n=5"); else the next word is.
    std::string rest = word.substr(j + 1);
    if (!rest.empty()) {
      // One "=" is removed, no more: "-n==5" gives "=5", and "-n=" gives an empty value.
      if (rest.front() == '=') rest.erase(0, 1);
      return take_value(arg, found.global, std::move(rest));
    }
    return value_from_next(arg, found.global, i);
  }
  return std::nullopt;
}

std::optional<ParseError> Parser::positional_word(const std::string& word) {
  Level& level = levels_.back();
  level.positional_seen = true;
  const Arg* pos = next_positional();
  if (pos == nullptr) {
    const std::string message = "unexpected argument '" + word + "' found";
    // The text is the same, but the kind tells a command without positionals from one whose
    // positionals are all filled.
    return error(level.positionals.empty() ? ErrorKind::kUnknownArgument : ErrorKind::kTooManyValues, message);
  }
  // Words meant for another program (a script) are only taken once "--" ended the options, so
  // that a mistyped option is never sent along as one of them.
  if (pos->last && !trailing_) {
    return error(ErrorKind::kUnknownArgument, "unexpected argument '" + word + "' found");
  }
  if (auto e = take_value(*pos, false, word)) return e;
  // The first word of a trailing positional ends option parsing, so later words such as "-x" or
  // "--help" are stored as values.
  if (pos->trailing) {
    trailing_ = true;
  } else if (pos->action != ArgAction::kAppend) {
    ++level.next_positional;
  }
  return std::nullopt;
}

std::optional<ParseError> Parser::placeholder_word(std::size_t i) {
  const std::string& word = args_[i];
  Matches& m = *levels_.back().matches;
  const std::string words_id(kPlaceholderWords);
  if (verbatim_) {
    m.add_value(words_id, word);
    return std::nullopt;
  }
  // No return here: the "--" itself is stored below as well, so the kept words still show where
  // the options ended.
  if (word == "--") verbatim_ = true;
  if (word == "-h") return help(false);
  if (word == "--help") return help(true);
  if (word.starts_with("--") && word.size() > 2) {
    const Found found = find_long(std::string_view(word).substr(2));
    // Only global flags are lifted out. A global that takes a value, or a word such as "--json=1",
    // stays among the kept words.
    if (found.arg != nullptr && found.global && !takes_value(*found.arg)) return take_flag(*found.arg, true);
  }
  m.add_value(words_id, word);
  return std::nullopt;
}

std::optional<ParseError> Parser::help_subcommand(std::size_t first) {
  // Names are resolved from the command where `help` was typed, so "ws help ssh" gives the help of
  // `ws ssh`.
  Chain target = chain_;
  // The chains hold the address of this local, so they must be rendered before the function
  // returns.
  const Command help_cmd = detail::help_command();
  for (std::size_t j = first; j < args_.size(); ++j) {
    const std::string& word = args_[j];
    if (word.starts_with("--") && word.size() > 2) {
      const Found found = find_long(std::string_view(word).substr(2));
      if (found.arg != nullptr && found.global && !takes_value(*found.arg)) continue;
    }
    if (word == "-h" || word == "--help") {
      Chain of_help = chain_;
      of_help.push_back(&help_cmd);
      return ParseError{ErrorKind::kDisplayHelp, "", detail::help_text(of_help, word == "--help")};
    }
    // A stand-in command cannot resolve the words below it yet: its own help is the answer.
    if (target.back()->placeholder) break;
    const Command* next = target.back()->find_subcommand(word);
    // "help help" leads to the built-in command, unless the tree has its own `help`, which the
    // lookup above finds first.
    if (next == nullptr && word == detail::kHelpWord && !target.back()->subcommands.empty()) next = &help_cmd;
    if (next == nullptr || target.back() == &help_cmd) {
      // The chain is swapped so that the usage line names the deepest command reached, then put
      // back.
      Chain saved = chain_;
      chain_ = target;
      ParseError e = error(ErrorKind::kInvalidSubcommand, "unrecognized subcommand '" + word + "'");
      chain_ = std::move(saved);
      return e;
    }
    target.push_back(next);
  }
  return ParseError{ErrorKind::kDisplayHelp, "", detail::help_text(target, true)};
}

std::optional<ParseError> Parser::run(Parsed& out) {
  // Cleared first, so after an error the caller finds an empty result and not half of one.
  out = Parsed{};
  for (std::size_t i = 0; i < args_.size(); ++i) {
    const std::string& word = args_[i];
    Level& level = levels_.back();
    const Command& cmd = *level.cmd;
    std::optional<ParseError> e;
    if (cmd.placeholder) {
      e = placeholder_word(i);
    } else if (trailing_) {
      e = positional_word(word);
    } else if (word == "--") {
      trailing_ = true;
    } else if (word.starts_with("--")) {
      e = long_word(i);
    } else if (word.size() > 1 && word[0] == '-') {
      e = short_word(i);
    } else if (!level.positional_seen && !cmd.subcommands.empty()) {
      if (const Command* sub = cmd.find_subcommand(word)) {
        // Entering grows levels_, which may move its elements, so `level` must not be used after
        // this. The next turn takes a fresh reference.
        enter(*sub, i + 1);
        continue;
      }
      if (word == detail::kHelpWord) return help_subcommand(i + 1);
      // With no positional to fill, an unknown word can only be a wrong subcommand. Otherwise it
      // becomes a value, and later words are no longer tried as subcommands.
      if (next_positional() == nullptr) {
        std::vector<std::string_view> names{detail::kHelpWord};
        for (const Command& sub : cmd.subcommands)
          if (!sub.hidden) names.push_back(sub.name);
        std::vector<std::string> tips;
        if (auto best = similar(word, names)) tips.push_back("a similar subcommand exists: '" + std::string(*best) + "'");
        return error(ErrorKind::kInvalidSubcommand, "unrecognized subcommand '" + word + "'", std::move(tips));
      }
      e = positional_word(word);
    } else {
      e = positional_word(word);
    }
    if (e) return e;
  }
  // Must come before the results are moved out, because it still writes globals and defaults into
  // the levels.
  if (auto e = finish()) return e;

  out.command_path = std::move(path_);
  // Goes from the deepest level up, so each one already holds its own subcommand when it is moved
  // into its parent.
  for (std::size_t k = levels_.size() - 1; k > 0; --k)
    levels_[k - 1].matches->set_subcommand(levels_[k].cmd->name, std::move(levels_[k].matches));
  out.matches = std::move(*levels_.front().matches);
  return std::nullopt;
}

std::optional<ParseError> Parser::finish() {
  const Level& leaf = levels_.back();
  const Command& cmd = *leaf.cmd;
  std::string full;
  for (const Command* c : chain_) full += (full.empty() ? "" : " ") + c->name;
  const std::string missing_sub = "'" + full + "' requires a subcommand but one was not provided";
  // True only if the command's word was the last on the line; even a single flag after it leads to
  // the ordinary errors instead.
  if (cmd.help_on_empty && leaf.rest_start == args_.size())
    return ParseError{ErrorKind::kDisplayHelpOnMissing, missing_sub, detail::help_text(chain_, false)};
  if (cmd.subcommand_required) {
    bool named = false;
    if (cmd.placeholder) {
      for (const std::string& w : leaf.matches->values(kPlaceholderWords))
        if (w.empty() || w[0] != '-') named = true;
    }
    if (!named) {
      const std::string& message = missing_sub;
      std::string lines = message;
      if (!cmd.subcommands.empty()) {
        std::string listed;
        for (const Command& sub : cmd.subcommands)
          if (!sub.hidden) listed += sub.name + ", ";
        // Each name brings its own comma, and `help` closes the list: "[subcommands: list, ssh,
        // help]".
        lines += "\n  [subcommands: " + listed + std::string(detail::kHelpWord) + "]";
      }
      return error(ErrorKind::kMissingSubcommand, message, {}, true, lines);
    }
  }

  // Globals are visible at every level, wherever they were given.
  for (Level& level : levels_) {
    // Has to run before the checks below, so that conflicts and requirements see globals whatever
    // level they were typed at.
    for (const GlobalHit& hit : globals_) {
      if (hit.value) {
        level.matches->add_value(hit.arg->id, *hit.value);
      } else {
        level.matches->add_flag(hit.arg->id);
      }
    }
  }

  for (std::size_t k = 0; k < levels_.size(); ++k) {
    Level& level = levels_[k];
    Matches& m = *level.matches;
    const Command& c = *level.cmd;
    // Report against the command whose arguments are wrong.
    Chain saved = chain_;
    // Cuts the chain to this level for the usage line. Each way out of this round has to call
    // restore().
    chain_.resize(k + 1);
    auto restore = [&] { chain_ = saved; };
    // Looks among this command's arguments first, then among the globals above it, from the root
    // down. An id that is found nowhere gives null, and the callers skip it.
    auto find_any = [&](std::string_view id) -> const Arg* {
      if (const Arg* a = c.find_arg(id)) return a;
      for (std::size_t up = 0; up < k; ++up)
        if (const Arg* a = levels_[up].cmd->find_arg(id); a != nullptr && a->global) return a;
      return nullptr;
    };
    for (const Arg& arg : c.args) {
      if (!m.present(arg.id)) continue;
      for (const std::string& other : arg.conflicts_with) {
        const Arg* o = find_any(other);
        // Each command's arguments are checked in turn, so it is enough that one of two
        // conflicting arguments names the other.
        if (o != nullptr && m.present(o->id)) {
          ParseError e = error(ErrorKind::kArgumentConflict, "the argument '" + detail::arg_display(arg) +
                                                                 "' cannot be used with '" + detail::arg_display(*o) + "'");
          restore();
          return e;
        }
      }
    }
    std::vector<std::string> missing;
    // Runs only if no conflict was found, so conflicts are reported first. A default satisfies a
    // required argument.
    for (const Arg& arg : c.args)
      if (arg.required && !m.present(arg.id) && !arg.default_value) missing.push_back(detail::arg_display(arg));
    for (const Arg& arg : c.args) {
      if (!m.present(arg.id)) continue;
      for (const std::string& needed : arg.requires_ids) {
        const Arg* o = find_any(needed);
        // Only what was really given counts here: a default on the needed argument does not
        // satisfy the requirement.
        if (o == nullptr || m.present(o->id)) continue;
        std::string shown = detail::arg_display(*o);
        // An argument may be required by itself and needed by others, but is listed once.
        if (std::find(missing.begin(), missing.end(), shown) == missing.end()) missing.push_back(shown);
      }
    }
    if (!missing.empty()) {
      std::string one_line = "the following required arguments were not provided:";
      std::string lines = one_line;
      for (std::size_t n = 0; n < missing.size(); ++n) {
        one_line += (n == 0 ? " " : ", ") + missing[n];
        lines += "\n  " + missing[n];
      }
      ParseError e = error(ErrorKind::kMissingRequiredArgument, one_line, {}, true, lines);
      restore();
      return e;
    }
    restore();
  }

  // Defaults last, so they never count as given.
  for (std::size_t k = 0; k < levels_.size(); ++k) {
    for (std::size_t up = 0; up <= k; ++up) {
      for (const Arg& arg : levels_[up].cmd->args) {
        // A level gets the defaults of its own arguments and those of globals above it; other
        // arguments of its parents stay out.
        if (!arg.default_value || (up != k && !arg.global)) continue;
        if (!levels_[k].matches->present(arg.id)) levels_[k].matches->set_default(arg.id, *arg.default_value);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Nothing returned means success, and only then is `out` filled. Help and version requests also
// come back as a ParseError, with their text ready to print.
std::optional<ParseError> parse(const Command& root, std::span<const std::string> args, Parsed& out) {
  Parser parser(root, args);
  return parser.run(out);
}

// Said in words a person reads at once: what a whole number is here, and the range when the
// option has one.
std::optional<std::string> number_problem(const Arg& arg, std::string_view text) {
  if (arg.value_type == ValueType::kText) return std::nullopt;
  const bool is_unsigned = arg.value_type == ValueType::kUnsigned;
  std::string_view digits = text;
  // Removed by hand because from_chars accepts no plus. Only one is dropped, so "++5" fails the
  // digit test.
  if (arg.plus_sign && is_unsigned && digits.starts_with('+')) digits.remove_prefix(1);
  const bool negative = !is_unsigned && digits.starts_with('-');
  const std::string_view magnitude = negative ? digits.substr(1) : digits;
  std::string range;
  // One bound is enough to name a range; the other falls back to the limit of the type. With a
  // minimum of 1 alone the text runs from 1 to 18446744073709551615.
  if (is_unsigned && (arg.min_value || arg.max_value)) {
    range = " from " + std::to_string(arg.min_value.value_or(0)) + " to " +
            std::to_string(arg.max_value.value_or(UINT64_MAX));
  } else if (!is_unsigned && (arg.signed_min || arg.signed_max)) {
    range = " from " + std::to_string(arg.signed_min.value_or(INT64_MIN)) + " to " +
            std::to_string(arg.signed_max.value_or(INT64_MAX));
  }
  const std::string shown = "'" + std::string(text) + "'";
  if (is_unsigned && digits.starts_with('-') && digits.size() > 1 &&
      std::all_of(digits.begin() + 1, digits.end(), is_ascii_digit)) {
    if (arg.range_sentence) return *arg.range_sentence;
    // With a range but no sentence of its own, a value such as "-5" goes on to the next test,
    // where the minus is no digit: "'-5' is not a whole number from 1 to 10".
    if (range.empty()) return shown + " is not a whole number of 0 or more";
  }
  // Needed because from_chars stops at the first other character and would read "12x" as 12.
  if (magnitude.empty() || !std::all_of(magnitude.begin(), magnitude.end(), is_ascii_digit))
    return shown + " is not a whole number" + range;
  // Past the range, however far (too large to fit included), is one sentence.
  const std::string outside = arg.range_sentence ? *arg.range_sentence : shown + " is not a whole number" + range;
  const char* end = digits.data() + digits.size();
  if (is_unsigned) {
    std::uint64_t n = 0;
    // Only digits are left here, so the one way to fail is a number too large for 64 bits.
    if (std::from_chars(digits.data(), end, n).ec != std::errc())
      return range.empty() && !arg.range_sentence ? shown + " is too large to fit" : outside;
    if (n < arg.min_value.value_or(0) || n > arg.max_value.value_or(UINT64_MAX)) return outside;
  } else {
    std::int64_t n = 0;
    // The minus is parsed along with the digits, because the magnitude of the smallest 64-bit
    // value would not fit by itself.
    if (std::from_chars(digits.data(), end, n).ec != std::errc()) {
      if (!range.empty()) return outside;
      return shown + (negative ? " is too small to fit" : " is too large to fit");
    }
    if (n < arg.signed_min.value_or(INT64_MIN) || n > arg.signed_max.value_or(INT64_MAX)) return outside;
  }
  return std::nullopt;
}

}  // namespace tavrel::grammar
