#include "cli/src/base/text/base64.hpp"

#include <array>
#include <cstdint>

namespace tavrel {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Appends the text, written through a pointer into room made once: large blocks (a file copied
// into a guest travels as base64) would otherwise pay a capacity check per character.
void encode_into(std::string& out, std::string_view bytes, std::string_view alphabet, bool pad) {
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 0x3F];
    o[2] = alphabet[(v >> 6) & 0x3F];
    o[3] = alphabet[v & 0x3F];
  }
  const std::size_t left = bytes.size() - whole;
  if (left > 0) {
    const std::uint32_t v = std::uint32_t{in[whole]} << 16 | (left == 2 ? std::uint32_t{in[whole + 1]} << 8 : 0);
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 0x3F];
    if (left == 2) *o++ = alphabet[(v >> 6) & 0x3F];
    if (pad) *o++ = '=';
    if (pad && left == 1) *o++ = '=';
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  encode_into(out, bytes, alphabet, pad);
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

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

void append_base64(std::string& out, std::string_view bytes) { encode_into(out, bytes, kStandard, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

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
