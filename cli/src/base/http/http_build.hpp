#pragma once
// The three clients the program talks to the lab with, and the headers they share.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"

namespace tavrel {

/// The header `x-request-id` with the run's request id; empty outside a request scope or when
/// the id holds a control byte other than tab (below 32, or 127).
HttpHeaders request_id_headers();

/// "tavrel/" followed by the program's version.
std::string tavrel_user_agent();

/// Which of the program's clients to make.
enum class HttpClientKind {
  kStandard,  // 30 s per request, x-request-id
  kQuick,     // 5 s per request, no default headers
  kStream,    // no overall time-out, x-request-id
};

/// The settings of a client of that kind, trusting the system roots plus the certificates of
/// `pem` (the pinned lab authority) when given. Default headers are taken now, so a client made
/// inside the run's request scope sends its id.
HttpClientSettings lab_client_settings(HttpClientKind kind, std::optional<std::string_view> pem);

/// The system's roots from the file and folder SSL_CERT_FILE and SSL_CERT_DIR name, as the
/// default trust store reads them, into `settings`; nothing set leaves the built-in ones.
void system_trust_from_env(HttpClientSettings& settings, const Env& env);

/// The shared client of a command (30 s, x-request-id). `pem` is the lab authority: its
/// certificates are added as `parse_pem_certificates` reads them, so a text without one (empty,
/// unfinished or undecodable blocks only) adds nothing and the client trusts the system's roots,
/// as it does without a pinned authority. Fails as the factory does (a block that is no X.509
/// certificate is refused there).
std::expected<std::shared_ptr<HttpClient>, ClientBuildError> build_http_client(
    HttpClientFactory& factory, std::optional<std::string_view> pem);
/// The client for short calls (5 s, no default headers).
std::expected<std::shared_ptr<HttpClient>, ClientBuildError> build_quick_http_client(
    HttpClientFactory& factory, std::optional<std::string_view> pem);
/// The client of event streams (no overall time-out, x-request-id).
std::expected<std::shared_ptr<HttpClient>, ClientBuildError> build_stream_http_client(
    HttpClientFactory& factory, std::optional<std::string_view> pem);

/// The real factory: checks the certificates now and loads the curl module on the first
/// request, so runs that send nothing never load libcurl. Stateless; safe from any thread.
HttpClientFactory& curl_client_factory();

}  // namespace tavrel
