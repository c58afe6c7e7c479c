// The word half of the masks: token-shaped words and secret-looking runs of letters and digits
// that no pattern names. Single passes over bytes, no regular expressions.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/mask/secret_words.hpp"

namespace tavrel {
namespace {

enum : std::uint8_t {
  kAlnum = 1,
  kDigit = 2,
  kUpper = 4,
  kLower = 8,
  kTokenChar = 16,  // letters, digits and + - / = _
};

constexpr std::array<std::uint8_t, 256> make_word_classes() {
  std::array<std::uint8_t, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = kAlnum | kDigit | kTokenChar;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = kAlnum | kUpper | kTokenChar;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = kAlnum | kLower | kTokenChar;
  for (const char c : {'+', '-', '/', '=', '_'}) table[static_cast<unsigned char>(c)] = kTokenChar;
  return table;
}

constexpr std::array<std::uint8_t, 256> kWordClasses = make_word_classes();

std::uint8_t word_class_of(char c) { return kWordClasses[static_cast<unsigned char>(c)]; }

bool run_is_secret(std::size_t length, std::uint8_t flags) {
  return length >= 20 && ((flags & kDigit) || ((flags & kUpper) && (flags & kLower)));
}

}  // namespace

bool looks_like_secret(std::string_view run) {
  if (run.size() < 20) return false;
  std::uint8_t flags = 0;
  for (const char c : run) {
    const std::uint8_t cls = word_class_of(c);
    if (!(cls & kAlnum)) return false;
    flags |= cls;
  }
  return run_is_secret(run.size(), flags);
}

namespace mask_detail {

void append_masked_word(std::string_view word, std::string& out) {
  if (word.size() >= 32) {
    std::uint8_t all = kTokenChar;
    std::uint8_t any = 0;
    for (const char c : word) {
      all &= word_class_of(c);
      any |= word_class_of(c);
    }
    if ((all & kTokenChar) && (any & kDigit)) {
      out += "***";
      return;
    }
  }
  // Spans that stay are copied whole; only a secret-looking run interrupts the copy.
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < word.size()) {
    if (!(word_class_of(word[i]) & kAlnum)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    std::uint8_t flags = 0;
    while (j < word.size() && (word_class_of(word[j]) & kAlnum)) flags |= word_class_of(word[j++]);
    if (run_is_secret(j - i, flags)) {
      out.append(word.substr(copied, i - copied));
      out += "***";
      copied = j;
    }
    i = j;
  }
  out.append(word.substr(copied));
}

bool word_needs_mask(std::string_view word) {
  std::uint8_t all = kTokenChar;
  std::uint8_t any = 0;
  std::size_t run = 0;
  std::uint8_t run_flags = 0;
  for (const char c : word) {
    const std::uint8_t cls = word_class_of(c);
    all &= cls;
    any |= cls;
    if (cls & kAlnum) {
      ++run;
      run_flags |= cls;
    } else {
      if (run_is_secret(run, run_flags)) return true;
      run = 0;
      run_flags = 0;
    }
  }
  if (run_is_secret(run, run_flags)) return true;
  return word.size() >= 32 && (all & kTokenChar) && (any & kDigit);
}

void append_masked_words(std::string_view line, std::string& out) {
  // Copies the line in spans and rewrites only the words that need it. Words shorter than 20
  // bytes hold neither a secret-looking run nor a whole-word token and are never looked at.
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos <= line.size()) {
    const void* space = std::memchr(line.data() + pos, ' ', line.size() - pos);
    const std::size_t end =
        space ? static_cast<std::size_t>(static_cast<const char*>(space) - line.data())
              : line.size();
    const std::string_view word = line.substr(pos, end - pos);
    if (word.size() >= 20 && word_needs_mask(word)) {
      out.append(line.substr(copied, pos - copied));
      append_masked_word(word, out);
      copied = end;
    }
    pos = end + 1;
  }
  out.append(line.substr(copied));
}

}  // namespace mask_detail

std::string mask_secret_word(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  mask_detail::append_masked_word(word, out);
  return out;
}

std::string mask_secret_words(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  mask_detail::append_masked_words(line, out);
  return out;
}

}  // namespace tavrel
