#pragma once
// The portal's workspace calls played on a loopback server: a small state machine of workspaces
// (created, booting, running, stopped, removed) and of their Windows machines, whose GETs step
// through the states a test scripts. Routes a test adds itself for a path win over these.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/loopback_server.hpp"

namespace tavrel::testing {

class FakeWorkspacePortal {
 public:
  /// Takes over every path under /api/workspaces of `server` for the person `user`.
  explicit FakeWorkspacePortal(LoopbackServer& server, std::string user = "u1");

  /// A workspace record with every key the program reads ("ws-<user>-<name>").
  static nlohmann::json workspace_record(std::string_view user, std::string_view name, std::string_view state);

  /// Adds workspace `name` in `state`; each later GET of it moves on to the next of `then`.
  void add(std::string_view name, std::string_view state, std::vector<std::string> then = {});
  /// The states a workspace made by POST /api/workspaces goes through on its later GETs; it
  /// starts "creating" with the progress "pulling the image" (answered 201, an existing name 200).
  void create_goes_through(std::vector<std::string> states);
  /// Replaces what GETs of workspace `id` answer, whatever it is (an odd answer).
  void answer_with(std::string_view id, nlohmann::json body, int status = 200);
  /// The current record of workspace `id` (null when there is none).
  nlohmann::json record(std::string_view id) const;
  /// Sets one member of workspace `id`'s record (a JSON pointer such as "/access/host").
  void set(std::string_view id, std::string_view pointer, nlohmann::json value);

  /// What GET /api/workspaces/{id}/host-keys answers (404 until a test gives an answer).
  void host_keys(std::string_view id, nlohmann::json body, int status = 200);
  /// The host-keys answer of a running workspace with one key, as the portal sends it.
  static nlohmann::json host_keys_record(std::string_view id, std::string_view host, std::string_view type,
                                         std::string_view key);
  /// The bodies of POST /api/workspaces/{id}/keys so far; answered 200, or `status` when set.
  std::vector<nlohmann::json> posted_keys(std::string_view id) const;
  void refuse_keys(std::string_view id, int status, nlohmann::json body);

  /// The Windows machine of workspace `id`: the first record answers attach (201) and the first
  /// GET; each later GET moves to the next record.
  void add_windows(std::string_view id, std::vector<nlohmann::json> records);
  /// A machine record of workspace `id` in `state` with its logs environment and sources.
  static nlohmann::json windows_record(std::string_view id, std::string_view state);

  /// The body of GET /api/workspaces as the fake answers it now (read it between requests).
  nlohmann::json list_body() const;

 private:
  struct Entry {
    nlohmann::json record;
    std::vector<std::string> then;
    std::size_t step = 0;
    std::optional<nlohmann::json> odd;
    int odd_status = 200;
    std::optional<nlohmann::json> host_keys;
    int host_keys_status = 200;
    std::vector<nlohmann::json> posted_keys;
    std::optional<std::pair<int, nlohmann::json>> keys_refusal;
  };
  struct Windows {
    std::vector<nlohmann::json> records;
    std::size_t step = 0;
  };

  Reply answer(const RecordedRequest& request);
  Reply workspace_call(const RecordedRequest& request, const std::string& id, const std::string& rest);
  Reply windows_call(const RecordedRequest& request, const std::string& id, const std::string& rest);

  mutable std::mutex mutex_;
  std::string user_;
  std::map<std::string, Entry, std::less<>> workspaces_;
  std::map<std::string, Windows, std::less<>> windows_;
  std::vector<std::string> create_states_{"running"};
};

}  // namespace tavrel::testing
