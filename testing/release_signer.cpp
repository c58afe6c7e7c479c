/*
 * Builds the signed texts of a release with a throwaway OpenSSL key. The data runs one way: the
 * fields become the manifest, the manifest's digest goes into the sums, and the sums are signed,
 * so the signature covers the manifest through its digest. A receipt then embeds those finished
 * texts unchanged. Since digests and signatures are over exact bytes, key order, indentation and
 * closing newlines all matter here.
 */
#include "testing/release_signer.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

namespace tavrel::testing {
namespace {

// Writes the high half of each byte first, so 0x5a becomes "5a" and the result has 64 lower-case
// digits.
std::string hex_sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // Every three bytes, rounded up, give four characters, and EVP_EncodeBlock also writes a closing
  // NUL. For 70 bytes that is 4 * 24 + 1 = 97; the returned count is 96, and the resize drops the
  // NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

struct TestKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

TestKey::TestKey() : TestKey(make("EC", "P-256")) {}

// Starts from the nullptr constructor because the default one calls make and would recurse.
// Without a curve the key gets a size of 2048 bits; the cast is needed because OpenSSL reads that
// variadic argument as a size_t.
TestKey TestKey::make(const char* algorithm, const char* curve) {
  TestKey made(nullptr);
  made.impl_ = std::make_unique<Impl>();
  made.impl_->key = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, curve)
                          : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, static_cast<size_t>(2048));
  if (!made.impl_->key) throw std::runtime_error("openssl could not make a test key");
  return made;
}

TestKey::TestKey(std::nullptr_t) {}
// The destructor and the moves are defaulted here, where Impl is complete, as unique_ptr needs to
// delete it.
TestKey::~TestKey() = default;
TestKey::TestKey(TestKey&&) noexcept = default;
TestKey& TestKey::operator=(TestKey&&) noexcept = default;

std::string TestKey::public_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, impl_->key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO, so the text is copied out before BIO_free.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string TestKey::sign_base64(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->key);
  size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  // The first call, with no buffer, gives the largest possible size; the second signs and sets the
  // real one. A DER ECDSA signature varies in length, so the string is cut to it before encoding.
  EVP_DigestSign(ctx.get(), nullptr, &length, bytes, message.size());
  std::string signature(length, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes, message.size());
  signature.resize(length);
  return base64(signature);
}

// The source commit opens the ancestor list, ahead of the older ones. ordered_json keeps the keys
// in the order written here, where plain json would sort them.
std::string ManifestFields::text() const {
  nlohmann::ordered_json ancestors = nlohmann::ordered_json::array({source_sha});
  for (const auto& older : older_ancestors) ancestors.push_back(older);
  nlohmann::ordered_json record = {{"format", 1},
                                   {"project", project},
                                   {"channel", channel},
                                   {"source_ref", source_ref},
                                   {"source_sha", source_sha},
                                   {"first_parent_ancestors", ancestors},
                                   {"pipeline_iid", pipeline_iid},
                                   {"pipeline_url", pipeline_url},
                                   {"version", version},
                                   {"assets", assets}};
  return record.dump(2) + "\n";
}

// The manifest is written once and that same string is hashed, closing newline included. Digests
// of assets and other files are taken as given. The newline after the signature is not part of
// what was signed.
ReleaseFiles sign_release(const TestKey& key, const ManifestFields& fields,
                          const std::map<std::string, std::string>& also_listed) {
  ReleaseFiles files;
  files.manifest = fields.text();
  files.sums = hex_sha256(files.manifest) + "  release.json\n";
  for (const auto& [name, digest] : fields.assets) files.sums += digest + "  " + name + "\n";
  for (const auto& [name, digest] : also_listed) files.sums += digest + "  " + name + "\n";
  files.signature = key.sign_base64(files.sums) + "\n";
  return files;
}

std::string receipt_text(const ReleaseFiles& installed, const ReleaseFiles& high_water, const ManifestFields& fields,
                         std::string_view action, const char* reason) {
  auto evidence = [](const ReleaseFiles& files) {
    return nlohmann::ordered_json{{"manifest", files.manifest}, {"sums", files.sums}, {"signature", files.signature}};
  };
  // A missing reason becomes JSON null; the test is needed because a null pointer cannot be turned
  // into a string.
  const nlohmann::ordered_json why = reason ? nlohmann::ordered_json(reason) : nlohmann::ordered_json(nullptr);
  // Both evidence blocks come from the given files, while fields feeds the history event alone.
  // The caller has to pass fields that belong to the release the event is about.
  nlohmann::ordered_json receipt = {
      {"format", 1},
      {"installed", evidence(installed)},
      {"high_water", evidence(high_water)},
      {"action", action},
      {"reason", why},
      {"history", nlohmann::ordered_json::array({{{"action", action},
                                                  {"source_sha", fields.source_sha},
                                                  {"pipeline_iid", fields.pipeline_iid},
                                                  {"reason", why},
                                                  {"at_unix_secs", 1766000000}}})}};
  return receipt.dump(2) + "\n";
}

}  // namespace tavrel::testing
