/*
 * Computes digests, HMACs, random bytes and certificates by calling through a table of function
 * pointers that a separately loaded module hands over. `loaded` opens that module once per process
 * and keeps either the table or the reason it is missing. The digests, the stream and the X.509
 * check reach it through `table`, which throws when there is none; the signature, HMAC, random and
 * issuing functions look at `loaded` themselves and return the reason as their error. Comparing
 * secrets needs no module at all.
 */
#include "cli/src/base/crypto/crypto.hpp"

#include <mutex>
#include <stdexcept>

#include "cli/src/base/crypto/crypto_module.hpp"
#include "cli/src/base/host/program_module.hpp"

namespace tavrel {
namespace {

// After `loaded` has run, a null `table` means failure and `error` says why.
struct Loaded {
  const TavrelCryptoTable* table = nullptr;
  std::string error;
};

const Loaded& loaded() {
  static std::once_flag once;
  static Loaded result;
  // A failed opening is remembered too: later calls return the same error without another attempt,
  // and threads that arrive during the first call wait for it.
  std::call_once(once, [] {
    void* entry = open_program_module({"tavrel_crypto", "crypto"}, kCryptoModuleEntry, result.error);
    if (entry == nullptr) return;
    const TavrelCryptoTable* table = reinterpret_cast<TavrelCryptoEntryFn>(entry)();
    // The version is compared before a function pointer of the table is used, because a table of
    // another layout would send calls to the wrong functions.
    if (table == nullptr || table->version != kCryptoTableVersion) {
      result.error = "the crypto module does not match this program: reinstall or update";
      return;
    }
    result.table = table;
  });
  return result;
}

const TavrelCryptoTable& table() {
  const Loaded& l = loaded();
  if (l.table == nullptr) throw ProgramModuleError(l.error);
  return *l.table;
}

// `algorithm` is the module's number, 1 for SHA-256 and 2 for SHA-1, and `N` must be that digest's
// size in bytes, or the last check throws.
template <std::size_t N>
std::array<std::uint8_t, N> digest(int algorithm, std::string_view bytes) {
  const auto& t = table();
  void* ctx = t.digest_new(algorithm);
  if (ctx == nullptr) throw std::runtime_error("digest setup failed");
  std::array<std::uint8_t, N> out{};
  unsigned char buf[64];
  std::size_t size = 0;
  bool ok = t.digest_update(ctx, bytes.data(), bytes.size()) == 1;
  // `digest_final` runs even after a failed update, since it is also what frees the context; `&&
  // ok` keeps the earlier failure.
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
    // High half first: byte 0x3c gives 3 and then 12, so "3c".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Sha256Stream::Sha256Stream() : ctx_(table().digest_new(1)) {
  if (ctx_ == nullptr) throw std::runtime_error("digest setup failed");
}

Sha256Stream::~Sha256Stream() {
  // Still set only when `finish` was not called; the context came from the table, so `table`
  // cannot throw here.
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
  // The module has freed the context by now, whatever the result, so the pointer is cleared before
  // the check can throw; otherwise the destructor would free it again.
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
  if (l.table == nullptr) return std::unexpected(l.error);
  char error[256] = {0};
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  int r = l.table->verify_sha256(u(public_key_der), public_key_der.size(), u(data), data.size(),
                                 u(signature), signature.size(), error, sizeof error);
  // Negative means that no verdict was reached; 0 is a signature that does not match.
  if (r < 0) return std::unexpected(std::string(error));
  return r == 1;
}

std::expected<Sha256Digest, std::string> hmac_sha256(std::string_view key, std::string_view data) {
  const Loaded& l = loaded();
  if (l.table == nullptr) return std::unexpected(l.error);
  Sha256Digest out{};
  if (l.table->hmac_sha256(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data()) != 1)
    return std::unexpected(std::string("HMAC-SHA-256 failed"));
  return out;
}

bool digests_equal(const Sha256Digest& a, const Sha256Digest& b) {
  return secrets_equal(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                       std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

bool secrets_equal(std::string_view given, std::string_view held) {
  if (given.size() != held.size()) return false;
  // Through a volatile, so the compiler cannot stop at the first difference.
  volatile std::uint8_t differ = 0;
  // Differing bits pile up: 0x61 against 0x63 leaves 0x02, which no later byte can clear.
  for (std::size_t i = 0; i < held.size(); ++i)
    differ = differ | static_cast<std::uint8_t>(static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(held[i]));
  return differ == 0;
}

std::expected<std::string, std::string> random_bytes(std::size_t count) {
  const Loaded& l = loaded();
  if (l.table == nullptr) return std::unexpected(l.error);
  std::string out(count, '\0');
  if (l.table->random_bytes(reinterpret_cast<unsigned char*>(out.data()), out.size()) != 1)
    return std::unexpected(std::string("the random generator failed"));
  return out;
}

std::expected<IssuedCertificates, std::string> issue_authority_and_leaf(
    const AuthorityRequest& request) {
  const Loaded& l = loaded();
  if (l.table == nullptr) return std::unexpected(l.error);
  // The names cross as C strings, which end at the first NUL: "a", NUL, "b" would be issued as
  // "a".
  for (const auto& text : request.names)
    if (text.find('\0') != std::string::npos) return std::unexpected(std::string("a name holds a NUL character"));
  std::vector<const char*> names;
  for (const auto& name : request.names) names.push_back(name.c_str());
  TavrelAuthorityRequest r{};
  r.organisation = request.organisation.c_str();
  r.authority_common_name = request.authority_common_name.c_str();
  r.names = names.data();
  r.name_count = names.size();
  r.authority_not_before = request.authority_not_before;
  r.authority_not_after = request.authority_not_after;
  r.leaf_not_before = request.leaf_not_before;
  r.leaf_not_after = request.leaf_not_after;
  // A null key asks for a new authority; with a kept one the module reports only fields 3 and 4,
  // so the authority's two texts stay empty.
  r.authority_key_pem = request.authority_key_pem ? request.authority_key_pem->c_str() : nullptr;
  IssuedCertificates issued;
  auto put = [](void* sink, int field, const char* data, std::size_t size) {
    auto& out = *static_cast<IssuedCertificates*>(sink);
    std::string* slots[4] = {&out.authority_cert, &out.authority_key, &out.leaf_cert, &out.leaf_key};
    if (field >= 1 && field <= 4) slots[field - 1]->assign(data, size);
  };
  char error[512] = {0};
  if (l.table->issue_authority_and_leaf(&r, put, &issued, error, sizeof error) != 1)
    return std::unexpected(std::string(error));
  return issued;
}

bool is_x509_der(std::string_view der) {
  return table().is_x509_der(reinterpret_cast<const unsigned char*>(der.data()), der.size()) == 1;
}

}  // namespace tavrel
