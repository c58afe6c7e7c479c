// The real client factory. libcurl (with GnuTLS, Kerberos, LDAP and more behind it) costs
// milliseconds to load, so it lives in a module that is opened only when the first request is
// sent; commands that never reach the network start without it.


#include <filesystem>
#include <mutex>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/program_module.hpp"
#include "cli/src/base/http/curl_module.hpp"
#include "cli/src/base/http/http_build.hpp"

#ifndef TAVREL_CURL_MODULE_BUILD_PATH
#define TAVREL_CURL_MODULE_BUILD_PATH ""
#endif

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
    void* entry = open_program_module(program_module_file("tavrel_curl"),
                                      TAVREL_CURL_MODULE_BUILD_PATH, kCurlModuleEntry, module.error,
                                      ModuleBinding::kLibrariesOnFirstCall);
    module.make = reinterpret_cast<CurlMakeClientFn>(entry);
  });
  return module;
}

// Holds the settings until the first request, then the module's client.
class LazyCurlClient final : public HttpClient {
 public:
  explicit LazyCurlClient(HttpClientSettings settings) : settings_(std::move(settings)) {}

  std::expected<HttpResponse, TransportError> send(const HttpRequest& request) override {
    auto client = real();
    if (!client) return std::unexpected(client.error());
    return (*client)->send(request);
  }

  std::expected<HttpResponseHead, TransportError> stream(const HttpRequest& request,
                                                         const HeadSink& on_head,
                                                         const ChunkSink& on_chunk) override {
    auto client = real();
    if (!client) return std::unexpected(client.error());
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
      return std::unexpected(TransportError{"the HTTP module could not be loaded", {module.error}});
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
    for (const auto& header : settings.default_headers) {
      if (header.name.find_first_of("\r\n:") != std::string::npos ||
          header.value.find_first_of("\r\n") != std::string::npos) {
        return std::unexpected(ClientBuildError{ClientBuildError::Kind::kHttpClient,
                                                "a default header holds a line break"});
      }
    }
    return std::make_shared<LazyCurlClient>(settings);
  }
};

}  // namespace

HttpClientFactory& curl_client_factory() {
  static CurlClientFactory factory;
  return factory;
}

}  // namespace tavrel
