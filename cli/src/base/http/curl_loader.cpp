// The real client factory. libcurl (with GnuTLS, Kerberos, LDAP and more behind it) costs
// milliseconds to load, so it lives in a module that is opened only when the first request is
// sent; commands that never reach the network start without it.


#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/program_module.hpp"
#include "cli/src/base/http/curl_module.hpp"
#include "cli/src/base/http/given_url.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/http/request_host_check.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/text/pem.hpp"

namespace tavrel {

namespace {

struct LoadedModule {
  CurlMakeClientFn make = nullptr;
  std::string error;
};

// Opened once per process and never closed: clients made by it may live until exit. Binding
// every function of the two dozen libraries behind libcurl (Kerberos, GMP, RTMP among them) at
// opening would cost a tenth of a request, for functions a request never calls; the module's
// own references are still bound at opening, so a libcurl without one fails here, named.
const LoadedModule& curl_module() {
  static std::once_flag once;
  static LoadedModule module;
  std::call_once(once, [] {
    void* entry = open_program_module({"tavrel_curl", "HTTP"}, kCurlModuleEntry, module.error,
                                      ModuleBinding::kLibrariesOnFirstCall);
    module.make = reinterpret_cast<CurlMakeClientFn>(entry);
  });
  return module;
}

// The test kit's check; none in the program.
std::atomic<RequestHostCheck> request_host_check{nullptr};

// Where a request to `url` would connect: the host of the first `connect_to` entry for its
// host (any port: a pass over several ports is the kit's own), else the host itself.
std::string_view looked_up_host(std::string_view url, const std::vector<std::string>& connect_to) {
  const std::string_view host = url_host(url);
  for (const std::string& entry : connect_to) {
    // "host:port:address:port"; an empty host stands for every host.
    const std::string_view text(entry);
    const auto first = text.find(':');
    if (first == std::string_view::npos) continue;
    const std::string_view from = text.substr(0, first);
    const auto second = text.find(':', first + 1);
    if (second == std::string_view::npos || (!from.empty() && from != host)) continue;
    std::string_view to = text.substr(second + 1);
    if (to.starts_with('[')) {
      const auto close = to.find(']');
      return close == std::string_view::npos ? to : to.substr(1, close - 1);
    }
    return to.substr(0, to.find(':'));
  }
  return host;
}

std::optional<TransportError> refused_host(const HttpRequest& request, const HttpClientSettings& settings) {
  const RequestHostCheck check = request_host_check.load();
  if (check == nullptr) return std::nullopt;
  // Another scheme is refused by the client itself, and an address without a host is never
  // looked up.
  const std::string_view url = request.url;
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos && url.substr(0, scheme) != "http" && url.substr(0, scheme) != "https")
    return std::nullopt;
  const std::string_view host = looked_up_host(url, settings.connect_to);
  // A host with a space or a control byte is refused by the client's own reading of the address.
  const bool malformed =
      std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
  if (host.empty() || malformed || check(host)) return std::nullopt;
  return TransportError{"refused before sending", {std::string(host) + " is not a host of this machine"}};
}

// An address that still holds a user and password would have libcurl send them itself, as Basic,
// to wherever it leads and in clear: only a `GivenUrl` takes them out, as a credential the
// secrets rule judged.
std::optional<TransportError> refused_user_info(const HttpRequest& request) {
  if (!find_url_user_info(request.url)) return std::nullopt;
  return TransportError{"refused before sending", {"the address holds a user and password (" +
                                                   url_user_info_masked(request.url) + ")"}};
}

// What a request's credential carries is masked in everything the program shows from now on,
// whatever a peer does with it.
void remember_credential(const HttpRequest& request) {
  if (request.credential) remember_sent_secrets(request.credential->secrets());
}

// Holds the settings until the first request, then the module's client.
class LazyCurlClient final : public HttpClient {
 public:
  explicit LazyCurlClient(HttpClientSettings settings) : settings_(std::move(settings)) {}

  std::expected<HttpResponse, TransportError> send(const HttpRequest& request) override {
    if (auto refused = refused_user_info(request)) return std::unexpected(std::move(*refused));
    if (auto refused = refused_host(request, settings_)) return std::unexpected(std::move(*refused));
    auto client = real();
    if (!client) return std::unexpected(client.error());
    remember_credential(request);
    return (*client)->send(request);
  }

  std::expected<HttpResponseHead, TransportError> stream(const HttpRequest& request,
                                                         const HeadSink& on_head,
                                                         const ChunkSink& on_chunk) override {
    if (auto refused = refused_user_info(request)) return std::unexpected(std::move(*refused));
    if (auto refused = refused_host(request, settings_)) return std::unexpected(std::move(*refused));
    auto client = real();
    if (!client) return std::unexpected(client.error());
    remember_credential(request);
    return (*client)->stream(request, on_head, on_chunk);
  }

 private:
  // The first request makes the real client; requests that come at once wait for it, so that
  // one client serves them all.
  std::expected<HttpClient*, TransportError> real() {
    std::lock_guard lock(mutex_);
    if (real_) return real_.get();
    const auto& module = curl_module();
    if (!module.make) {
      return std::unexpected(TransportError{module.error, {}, true});
    }
    std::string error;
    HttpClient* made = module.make(&settings_, &error);
    if (!made) return std::unexpected(TransportError{"the HTTP client could not be set up", {error}});
    real_.reset(made);
    return made;
  }

  HttpClientSettings settings_;
  std::mutex mutex_;
  std::unique_ptr<HttpClient> real_;
};

class CurlClientFactory final : public HttpClientFactory {
 public:
  std::expected<std::shared_ptr<HttpClient>, ClientBuildError> make(
      const HttpClientSettings& settings) override {
    // Certificates are checked here, where the caller can still report a bad pin as a build
    // error; the module then only has to add them.
    auto check = [](const std::string& der) { return is_x509_der(der); };
    if (const auto* roots = std::get_if<ExtraRoots>(&settings.trust)) {
      for (const auto& der : roots->der) {
        if (!check(der)) {
          return std::unexpected(ClientBuildError{ClientBuildError::Kind::kTlsSetup,
                                                  "an extra root certificate is not valid X.509"});
        }
      }
    } else if (const auto* pin = std::get_if<PinnedLeaf>(&settings.trust)) {
      if (!check(pin->der)) {
        return std::unexpected(ClientBuildError{ClientBuildError::Kind::kTlsSetup,
                                                "the pinned certificate is not valid X.509"});
      }
    }
    HttpClientSettings made = settings;
    if (made.identity) {
      auto chain = read_pem_certificate_chain(made.identity->chain_pem);
      if (!chain) {
        return std::unexpected(ClientBuildError{ClientBuildError::Kind::kTlsSetup,
                                                "the client certificate chain: " + chain.error()});
      }
      for (const auto& der : *chain) {
        if (!check(der)) {
          return std::unexpected(ClientBuildError{ClientBuildError::Kind::kTlsSetup,
                                                  "a client certificate is not valid X.509"});
        }
      }
      auto key = read_pem_private_key(made.identity->key_pem);
      if (!key) {
        return std::unexpected(ClientBuildError{ClientBuildError::Kind::kTlsSetup, "the client key: " + key.error()});
      }
      if (!*key) {
        return std::unexpected(ClientBuildError{ClientBuildError::Kind::kTlsSetup, "the client key text holds no private key"});
      }
      made.identity->chain_der = std::move(*chain);
      made.identity->key_der = std::move((*key)->der);
    }
    for (const auto& header : settings.default_headers) {
      if (header.name.find_first_of("\r\n:") != std::string::npos ||
          header.value.find_first_of("\r\n") != std::string::npos) {
        return std::unexpected(ClientBuildError{ClientBuildError::Kind::kHttpClient,
                                                "a default header holds a line break"});
      }
    }
    return std::make_shared<LazyCurlClient>(std::move(made));
  }
};

}  // namespace

HttpClientFactory& curl_client_factory() {
  static CurlClientFactory factory;
  return factory;
}

void set_request_host_check(RequestHostCheck check) { request_host_check.store(check); }

std::string_view url_host(std::string_view url) {
  // Without a scheme the client takes the address as http's.
  const auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string_view() : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

}  // namespace tavrel
