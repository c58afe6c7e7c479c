/*
 * Version texts are cut, ordered, matched and worded here, working on views of the caller's text
 * until the final line is built. Ordering drops everything from the first "-" or "+" and walks the
 * two dotted cores in step. Matching looks at the build part that ordering ignores. The release
 * line uses matching, not ordering, to decide whether the portal's version is worth showing beside
 * the signed one.
 */
#include "cli/src/base/text/versions.hpp"

#include <algorithm>
#include <cstdint>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/unicode.hpp"

namespace tavrel {

namespace {

// Splits off the next "."-separated part of `rest`; the last part leaves `rest` empty and done.
std::uint64_t next_part(std::string_view& rest, bool& done) {
  auto dot = rest.find('.');
  std::string_view part = rest.substr(0, dot);
  // The end is told by done and not by an empty rest: "1." leaves nothing after its dot, yet one
  // more empty part is still to come.
  if (dot == std::string_view::npos) {
    done = true;
    rest = {};
  } else {
    rest.remove_prefix(dot + 1);
  }
  return text_internal::parse_u64(part).value_or(0);
}

bool is_hex_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::string_view version_core(std::string_view version) {
  version = version.substr(0, version.find('+'));
  return version.substr(0, version.find('-'));
}

std::strong_ordering compare_dotted_versions(std::string_view a, std::string_view b) {
  std::string_view ra = version_core(a), rb = version_core(b);
  bool done_a = false, done_b = false;
  // The core that ends first goes on as zeros: 1.2 against 1.2.0 compares 1 with 1, 2 with 2, then
  // 0 with 0.
  while (!done_a || !done_b) {
    std::uint64_t pa = done_a ? 0 : next_part(ra, done_a);
    std::uint64_t pb = done_b ? 0 : next_part(rb, done_b);
    if (auto order = pa <=> pb; order != 0) return order;
  }
  return std::strong_ordering::equal;
}

bool same_version(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto plus_a = a.find('+'), plus_b = b.find('+');
  if (plus_a == std::string_view::npos || plus_b == std::string_view::npos) return false;
  if (a.substr(0, plus_a) != b.substr(0, plus_b)) return false;
  std::string_view build_a = a.substr(plus_a + 1), build_b = b.substr(plus_b + 1);
  if (build_a.size() < 7 || build_b.size() < 7) return false;
  std::string_view longer = build_a.size() >= build_b.size() ? build_a : build_b;
  std::string_view shorter = build_a.size() >= build_b.size() ? build_b : build_a;
  // Testing the longer build is enough, since the shorter one must match its beginning letter for
  // letter apart from case.
  if (!is_hex_text(longer)) return false;
  return std::equal(shorter.begin(), shorter.end(), longer.begin(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string release_version_line(std::string_view running, bool verified, const std::optional<std::string>& signed_version,
                                 const std::optional<std::string>& portal_version) {
  std::string text = "you have v" + one_line(running);
  if (verified) return text + ", up to date";
  text += signed_version ? ", the current release is v" + one_line(*signed_version)
                         : std::string(", the current release version is unknown");
  // With no signed version to compare against, the portal's version is shown whatever it is.
  if (portal_version && !(signed_version && same_version(*portal_version, *signed_version)))
    text += " (the portal says v" + one_line(*portal_version) + ", not verified)";
  return text;
}

}  // namespace tavrel
