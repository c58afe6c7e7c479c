/*
 * Builds argument descriptions, finds commands and arguments in the tree, and stores and reads
 * back what a parse found. Each Matches holds one command level in three maps (given values, flag
 * counts, defaults), kept apart so that a default does not pass for something typed. The add and
 * set methods fill the maps, and the value readers prefer a given value over a default. A
 * subcommand's Matches hangs off its parent's, so debug_form walks the levels by recursion.
 */
#include "cli/src/base/grammar/command.hpp"

#include <charconv>
#include <utility>

namespace tavrel::grammar {

Arg Arg::flag(std::string id, std::string long_name, std::string help) {
  Arg arg;
  arg.id = std::move(id);
  arg.long_name = std::move(long_name);
  arg.help = std::move(help);
  arg.action = ArgAction::kFlag;
  return arg;
}

Arg Arg::option(std::string id, std::string long_name, std::string value_name, std::string help) {
  Arg arg;
  arg.id = std::move(id);
  arg.long_name = std::move(long_name);
  arg.value_name = std::move(value_name);
  arg.help = std::move(help);
  arg.action = ArgAction::kSet;
  return arg;
}

Arg Arg::positional_arg(std::string id, std::string value_name, std::string help) {
  Arg arg;
  arg.id = std::move(id);
  arg.value_name = std::move(value_name);
  arg.help = std::move(help);
  arg.action = ArgAction::kSet;
  arg.positional = true;
  return arg;
}

const Command* Command::find_subcommand(std::string_view word) const {
  for (const Command& sub : subcommands) {
    if (sub.name == word) return &sub;
  }
  // Aliases only after every canonical name, so an alias can never shadow a real command.
  for (const Command& sub : subcommands) {
    for (const std::string& alias : sub.hidden_aliases)
      if (alias == word) return &sub;
  }
  return nullptr;
}

Command* Command::find_subcommand(std::string_view word) {
  // as_const selects the const overload; without it this method would call itself without end. The
  // cast only takes back the const added here.
  return const_cast<Command*>(std::as_const(*this).find_subcommand(word));
}

const Arg* Command::find_arg(std::string_view id) const {
  for (const Arg& arg : args)
    if (arg.id == id) return &arg;
  return nullptr;
}

bool Matches::flag(std::string_view id) const {
  auto it = counts_.find(id);
  return it != counts_.end() && it->second > 0;
}

std::size_t Matches::count(std::string_view id) const {
  auto it = counts_.find(id);
  return it == counts_.end() ? 0 : it->second;
}

std::optional<std::string> Matches::value(std::string_view id) const {
  // With several values given, this is the first one; values() returns them all.
  if (auto it = values_.find(id); it != values_.end() && !it->second.empty()) return it->second.front();
  if (auto it = defaults_.find(id); it != defaults_.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> Matches::values(std::string_view id) const {
  if (auto it = values_.find(id); it != values_.end()) return it->second;
  if (auto it = defaults_.find(id); it != defaults_.end()) return {it->second};
  return {};
}

std::optional<std::uint64_t> Matches::unsigned_value(std::string_view id) const {
  auto text = value(id);
  if (!text) return std::nullopt;
  // The parser let a leading "+" through only where the argument accepts one.
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t n = 0;
  const char* end = digits.data() + digits.size();
  // from_chars stops at the first character it can't use, so "12x" leaves ptr short of the end and
  // yields nothing, as does a number over 64 bits. "+42" reads as 42, but "++42" fails because
  // only one sign was removed.
  auto [ptr, ec] = std::from_chars(digits.data(), end, n);
  if (ec != std::errc() || ptr != end || digits.empty()) return std::nullopt;
  return n;
}

std::optional<std::int64_t> Matches::signed_value(std::string_view id) const {
  auto text = value(id);
  if (!text) return std::nullopt;
  std::int64_t n = 0;
  const char* end = text->data() + text->size();
  // A minus is read here but a plus is not: "-5" gives -5 and "+5" gives nothing.
  auto [ptr, ec] = std::from_chars(text->data(), end, n);
  if (ec != std::errc() || ptr != end || text->empty()) return std::nullopt;
  return n;
}

bool Matches::present(std::string_view id) const {
  return values_.find(id) != values_.end() || counts_.find(id) != counts_.end();
}

void Matches::add_value(const std::string& id, std::string value) {
  values_[id].push_back(std::move(value));
}

// The first use of an id creates its count at zero, so an entry in counts_ means the flag was
// given at least once; present() relies on that.
void Matches::add_flag(const std::string& id) { ++counts_[id]; }

void Matches::set_default(const std::string& id, std::string value) {
  defaults_[id] = std::move(value);
}

void Matches::set_subcommand(std::string name, std::unique_ptr<Matches> sub) {
  sub_name_ = std::move(name);
  sub_ = std::move(sub);
}

std::string upper_camel(std::string_view word) {
  std::string camel;
  bool start = true;
  for (char c : word) {
    if (c == '-' || c == '_') {
      start = true;
      continue;
    }
    // Only ASCII lower-case letters are raised. A digit also ends the word start, so "2fa" stays
    // "2fa", while "a--b" becomes "AB".
    camel += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    start = false;
  }
  return camel;
}

namespace {

std::string quoted_for_debug(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace

std::string Matches::debug_form() const {
  std::vector<std::string> items;
  for (const auto& [id, given] : values_) {
    if (given.size() == 1) {
      items.push_back(id + ": " + quoted_for_debug(given.front()));
      continue;
    }
    std::string list;
    // A quoted value has at least its two quotes, so the list is empty only before the first one,
    // even when that value is an empty string.
    for (const std::string& one : given) list += (list.empty() ? "" : ", ") + quoted_for_debug(one);
    items.push_back(id + ": [" + list + "]");
  }
  // A default shows only where no value was given, matching what value() would return. The output
  // runs through values, defaults and counts in turn, each sorted by id, with the subcommand last.
  for (const auto& [id, value] : defaults_)
    if (!values_.contains(id)) items.push_back(id + ": " + quoted_for_debug(value));
  for (const auto& [id, times] : counts_) items.push_back(id + ": " + (times == 1 ? "true" : std::to_string(times)));
  if (sub_name_) {
    const std::string inner = sub_ ? sub_->debug_form() : std::string();
    items.push_back(upper_camel(*sub_name_) + (inner.empty() ? "" : "(" + inner + ")"));
  }
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : ", ") + item;
  return joined;
}

}  // namespace tavrel::grammar
