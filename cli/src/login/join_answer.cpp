#include "cli/src/login/join_answer.hpp"

#include <string>

namespace tavrel {

bool is_yes_answer(std::string_view answer) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!answer.empty() && ws(answer.front())) answer.remove_prefix(1);
  while (!answer.empty() && ws(answer.back())) answer.remove_suffix(1);
  std::string lower;
  for (char c : answer) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower.empty() || lower == "y" || lower == "yes";
}

}  // namespace tavrel
