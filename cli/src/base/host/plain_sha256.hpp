#pragma once
// SHA-256 without OpenSSL: the program checks its own modules with it before any of them (the
// crypto module among them) is loaded.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel {

/// SHA-256 over bytes given in pieces.
class PlainSha256 {
 public:
  PlainSha256();
  void update(const void* data, std::size_t size);
  /// The digest as 64 lower-case hexadecimal characters; the object is spent afterwards.
  std::string hex();

 private:
  void block(const std::uint8_t* p);
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
};

/// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string plain_sha256_hex(std::string_view bytes);

}  // namespace tavrel
