// The real client factory. libcurl (with GnuTLS, Kerberos, LDAP and more behind it) costs
// milliseconds to load, so it lives in a module that is opened only when the first request is
// sent; commands that never reach the network start without it.

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <openssl/x509.h>

#include "cli/src/http/curl_module.hpp"
#include "cli/src/http/http_build.hpp"

#ifndef TAVREL_CURL_MODULE_BUILD_PATH
#define TAVREL_CURL_MODULE_BUILD_PATH ""
#endif

namespace tavrel {

namespace {

constexpr const char* kModuleName = "libtavrel_curl.so";

struct LoadedModule {
  CurlMakeClientFn make = nullptr;
  std::string error;
};

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

// Opened once per process and never closed: clients made by it may live until exit. Only
// the program's own folder and the build tree are searched, never the working folder or an
// environment variable, so nobody can slip another module in.
const LoadedModule& curl_module() {
  static std::once_flag once;
  static LoadedModule module;
  std::call_once(once, [] {
    std::vector<std::filesystem::path> candidates;
    if (auto dir = executable_dir(); !dir.empty()) candidates.push_back(dir / kModuleName);
    if (std::string_view(TAVREL_CURL_MODULE_BUILD_PATH).size() > 0) {
      candidates.emplace_back(TAVREL_CURL_MODULE_BUILD_PATH);
    }
    std::string errors;
    for (const auto& path : candidates) {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) continue;
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        const char* text = dlerror();
        errors = text ? text : path.string();
        continue;
      }
      auto entry = reinterpret_cast<CurlMakeClientFn>(dlsym(handle, kCurlModuleEntry));
      if (!entry) {
        errors = path.string() + ": no entry point";
        continue;
      }
      module.make = entry;
      return;
    }
    module.error = errors.empty() ? std::string(kModuleName) + " not found beside the program" : errors;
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
  std::expected<HttpClient*, TransportError> real() {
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
  std::unique_ptr<HttpClient> real_;
};

class CurlClientFactory final : public HttpClientFactory {
 public:
  std::expected<std::shared_ptr<HttpClient>, ClientBuildError> make(
      const HttpClientSettings& settings) override {
    // Certificates are checked here, where the caller can still report a bad pin as a build
    // error; the module then only has to add them.
    auto check = [](const std::string& der) -> bool {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (!cert) return false;
      X509_free(cert);
      return p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    };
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
