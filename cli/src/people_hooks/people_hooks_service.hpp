#pragma once
// The request side of `people-hooks serve`, free of any socket: the route table, the bearer
// token kept only as its HMAC tag, the holds that the stop waits for, the offboarding body and
// the one JSON answer every request gets.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel::people_hooks {

/// Which routes a listener serves.
enum class ListenerRole { kAllRoutes, kNoSystemHook, kSystemHookOnly };

/// A route of the service; `hook` names the offboarding hook of a kHook route.
struct HooksRoute {
  enum class Kind { kHook, kSystemHook, kLabsCheck, kGrantsCheck };
  Kind kind = Kind::kHook;
  std::string hook;
  bool operator==(const HooksRoute&) const = default;
};

/// The route of an exact path (no decoding, no trailing slash, no query) on a listener.
std::optional<HooksRoute> classify_hooks_route(std::string_view path, ListenerRole role);

/// The person an offboarding call names.
struct RevocationRequest {
  std::string username;
  std::optional<std::string> email;
};

/// The offboarding body, or none when it is not exactly the revocation schema and event with a
/// non-empty username.
std::optional<RevocationRequest> parse_revocation_request(std::string_view body);

/// At most `count` characters of `text`, each control character (C0, DEL, C1) and each direction
/// control (embedding, override, isolate) as "?".
std::string sanitize_log_text(std::string_view text, std::size_t count);

/// The bearer token as its HMAC-SHA-256 tag under a key drawn at start; the token is not kept.
class SealedToken {
 public:
  /// Fails (exit 6) on an empty token or when no random key can be drawn.
  static std::expected<SealedToken, CommandError> seal(std::string_view token);
  /// Whether `presented` is the token, in a time that does not depend on where it differs.
  bool matches(std::string_view presented) const;
  /// Whether `presented` equals `expected`, both signed under the key, in a time that does not
  /// depend on where they differ.
  bool equal(std::string_view presented, std::string_view expected) const;

 private:
  SealedToken() = default;
  std::string key_;
  Sha256Digest tag_{};
};

/// Whether an authorization header carries the token: visible ASCII and tab only, "Bearer "
/// exactly, then the token as it is.
bool bearer_accepted(const SealedToken& token, std::optional<std::string_view> authorization);

/// The counted holds of a running service. Once closed, no hold is given, and the stop waits
/// for the last one to be released.
class ServiceHolds {
 public:
  /// A hold; releasing is dropping it. None once the service is stopping.
  using Hold = std::shared_ptr<void>;
  std::optional<Hold> acquire();
  /// No further holds from now on.
  void close();
  /// Waits until every hold is released or `limit` has passed; true when none is left.
  bool wait_released(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = true;
  std::size_t count_ = 0;
};

/// One request as the server read it; `body_error` says why the body could not be read whole.
struct HooksRequest {
  std::string method;
  std::string target;
  HttpHeaders headers;
  std::string body;
  std::optional<std::string> body_error;
  bool body_too_large = false;
};

/// One answer: a status and compact JSON with sorted keys.
struct HooksReply {
  int status = 200;
  std::string body;
  bool operator==(const HooksReply&) const = default;
};

/// The answer of `value` with `status` (outside 100 to 999: 200).
HooksReply json_answer(int status, const nlohmann::json& value);

/// What an offboarding hook did: "revoked" or "nothing_to_revoke", and its detail object.
struct HookOutcome {
  std::string status;
  nlohmann::json detail;
};

struct HooksState;
struct HooksSecrets;
/// The ruriva hook: access there follows the Keycloak login, so nothing is left to take away.
HookOutcome offboard_ruriva();
/// The gitlab hook: the person out of HOOKS_GITLAB_GROUP, the access targets' groups and the
/// labs' groups, and off the instance administrators (protected accounts keep both).
std::expected<HookOutcome, std::string> offboard_gitlab(HooksState& state, const HooksSecrets& secrets,
                                                        const RevocationRequest& person);
/// The netbird hook: every matching user (by email, else by name; never a service user) blocked
/// and their peers deleted.
std::expected<HookOutcome, std::string> offboard_netbird(HooksState& state, const HooksSecrets& secrets,
                                                         const RevocationRequest& person);
/// Runs the hook `hook` for the person: ruriva at once, the others with the secrets read from
/// Vault first (a Vault failure is the hook's failure, unchanged).
std::expected<HookOutcome, std::string> revoke_person(HooksState& state, const std::string& hook,
                                                      const RevocationRequest& person);
/// The vault hook: the person's identity entity under each configured auth mount accessor
/// disabled, once each.
std::expected<HookOutcome, std::string> offboard_vault(HooksState& state, const HooksSecrets& secrets,
                                                       const RevocationRequest& person);

/// What a request's head gives: an answer at once, the body to be read and the request, whole
/// by then, handed to `with_body`, or `later`, which answers through its argument once the
/// answer is ready, from any thread.
struct HooksStep {
  std::optional<HooksReply> reply;
  std::function<HooksReply(const HooksRequest& whole)> with_body;
  std::function<void(std::function<void(HooksReply)> answer)> later;
};

/// Where a check's answer goes: the answer, or none when making it threw.
using CheckDone = std::function<void(const std::optional<nlohmann::json>& answer)>;

/// The work behind the routes, given to the router by the service.
struct HooksWork {
  /// The Labs check's answer, handed to `done` now or later.
  std::function<void(CheckDone done)> labs_check;
  /// The grants check's answer for the raw query, handed to `done` now or later.
  std::function<void(std::string_view query, CheckDone done)> grants_check;
  /// The system hook's head step (its own credential; the authorization header is not read).
  std::function<HooksStep(const HooksRequest& head)> system_hook;
  std::function<std::expected<HookOutcome, std::string>(const std::string& hook, const RevocationRequest& person)> revoke;
  /// Where a hook's one log line goes.
  std::function<void(const std::string& line)> log;
};

/// Routes a request by its head and checks its method and credential before any body is read.
/// The references must outlive the step's `with_body`.
HooksStep hooks_head_step(const HooksRequest& head, ListenerRole role, const SealedToken& token, ServiceHolds& holds,
                          const HooksWork& work);

/// The checks' answers shared by the probes that ask at once. One live read per key at a time:
/// a probe that arrives while it runs waits for it without a thread of its own, and its answer
/// then serves the probes that arrive less than `window` after the read began, never a later
/// one. A read that throws answers its waiters with none and leaves nothing behind.
class SharedCheckReads {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  SharedCheckReads(std::chrono::milliseconds window, Now now);
  /// Hands `done` the answer of `key`: one still within the window, the one of the read under
  /// way when it ends, or that of `read`, run now on this thread for every probe that joins it.
  void answer(const std::string& key, const std::function<nlohmann::json()>& read, CheckDone done);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point started;
    bool reading = false;
    nlohmann::json answer;
    std::vector<CheckDone> waiting;
  };
  std::chrono::milliseconds window_;
  Now now_;
  std::mutex mutex_;  // never held across a read or an answer
  std::map<std::string, Entry> entries_;
};

class SystemHookTokenCache;

/// What can be answered from a request's head alone, without waiting for anything: an unknown
/// route, a wrong method, a missing or wrong credential (the system hook's against its secret
/// only while that is fresh), and "credentials unavailable" for a system hook that would wait
/// for a Vault read already under way or follow one that failed a moment ago. None: the request
/// goes on to its lane. Cheap enough for the threads that run the sockets.
std::optional<HooksReply> hooks_screen(const HooksRequest& head, ListenerRole role, const SealedToken& token,
                                       SystemHookTokenCache& cache);

/// Routes one request already read whole, checks its method, credential and body, and answers it.
HooksReply handle_hooks_request(const HooksRequest& request, ListenerRole role, const SealedToken& token,
                                ServiceHolds& holds, const HooksWork& work);

/// How long a failed Vault read of the system hook's secret stands for the reads after it.
inline constexpr std::chrono::seconds kSystemHookFailureHold{5};

/// The secret GitLab's system hook presents, read from Vault at most once a minute while Vault
/// answers: one read at a time, and requests that find it stale wait for that read. A failed
/// read leaves the last entry as it was and stands for `failure_hold`: until then no request
/// reads Vault again, so strangers guessing the secret cost the secret store one login each
/// hold, not one each. The cache alone holds the read.
class SystemHookTokenCache {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  /// The expected secret from Vault (`system_hook_token`, empty when missing), or the failure.
  using Read = std::function<std::expected<std::string, std::string>()>;
  /// Reads the time from `now` (the steady clock in the service) and the secret with `read`.
  SystemHookTokenCache(Now now, Read read, std::chrono::milliseconds failure_hold = kSystemHookFailureHold);

  /// Why the secret is not known: the failure, and the line to write for it, one per failed
  /// read: "system hook: <failure>", with " (and N more)" for the requests refused since the
  /// line before; none for a request refused on a failure that still stands.
  struct Unavailable {
    std::string failure;
    std::optional<std::string> line;
  };
  /// The secret: the entry when it was read at most 59 whole seconds ago, the failure of a read
  /// that still stands, else what a read gives now (an empty secret is kept like any other) or
  /// its failure.
  std::expected<std::string, Unavailable> secret();

  /// What is known now without waiting: the secret while it is fresh, whether a read is under
  /// way, and whether a failed one still stands.
  struct Peek {
    std::optional<std::string> fresh;
    bool reading = false;
    bool failing = false;
  };
  Peek peek();
  /// Counts a request refused "credentials unavailable" from its head into the next line.
  void count_refused();

 private:
  std::mutex read_mutex_;  // one read at a time
  std::mutex mutex_;       // the entry, the flag and the failure; never held across a read
  Now now_;
  Read read_;
  std::chrono::milliseconds failure_hold_;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> entry_;
  bool reading_ = false;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> failure_;
  std::size_t refused_ = 0;
  // The entry when it was read at most 59 whole seconds before `now`; under `mutex_`.
  std::optional<std::string> fresh_at(std::chrono::steady_clock::time_point now) const;
  // The failure that still stands at `now`; under `mutex_`.
  bool failing_at(std::chrono::steady_clock::time_point now) const;
};

/// What the system hook needs besides its cache.
struct SystemHookWork {
  /// Starts the one-person reconcile of `username`, which keeps `hold` until its pass ends.
  std::function<void(std::string username, ServiceHolds::Hold hold)> start_reconcile;
  /// Where its Vault failures are written: a line per failed read (the requests refused on it
  /// counted into the next).
  std::function<void(const std::string& line)> log;
};

/// The head step of `POST /events/gitlab`: the x-gitlab-token against the secret (before the
/// body is read), then a `user_create` event with a username starts that person's reconcile.
HooksStep system_hook_step(const HooksRequest& head, const SealedToken& token, ServiceHolds& holds,
                           SystemHookTokenCache& cache, const SystemHookWork& work);

}  // namespace tavrel::people_hooks
