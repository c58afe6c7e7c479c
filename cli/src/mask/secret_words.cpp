// The word half of the masks: token-shaped words and secret-looking runs of letters and digits
// that no pattern names. Single passes over bytes, no regular expressions.

#include <array>
#include <cstdint>

#include "cli/src/mask/mask.hpp"

namespace tavrel {
namespace {

// A class is a set of bits, so 'A' carries kAlnum, kUpper and kTokenChar together. OR over a run
// tells which kinds occur in it, and AND over a word tells what its bytes have in common.
enum : std::uint8_t {
  kAlnum = 1,
  kDigit = 2,
  kUpper = 4,
  kLower = 8,
  kTokenChar = 16,  // letters, digits and + - / = _
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = kAlnum | kDigit | kTokenChar;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = kAlnum | kUpper | kTokenChar;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = kAlnum | kLower | kTokenChar;
  for (const char c : {'+', '-', '/', '=', '_'}) table[static_cast<unsigned char>(c)] = kTokenChar;
  return table;
}

constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

std::uint8_t class_of(char c) { return kClasses[static_cast<unsigned char>(c)]; }

// Twenty lower-case letters alone do not count, so long plain words stay readable; one digit, or
// both cases together, tips a run of that length over.
bool run_is_secret(std::size_t length, std::uint8_t flags) {
  return length >= 20 && ((flags & kDigit) || ((flags & kUpper) && (flags & kLower)));
}

}  // namespace

bool looks_like_secret(std::string_view run) {
  if (run.size() < 20) return false;
  std::uint8_t flags = 0;
  for (const char c : run) {
    const std::uint8_t cls = class_of(c);
    // The whole input must be one run: a single '-' fails it here, while mask_secret_word would
    // judge the parts on either side separately.
    if (!(cls & kAlnum)) return false;
    flags |= cls;
  }
  return run_is_secret(run.size(), flags);
}

std::string mask_secret_word(std::string_view word) {
  // Long words are judged whole first, so a token whose '-' or '/' cuts it into runs shorter than
  // 20 is still masked, separators included. Without a digit, as in a long path of plain words, it
  // falls through to the run check.
  if (word.size() >= 32) {
    std::uint8_t all = kTokenChar;
    std::uint8_t any = 0;
    for (const char c : word) {
      all &= class_of(c);
      any |= class_of(c);
    }
    if ((all & kTokenChar) && (any & kDigit)) return "***";
  }
  std::string out;
  out.reserve(word.size());
  std::size_t i = 0;
  while (i < word.size()) {
    if (!(class_of(word[i]) & kAlnum)) {
      out.push_back(word[i]);
      ++i;
      continue;
    }
    std::size_t j = i;
    std::uint8_t flags = 0;
    while (j < word.size() && (class_of(word[j]) & kAlnum)) flags |= class_of(word[j++]);
    if (run_is_secret(j - i, flags)) {
      out += "***";
    } else {
      out.append(word.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

std::string mask_secret_words(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t pos = 0;
  while (true) {
    // With no space left, find gives npos and min turns it into the line's length. Consecutive
    // spaces yield empty words, so the spacing survives unchanged.
    const std::size_t end = std::min(line.find(' ', pos), line.size());
    out += mask_secret_word(line.substr(pos, end - pos));
    if (end == line.size()) break;
    out.push_back(' ');
    pos = end + 1;
  }
  return out;
}

}  // namespace tavrel
