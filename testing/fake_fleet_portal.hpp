#pragma once
// The portal's VM enrolment API over a loopback server: the capability, identities handed out
// in turn, and hosts whose registration goes "registering" for a number of reads, then
// "registered" with their host file (or "failed"). Every request stays in the server's log.
// The fleet API under /api/fleet/, the installers and recipes (/api/installers, /api/recipes/,
// their build streams included), the applications and their dependencies (/api/applications,
// /api/dependencies) answer what a test set for a raw target and keep each call (method, raw
// target, body) in order. The changes of the environments a test opens are kept as the portal
// keeps them: requested, listed, shown, approved (never with a token), rejected, cancelled,
// retried and moved, each refused with the portal's code in a state that forbids it; each
// answered change says what the caller may do with it (`can_approve`, `can_cancel`, `can_move`).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/loopback_server.hpp"

namespace tavrel::testing {

class FakeFleetPortal {
 public:
  /// One host as the fleet keeps it.
  struct Host {
    std::string state = "registering";
    /// Reads of its status still answered "registering" after a join.
    int registering_reads = 1;
    /// The state a host reaches after its registering reads: "registered" or "failed".
    std::string then = "registered";
    std::optional<std::string> error;
    std::uint64_t expires_at = 0;
  };

  /// One call of the fleet API as it arrived.
  struct FleetCall {
    std::string method;
    std::string target;  ///< raw path and query, as sent
    std::string body;
  };

  /// An environment whose changes the fake keeps.
  struct ChangeEnvironment {
    /// Approvals a change needs there: 0 approves at once (the lab).
    int needs_approvals = 1;
    /// Requests other than `back` are refused "frozen".
    bool frozen = false;
    /// The freeze's end and reason that a "frozen" refusal names (in its `detail.params`), when set.
    std::string frozen_until;
    std::string frozen_reason;
  };

  /// Installs the routes under /api/devvm/eph and /api/fleet/ on `server`.
  explicit FakeFleetPortal(LoopbackServer& server);

  /// Whether GET /api/devvm/eph answers enabled (true by default); an unset capability answers 404.
  void set_enabled(std::optional<bool> enabled);
  /// The identity POST hands out next: its host (created_at and expires_at as given).
  void next_identity(std::string host, std::uint64_t created_at, std::uint64_t expires_at);
  /// A host the fleet already knows (or, before its identity is handed out, how it will register).
  void add_host(const std::string& name, Host host);
  /// The host's state now; none when the fleet does not know it.
  std::optional<Host> host(const std::string& name) const;
  /// The bodies of the PUTs, in order.
  std::vector<std::string> joins() const;
  /// Called with the host and the body of every PUT before it is answered: a test writes it into
  /// the journal its other fakes keep, so one list shows the order of a command's calls.
  void on_join(std::function<void(const std::string& host, const std::string& body)> hook);
  /// Answers `method` on the fleet API's raw `target` with `reply` from now on; any other fleet
  /// call is answered 404 {"code":"not_found"}.
  void answer(const std::string& method, const std::string& target, Reply reply);
  /// Keeps the schedule of environment `env` (a name that needs no encoding): PUT windows
  /// replaces its windows and time zone, POST freezes adds a freeze (ids f1, f2, ...), DELETE
  /// freezes/<id> ends one (404 "unknown_freeze" when it has none of that id), GET calendar
  /// (any period) lists its windows and freezes, the openings `set_openings` gave, the kept
  /// changes of `env` that have a start (as listed) and the period asked (`from`, `to`, as sent).
  /// A target given an `answer` still gets that.
  void keep_schedule(const std::string& env);
  /// The openings the kept calendar of `env` lists (`starts_at`, `ends_at`): the portal works them
  /// out of the windows, the fake lists what the test gives.
  void set_openings(const std::string& env, const std::string& openings_json);
  /// Keeps the changes of `env` (its path segment as sent) from now on; its changes are numbered
  /// from 1 in the order requested, each requested by `requester`. Every call comes from "dev1".
  void add_change_environment(const std::string& env, ChangeEnvironment settings, std::string requester = "dev1");
  /// Moves a kept change to `state` (a run the portal would carry out: running, done, failed...).
  void set_change_state(const std::string& env, const std::string& id, const std::string& state);
  /// Sets members of a kept change as a run the portal carried out leaves them (`result`,
  /// `details`, `undo`, a summary in the portal's words...): each member of `fields_json` replaces
  /// the change's own.
  void set_change_fields(const std::string& env, const std::string& id, const std::string& fields_json);
  /// Publishes the event stream of a kept change: one "progress" event per step of `steps` (each
  /// a step object, which also joins the change's progress), each in its own piece, then the
  /// change moved to `end_state` as the "end" event. A step the portal sends unnamed ("message")
  /// is passed over by readers; `cut` breaks the connection before the end.
  void stream_change(const std::string& env, const std::string& id, const std::vector<std::string>& steps,
                     const std::string& end_state, bool cut = false);
  /// A kept change as the portal answers it; none when there is no such change.
  std::optional<std::string> change(const std::string& env, const std::string& id) const;
  /// The fleet API calls so far, in order.
  std::vector<FleetCall> fleet_calls() const;

  /// What the fake keeps, shared with the server's handlers (defined in the source only).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::testing
