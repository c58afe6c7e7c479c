// The fake registry on cpp-httplib's TLS server; bodies go out chunked so that the registry,
// not the library, decides what a Range request gets.

#include "testing/fake_registry.hpp"

#include <httplib.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "testing/test_ca.hpp"

namespace tavrel::testing {

namespace {

// The inner cast matters for bytes above 127: where char is signed they would be negative, which
// tolower does not accept.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Standard padded base64: three bytes are packed into 24 bits and read out as four groups of six.
// For "hi" the bits of 0x68 0x69 are filled up with zeros and split into 26, 6 and 36, giving
// "aGk" and one '=' for the missing byte.
std::string base64(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The test adds to `i` because in.size() - 2 would wrap around for an input shorter than two
  // bytes.
  while (i + 2 < in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
    i += 3;
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

std::optional<std::string> RegistryRequest::header(const std::string& name) const {
  // record() stores the names in lower case, so lowering the wanted name makes the lookup work
  // whatever its case.
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// What the route handlers and the test share. The mutex covers behaviour, blobs, files, log and
// token_count. `sent` and `stopping` are atomic since the body callbacks use them without the
// lock, and `port` is set before the server thread starts. Handlers and callbacks hold a plain
// pointer to this object, so the thread must be joined before it goes.
struct FakeRegistry::State {
  httplib::SSLServer server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  RegistryBehaviour behaviour;
  std::map<std::string, std::string> blobs;
  std::map<std::string, std::filesystem::path> files;
  std::vector<RegistryRequest> log;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> stopping{false};
  int token_count = 0;

  State(const TestCa& ca) : server(ca.leaf_path().c_str(), ca.leaf_key_path().c_str()) {}

  // Returns a copy, so a request keeps the behaviour it began with, even when the test changes it
  // halfway through a download. It takes the mutex, so callers must not hold it.
  RegistryBehaviour current() {
    std::lock_guard lock(mutex);
    return behaviour;
  }

  // Handlers call this first, so requests that are then refused or redirected are in the log as
  // well. The query is kept as it was sent, without decoding.
  void record(const httplib::Request& req) {
    RegistryRequest r;
    r.method = req.method;
    r.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) r.headers.emplace(lower(name), value);
    r.host = r.header("host").value_or("");
    std::lock_guard lock(mutex);
    log.push_back(std::move(r));
  }

  std::string base(const std::string& host_name) const { return "https://" + host_name + ":" + std::to_string(port); }

  void serve_token(const httplib::Request& req, httplib::Response& res) {
    record(req);
    RegistryBehaviour b = current();
    if (!b.token_login.empty()) {
      // Basic credentials are the base64 of "user:password", so token_login must hold both parts
      // joined in that form.
      const std::string expected = "Basic " + base64(b.token_login);
      if (req.get_header_value("Authorization") != expected) {
        res.status = b.token_refusal;
        return;
      }
    }
    // Locked only now because current() above locks the same mutex. Refused logins have returned
    // by this point, so the count and the numbers in "tok-1", "tok-2" cover granted tokens; a
    // token_body replaces the text but is still counted.
    std::lock_guard lock(mutex);
    ++token_count;
    res.set_content(b.token_body.value_or("{\"token\":\"tok-" + std::to_string(token_count) + "\"}"), "application/json");
  }

  // The blob's bytes, or none.
  std::optional<std::string> bytes_of(const std::string& digest) {
    std::lock_guard lock(mutex);
    if (auto it = blobs.find(digest); it != blobs.end()) return it->second;
    if (auto it = files.find(digest); it != files.end()) return std::string();  // streamed from the file
    return std::nullopt;
  }

  // Checks the token, then redirects, then finds the blob, applies the range and streams.
  // `storage` marks the target of a redirect: it skips the first two steps, so it needs no token
  // and does not redirect again.
  void serve_blob(const httplib::Request& req, httplib::Response& res, const std::string& digest, bool storage) {
    record(req);
    RegistryBehaviour b = current();
    if (!storage && b.require_token) {
      auto auth = req.get_header_value("Authorization");
      // Any token starting with "tok-" passes, including ones handed out earlier; reject_tokens is
      // the way to make them fail.
      if (auth.rfind("Bearer tok-", 0) != 0 || b.reject_tokens) {
        res.status = 401;
        std::string realm = b.redirect_token ? base("127.0.0.1") + "/token-redirect" : base("127.0.0.1") + "/token";
        res.set_header("WWW-Authenticate",
                       b.challenge.value_or("Bearer realm=\"" + realm +
                                            "\",service=\"registry\",scope=\"repository:devvm/devvm-image:pull\""));
        return;
      }
    }
    // Wins over redirect_blobs when both are set. The port is the TLS one, so a client that
    // follows this plain http address gets no blob from it.
    if (!storage && b.redirect_to_http) {
      res.status = 307;
      res.set_header("Location", "http://127.0.0.1:" + std::to_string(port) + "/storage/" + digest);
      return;
    }
    if (!storage && b.redirect_blobs) {
      res.status = 307;
      res.set_header("Location", base("localhost") + "/storage/" + digest + "?sig=1");
      return;
    }
    std::string memory;
    std::filesystem::path file;
    std::uint64_t size = 0;
    {
      std::lock_guard lock(mutex);
      // Bytes in memory win when a digest is in both maps. They are copied under the lock, so
      // replacing the blob does not alter a running download. For a file only the path and size
      // are taken, and a non-empty `file` later selects streaming from disk.
      if (auto it = blobs.find(digest); it != blobs.end()) {
        memory = it->second;
        size = memory.size();
      } else if (auto f = files.find(digest); f != files.end()) {
        file = f->second;
        size = std::filesystem::file_size(file);
      } else {
        res.status = 404;
        return;
      }
    }
    std::uint64_t offset = 0;
    const std::string range = req.get_header_value("Range");
    if (!b.ignore_range && range.rfind("bytes=", 0) == 0) {
      // Only the start is read, and the reply runs to the end of the blob: "bytes=400-" on 1000
      // bytes gives offset 400 and "bytes 400-999/1000". With ignore_range the offset stays 0 and
      // the whole blob goes out with a 200.
      offset = std::stoull(range.substr(6));
      if (offset > size) {
        res.status = 416;
        return;
      }
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" +
                                          std::to_string(size));
    } else {
      res.status = 200;
    }
    // The stream and counters are shared pointers because the callbacks run after this function
    // has returned and must be copyable, which an ifstream is not.
    auto stream = std::make_shared<std::ifstream>();
    if (!file.empty()) {
      stream->open(file, std::ios::binary);
      stream->seekg(static_cast<std::streamoff>(offset));
    }
    // `position` is the place in the blob, `answered` the bytes of this reply: for a range from
    // 400 they start at 400 and 0. The cut and stall limits use the second, so they apply anew to
    // a resumed download.
    auto position = std::make_shared<std::uint64_t>(offset);
    auto answered = std::make_shared<std::uint64_t>(0);
    // The blob's next `n` bytes from `at`, read from its file as they are sent.
    auto next_piece = [memory, stream, use_file = !file.empty()](std::uint64_t at, std::uint64_t n) {
      std::string piece;
      if (use_file) {
        // `at` is not used for a file: the stream already stands at the offset and moves on with
        // each read, so pieces must be asked for in order and without gaps.
        piece.resize(static_cast<std::size_t>(n));
        stream->read(piece.data(), static_cast<std::streamsize>(n));
      } else {
        piece = memory.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
      }
      return piece;
    };
    if (b.announced_length) {
      res.set_content_provider(
          static_cast<std::size_t>(*b.announced_length), "application/octet-stream",
          [this, next_piece, position, size](std::size_t, std::size_t, httplib::DataSink& sink) {
            // When more was announced than the blob holds, the client is left waiting for the
            // missing bytes until stop(), instead of seeing the body end.
            if (*position >= size) {
              while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
              return false;
            }
            const std::uint64_t n = std::min<std::uint64_t>(1u << 20, size - *position);
            const std::string piece = next_piece(*position, n);
            if (!sink.write(piece.data(), piece.size())) return false;
            *position += n;
            sent += n;
            return true;
          });
      return;
    }
    res.set_chunked_content_provider(
        "application/octet-stream",
        [this, b, next_piece, position, answered, size](std::size_t, httplib::DataSink& sink) {
          if (*position >= size) {
            // The client has all the bytes by now, but without sink.done() the closing chunk is
            // not sent, so it cannot know that the body is complete.
            if (b.hold_open_at_end) {
              while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
              return false;
            }
            sink.done();
            return true;
          }
          std::uint64_t n = std::min<std::uint64_t>(b.chunk_bytes, size - *position);
          // Shortens the piece to land exactly on the limit. With chunk_bytes 64 and cut_after 100
          // the pieces are 64, 36 and then 0. The inner min keeps the unsigned subtraction from
          // going below zero.
          if (b.cut_after) n = std::min<std::uint64_t>(n, *b.cut_after - std::min(*b.cut_after, *answered));
          if (b.stall_after) n = std::min<std::uint64_t>(n, *b.stall_after - std::min(*b.stall_after, *answered));
          if (n == 0) {
            // Reaching cut_after ends the connection by returning false; otherwise the reply
            // stalls until stop(). If both limits are equal, the cut wins.
            if (b.cut_after && *answered >= *b.cut_after) return false;  // the connection is cut
            while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
          }
          const std::string piece = next_piece(*position, n);
          if (b.chunk_pause.count() > 0) std::this_thread::sleep_for(b.chunk_pause);
          if (!sink.write(piece.data(), piece.size())) return false;
          *position += n;
          *answered += n;
          // Adds up over all replies, and only after the sink took the piece; it does not show
          // that the client has read it.
          sent += n;
          return true;
        });
  }
};

FakeRegistry::FakeRegistry(const TestCa& ca, RegistryBehaviour behaviour) : state_(std::make_unique<State>(ca)) {
  state_->behaviour = behaviour;
  State* s = state_.get();
  s->server.Get(R"(/v2/(.+)/blobs/(sha256:[0-9a-f]+))", [s](const httplib::Request& req, httplib::Response& res) {
    s->serve_blob(req, res, req.matches[2], false);
  });
  s->server.Get(R"(/storage/(sha256:[0-9a-f]+))", [s](const httplib::Request& req, httplib::Response& res) {
    s->serve_blob(req, res, req.matches[1], true);
  });
  s->server.Get("/token", [s](const httplib::Request& req, httplib::Response& res) { s->serve_token(req, res); });
  s->server.Get("/token-redirect", [s](const httplib::Request& req, httplib::Response& res) {
    s->record(req);
    res.status = 307;
    res.set_header("Location", s->base("localhost") + "/token?" + req.target.substr(req.target.find('?') + 1));
  });
  s->server.set_keep_alive_max_count(100);
  // Binding here, before the thread starts, fixes the port chosen by the system, so the handlers
  // and host() can use it without a lock.
  s->port = s->server.bind_to_any_port("127.0.0.1");
  s->thread = std::thread([s] { s->server.listen_after_bind(); });
  while (!s->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeRegistry::~FakeRegistry() { stop(); }

// The digest is not checked against the bytes, so a test can serve content that does not match it.
// To be reachable it must fit the routes: "sha256:" and lower-case hex digits.
void FakeRegistry::add_blob(const std::string& digest, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->blobs[digest] = std::move(bytes);
}

// Keeps just the path. The file is measured and opened for each request and read piece by piece,
// so it must exist unchanged while it is served, and a large blob need not fit in memory.
void FakeRegistry::add_blob_file(const std::string& digest, const std::filesystem::path& file) {
  std::lock_guard lock(state_->mutex);
  state_->files[digest] = file;
}

void FakeRegistry::set_behaviour(const RegistryBehaviour& behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->behaviour = behaviour;
}

std::string FakeRegistry::host() const { return "127.0.0.1:" + std::to_string(state_->port); }
int FakeRegistry::port() const { return state_->port; }

std::vector<RegistryRequest> FakeRegistry::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::uint64_t FakeRegistry::bytes_sent() const { return state_->sent.load(); }

void FakeRegistry::stop() {
  // The exchange lets only the first call through, so the destructor may follow an explicit
  // stop(). The flag must be set before the join: callbacks that hold a reply open wait for it,
  // and the server thread could not finish while they sleep.
  if (!state_ || state_->stopping.exchange(true)) return;
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace tavrel::testing
