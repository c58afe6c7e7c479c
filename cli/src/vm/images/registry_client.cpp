// One blob transfer per call: a worker thread runs the request (and the token exchange a 401
// asks for) and pumps the body through a channel of at most 16 chunks to the reader.

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/vm/images/registry_client.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

// Downloads registry blobs on a worker thread and keeps short-lived registry logins on disk for
// container tools. query_registry starts the worker, waits for its single answer and hands back a
// BlobReader; from then on the body passes through the BlobChannel both sides share under its
// mutex. The login half writes config.json into a folder guarded by a lock file beside it, records
// both in g_live_logins until remove_registry_login, and sweeps folders whose lock is free. The
// two halves meet in read_registry_login, which reads such a folder for a transfer. PCRE2 needs
// its code unit width defined before its header.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/os_random.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/base/http/http_status.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/hex.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/host/ending_signals.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"

#include "cli/src/vm/images/new_file.hpp"

namespace tavrel {

// The two channels of one transfer: the single answer and the bounded body stream.
struct BlobChannel {
  // Bounds the number of chunks, not their bytes: the memory held also depends on how large the
  // client's pieces are.
  static constexpr std::size_t kCapacity = 16;
  struct Data { std::string bytes; };
  // Marks a body that came whole. A queue that runs dry without it means the transfer broke off.
  struct End {};
  struct Error { std::string text; };
  using Chunk = std::variant<Data, End, Error>;

  // Guards the fields below except the flag behind cancel, which is atomic because the running
  // request looks at it without this lock.
  std::mutex mutex;
  // Sender, reader and query_registry wait on this one variable for different conditions, so
  // changes wake them all with notify_all.
  std::condition_variable changed;
  // The answer: none yet, "" for answered, else the failure text.
  std::optional<std::optional<std::string>> answer;
  // The body bytes from the caller's offset on that the answer's Content-Length announces.
  std::optional<std::uint64_t> announced;
  // Set even when the transfer threw, so that nobody waits for a chunk or an answer that will not
  // come.
  bool worker_done = false;
  bool receiver_closed = false;
  std::deque<Chunk> chunks;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  // Blocks while the queue is full; false when the reader is gone.
  bool send(Chunk chunk) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return receiver_closed || chunks.size() < kCapacity; });
    // A closed reader wins over free room: close_receiver empties the queue, and a chunk added
    // after that would have no taker.
    if (receiver_closed) return false;
    chunks.push_back(std::move(chunk));
    changed.notify_all();
    return true;
  }
  void answer_with(std::optional<std::string> failure) {
    std::lock_guard lock(mutex);
    // The first answer stands. An empty failure still fills the outer optional, and that is how
    // "answered" differs from "no answer yet".
    if (!answer) answer = std::move(failure);
    changed.notify_all();
  }
  void worker_ended() {
    std::lock_guard lock(mutex);
    worker_done = true;
    changed.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex);
    receiver_closed = true;
    // Queue and flag are both needed: the flag stops a request waiting on the network, the wake-up
    // below frees a worker blocked in send.
    cancel->store(true);
    chunks.clear();
    changed.notify_all();
  }
};

namespace {

std::string summarize(const TransportError& error) { return error.text(); }

// Everything a worker needs; copied into the thread.
struct Transfer {
  std::shared_ptr<HttpClient> client;
  std::string blob_url;
  std::string digest;
  std::uint64_t offset = 0;
  // User name and secret for the token service; without them the token is asked for anonymously.
  std::optional<std::pair<std::string, std::string>> login;
};

// The state of one blob request's answer as its sinks see it.
struct BlobAnswerState {
  HttpResponseHead head;
  bool answered = false;       // 200 or 206 delivered to the caller
  // Set when the reader closed and also after a broken download, since in both cases no End may
  // follow.
  bool reader_gone = false;
  // Bytes still to be dropped from the front of the body, when the registry sends the blob from
  // its start.
  std::uint64_t skip = 0;
};

// Content-Length as digits only, fitting in 64 bits; none otherwise.
std::optional<std::uint64_t> content_length(const HttpHeaders& headers) {
  auto value = find_header(headers, "Content-Length");
  if (!value) return std::nullopt;
  const std::string_view digits = trim_ascii_space(*value);
  // The largest 64-bit number has 20 digits, so longer text is refused, leading zeros included.
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With n at
    // 1844674407370955161 a last digit of 5 gives exactly UINT64_MAX and passes; a 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Sends one blob request; on 200/206 answers the caller and pumps the body.
std::expected<BlobAnswerState, TransportError> send_blob_request(const Transfer& t, BlobChannel& channel,
                                                                 const std::optional<std::string>& token) {
  // Returns an error just for a request that failed before its head was accepted. After that the
  // caller already has its answer, so a later failure travels through the channel as an Error
  // chunk.
  HttpRequest request;
  request.url = t.blob_url;
  if (token) {
    // The pull token goes to the registry over TLS only.
    auto to = SecretDestination::check_tls(t.blob_url);
    if (!to) return std::unexpected(TransportError{"refused before sending", {to.error()}});
    attach_credential(request, *to, Credential::bearer(*token));
  }
  // An open-ended range: offset 1000 asks for "bytes=1000-", from byte 1000 to the blob's end.
  if (t.offset > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(t.offset) + "-"});
  request.cancel = channel.cancel;
  BlobAnswerState state;
  auto on_head = [&](const HttpResponseHead& head) {
    // Kept for refused statuses as well: run_blob_transfer needs the status and, after a 401, the
    // challenge header.
    state.head = head;
    if (head.status != 200 && head.status != 206) return false;
    // A 200 means the range was not applied and the body starts at byte 0, so the first offset
    // bytes must be dropped; a 206 starts where asked.
    state.skip = head.status == 200 ? t.offset : 0;
    state.answered = true;
    if (auto length = content_length(head.headers)) {
      const std::lock_guard lock(channel.mutex);
      // With offset 1000, a 200 of length 5000 announces 4000, and a 206 of length 4000 announces
      // 4000 too. The min keeps a body shorter than the skip at 0 instead of wrapping round.
      channel.announced = *length - std::min(*length, state.skip);
    }
    // Comes after the length is stored, so announced_length is settled by the time query_registry
    // returns the reader.
    channel.answer_with(std::nullopt);
    return true;
  };
  auto on_chunk = [&](std::string_view piece) {
    if (state.skip > 0) {
      // A skip may span pieces: with 1000 to drop and two pieces of 600, the first goes whole and
      // the second loses 400 and passes on 200.
      const std::uint64_t dropped = std::min<std::uint64_t>(state.skip, piece.size());
      state.skip -= dropped;
      piece.remove_prefix(static_cast<std::size_t>(dropped));
    }
    // The bytes are copied because the view belongs to the client. send blocks while the queue is
    // full, which slows the download to the reader's pace.
    if (!channel.send(BlobChannel::Data{std::string(piece)})) {
      state.reader_gone = true;
      return false;
    }
    return true;
  };
  auto head = t.client->stream(request, on_head, on_chunk);
  if (!head) {
    if (state.answered) {
      // After a cancel the reader has closed the channel itself, so there is nobody to tell.
      if (!channel.cancel->load()) channel.send(BlobChannel::Error{"the download broke: " + summarize(head.error())});
      state.reader_gone = true;  // nothing more to send either way
      return state;
    }
    return std::unexpected(head.error());
  }
  if (!state.answered) state.head = *head;
  return state;
}

// The token the challenge's realm gives, or the failure text.
std::expected<std::string, std::string> fetch_registry_token(const Transfer& t, std::string_view challenge) {
  auto params = parse_bearer_challenge(challenge);
  if (!params) return std::unexpected("the registry refused the request and asks for no bearer token");
  std::optional<std::string> realm;
  std::string query;
  for (const auto& [name, value] : *params) {
    // The first realm counts, while repeated service and scope values are all passed on in their
    // order.
    if (name == "realm" && !realm) realm = value;
    if (name == "service" || name == "scope") {
      if (!query.empty()) query += "&";
      query += percent_encode(name) + "=" + percent_encode(value);
    }
  }
  if (!realm) return std::unexpected("the registry's challenge names no realm");
  HttpRequest request;
  request.url = *realm;
  // The realm may carry a query of its own: "R" becomes "R?service=..." and "R?x=1" becomes
  // "R?x=1&service=...".
  if (!query.empty()) request.url += (realm->find('?') == std::string::npos ? "?" : "&") + query;
  // The token answer is held in memory as a whole, so it is capped at 1 MiB.
  request.max_body_bytes = 1u << 20;
  if (t.login) {
    // The login goes to the realm: never in clear, whatever the registry asks.
    auto to = SecretDestination::check_tls(request.url);
    if (!to) return std::unexpected("the registry's challenge names a realm that is not https: refusing to send the login there");
    attach_credential(request, *to, Credential::basic(t.login->first, t.login->second));
  }
  auto answer = t.client->send(request);
  if (!answer) return std::unexpected("the registry's token service did not answer: " + summarize(answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected("the registry's token service answered " + status_text(answer->status));
  }
  // A good status can still come with a body that broke off; this is checked before parsing so
  // that a cut body is not reported as bad JSON.
  if (answer->body_error) return std::unexpected("the registry's token service did not answer: " + *answer->body_error);
  return read_registry_token(answer->body);
}

// A header value with a byte outside visible ASCII and tab counts as empty.
std::string visible_header(const HttpHeaders& headers, std::string_view name) {
  auto value = find_header(headers, name);
  // A missing header and an unusable one both come back empty, which parse_bearer_challenge then
  // refuses.
  if (!value) return {};
  for (char c : *value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return {};
  }
  return std::string(*value);
}

void run_blob_transfer(const Transfer& t, BlobChannel& channel) {
  auto first = send_blob_request(t, channel, std::nullopt);
  if (!first) return channel.answer_with("the registry did not answer: " + summarize(first.error()));
  BlobAnswerState state = std::move(*first);
  // The first request goes out without a token, and a 401 leads to one exchange and one retry. A
  // second 401 falls through to the failure below, so there is no loop.
  if (!state.answered && state.head.status == 401) {
    auto token = fetch_registry_token(t, visible_header(state.head.headers, "WWW-Authenticate"));
    if (!token) return channel.answer_with(token.error());
    auto second = send_blob_request(t, channel, *token);
    if (!second) return channel.answer_with("the registry did not answer: " + summarize(second.error()));
    state = std::move(*second);
  }
  if (!state.answered) {
    return channel.answer_with("the registry answered " + status_text(state.head.status) + " for " + t.digest);
  }
  // End is sent after a full body alone; after a break the Error chunk is already the last one.
  if (!state.reader_gone) channel.send(BlobChannel::End{});
}

}  // namespace

BlobReader::BlobReader(std::shared_ptr<BlobChannel> channel, std::unique_ptr<std::thread> worker)
    : channel_(std::move(channel)), worker_(std::move(worker)) {}

BlobReader::~BlobReader() {
  // finish has already joined the worker and let go of the channel, so nothing is left to do.
  if (!channel_) return;
  channel_->close_receiver();
  // Released without finish: the worker ends by itself at its next chance.
  if (worker_ && worker_->joinable()) worker_->detach();
}

std::expected<std::size_t, std::string> BlobReader::read(char* buffer, std::size_t size) {
  // Returns as soon as some bytes are there, so a read may give fewer than size. With a size above
  // 0, a result of 0 means the end. The loop also steps over empty chunks, such as a piece that
  // the skip used up.
  while (true) {
    if (index_ < chunk_.size()) {
      const std::size_t n = std::min(size, chunk_.size() - index_);
      std::copy_n(chunk_.data() + index_, n, buffer);
      index_ += n;
      return n;
    }
    if (complete_) return 0;
    std::unique_lock lock(channel_->mutex);
    // Queued chunks are taken before worker_done matters, so a worker that has already ended loses
    // nothing it sent.
    channel_->changed.wait(lock, [&] { return !channel_->chunks.empty() || channel_->worker_done; });
    if (channel_->chunks.empty()) return std::unexpected(std::string("the download stopped before the blob's end"));
    BlobChannel::Chunk next = std::move(channel_->chunks.front());
    channel_->chunks.pop_front();
    // There is room again: this wakes a worker that waits in send.
    channel_->changed.notify_all();
    lock.unlock();
    if (auto* data = std::get_if<BlobChannel::Data>(&next)) {
      chunk_ = std::move(data->bytes);
      index_ = 0;
    } else if (std::holds_alternative<BlobChannel::End>(next)) {
      complete_ = true;
      return 0;
    } else {
      return std::unexpected(std::get<BlobChannel::Error>(next).text);
    }
  }
}

std::optional<std::uint64_t> BlobReader::announced_length() const {
  // None after finish, and none when Content-Length was absent or not a plain number.
  if (!channel_) return std::nullopt;
  const std::lock_guard lock(channel_->mutex);
  return channel_->announced;
}

// Call it once and as the last use, since it lets go of the channel that read waits on. It is true
// if read reached the end marker: a caller who took the last byte but did not go on to the read
// that returns 0 gets false.
bool BlobReader::finish() {
  channel_->close_receiver();
  // The channel was closed first, so a worker blocked on a full queue wakes up; joining before
  // that could wait for good.
  if (worker_ && worker_->joinable()) worker_->join();
  worker_.reset();
  channel_.reset();
  chunk_.clear();
  return complete_;
}

HttpRegistryBlobs::HttpRegistryBlobs(HttpClientFactory& factory, const Env& env, std::chrono::seconds stall_limit)
    : factory_(factory) {
  settings_.user_agent = tavrel_user_agent();
  // No limit on the whole transfer, because a large blob may rightly take long; stall_limit is set
  // below for the slow case instead.
  settings_.timeout = std::nullopt;
  settings_.trust = ExtraRoots{};
  settings_.max_body_bytes = 0;
  settings_.max_redirects = 5;
  settings_.low_speed_bytes = 1024;
  settings_.low_speed_time = stall_limit;
  system_trust_from_env(settings_, env);
}

std::expected<std::unique_ptr<BlobReader>, std::string> HttpRegistryBlobs::query_registry(
    std::string_view reference, std::string_view digest, std::uint64_t offset,
    const std::optional<std::string>& docker_config) {
  // Split at the first slash: "reg:5000/a/b" gives host "reg:5000" and repository "a/b". A tag
  // would stay in the repository and spoil the address, so the reference must come without one.
  const std::size_t slash = reference.find('/');
  if (slash == std::string_view::npos) return std::unexpected(std::string(reference) + " names no registry");
  const std::string host(reference.substr(0, slash));
  const std::string repository(reference.substr(slash + 1));
  Transfer t;
  // A folder without a readable entry for this host is no error: the transfer goes on without a
  // login.
  if (docker_config) t.login = read_registry_login(*docker_config, host);
  t.blob_url = "https://" + host + "/v2/" + repository + "/blobs/" + std::string(digest);
  t.digest = std::string(digest);
  t.offset = offset;
  auto client = factory_.make(settings_);
  if (!client) return std::unexpected(client.error().text());
  t.client = std::move(*client);

  auto channel = std::make_shared<BlobChannel>();
  std::unique_ptr<std::thread> worker;
  try {
    worker = std::make_unique<std::thread>(guarded_thread("a blob's transfer", [t = std::move(t), channel] {
      // A transfer that threw ends with no answer, which the reader takes as a failure.
      (void)run_guarded_unit("a blob's transfer", [&] { run_blob_transfer(t, *channel); });
      // Outside the guarded part, so it also runs after a throw; without it the wait below would
      // not end.
      channel->worker_ended();
    }));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("the download could not start: ") + e.what());
  }
  std::unique_lock lock(channel->mutex);
  // Blocks until the registry has accepted or refused the request, so the caller learns of a
  // refusal here and not at its first read.
  channel->changed.wait(lock, [&] { return channel->answer.has_value() || channel->worker_done; });
  if (!channel->answer) {
    lock.unlock();
    // The worker is past its transfer and touches just the channel it shares, so it can be left to
    // end alone.
    worker->detach();
    return std::unexpected(std::string("the download stopped before the registry answered"));
  }
  if (*channel->answer) {
    std::string failure = **channel->answer;
    // Unlock before joining: the worker still needs this mutex in worker_ended, and holding it
    // here would deadlock.
    lock.unlock();
    worker->join();
    return std::unexpected(std::move(failure));
  }
  lock.unlock();
  return std::make_unique<BlobReader>(std::move(channel), std::move(worker));
}

std::expected<std::string, std::string> read_registry_token(std::string_view body) {
  auto value = records::parse_json_value(body);
  if (!value) return std::unexpected("the registry's token is not JSON: " + value.error().message);
  if (value->is_object()) {
    // Both names are in use among token services. "token" is preferred, and one that is not a
    // string falls through to "access_token".
    auto token = value->find("token");
    if (token != value->end() && token->is_string()) return token->get<std::string>();
    auto access = value->find("access_token");
    if (access != value->end() && access->is_string()) return access->get<std::string>();
  }
  return std::unexpected(std::string("the registry's token service gave no token"));
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_bearer_challenge(std::string_view value) {
  if (value.size() < 7 || !value.starts_with("Bearer ")) return std::nullopt;
  const std::string_view rest = value.substr(7);
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Group 1 is the name and group 2 the value without its quotes, so a comma inside quotes stays
  // in the value: realm="R",scope="a,b" gives two pairs. Parameters without quotes are passed
  // over.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"re((\w+)="([^"]*)")re"), PCRE2_ZERO_TERMINATED, 0,
                                   &error, &offset, nullptr);
  if (code == nullptr) return std::nullopt;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  std::vector<std::pair<std::string, std::string>> out;
  PCRE2_SIZE start = 0;
  while (data != nullptr && start <= rest.size()) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(rest.data()), rest.size(), start, 0, data, nullptr);
    // A match with both groups returns 3, one more than the highest group; no match and errors are
    // negative and end the loop.
    if (rc < 3) break;
    PCRE2_SIZE* v = pcre2_get_ovector_pointer(data);
    out.emplace_back(std::string(rest.substr(v[2], v[3] - v[2])), std::string(rest.substr(v[4], v[5] - v[4])));
    // Goes on after the match. The extra step would keep an empty match from being found again at
    // the same place.
    start = v[1] > v[0] ? v[1] : v[1] + 1;
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  // A challenge without pairs gives an empty list, not none, and the caller then reports the
  // missing realm.
  return out;
}

namespace {

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The four numbers of a dotted IPv4 address, none for anything else.
std::optional<std::array<unsigned, 4>> ipv4_numbers(std::string_view host) {
  std::array<unsigned, 4> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const bool last = i + 1 == numbers.size();
    const std::size_t dot = host.find('.');
    // The first three parts must be followed by a dot and the fourth must not: "10.0.0" fails at
    // its third part and "10.0.0.1.2" at its fourth.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view part = host.substr(0, dot);
    // At most three digits, so stoul can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    numbers[i] = static_cast<unsigned>(std::stoul(std::string(part)));
    if (numbers[i] > 255) return std::nullopt;
    if (!last) host.remove_prefix(dot + 1);
  }
  return numbers;
}

// A host a container tool may take for local and speak plain http to: docker's default insecure
// range, oras' localhost, and go-containerregistry's loopback and private ranges (cosign).
bool spoken_to_in_clear(std::string_view host) {
  if (ascii_lower(host) == "localhost" || host == "[::1]") return true;
  const auto ip = ipv4_numbers(host);
  if (!ip) return false;
  const unsigned a = (*ip)[0], b = (*ip)[1];
  return a == 127 || a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

}  // namespace

std::expected<SecretDestination, std::string> registry_destination(std::string_view registry) {
  // host[:port]: a name or an IPv4 address of letters, digits, "-" and "." that does not start
  // with "-", or an IPv6 address in brackets; the port digits only.
  std::string_view host = registry;
  // Keeps its leading colon, so ":" with nothing after it can be told from no port at all.
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    // An opening bracket without its partner gets the port "x", which cannot pass the port test,
    // so the text is refused below.
    port = close == std::string_view::npos ? std::string_view("x") : host.substr(close + 1);
    host = close == std::string_view::npos ? host : host.substr(0, close + 1);
    // Three characters are the least that leaves something between the brackets: "[]" is refused.
    if (host.size() < 3 || host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:") != std::string_view::npos)
      host = {};
  } else {
    const auto colon = host.find(':');
    // Cut at the first colon, so "a:1:2" has the port ":1:2" and fails the digit test.
    if (colon != std::string_view::npos) port = host.substr(colon), host = host.substr(0, colon);
    if (host.starts_with('-') || !std::all_of(host.begin(), host.end(), is_host_char)) host = {};
  }
  // A colon and one to five digits, or nothing: ":5000" passes, ":" and ":123456" do not.
  const bool port_ok = port.empty() || (port.size() >= 2 && port.size() <= 6 && port.front() == ':' &&
                                        port.find_first_not_of("0123456789", 1) == std::string_view::npos);
  if (host.empty() || !port_ok) return std::unexpected(std::string(registry) + " is not a registry's host[:port]");
  // The check is given the scheme the tools would use, so a host they may reach over plain http is
  // judged as http and not as https.
  return SecretDestination::check((spoken_to_in_clear(host) ? "http://" : "https://") + std::string(registry));
}

std::string registry_config_json(const RegistryLogin& login) {
  nlohmann::json auths = {{"auths", {{login.registry, {{"auth", base64_encode(login.username + ":" + login.secret)}}}}}};
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them.
  return auths.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Shared by the writer and the sweep, which must agree on the name or leftovers would not be
// found.
constexpr std::string_view kLoginPrefix = ".registry-login-";

// The login folders this process made and still holds: the lock that tells other runs the
// folder is in use, and the removal an ending signal makes.
struct LiveLogin {
  LockFile lock;
  std::unique_ptr<RemovedOnEndingSignal> on_signal;
};
// Guards the map alone; the disk work on the folders is done outside it.
std::mutex g_live_logins_mutex;
std::map<std::filesystem::path, LiveLogin> g_live_logins;

std::filesystem::path login_lock_path(const std::filesystem::path& folder) {
  std::filesystem::path lock = folder;
  // Appended to the folder's name, so the lock lies beside the folder and can stay held while the
  // folder is removed.
  lock += ".lock";
  return lock;
}

bool is_login_folder_name(std::string_view name) {
  // Twelve hex digits are the 6 random bytes write_registry_login_config draws. The lock files
  // have the same prefix but are longer, so they do not match.
  if (!name.starts_with(kLoginPrefix) || name.size() != kLoginPrefix.size() + 12) return false;
  return std::all_of(name.begin() + kLoginPrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<LockFile> take_login_lock(const std::filesystem::path& folder) {
  // Waits 0 ms: a lock held elsewhere is an answer in itself. Other failures to take it also come
  // back as none, and the folder is then left alone.
  auto lock = wait_lock_file(login_lock_path(folder), std::chrono::milliseconds(0),
                             new_command_error(exit_code::kUnexpected, "in use"), StateFileMode::kOwnerOnly);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

}  // namespace

void remove_stale_registry_logins(const std::filesystem::path& parent) {
  std::error_code ec;
  // The names are collected first, so the directory is not changed while it is being walked.
  std::vector<std::filesystem::path> found;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const auto type = link_status(*it, type_ec).type();
    if (type_ec || type != std::filesystem::file_type::directory) continue;
    if (is_login_folder_name(it->path().filename().string())) found.push_back(it->path());
  }
  for (const auto& folder : found) {
    // A held lock is a run still using its folder; a free one, a run that ended without its
    // clean-up (killed, or out of power).
    auto lock = take_login_lock(folder);
    if (!lock) continue;
    // Removed while the lock is held, so another run cannot take the same folder up halfway.
    // Errors are ignored, and a folder that stays is met again by the next sweep.
    remove_tree(folder, ec);
    lock->release();
    std::filesystem::remove(login_lock_path(folder), ec);
  }
}

std::expected<std::filesystem::path, std::string> write_registry_login_config(const std::filesystem::path& parent,
                                                                              const RegistryLogin& login) {
  // The tools that read the folder send the robot to its registry themselves.
  if (auto to = registry_destination(login.registry); !to) return std::unexpected(std::move(to.error()));
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(ec.message());
  remove_stale_registry_logins(parent);
  std::array<std::uint8_t, 6> random{};
  fill_os_random(random);
  const std::filesystem::path folder =
      parent / (std::string(kLoginPrefix) +
                hex_encode(std::string_view(reinterpret_cast<const char*>(random.data()), random.size())));
  // The lock comes before the folder, so no other run ever sees the folder unheld.
  auto lock = take_login_lock(folder);
  // A failure before this point leaves no lock and no folder of this call behind; from here on the
  // exits have to call drop_lock.
  if (!lock) return std::unexpected(std::string("its lock file cannot be taken"));
  auto drop_lock = [&] {
    lock->release();
    std::filesystem::remove(login_lock_path(folder), ec);
  };
  // create_directory returns false without an error when the folder exists, hence both tests. Such
  // a folder is neither used nor removed, as this call did not make it.
  if (!std::filesystem::create_directory(folder, ec) || ec) {
    std::string failure = ec ? ec.message() : std::string("the folder already exists");
    drop_lock();
    return std::unexpected(std::move(failure));
  }
  // Narrowed while the folder is still empty, before the secret is written into it.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  const std::filesystem::path file = folder / "config.json";
  // Set up before the file is written, so a signal during the write is covered too. The file is
  // listed before its folder, which has to be empty to be removed.
  auto on_signal = std::make_unique<RemovedOnEndingSignal>(
      std::vector<std::filesystem::path>{file, folder, login_lock_path(folder)});
  const std::string text = registry_config_json(login);
  std::string failure = write_new_owner_file(file, text).value_or("");
  if (!failure.empty()) {
    remove_tree(folder, ec);
    drop_lock();
    return std::unexpected(failure);
  }
  std::lock_guard guard(g_live_logins_mutex);
  // Lock and signal removal move into the map to outlive this call. Were they dropped on return,
  // another run's sweep would find the lock free and delete a folder in use.
  g_live_logins.insert_or_assign(folder, LiveLogin{std::move(*lock), std::move(on_signal)});
  return folder;
}

void remove_registry_login(const std::filesystem::path& folder) {
  std::error_code ec;
  // The secret goes first, with the lock still held, and also when this process has no record of
  // the folder.
  remove_tree(folder, ec);
  // Declared outside the block so that the lock and the signal removal are let go after the mutex
  // is free.
  std::optional<LiveLogin> live;
  {
    std::lock_guard guard(g_live_logins_mutex);
    auto it = g_live_logins.find(folder);
    // Not in the map, for example on a second call: there is no lock of ours to release, so the
    // lock file is left alone.
    if (it == g_live_logins.end()) return;
    live = std::move(it->second);
    g_live_logins.erase(it);
  }
  live->lock.release();
  std::filesystem::remove(login_lock_path(folder), ec);
}

std::optional<std::pair<std::string, std::string>> read_registry_login(const std::string& docker_config,
                                                                       std::string_view host) {
  // Anything missing or malformed on the way down to the login gives none rather than an error,
  // which query_registry takes as "no login".
  auto text = read_file_text(std::filesystem::path(docker_config) / "config.json");
  if (!text) return std::nullopt;
  auto value = records::parse_json_value(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto auths = value->find("auths");
  if (auths == value->end() || !auths->is_object()) return std::nullopt;
  // Looked up by exact text, port included: an entry for "reg" does not serve "reg:5000".
  auto entry = auths->find(std::string(host));
  if (entry == auths->end() || !entry->is_object()) return std::nullopt;
  auto auth = entry->find("auth");
  if (auth == entry->end() || !auth->is_string()) return std::nullopt;
  auto decoded = base64_decode(auth->get<std::string>());
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
  // Split at the first colon, so the secret may hold colons but the user name may not: "u:a:b"
  // gives "u" and "a:b".
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

CommandError registry_credential_failure(std::string_view what, CommandError failure) {
  std::string hint;
  if (failure.code == exit_code::kNotLoggedIn) {
    hint = "tavrel login, then run it again";
  } else if (failure.message.starts_with("the portal refused")) {
    hint = "ask an admin for the tavrel-devs group";
  } else {
    hint = "tell corvexa, with this message";
  }
  failure.message = "no " + std::string(what) + " credential from the portal: " + failure.message;
  // Replaces whatever next step the failure carried, while its exit code is kept.
  failure.next = std::move(hint);
  return failure;
}

std::string status_text(int status) {
  std::string_view phrase = http_reason_phrase(status);
  // 404 gives "404 Not Found"; a number without a known phrase still appears, followed by the
  // placeholder.
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

}  // namespace tavrel
