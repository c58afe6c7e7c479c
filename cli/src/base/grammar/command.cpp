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
  auto [ptr, ec] = std::from_chars(digits.data(), end, n);
  if (ec != std::errc() || ptr != end || digits.empty()) return std::nullopt;
  return n;
}

std::optional<std::int64_t> Matches::signed_value(std::string_view id) const {
  auto text = value(id);
  if (!text) return std::nullopt;
  std::int64_t n = 0;
  const char* end = text->data() + text->size();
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

void Matches::add_flag(const std::string& id) { ++counts_[id]; }

void Matches::set_default(const std::string& id, std::string value) {
  defaults_[id] = std::move(value);
}

void Matches::set_subcommand(std::string name, std::unique_ptr<Matches> sub) {
  sub_name_ = std::move(name);
  sub_ = std::move(sub);
}

}  // namespace tavrel::grammar
