// The curl module: the one place that speaks libcurl. Built as a shared module and opened by
// the program on its first request (see curl_loader.cpp).

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "cli/src/base/http/curl_module.hpp"
#include "cli/src/base/http/credential.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {

namespace {

// What every client offers: the three TLS 1.3 suites, the six ECDHE AEAD TLS 1.2 suites and
// three key-exchange groups.
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384";

// The extra roots are added to the store that curl filled with the system's authorities; the
// CAINFO options would replace those instead.
CURLcode add_trust(CURL*, void* ssl_ctx, void* user) {
  auto* settings = static_cast<const HttpClientSettings*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (const auto* roots = std::get_if<ExtraRoots>(&settings->trust)) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& der : roots->der) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (!cert) return CURLE_SSL_CERTPROBLEM;
      int added = X509_STORE_add_cert(store, cert);
      X509_free(cert);
      if (!added) {
        // The system bundle may already hold the same authority; that is not a failure.
        unsigned long err = ERR_peek_last_error();
        if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return CURLE_SSL_CERTPROBLEM;
        ERR_clear_error();
      }
    }
  } else if (std::holds_alternative<PinnedLeaf>(settings->trust)) {
    // The end-entity certificate must equal the pinned one byte for byte; no authority is
    // needed. The handshake's signatures are still checked by TLS itself.
    SSL_CTX_set_cert_verify_callback(
        ctx,
        [](X509_STORE_CTX* store_ctx, void* arg) -> int {
          const auto* pin = static_cast<const PinnedLeaf*>(arg);
          X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
          unsigned char* der = nullptr;
          int len = leaf ? i2d_X509(leaf, &der) : -1;
          bool same = len >= 0 && static_cast<std::size_t>(len) == pin->der.size() &&
                      std::equal(pin->der.begin(), pin->der.end(), reinterpret_cast<char*>(der));
          OPENSSL_free(der);
          if (!same) {
            X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
          }
          return 1;
        },
        const_cast<PinnedLeaf*>(&std::get<PinnedLeaf>(settings->trust)));
  }
  if (settings->identity) {
    // The client's own certificate, read by the factory: the leaf, the rest of its chain, its key.
    const ClientIdentity& identity = *settings->identity;
    for (std::size_t i = 0; i < identity.chain_der.size(); ++i) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(identity.chain_der[i].data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(identity.chain_der[i].size()));
      if (!cert) return CURLE_SSL_CERTPROBLEM;
      const int used = i == 0 ? SSL_CTX_use_certificate(ctx, cert) : SSL_CTX_add1_chain_cert(ctx, cert);
      X509_free(cert);
      if (used != 1) return CURLE_SSL_CERTPROBLEM;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(identity.key_der.data());
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(identity.key_der.size()));
    if (!key) return CURLE_SSL_CERTPROBLEM;
    const int used = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// What the requests of one client share while they run at once: names looked up and TLS
// sessions, each behind its own lock. Connections stay with their easy handle (which goes back
// to the idle ones after its request): this libcurl cannot share a connection cache between
// threads safely.
class CurlShare {
 public:
  CurlShare() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlShare() {
    if (share_) curl_share_cleanup(share_);
  }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlShare*>(user)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<CurlShare*>(user)->locks_[index(data)].unlock(); }
  static std::size_t index(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::array<std::mutex, kLocks> locks_;
};

// Requests may run at once: each takes an easy handle of its own (an idle one when there is
// one, with the connections it keeps), and the handles share names and TLS sessions.
class CurlClient final : public HttpClient {
 public:
  CurlClient(const HttpClientSettings& settings, CURL* handle)
      : settings_(settings), system_ca_folder_(has_system_ca_folder(handle)) {
    idle_.push_back({handle, std::nullopt});
    for (const std::string& entry : settings_.connect_to) {
      curl_slist* next = curl_slist_append(connect_to_, entry.c_str());
      if (!next) {
        curl_slist_free_all(connect_to_);
        curl_easy_cleanup(handle);
        throw std::bad_alloc();
      }
      connect_to_ = next;
    }
  }
  ~CurlClient() override {
    for (const Idle& idle : idle_) curl_easy_cleanup(idle.handle);
    curl_slist_free_all(connect_to_);
  }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  std::expected<HttpResponse, TransportError> send(const HttpRequest& request) override {
    Transfer t;
    t.cap = request.max_body_bytes.value_or(settings_.max_body_bytes);
    t.collect = true;
    auto ok = perform(request, t);
    if (!ok) return std::unexpected(ok.error());
    HttpResponse response{t.head.status, std::move(t.head.headers), std::move(t.body), t.body_error};
    if (response.body_error) response.body.clear();
    return response;
  }

  std::expected<HttpResponseHead, TransportError> stream(const HttpRequest& request,
                                                         const HeadSink& on_head,
                                                         const ChunkSink& on_chunk) override {
    Transfer t;
    t.cap = request.max_body_bytes.value_or(0);
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;
    auto ok = perform(request, t);
    if (!ok) return std::unexpected(ok.error());
    if (t.body_error && !t.stopped) {
      TransportError error{"the stream broke off", {*t.body_error}};
      error.cut_short = t.cut_short;
      return std::unexpected(error);
    }
    if (!t.head_delivered && !t.stopped && on_head) on_head(t.head);
    return std::move(t.head);
  }

 private:
  struct Transfer {
    CURL* handle = nullptr;
    HttpResponseHead head;
    bool head_complete = false;  // a final (non-1xx) status line and its blank line arrived
    bool head_delivered = false;
    bool collect = false;
    std::size_t cap = 0;  // 0: no cap
    std::size_t received = 0;
    bool over_cap = false;
    bool stopped = false;
    std::string body;
    std::optional<std::string> body_error;
    bool cut_short = false;  // the connection closed before the announced length arrived
    const HeadSink* on_head = nullptr;
    const ChunkSink* on_chunk = nullptr;
    const BodySource* source = nullptr;
    std::optional<std::string> source_error;
    // Why a request that carries a secret in clear was stopped once connected.
    std::optional<std::string> refused_peer;
  };

  // Called once the connection stands (a new or a reused one), before the request goes out on it.
  static int on_connected_in_clear(void* user, char* peer, char*, int, int) {
    const std::string_view address = peer ? std::string_view(peer) : std::string_view();
    if (address == "127.0.0.1" || address == "::1") return CURL_PREREQFUNC_OK;
    static_cast<Transfer*>(user)->refused_peer =
        "the connection reached " + std::string(address.empty() ? "an unknown address" : address) +
        ", not this computer: a secret goes in clear only to 127.0.0.1 or [::1]";
    return CURL_PREREQFUNC_ABORT;
  }

  // Uploads are read a mebibyte at a time, so a large file costs a few reads per second.
  static constexpr long kUploadBufferBytes = 1L << 20;

  static size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto got = (*t->source)(buffer, size * count);
    if (!got) {
      t->source_error = got.error();
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line (after 100 Continue): start the head over.
      t->head.headers.clear();
      t->head_complete = false;
      long status = 0;
      curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
      // curl has not taken the code from this line yet; read it ourselves.
      if (auto space = line.find(' '); space != std::string_view::npos && line.size() >= space + 4) {
        int parsed = 0;
        for (char c : line.substr(space + 1, 3)) parsed = parsed * 10 + (c - '0');
        status = parsed;
      }
      t->head.status = static_cast<std::uint16_t>(status);
    } else if (line.empty()) {
      if (t->head.status >= 200) t->head_complete = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      t->head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * count;
  }

  // Called by curl about once a second and on every read; a set flag aborts the transfer.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->on_head && !t->head_delivered) {
      t->head_delivered = true;
      if (*t->on_head && !(*t->on_head)(t->head)) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    t->received += n;
    if (t->cap > 0 && t->received > t->cap) {
      t->over_cap = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (t->collect) {
      t->body.append(data, n);
    } else if (t->on_chunk && *t->on_chunk && !(*t->on_chunk)(std::string_view(data, n))) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  // The options of a request that vary with its kind, beside its values (address, headers,
  // body, time-out). A handle whose last request was of the same kind had each of them set by it
  // and sets each again now; any other is reset to the defaults and given the client's options
  // first.
  struct Shape {
    std::string method;
    enum class Body { kNone, kEmpty, kInline, kBound, kSource } payload = Body::kNone;
    bool direct = false;
    bool judged_in_clear = false;
    bool follows = false;
    bool cancellable = false;
    bool operator==(const Shape&) const = default;
  };

  struct Idle {
    CURL* handle = nullptr;
    // The kind of the last request the handle sent whole; none: reset before its next one.
    std::optional<Shape> shape;
  };

  // An easy handle for one request, back among the idle ones when it ends.
  class Lease {
   public:
    explicit Lease(CurlClient& client) : client_(client) {
      std::lock_guard lock(client_.mutex_);
      if (!client_.idle_.empty()) {
        idle_ = std::move(client_.idle_.back());
        client_.idle_.pop_back();
      }
      if (!idle_.handle) idle_.handle = curl_easy_init();
    }
    ~Lease() {
      if (!idle_.handle) return;
      std::lock_guard lock(client_.mutex_);
      if (client_.idle_.size() < kIdleHandles) client_.idle_.push_back(std::move(idle_));
      else curl_easy_cleanup(idle_.handle);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return idle_.handle; }
    // True when the handle must be reset for a request of `shape`; from here until `sent`, the
    // handle counts as unknown.
    bool needs_reset(const Shape& shape) {
      const bool same = idle_.shape == shape;
      idle_.shape.reset();
      return !same;
    }
    void sent(Shape shape) { idle_.shape = std::move(shape); }

   private:
    CurlClient& client_;
    Idle idle_;
  };

  // The options every request of this client carries alike; set on a handle after its reset.
  void set_client_options(CURL* h) {
    if (share_.handle()) curl_easy_setopt(h, CURLOPT_SHARE, share_.handle());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A user and password in the address are never sent: libcurl would write them itself, past
    // every rule of the credentials.
    curl_easy_setopt(h, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlClient::on_header);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlClient::on_body);
    if (settings_.connect_timeout)
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::max(*settings_.connect_timeout, std::chrono::milliseconds(1)).count()));
    // The trust hook runs for every new TLS context; the shared CA cache would hand one
    // context's added roots to another, so it is off.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // The system's roots come from the hashed folder alone, where TLS looks up only the issuers
    // that the handshake names: reading and parsing the whole bundle as well costs more than the
    // rest of a request, for the same trust.
    if (system_ca_folder_) curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    if (settings_.system_ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.system_ca_file->c_str());
    if (settings_.system_ca_dir) curl_easy_setopt(h, CURLOPT_CAPATH, settings_.system_ca_dir->c_str());
    if (settings_.receive_buffer_bytes > 0)
      curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(settings_.receive_buffer_bytes));
    if (settings_.low_speed_bytes > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings_.low_speed_bytes));
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.low_speed_time.count()));
    }
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_);
    // TLS 1.2 and 1.3 only, and of those only forward-secret key exchange with AEAD ciphers: a
    // server that would settle for static RSA or CBC with SHA-1 fails the handshake.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_TLS13_CIPHERS, kTls13Suites);
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, kTls12Suites);
    curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, kKeyExchangeGroups);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_trust);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &settings_);
    if (std::holds_alternative<ExtraRoots>(settings_.trust)) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    } else if (std::holds_alternative<PinnedLeaf>(settings_.trust)) {
      // The pin names the exact certificate, which says more than its host names.
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }

  std::expected<void, TransportError> perform(const HttpRequest& request, Transfer& t) {
    Lease lease(*this);
    CURL* h = lease.get();
    if (!h) return std::unexpected(TransportError{"curl_easy_init failed", {}});
    t.handle = h;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    auto free_headers = [&] { curl_slist_free_all(headers); };
    auto add_header = [&](const HttpHeader& header) -> bool {
      // A line break would let a value smuggle in headers of its own.
      if (has_line_break(header.name) || has_line_break(header.value) ||
          header.name.find(':') != std::string::npos || header.name.empty()) {
        return false;
      }
      std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      curl_slist* next = curl_slist_append(headers, line.c_str());
      if (!next) return false;
      headers = next;
      return true;
    };
    for (const auto& header : settings_.default_headers) {
      if (!add_header(header)) {
        free_headers();
        return std::unexpected(TransportError{"invalid request header", {header.name}});
      }
    }
    for (const auto& header : request.headers) {
      if (!add_header(header)) {
        free_headers();
        return std::unexpected(TransportError{"invalid request header", {header.name}});
      }
    }
    // The credential goes only to the address it was bound to, and only as the one header of its
    // name or as the whole body: a request sent elsewhere, or carrying that header or a body
    // besides, is refused unsent.
    const BoundCredential* credential = request.credential ? &*request.credential : nullptr;
    if (credential) {
      const auto named = [&](std::string_view name) {
        return [name](const HttpHeader& header) {
          return header.name.size() == name.size() &&
                 std::equal(header.name.begin(), header.name.end(), name.begin(),
                            [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
        };
      };
      const std::string_view own = credential->in_body() ? std::string_view("Content-Type") : credential->header_name();
      std::string refusal;
      if (credential->url() != request.url) refusal = "the credential was given for another address";
      // Over TLS a secret is safe only with a peer whose certificate was checked.
      else if (std::holds_alternative<Unpinned>(settings_.trust) && !credential->in_clear())
        refusal = "this client checks no certificate: no secret goes over it";
      else if (credential->in_body() && (request.body || request.body_source))
        refusal = "the request holds a body of its own";
      else if (std::any_of(request.headers.begin(), request.headers.end(), named(own)) ||
               std::any_of(settings_.default_headers.begin(), settings_.default_headers.end(), named(own)))
        refusal = "the request holds a " + std::string(own) + " header of its own";
      if (!refusal.empty()) {
        free_headers();
        return std::unexpected(TransportError{"refused before sending", {refusal}});
      }
      const HttpHeader written = credential->in_body() ? HttpHeader{"Content-Type", credential->content_type()}
                                                       : HttpHeader{credential->header_name(), credential->header_value()};
      if (!add_header(written)) {
        free_headers();
        return std::unexpected(TransportError{"invalid request header", {written.name}});
      }
    }
    // Large bodies would otherwise wait for a 100 Continue that some servers never send.
    headers = curl_slist_append(headers, "Expect:");
    // "Name:" with nothing after the colon stops curl sending its own header of that name.
    const bool typed = std::any_of(request.headers.begin(), request.headers.end(), [](const HttpHeader& header) {
      constexpr std::string_view kName = "content-type";
      return header.name.size() == kName.size() &&
             std::equal(kName.begin(), kName.end(), header.name.begin(), [](char want, char have) {
               return want == (have >= 'A' && have <= 'Z' ? static_cast<char>(have - 'A' + 'a') : have);
             });
    });
    if (request.no_implicit_content_type && !typed) headers = curl_slist_append(headers, "Content-Type:");

    // A secret in clear goes directly: a proxy (http_proxy, all_proxy) would read it, and the peer
    // the connection reaches would be the proxy's; so does what is addressed to this computer
    // itself. Over TLS a proxy only sees where the tunnel goes, and the person's proxy rules stay,
    // as they do for what carries no secret elsewhere.
    const bool in_clear = !ascii_lower(std::string_view(request.url).substr(0, 8)).starts_with("https://");
    // curl keeps only an Authorization header with the first host: a body, or a header of another
    // name, it would send on to wherever a redirect points. A request carrying one follows no
    // redirect, and its 3xx answer comes back as it is.
    const bool carried_on = credential && (credential->in_body() || !ascii_iequal(credential->header_name(), "Authorization"));
    Shape shape;
    shape.method = request.method;
    shape.payload = credential && credential->in_body() ? Shape::Body::kBound
                 : request.body_source                ? Shape::Body::kSource
                 : request.body                       ? Shape::Body::kInline
                 : request.method == "POST" || request.method == "PUT" || request.method == "PATCH" ? Shape::Body::kEmpty
                                                                                                      : Shape::Body::kNone;
    shape.direct = in_clear && (credential || loopback_in_clear(request.url));
    shape.judged_in_clear = credential && in_clear;
    shape.follows = settings_.max_redirects > 0 && !carried_on;
    shape.cancellable = request.cancel != nullptr;
    // Reset keeps the handle's own connection cache.
    if (lease.needs_reset(shape)) {
      curl_easy_reset(h);
      set_client_options(h);
    }

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Whatever is not a read goes on a connection of its own: libcurl sends a request again by
    // itself when a kept connection dies before any answer, and the peer may have made the change
    // before it fell. A new connection that dies so is no answer, which its command reports. A
    // change its peer takes twice without harm keeps the kept connection.
    const bool reads = request.method == "GET" || request.method == "HEAD";
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, reads || request.may_repeat ? 0L : 1L);
    if (shape.direct) curl_easy_setopt(h, CURLOPT_PROXY, "");
    // A secret in clear goes only to this computer itself, judged where the connection really
    // went (a `connect_to` entry, a name that resolves elsewhere) just before anything is sent.
    // A libcurl older than the hook (7.80) takes the option as unknown: the secret is then not
    // sent, rather than sent unjudged.
    if (shape.judged_in_clear &&
        (curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &CurlClient::on_connected_in_clear) != CURLE_OK ||
         curl_easy_setopt(h, CURLOPT_PREREQDATA, &t) != CURLE_OK)) {
      free_headers();
      return std::unexpected(TransportError{"refused before sending",
                                            {"this libcurl cannot tell where a connection in clear reached"}});
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (credential && credential->in_body()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(credential->body().size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, credential->body().data());
      if (request.method == "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    } else if (request.body_source) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &CurlClient::on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_length));
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
      t.source = request.body_source.get();
      if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
      if (request.method == "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      // A request of these methods says "no content" with a length of 0: servers and proxies
      // answer one without any length with 400 or 411.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }

    std::optional<std::chrono::milliseconds> timeout = request.timeout ? request.timeout : settings_.timeout;
    if (request.time_left) {
      auto left = std::max(*request.time_left, std::chrono::milliseconds(1));
      timeout = timeout ? std::min(*timeout, left) : left;
    }
    // A long is 32 bits on Windows: a longer limit is the longest it holds, never a wrapped one.
    // None is 0, curl's own "no limit", so that a kept handle drops the last request's.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     timeout ? static_cast<long>(std::min<std::int64_t>(timeout->count(), std::numeric_limits<long>::max()))
                             : 0L);
    if (shape.follows) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(settings_.max_redirects));
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
      // Authorization headers stay with the first host (curl's own rule, kept explicit).
      curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    }
    if (request.cancel) {
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlClient::on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, request.cancel.get());
    }

    CURLcode code = curl_easy_perform(h);
    free_headers();
    // The list and the error buffer are gone: no later use of the handle may find them on it.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    lease.sent(std::move(shape));
    if (code == CURLE_OK) {
      if (!t.head_complete && t.head.status == 0) {
        return std::unexpected(TransportError{"no answer", {}});
      }
      return {};
    }
    if (t.stopped) return {};
    if (t.head_complete) {
      // The status arrived; only the body failed.
      t.cut_short = code == CURLE_PARTIAL_FILE;
      t.body_error = t.over_cap ? "the answer is larger than " + std::to_string(t.cap) + " bytes"
                                : std::string(curl_easy_strerror(code)) + (errbuf[0] ? std::string(": ") + errbuf : "");
      return {};
    }
    if (t.refused_peer) return std::unexpected(TransportError{"refused before sending", {*t.refused_peer}});
    TransportError error{curl_easy_strerror(code), {}};
    if (t.source_error) {
      error.message = "the request's body could not be read";
      error.causes.push_back(*t.source_error);
    } else if (errbuf[0]) {
      std::string detail(errbuf);
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      error.causes.push_back(detail);
    }
    return std::unexpected(error);
  }

  // The folder of hashed system roots that this libcurl was built to use, when it is there;
  // without one the bundle file stays the source of the system's roots.
  static bool has_system_ca_folder(CURL* handle) {
    char* folder = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &folder) != CURLE_OK || folder == nullptr ||
        *folder == '\0') {
      return false;
    }
    // A plain stat: the C++ library's file system part would bring its locale machinery into the
    // module, four fifths of the bytes hashed before each opening.
    struct stat st {};
    return ::stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
  }

  static constexpr std::size_t kIdleHandles = 64;

  HttpClientSettings settings_;
  bool system_ca_folder_ = false;
  CurlShare share_;
  // The `connect_to` entries, made once; every handle of the client points at them.
  curl_slist* connect_to_ = nullptr;
  std::mutex mutex_;
  std::vector<Idle> idle_;
};

}  // namespace

}  // namespace tavrel

extern "C" __attribute__((visibility("default"))) tavrel::HttpClient* tavrel_curl_make_client(
    const tavrel::HttpClientSettings* settings, std::string* error) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) {
    *error = curl_easy_strerror(global);
    return nullptr;
  }
  CURL* handle = curl_easy_init();
  if (!handle) {
    *error = "curl_easy_init failed";
    return nullptr;
  }
  try {
    return new tavrel::CurlClient(*settings, handle);
  } catch (const std::exception& e) {
    curl_easy_cleanup(handle);
    *error = e.what();
    return nullptr;
  }
}
