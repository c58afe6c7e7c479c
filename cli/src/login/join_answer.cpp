/*
 * Takes a line as a yes when, trimmed and in lower case, it is empty, "y" or "yes": " YES " and a
 * bare Enter accept, "n" and "yeah" do not.
 */
#include "cli/src/login/join_answer.hpp"

#include <string>

#include "cli/src/base/text/ascii.hpp"

namespace tavrel {

bool is_yes_answer(std::string_view answer) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!answer.empty() && ws(answer.front())) answer.remove_prefix(1);
  while (!answer.empty() && ws(answer.back())) answer.remove_suffix(1);
  const std::string lower = ascii_lower(answer);
  return lower.empty() || lower == "y" || lower == "yes";
}

bool read_yes_answer(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) line.clear();
  return is_yes_answer(line);
}

}  // namespace tavrel
