#pragma once
// The package-metadata service and OSV as the health reading's supply step meets them, on one
// loopback server: package answers under /v3/systems/<system>/packages/<name> and advisories
// under /v1/vulns/<id>. It counts the requests and the most it ever held open at once, and can
// hold each request until a given number are open, so a test sees the client's parallelism.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/loopback_server.hpp"

namespace tavrel::testing {

/// One version of a package as the service lists it.
struct FakeVersion {
  std::string version;
  std::string published_at;  ///< RFC 3339
  bool is_default = false;
};

class FakeSupply {
 public:
  /// Takes over /v3/ and /v1/vulns/ of `server`.
  explicit FakeSupply(LoopbackServer& server);
  FakeSupply(const FakeSupply&) = delete;
  FakeSupply& operator=(const FakeSupply&) = delete;

  /// The answer for `name` (as sent, e.g. %40scope%2Fpkg) of `system` ("cargo" or "npm").
  void add_package(std::string_view system, std::string_view encoded_name, std::vector<FakeVersion> versions);
  /// An advisory published at `published` (RFC 3339).
  void add_advisory(std::string_view id, std::string_view published);
  /// Answers `path` (e.g. "/v1/vulns/X") with `reply` instead.
  void fault(std::string path, Reply reply);

  /// The first requests wait until `count` are open at once (or a few seconds pass); the
  /// later ones pass at once.
  void hold_until_open(std::size_t count);

  /// Requests received, and the most that were open together.
  std::size_t requests() const;
  std::size_t most_open() const;
  /// The paths asked for, in order of arrival.
  std::vector<std::string> paths() const;

 private:
  Reply answer(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> paths_;
  std::size_t open_ = 0;
  std::size_t most_open_ = 0;
  std::size_t hold_until_ = 0;
  bool held_enough_ = false;  ///< the first hold has ended; later requests pass at once
};

}  // namespace tavrel::testing
