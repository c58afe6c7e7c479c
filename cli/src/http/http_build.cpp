/*
 * Prepares the settings from which a factory makes HTTP clients, with the header, error text and
 * PEM helpers around them. The three build functions differ only in the kind they pass on; the
 * settings then get the user agent, the trusted roots, and the time limit and request id header
 * that suit that kind. The request id is read while the settings are made, so they must be made
 * inside the request's scope.
 */
#include "cli/src/http/http_build.hpp"

#include <array>
#include <cstdint>

#include "cli/src/build_info/build_info.hpp"
#include "cli/src/output/request_scope.hpp"

namespace tavrel {

namespace {

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Standard base64 with canonical padding; anything else is not a certificate we can use.
std::optional<std::string> decode_base64_strict(std::string_view text) {
  // Empty text passes and decodes to an empty string, not to nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the last group. Elsewhere '=' falls through
      // to `value`, which gives -1 and refuses the text.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, and each pad drops one byte from the end: TWE= is 19, 22, 4,
    // 0 and gives the two bytes "Ma".
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    // Canonical form: the bits dropped by padding must be zero.
    if (pad == 1 && (v[2] & 0x3) != 0) return std::nullopt;
    // TQ== passes and gives "M", as Q is 16 and its low four bits are zero; TR== is refused, as R
    // is 17.
    if (pad == 2 && (v[1] & 0xF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace

// The first match wins when a name is repeated, and a header with an empty value still counts as
// found. The view points into `headers`, which must outlive it.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (ascii_iequal(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

// Joins the message and its causes in their stored order, as "message: cause: cause".
std::string TransportError::text() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::string ClientBuildError::text() const {
  switch (kind) {
    case Kind::kCaCertificates:
      return "CA certificates: " + cause;
    case Kind::kTlsSetup:
      return "TLS setup: " + cause;
    case Kind::kHttpClient:
      // Leaves the switch for the return below, which also gives the function a result for a value
      // outside the enumerators.
      break;
  }
  return "HTTP client: " + cause;
}

HttpHeaders request_id_headers() {
  const auto& id = current_request_id();
  if (!id) return {};
  for (unsigned char c : *id) {
    // An id with a control character other than tab is left out whole, not cleaned up. The loop
    // reads unsigned chars so that bytes from 0x80 up don't turn negative and fall under 32.
    if ((c < 32 && c != '\t') || c == 127) return {};
  }
  return {HttpHeader{"x-request-id", *id}};
}

std::string tavrel_user_agent() { return "tavrel/" + std::string(build_identity().version); }

std::vector<std::string> parse_pem_certificates(std::string_view pem) {
  std::vector<std::string> out;
  std::optional<std::string> block;
  while (!pem.empty()) {
    auto end = pem.find('\n');
    // Without a newline `end` is npos and the line is the whole rest, so a last line without a
    // line end is still read.
    std::string_view line = pem.substr(0, end);
    pem = end == std::string_view::npos ? std::string_view() : pem.substr(end + 1);
    line = trim(line);
    // An END line with no open block matches no branch and is skipped.
    if (line == "-----END CERTIFICATE-----" && block) {
      // A block that isn't strict base64 is dropped and reading goes on. Whether the bytes form a
      // certificate isn't checked here; the curl factory does that when it makes a client.
      if (auto der = decode_base64_strict(*block)) out.push_back(std::move(*der));
      block.reset();
    } else if (line == "-----BEGIN CERTIFICATE-----") {
      block.emplace();
    } else if (block) {
      // Lines are joined after trimming, so CRLF and indentation never reach the strict decoder.
      block->append(line);
    }
  }
  return out;
}

HttpClientSettings lab_client_settings(HttpClientKind kind, std::optional<std::string_view> pem) {
  HttpClientSettings settings;
  settings.user_agent = tavrel_user_agent();
  ExtraRoots roots;
  if (pem) roots.der = parse_pem_certificates(*pem);
  // Even without a PEM text the trust is ExtraRoots, just with an empty list.
  settings.trust = std::move(roots);
  switch (kind) {
    case HttpClientKind::kStandard:
      settings.timeout = std::chrono::seconds(30);
      settings.default_headers = request_id_headers();
      break;
    case HttpClientKind::kQuick:
      settings.timeout = std::chrono::seconds(5);
      break;
    // Sets no time limit, so a long stream isn't cut off by one.
    case HttpClientKind::kStream:
      settings.default_headers = request_id_headers();
      break;
  }
  return settings;
}

std::expected<std::shared_ptr<HttpClient>, ClientBuildError> build_http_client(
    HttpClientFactory& factory, std::optional<std::string_view> pem) {
  return factory.make(lab_client_settings(HttpClientKind::kStandard, pem));
}

std::expected<std::shared_ptr<HttpClient>, ClientBuildError> build_quick_http_client(
    HttpClientFactory& factory, std::optional<std::string_view> pem) {
  return factory.make(lab_client_settings(HttpClientKind::kQuick, pem));
}

std::expected<std::shared_ptr<HttpClient>, ClientBuildError> build_stream_http_client(
    HttpClientFactory& factory, std::optional<std::string_view> pem) {
  return factory.make(lab_client_settings(HttpClientKind::kStream, pem));
}

}  // namespace tavrel
