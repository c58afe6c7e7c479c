/*
 * Plays two metadata services from one table that maps a request path to a ready reply. The setup
 * methods fill the table and answer() looks paths up in it, while the same mutex guards the table,
 * the request log and the counters. Server threads and the test may therefore use the object at
 * the same time. The object must outlive the server's use of its handlers, which hold a pointer to
 * it.
 */
#include "testing/fake_supply.hpp"

namespace tavrel::testing {

using nlohmann::json;

FakeSupply::FakeSupply(LoopbackServer& server) {
  auto handler = [this](const RecordedRequest& request) { return answer(request); };
  server.on_prefix("GET", "/v3/", handler);
  server.on_prefix("GET", "/v1/vulns/", handler);
}

void FakeSupply::add_package(std::string_view system, std::string_view encoded_name,
                             std::vector<FakeVersion> versions) {
  json list = json::array();
  for (const auto& v : versions) {
    list.push_back({{"versionKey", {{"system", std::string(system)}, {"version", v.version}}},
                    {"publishedAt", v.published_at},
                    {"isDefault", v.is_default}});
  }
  std::lock_guard lock(mutex_);
  // The name goes into the key still encoded, because answer() compares the undecoded target.
  routes_["/v3/systems/" + std::string(system) + "/packages/" + std::string(encoded_name)] =
      Reply{.body = json{{"versions", list}}.dump()};
}

void FakeSupply::add_advisory(std::string_view id, std::string_view published) {
  std::lock_guard lock(mutex_);
  routes_["/v1/vulns/" + std::string(id)] =
      Reply{.body = json{{"id", std::string(id)}, {"published", std::string(published)}}.dump()};
}

void FakeSupply::fault(std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  // Faults share the table with ordinary answers, so whichever was set last for a path wins.
  routes_[std::move(path)] = std::move(reply);
}

void FakeSupply::hold_until_open(std::size_t count) {
  std::lock_guard lock(mutex_);
  hold_until_ = count;
}

std::size_t FakeSupply::requests() const {
  std::lock_guard lock(mutex_);
  return paths_.size();
}

std::size_t FakeSupply::most_open() const {
  std::lock_guard lock(mutex_);
  return most_open_;
}

std::vector<std::string> FakeSupply::paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

Reply FakeSupply::answer(const RecordedRequest& request) {
  // The raw target keeps %40 and %2F as the client wrote them.
  std::string path = request.target.substr(0, request.target.find('?'));
  std::unique_lock lock(mutex_);
  paths_.push_back(path);
  ++open_;
  most_open_ = std::max(most_open_, open_);
  changed_.notify_all();
  if (hold_until_ > 0 && !held_enough_) {
    // A readiness signal, not a pace: the wait ends as soon as enough requests are open; the
    // limit only keeps a client that never opens that many from hanging the test.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return held_enough_ || open_ >= hold_until_; });
    // The flag outlasts the count: with a hold of 3, the third request ends the wait and may lower
    // open_ to 2 before the other two wake, and they would otherwise wait on. A timeout sets it
    // too, so a test gets one hold at most.
    held_enough_ = true;
    changed_.notify_all();
  }
  --open_;
  const auto found = routes_.find(path);
  if (found == routes_.end()) return Reply{.status = 404, .body = R"({"error":"not found"})"};
  return found->second;
}

}  // namespace tavrel::testing
