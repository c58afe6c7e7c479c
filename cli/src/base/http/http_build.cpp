/*
 * Turns a client kind and an optional PEM text into settings and passes them to the factory the
 * caller supplies. The differences between the kinds sit in one switch, and the build functions
 * only choose a kind. Header lookup and the wording of transport and build errors are here too.
 */
#include "cli/src/base/http/http_build.hpp"


#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/output/request_scope.hpp"
#include "cli/src/base/text/pem.hpp"

namespace tavrel {

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    // The result is a view into the header list, valid only while that list lives unchanged; copy
    // the value to keep it longer.
    if (ascii_iequal(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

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
      // Leaves the switch for the return below it, which also gives a value outside the enum a
      // text.
      break;
  }
  return "HTTP client: " + cause;
}

HttpHeaders request_id_headers() {
  const auto& id = current_request_id();
  if (!id) return {};
  // The bytes are read as unsigned because a signed char would make one such as 0xC3 negative,
  // hence below 32, and the id would be dropped. One control byte drops the whole header; the id
  // is not trimmed.
  for (unsigned char c : *id) {
    if ((c < 32 && c != '\t') || c == 127) return {};
  }
  return {HttpHeader{"x-request-id", *id}};
}

std::string tavrel_user_agent() { return "tavrel/" + std::string(build_identity().version); }

HttpClientSettings lab_client_settings(HttpClientKind kind, std::optional<std::string_view> pem) {
  HttpClientSettings settings;
  settings.user_agent = tavrel_user_agent();
  ExtraRoots roots;
  if (pem) roots.der = parse_pem_certificates(*pem);
  settings.trust = std::move(roots);
  switch (kind) {
    case HttpClientKind::kStandard:
      settings.timeout = std::chrono::seconds(30);
      settings.default_headers = request_id_headers();
      break;
    case HttpClientKind::kQuick:
      settings.timeout = std::chrono::seconds(5);
      break;
    case HttpClientKind::kStream:
      // The timeout stays unset for this kind, so the client's settings put no limit on how long a
      // stream stays open.
      settings.default_headers = request_id_headers();
      // A busy stream is read in larger pieces, as curl's own program reads: a fifth fewer
      // reads, decryptions and sink calls for the same bytes.
      settings.receive_buffer_bytes = 100 * 1024;
      break;
  }
  return settings;
}

void system_trust_from_env(HttpClientSettings& settings, const Env& env) {
  // When the lookup yields nothing, the field keeps what it held, so a file or folder set earlier
  // survives.
  if (auto file = env.get_nonempty("SSL_CERT_FILE")) settings.system_ca_file = std::string(*file);
  if (auto dir = env.get_nonempty("SSL_CERT_DIR")) settings.system_ca_dir = std::string(*dir);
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
  // No client is kept here: each call makes new settings, with the request id current at that
  // moment.
  return factory.make(lab_client_settings(HttpClientKind::kStream, pem));
}

}  // namespace tavrel
