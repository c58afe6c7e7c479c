/*
 * Computes digests and checks signatures and certificates by calling through a table of functions
 * taken from a separately opened module. The first call opens that module and keeps the outcome,
 * table or error text, for the rest of the process. One-shot digests and the stream share the same
 * steps: create a context, feed it, then finish, which gives the context up. Without a table the
 * digests and the certificate check throw, while the signature check returns the reason.
 */
#include "cli/src/crypto/crypto.hpp"

#include <mutex>
#include <stdexcept>

#include "cli/src/crypto/crypto_module.hpp"
#include "cli/src/host/program_module.hpp"

#ifndef TAVREL_CRYPTO_MODULE_BUILD_PATH
#define TAVREL_CRYPTO_MODULE_BUILD_PATH ""
#endif

namespace tavrel {
namespace {

struct Loaded {
  const TavrelCryptoTable* table = nullptr;
  std::string error;
};

// Threads may race to the first use: one opens the module, the others wait and read the same
// result. A reported failure is kept too, so later calls give the same error without another try.
const Loaded& loaded() {
  static std::once_flag once;
  static Loaded result;
  std::call_once(once, [] {
    void* entry = open_program_module(program_module_file("tavrel_crypto"),
                                      TAVREL_CRYPTO_MODULE_BUILD_PATH, kCryptoModuleEntry,
                                      result.error);
    if (entry == nullptr) return;
    const TavrelCryptoTable* table = reinterpret_cast<TavrelCryptoEntryFn>(entry)();
    // The version is compared before any function pointer is used, since another version may lay
    // the table out differently. On a mismatch the table stays null, which callers take as a
    // failed load.
    if (table == nullptr || table->version != kCryptoTableVersion) {
      result.error = "the crypto module does not match this program";
      return;
    }
    result.table = table;
  });
  return result;
}

const TavrelCryptoTable& table() {
  const Loaded& l = loaded();
  if (l.table == nullptr) throw std::runtime_error("the crypto module could not be loaded: " + l.error);
  return *l.table;
}

// N also checks the algorithm: digest<20>(2, ...) passes because SHA-1 gives 20 bytes, while
// digest<32>(2, ...) would throw.
template <std::size_t N>
std::array<std::uint8_t, N> digest(int algorithm, std::string_view bytes) {
  const auto& t = table();
  void* ctx = t.digest_new(algorithm);
  if (ctx == nullptr) throw std::runtime_error("digest setup failed");
  std::array<std::uint8_t, N> out{};
  unsigned char buf[64];
  std::size_t size = 0;
  bool ok = t.digest_update(ctx, bytes.data(), bytes.size()) == 1;
  // Runs even after a failed update, because this call also frees the context; the trailing "&&
  // ok" keeps the earlier failure.
  ok = t.digest_final(ctx, buf, &size) == 1 && ok;
  if (!ok || size != N) throw std::runtime_error("digest failed");
  std::copy(buf, buf + N, out.begin());
  return out;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) { return digest<32>(1, bytes); }
Sha1Digest sha1(std::string_view bytes) { return digest<20>(2, bytes); }

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : sha256(bytes)) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Sha256Stream::Sha256Stream() : ctx_(table().digest_new(1)) {
  if (ctx_ == nullptr) throw std::runtime_error("digest setup failed");
}

Sha256Stream::~Sha256Stream() {
  if (ctx_ != nullptr) table().digest_free(ctx_);
}

void Sha256Stream::update(std::string_view bytes) {
  if (ctx_ == nullptr) throw std::logic_error("digest used after finish");
  if (table().digest_update(ctx_, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("digest failed");
}

Sha256Digest Sha256Stream::finish() {
  if (ctx_ == nullptr) throw std::logic_error("digest used after finish");
  unsigned char buf[64];
  std::size_t size = 0;
  int ok = table().digest_final(ctx_, buf, &size);
  // Cleared before the result is checked, since the context is gone whether the call worked or
  // not. The destructor then frees nothing, and a later update or finish throws.
  ctx_ = nullptr;
  if (ok != 1 || size != 32) throw std::runtime_error("digest failed");
  Sha256Digest out{};
  std::copy(buf, buf + 32, out.begin());
  return out;
}

std::expected<bool, std::string> verify_sha256_signature(std::string_view public_key_der,
                                                         std::string_view data,
                                                         std::string_view signature) {
  const Loaded& l = loaded();
  if (l.table == nullptr) return std::unexpected("the crypto module could not be loaded: " + l.error);
  char error[256] = {0};
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  int r = l.table->verify_sha256(u(public_key_der), public_key_der.size(), u(data), data.size(),
                                 u(signature), signature.size(), error, sizeof error);
  if (r < 0) return std::unexpected(std::string(error));
  return r == 1;
}

bool is_x509_der(std::string_view der) {
  return table().is_x509_der(reinterpret_cast<const unsigned char*>(der.data()), der.size()) == 1;
}

}  // namespace tavrel
