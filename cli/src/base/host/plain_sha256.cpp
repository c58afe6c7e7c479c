/*
 * Computes SHA-256 over data that arrives in pieces. The update method first completes a partly
 * filled 64-byte buffer, then hashes whole blocks straight from the caller's memory and keeps the
 * remainder for the next call. Blocks go through the processor's SHA instructions where the build
 * and the machine have them, otherwise through the portable block method; both advance the same
 * eight state words, so they can be mixed freely. The hex method pads through update as well,
 * which changes the state, so it comes last and once.
 */
#include "cli/src/base/host/plain_sha256.hpp"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define TAVREL_SHA_NI 1
#endif

namespace tavrel {
namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Valid for n from 1 to 31; a shift by 32 would be undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#ifdef TAVREL_SHA_NI
// The processor's SHA instructions, where it has them: a module of a few megabytes is hashed in
// about a millisecond instead of ten.
bool has_sha_instructions() {
  // Asked of the processor itself (leaf 7's SHA bit, leaf 1's SSE4.1 bit): not every compiler
  // knows "sha" as a feature name.
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // SSE4.1 is required too, because the block routine blends and shuffles with it. The cpuid
    // helper returns 0 when the processor lacks the leaf.
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_SSE4_1) == 0) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & (1u << 29)) != 0;
  }();
  // The static is initialised once, even with several threads, so later calls cost no cpuid.
  return has;
}

__attribute__((target("sha,sse4.1"))) void blocks_with_sha_instructions(std::array<std::uint32_t, 8>& state,
                                                                         const std::uint8_t* data, std::size_t blocks) {
  // Shuffle mask that reverses the bytes within each 32-bit word, as the message words are
  // big-endian.
  const __m128i order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // The round instruction wants the words grouped as ABEF and CDGH, not ABCD and EFGH. Written
  // from high lane to low, the two shuffles give CDAB and EFGH; the align then joins AB with EF,
  // and the blend joins CD with GH.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  state1 = _mm_shuffle_epi32(state1, 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef = state0;
    const __m128i cdgh = state1;
    __m128i w[16];
    // Each pass makes four message words and runs four rounds, so 16 passes cover all 64.
    for (int i = 0; i < 16; ++i) {
      if (i < 4) {
        w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), order);
      } else {
        // Four schedule words at once: msg1 adds the s0 terms to the words 16 back, the align
        // picks the words 7 back across two vectors, and msg2 adds the s1 terms, including those
        // that depend on words made in this same step.
        __m128i next = _mm_sha256msg1_epu32(w[i - 4], w[i - 3]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[i - 1], w[i - 2], 4));
        w[i] = _mm_sha256msg2_epu32(next, w[i - 1]);
      }
      __m128i message = _mm_add_epi32(w[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i])));
      // Two rounds per instruction, using the low two words of message. The result is the new ABEF
      // while the old ABEF serves as the new CDGH, so the variables swap roles here and the second
      // call swaps them back.
      state1 = _mm_sha256rnds2_epu32(state1, state0, message);
      message = _mm_shuffle_epi32(message, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, message);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  // Undoes the regrouping, so that the state is again in the a to h order the portable code and
  // hex expect.
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}
#endif

}  // namespace

PlainSha256::PlainSha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void PlainSha256::block(const std::uint8_t* p) {
  std::array<std::uint32_t, 64> w;
  for (int i = 0; i < 16; ++i)
    w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
           (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
  // Extends the 16 input words to 64; the unsigned additions wrap modulo 2^32, as the algorithm
  // requires.
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

void PlainSha256::update(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  length_ += size;
  if (buffered_ > 0) {
    // Takes no more than fills the buffer: with 60 bytes held and 100 given, 4 complete a block,
    // 64 are hashed directly and 32 are kept.
    const std::size_t take = std::min(size, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    size -= take;
    if (buffered_ < buffer_.size()) return;
#ifdef TAVREL_SHA_NI
    if (has_sha_instructions()) blocks_with_sha_instructions(state_, buffer_.data(), 1);
    else block(buffer_.data());
#else
    block(buffer_.data());
#endif
    buffered_ = 0;
  }
#ifdef TAVREL_SHA_NI
  // All whole blocks go in one call, so the state is regrouped once; of 200 bytes, 192 are hashed
  // and 8 remain. The loop below then finds nothing to do.
  if (size >= 64 && has_sha_instructions()) {
    blocks_with_sha_instructions(state_, p, size / 64);
    p += size / 64 * 64;
    size %= 64;
  }
#endif
  for (; size >= 64; p += 64, size -= 64) block(p);
  std::memcpy(buffer_.data(), p, size);
  buffered_ = size;
}

std::string PlainSha256::hex() {
  // Taken before padding, because update also counts the padding bytes in length_.
  const std::uint64_t bits = length_ * 8;
  const std::uint8_t one = 0x80;
  // Padding is 0x80, then zeros up to byte 56 of a block, then the 8-byte bit length. A 3-byte
  // message gets 52 zeros and fits one block; at 56 bytes the marker already passes that point, so
  // the zeros run on into a second block.
  update(&one, 1);
  const std::uint8_t zero = 0;
  while (buffered_ != 56) update(&zero, 1);
  std::uint8_t tail[8];
  // Big-endian, highest byte first. These 8 bytes fill the buffer exactly, which makes update hash
  // the last block.
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  update(tail, 8);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint32_t word : state_) {
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(word >> shift) & 0xf]);
  }
  return out;
}

std::string plain_sha256_hex(std::string_view bytes) {
  PlainSha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

}  // namespace tavrel
