#include "devkit/src/kit/version_order.hpp"

#include <string>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel::kit {
namespace {

std::string_view trim_and_strip_v(std::string_view s) {
  s = trim_ascii_space(s);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  return s;
}

std::optional<std::uint64_t> whole_number(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_numeric_version(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : split_at_any(trim_and_strip_v(text), ".")) {
    const auto n = whole_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  return numbers;
}

std::optional<std::strong_ordering> compare_numeric_versions(std::string_view a, std::string_view b) {
  const auto x = parse_numeric_version(a);
  const auto y = parse_numeric_version(b);
  if (!x || !y) return std::nullopt;
  const std::size_t n = std::max(x->size(), y->size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t p = i < x->size() ? (*x)[i] : 0;
    const std::uint64_t q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p <=> q;
  }
  return std::strong_ordering::equal;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  if (const auto numeric = compare_numeric_versions(a, b)) return *numeric;
  const auto x = split_at_any(trim_and_strip_v(a), ".-+");
  const auto y = split_at_any(trim_and_strip_v(b), ".-+");
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = whole_number(x[i]);
    const auto q = whole_number(y[i]);
    const std::strong_ordering order = (p && q) ? (*p <=> *q) : (x[i].compare(y[i]) <=> 0);
    if (order != 0) return order;
  }
  return x.size() <=> y.size();
}

}  // namespace tavrel::kit
