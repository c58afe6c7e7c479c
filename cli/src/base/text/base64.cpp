#include "cli/src/base/text/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tavrel {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The two characters of every 12-bit value, side by side: one look-up per two characters.
using PairTable = std::array<char, 2 * 4096>;

constexpr PairTable make_pairs(std::string_view alphabet) {
  PairTable pairs{};
  for (std::size_t i = 0; i < 4096; ++i) {
    pairs[2 * i] = alphabet[i >> 6];
    pairs[2 * i + 1] = alphabet[i & 0x3F];
  }
  return pairs;
}

constexpr PairTable kStandardPairs = make_pairs(kStandard);
constexpr PairTable kUrlSafePairs = make_pairs(kUrlSafe);

// The six bytes at `in` as the high 48 bits of a number, read in one load.
std::uint64_t load_six(const unsigned char* in) {
  std::uint64_t word;
  std::memcpy(&word, in, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  return word;
}

// Appends the text into room made once and written without zeroing it first: large blocks (a
// file copied into a guest travels as base64) make this a hot loop.
void encode_into(std::string& out, std::string_view bytes, const PairTable& pairs, bool pad) {
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + (bytes.size() + 2) / 3 * 4, [&](char* data, std::size_t) {
    char* o = data + start;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 3 * 3;
    std::size_t i = 0;
    // Six bytes a step while eight can be loaded; the two past them are not used.
    for (; i + 8 <= bytes.size(); i += 6, o += 8) {
      const std::uint64_t v = load_six(in + i);
      std::memcpy(o, &pairs[2 * ((v >> 52) & 0xFFF)], 2);
      std::memcpy(o + 2, &pairs[2 * ((v >> 40) & 0xFFF)], 2);
      std::memcpy(o + 4, &pairs[2 * ((v >> 28) & 0xFFF)], 2);
      std::memcpy(o + 6, &pairs[2 * ((v >> 16) & 0xFFF)], 2);
    }
    for (; i < whole; i += 3, o += 4) {
      const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
      std::memcpy(o, &pairs[2 * (v >> 12)], 2);
      std::memcpy(o + 2, &pairs[2 * (v & 0xFFF)], 2);
    }
    const std::size_t left = bytes.size() - whole;
    if (left > 0) {
      const std::uint32_t v = std::uint32_t{in[whole]} << 16 | (left == 2 ? std::uint32_t{in[whole + 1]} << 8 : 0);
      std::memcpy(o, &pairs[2 * (v >> 12)], 2);
      o += 2;
      // The second of a pair is the character of its low six bits alone.
      if (left == 2) *o++ = pairs[2 * ((v >> 6) & 0x3F) + 1];
      if (pad) *o++ = '=';
      if (pad && left == 1) *o++ = '=';
    }
    return static_cast<std::size_t>(o - data);
  });
}

std::string encode(std::string_view bytes, const PairTable& pairs, bool pad) {
  std::string out;
  encode_into(out, bytes, pairs, pad);
  return out;
}

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

// Decodes unpadded symbols; a final group of 2 or 3 symbols must leave its unused bits zero, so
// every byte string has exactly one accepted text.
std::optional<std::string> decode_symbols(std::string_view text, const Table& table) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    std::int8_t v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardPairs, true); }

void append_base64(std::string& out, std::string_view bytes) { encode_into(out, bytes, kStandardPairs, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafePairs, false); }

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_symbols(text.substr(0, text.size() - pad), kStandardTable);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return decode_symbols(text, kUrlSafeTable);
}

}  // namespace tavrel
