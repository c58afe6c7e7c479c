// Publishing a signed image into the fake registry and the fake oras folder.

#include "testing/fake_image.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <zstd.h>

#include <fstream>
#include <stdexcept>

#include "testing/fake_registry.hpp"

namespace tavrel::testing {

namespace {

// Creates missing parent folders, so `publish` can name files under `tags`, `blobs` and
// `signatures` without preparing them. Existing content is replaced, and a failed open or write
// throws.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Copies the text out because the memory belongs to `bio` and goes with BIO_free, so call this
// first.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

std::string sha256_hex_of(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xaf becomes 'a' (10) then 'f' (15), so 32 bytes
  // make 64 characters. The unsigned type keeps both indexes within 0 to 15.
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string sha256_digest(const std::string& bytes) { return "sha256:" + sha256_hex_of(bytes); }

std::string zstd_frame(const std::string& bytes, int window_log) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  if (window_log > 0) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  // The loop below never enlarges this buffer, so it has to hold the whole frame from the start:
  // zstd's worst case for the input, plus 1024 bytes.
  std::string out(ZSTD_compressBound(bytes.size()) + 1024, '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  // Fed as a stream of unknown length, so that the frame declares the whole window it was
  // given rather than one cut to the content's size.
  std::size_t rc = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_continue);
  // With ZSTD_e_end the result is what remains to be flushed, so 0 means the frame is complete. An
  // error also ends the loop, and the context is freed before the throw.
  while (!ZSTD_isError(rc)) {
    rc = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
    if (rc == 0) break;
  }
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
  out.resize(output.pos);
  return out;
}

// Makes a new P-256 pair for each object. Only the public half is written to the folder; the
// private half stays in memory for `publish`, so signatures match the key file of the same object.
FakeRegistryDir::FakeRegistryDir(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  BIO* pub = BIO_new(BIO_s_mem());
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, key);
  // No cipher is given, so the PEM is unencrypted and `publish` can load it without a passphrase.
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  write_file(public_key(), bio_text(pub));
  private_pem_ = bio_text(priv);
  BIO_free(pub);
  BIO_free(priv);
  EVP_PKEY_free(key);
}

// Works from the inside out, because each text embeds digests of the one before: disks, then
// `manifest.json`, then the OCI manifest, whose digest is tagged and signed. Results are stored
// back in `image`.
void FakeRegistryDir::publish(FakeImage& image, FakeRegistry& registry) const {
  const std::string vhdx_blob = image.vhdx_blob.value_or(zstd_frame(image.vhdx));
  image.qcow2_digest = sha256_digest(image.qcow2);
  image.vhdx_digest = sha256_digest(vhdx_blob);
  // A manifest set by the caller is kept as it is. The filled one stays in `image`, so set it back
  // to null before publishing again with other disks. Its vhdx hash and size describe the decoded
  // disk, unlike the OCI layer's, which describe the compressed blob.
  if (image.manifest.is_null()) {
    image.manifest = {
        {"schema", "tavrel.devvm.v1"},
        {"variant", image.variant},
        {"image_variant", image.variant},
        {"windows", {{"release", "2025"}, {"edition", "ServerDatacenterCore"}}},
        {"apps", {{"billing", "10.2.1"}, {"portal", "4.2.0-next.17"}}},
        {"requirements", {{"min_memory_gib", 8}, {"min_vcpus", 4}}},
        {"boot",
         {{"firmware", "uefi"}, {"secure_boot", true}, {"secure_boot_template", "MicrosoftWindows"},
          {"hyperv_generation", 2}, {"qemu_disk_bus", "sata"}}},
        {"source", {{"pipeline", 7}}},
        {"disks",
         {{"qcow2", {{"file", "disk.qcow2"}, {"media_type", "application/vnd.tavrel.devvm.disk.v1.qcow2"},
                     {"sha256", sha256_hex_of(image.qcow2)}, {"size", image.qcow2.size()}}},
          {"vhdx", {{"file", "disk.vhdx"}, {"media_type", "application/vnd.tavrel.devvm.disk.v1.vhdx+zstd"},
                    {"sha256", sha256_hex_of(image.vhdx)}, {"size", image.vhdx.size()}}}}},
        {"first_boot", {{"rotate_admin_password", true}}},
        {"inputs", std::string(64, 'e')},
        {"created_at", "2026-12-18T08:00:00Z"},
    };
  }
  // This exact string is hashed, measured and written; dumping the JSON again with other spacing
  // would break the digest.
  image.manifest_json = image.manifest.dump(2) + "\n";
  image.manifest_digest = sha256_digest(image.manifest_json);
  nlohmann::json oci = {
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"artifactType", "application/vnd.tavrel.devvm.v1"},
      {"config", {{"mediaType", "application/vnd.oci.empty.v1+json"}, {"digest", sha256_digest("{}")}, {"size", 2}}},
      {"layers",
       {{{"mediaType", "application/vnd.tavrel.devvm.manifest.v1+json"}, {"digest", image.manifest_digest},
         {"size", image.manifest_json.size()}, {"annotations", {{"org.opencontainers.image.title", "manifest.json"}}}},
        {{"mediaType", "application/vnd.tavrel.devvm.disk.v1.qcow2"}, {"digest", image.qcow2_digest},
         {"size", image.qcow2.size()}, {"annotations", {{"org.opencontainers.image.title", "disk.qcow2"}}}},
        {{"mediaType", "application/vnd.tavrel.devvm.disk.v1.vhdx+zstd"}, {"digest", image.vhdx_digest},
         {"size", vhdx_blob.size()}, {"annotations", {{"org.opencontainers.image.title", "disk.vhdx.zst"}}}}}},
  };
  image.oci_manifest = oci.dump();
  image.digest = sha256_digest(image.oci_manifest);
  // The tag file holds the full digest, while blob files are named by the hex alone: substr(7)
  // drops "sha256:".
  write_file(dir_ / "tags" / image.tag, image.digest);
  write_file(dir_ / "blobs" / image.digest.substr(7), image.oci_manifest);
  write_file(dir_ / "blobs" / image.manifest_digest.substr(7), image.manifest_json);
  if (image.sign) {
    BIO* bio = BIO_new_mem_buf(private_pem_.data(), static_cast<int>(private_pem_.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    // The message signed is the digest's text, prefix included, not the OCI manifest itself. This
    // first call, with no buffer, only asks for the largest signature length.
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(image.digest.data()), image.digest.size());
    std::string signature(length, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(image.digest.data()), image.digest.size());
    // An ECDSA signature in DER varies in length, so the second call may write fewer bytes than
    // were reserved; the spare ones are cut off.
    signature.resize(length);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    write_file(dir_ / "signatures" / (image.digest.substr(7) + ".sig"), signature);
  }
  // The disks are served by `registry` under their digests and are not written to the `blobs`
  // folder.
  registry.add_blob(image.qcow2_digest, image.qcow2);
  registry.add_blob(image.vhdx_digest, vhdx_blob);
}

}  // namespace tavrel::testing
