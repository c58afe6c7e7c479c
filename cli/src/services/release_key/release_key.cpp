/*
 * Reads, parses and stores the release key file, checks signatures with the parsed key, and
 * downloads release files under a time and size bound. Key text becomes a fixed-size point through
 * public_key_pem_body and parse_signing_key; verify_release_signature puts the same DER header
 * back in front of it. download_release_file streams through two callbacks that share the status,
 * the announced length and the too_large flag, all judged once the stream ends.
 */
#include "cli/src/services/release_key/release_key.hpp"

#include <charconv>
#include <cstring>


#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/store/read_file.hpp"

namespace tavrel {
namespace {

// DER SubjectPublicKeyInfo header of id-ecPublicKey on prime256v1, before the 65-byte point.
constexpr std::uint8_t kP256SpkiHeader[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                              0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                              0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

CommandError download_error(std::string_view url, std::string_view reason) {
  return new_command_error(exit_code::kPathUnreachable,
                           std::string(url) + ": " + std::string(reason) + ": nothing replaced");
}

}  // namespace

std::filesystem::path signing_key_file(const std::filesystem::path& config_dir) {
  return config_dir / "cosign.pub";
}

std::optional<std::string> cosign_key_path(const std::filesystem::path& config_dir) {
  auto text = read_file_text(signing_key_file(config_dir));
  // Damaged bytes are no key: the file reads as missing, so that sign-in pins the key again.
  if (!text || trim_ascii_space(*text).empty() || !is_valid_utf8(*text)) return std::nullopt;
  // The text goes out untrimmed, since the trim above only tells whether anything is left: "KEY\n"
  // keeps its line end.
  return std::move(*text);
}

std::string public_key_pem_body(std::string_view text) {
  std::string body;
  bool inside = false;
  while (!text.empty()) {
    // The last line may lack a line end: find then gives npos, substr(0, npos) takes the rest, and
    // text becomes empty, which ends the loop. For "a\nb" the rounds see "a" and then "b".
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = trim_ascii_space(line);
    if (!inside) {
      // Lines before the begin line are skipped. Without a begin line the body stays empty, which
      // parse_signing_key reports as no PEM.
      inside = line == "-----BEGIN PUBLIC KEY-----";
      continue;
    }
    if (line == "-----END PUBLIC KEY-----") break;
    body += line;
  }
  return body;
}

std::expected<SigningKey, std::string> parse_signing_key(std::string_view text) {
  const std::string body = public_key_pem_body(text);
  if (body.empty()) return std::unexpected("not a PUBLIC KEY PEM");
  auto der = base64_decode(body);
  if (!der) return std::unexpected("the key is not base64: invalid base64 text");
  // The size must be 26 + 65 = 91 bytes. It is tested first, so memcmp and the copy below stay
  // inside the decoded bytes.
  if (der->size() != sizeof(kP256SpkiHeader) + 65 ||
      std::memcmp(der->data(), kP256SpkiHeader, sizeof(kP256SpkiHeader)) != 0) {
    return std::unexpected("not an ECDSA P-256 public key");
  }
  SigningKey key{};
  std::memcpy(key.data(), der->data() + sizeof(kP256SpkiHeader), key.size());
  return key;
}

std::expected<void, CommandError> store_signing_key(const std::filesystem::path& config_dir,
                                                    std::string_view text) {
  return write_state_file(signing_key_file(config_dir), text);
}

bool verify_release_signature(const SigningKey& key, std::string_view message,
                              std::string_view signature_text) {
  std::string compact;
  for (char c : signature_text)
    if (!is_ascii_space(c)) compact += c;
  auto signature = base64_decode(compact);
  if (!signature) return false;
  std::string spki(reinterpret_cast<const char*>(kP256SpkiHeader), sizeof(kP256SpkiHeader));
  spki.append(reinterpret_cast<const char*>(key.data()), key.size());
  auto valid = verify_sha256_signature(spki, message, *signature);
  // A check that could not be carried out counts the same as a signature that does not match.
  return valid && *valid;
}

std::expected<ReleaseDownload, CommandError> download_release_file(HttpClient& client,
                                                                   std::string_view url,
                                                                   const ReleaseFileBound& bound) {
  const std::size_t max_bytes = bound.max_bytes;
  HttpRequest request;
  request.url = std::string(url);
  request.timeout = bound.time_limit;

  ReleaseDownload download;
  std::optional<std::uint64_t> content_length;
  bool too_large = false;
  auto on_head = [&](const HttpResponseHead& head) {
    download.status = head.status;
    if (head.status != 200) return false;  // only a 200 body is ever read
    if (auto length = find_header(head.headers, "content-length")) {
      std::uint64_t n = 0;
      auto text = trim_ascii_space(*length);
      // Only a value that is digits to its end counts. "12x" stops early and an overflowing number
      // sets ec, so both leave the length unannounced and on_chunk alone bounds the body.
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && ptr == text.data() + text.size()) content_length = n;
    }
    if (content_length && *content_length > max_bytes) too_large = true;
    // An announced length is room made once: growing by doubling would hold up to twice the
    // body while it arrives.
    if (content_length && !too_large) download.body.reserve(static_cast<std::size_t>(*content_length));
    return !too_large;
  };
  auto on_chunk = [&](std::string_view chunk) {
    // Tested before the append, so the body never passes max_bytes: with a limit of 16 and 10
    // bytes held, a chunk of 6 fits and one of 10 stops the stream.
    if (download.body.size() + chunk.size() > max_bytes) {
      too_large = true;
      return false;
    }
    download.body.append(chunk);
    return true;
  };
  auto head = client.stream(request, on_head, on_chunk);
  const bool short_of_length = content_length && download.body.size() < *content_length;
  if (!head && head.error().cut_short && download.status == 200 && short_of_length) {
    // A connection closed before the announced length is an answer cut short, not a network
    // that cannot be reached.
    return std::unexpected(download_error(url, "the response is shorter than its Content-Length"));
  }
  if (!head) return std::unexpected(portal_unreachable_error("the CLI download", url, head.error()));
  // This comes before the length test below: a body refused in on_head is empty, so it is also
  // shorter than announced and would otherwise be reported as cut short.
  if (too_large) {
    return std::unexpected(download_error(url, "the response exceeds the " + std::to_string(max_bytes) + "-byte limit"));
  }
  if (download.status != 200) {
    download.body.clear();
    return download;
  }
  if (short_of_length) {
    return std::unexpected(download_error(url, "the response is shorter than its Content-Length"));
  }
  return download;
}

std::optional<std::string> fetch_release_file(HttpClient& client, std::string_view url, std::size_t max_bytes,
                                              bool* not_found) {
  auto file = download_release_file(client, url, ReleaseFileBound{kLenientReleaseTime, max_bytes});
  // Written on success and failure alike; a failed download gives false, so only a received 404
  // says that the file is absent.
  if (not_found) *not_found = file && file->status == 404;
  if (!file || file->status != 200) return std::nullopt;
  return std::move(file->body);
}

}  // namespace tavrel
