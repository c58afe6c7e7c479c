#pragma once
// The portal's administration API under /api/admin/ over a loopback server, as one stateful
// fake: people invited and their single-use links, accounts with their groups, offboarding plans
// and runs, Labs groups, the audit ledger and the people pass. Every call is kept in order
// (method, raw target, body) so that a test reads the exact requests as a table.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/loopback_server.hpp"

namespace tavrel::testing {

class FakeAdminPortal {
 public:
  /// One call of the administration API as it arrived.
  struct Call {
    std::string method;
    std::string target;  ///< raw path and query, as sent
    std::string body;    ///< as sent, "" for none

    bool operator==(const Call&) const = default;
  };

  /// Installs the routes under /api/admin/ on `server`.
  explicit FakeAdminPortal(LoopbackServer& server);

  /// An account the identity provider already has: id, username, enabled, groups.
  void add_user(const std::string& id, const std::string& username, std::vector<std::string> groups = {},
                bool enabled = true);
  /// The account's record now (null when there is none).
  nlohmann::json user(const std::string& id) const;
  /// Answers every later call 403 without a portal "error", as the portal refuses a person
  /// outside the administrators' group.
  void refuse_everything();
  /// Every call so far, in order.
  std::vector<Call> calls() const;
  /// Forgets the calls made so far (the state stays).
  void clear_calls();

 private:
  Reply answer(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json> users_;  // by id
  std::map<std::string, int> links_;             // links made, by username
  std::map<std::string, nlohmann::json> labs_;   // by slug
  nlohmann::json audit_ = nlohmann::json::array();
  std::vector<Call> calls_;
  int serial_ = 0;
  bool refuse_ = false;
};

}  // namespace tavrel::testing
