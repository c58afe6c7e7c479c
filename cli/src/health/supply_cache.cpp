/*
 * Keeps publication times between runs as a JSON file and fetches JSON answers in parallel.
 * Loading walks the text twice, first as events to find repeated keys and then as a value; a file
 * that fails either is taken as an empty cache, so its times are fetched again. Writing builds the
 * text by hand in a fixed member order. The fetch hands indexes to worker threads through a shared
 * counter and gathers the answers after the threads have ended.
 */
#include <atomic>
#include <limits>
#include <set>
#include <thread>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/health/supply.hpp"

namespace tavrel::health {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultTtl = 86400;

// Refuses a top-level key, or a "time" or "at" of an entry, given twice; keys inside the three
// maps may repeat (the value reader keeps the last).
class RepeatedKeyCheck : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    const std::size_t depth = keys_.size();  // 1: the file's object, 2: a map, 3: an entry
    if (depth == 2) return true;
    // insert reports false for a key already seen, which ends the parse: time, at, time in one
    // entry stops at the second time.
    return keys_.back().insert(name).second;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // One set of seen keys for each object or array still open, the innermost last. Arrays have no
  // keys but get a set too, so that the size stays equal to the nesting depth.
  std::vector<std::set<std::string>> keys_;
};

// Takes whole numbers from 0 to the 64-bit limit; -1, 5.0 and larger numbers, which the parser
// holds as floating point, are refused.
std::optional<std::uint64_t> unsigned_of(const json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// May have filled part of the map when it returns false, so the caller must drop the cache then.
// Members besides time and at are ignored.
bool read_stamped_map(const json& value, std::map<std::string, Stamped>& into) {
  if (!value.is_object()) return false;
  for (const auto& [key, entry] : value.items()) {
    if (!entry.is_object() || !entry.contains("time") || !entry.contains("at")) return false;
    const auto time = unsigned_of(entry["time"]);
    const auto at = unsigned_of(entry["at"]);
    if (!time || !at) return false;
    into[key] = {*time, *at};
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> supply_cache_path(const Env& env) {
  const auto home = env.get_nonempty("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(std::string(*home)) / ".cache" / "tavrel" / "health-supply.json";
}

std::string supply_cache_text(const SupplyCache& cache) {
  // The entries' members go "time" then "at"; the writer of sorted objects would swap them.
  auto stamped = [](const std::map<std::string, Stamped>& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, entry] : map) {
      if (!first) out += ',';
      first = false;
      // Dumping the key through json adds the quotes and escapes; with replace, invalid UTF-8
      // becomes the replacement character where the default would throw.
      out += json(key).dump(-1, ' ', false, json::error_handler_t::replace) + ":{\"time\":" + std::to_string(entry.time) +
             ",\"at\":" + std::to_string(entry.at) + "}";
    }
    return out + "}";
  };
  std::string released = "{";
  bool first = true;
  for (const auto& [key, time] : cache.released) {
    if (!first) released += ',';
    first = false;
    released += json(key).dump(-1, ' ', false, json::error_handler_t::replace) + ":" + std::to_string(time);
  }
  released += "}";
  // A cache with one package gives
  // {"released":{"cargo/a/1.0.0":100},"latest":{"cargo/a":{"time":200,"at":300}},"advisories":{}}.
  return "{\"released\":" + released + ",\"latest\":" + stamped(cache.latest) +
         ",\"advisories\":" + stamped(cache.advisories) + "}";
}

std::optional<SupplyCache> parse_supply_cache(std::string_view text) {
  // A parsed value has already merged repeated keys, so they can be seen just in the events.
  RepeatedKeyCheck check;
  // json-read-ok: its events only, walked without building a value
  if (!json::sax_parse(text, &check)) return std::nullopt;
  auto parsed = records::parse_json_value(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  SupplyCache cache;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "released") {
      if (!value.is_object()) return std::nullopt;
      for (const auto& [name, time] : value.items()) {
        const auto seconds = unsigned_of(time);
        if (!seconds) return std::nullopt;
        cache.released[name] = *seconds;
      }
    } else if (key == "latest") {
      if (!read_stamped_map(value, cache.latest)) return std::nullopt;
    } else if (key == "advisories") {
      if (!read_stamped_map(value, cache.advisories)) return std::nullopt;
    }
  }
  return cache;
}

SupplyCache load_supply_cache(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text) return {};
  return parse_supply_cache(*text).value_or(SupplyCache{});
}

// An empty result means success here.
std::optional<std::string> save_supply_cache(const SupplyCache& cache, const std::filesystem::path& path) {
  auto written = write_state_file(path, supply_cache_text(cache));
  if (!written) return written.error().message;
  return std::nullopt;
}

std::optional<std::uint64_t> oldest_cache_stamp(const SupplyCache& cache) {
  std::optional<std::uint64_t> oldest;
  for (const auto* map : {&cache.latest, &cache.advisories}) {
    for (const auto& [key, entry] : *map) {
      if (!oldest || entry.at < *oldest) oldest = entry.at;
    }
  }
  return oldest;
}

// 0 makes an entry stale at once: one stamped 100 is no longer fresh at 100.
std::uint64_t supply_ttl(const Env& env) {
  return number_setting_or(env, "TAVREL_HEALTH_SUPPLY_TTL_SECS", kDefaultTtl,
                           {0, std::numeric_limits<std::uint64_t>::max(), true, /*blanks_around=*/false});
}

// Compares with the maximum less ttl because at + ttl could wrap to a small number and make a
// lasting entry look stale. Stamped 100 with a ttl of 50, an entry is fresh at 149 and stale at
// 150.
bool is_fresh(const Stamped& entry, std::uint64_t now, std::uint64_t ttl) {
  const std::uint64_t until =
      entry.at > std::numeric_limits<std::uint64_t>::max() - ttl ? std::numeric_limits<std::uint64_t>::max() : entry.at + ttl;
  return now < until;
}

std::map<std::string, json> fetch_json_batch(HttpClientFactory& factory, const HttpClientSettings& settings,
                                             const FetchPairs& pairs) {
  // One slot per pair, made before the threads start; each index is handed out once, so no two
  // threads write the same slot and no lock is needed.
  std::vector<std::optional<json>> answers(pairs.size());
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min(pairs.size(), kMaxFetchesInFlight);
  {
    // The threads join when this block ends, so the answers are complete before they are read
    // below. They use answers and next by reference, so both must outlive them.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      threads.push_back(guarded_thread<std::jthread>("a supply chain fetcher", [&] {
        auto client = factory.make(settings);
        for (std::size_t i = next++; i < pairs.size(); i = next++) {
          if (!client) continue;  // no client: the pairs it would have sent yield nothing
          HttpRequest request;
          request.url = pairs[i].second;
          request.time_left = std::chrono::seconds(20);
          auto answer = (*client)->send(request);
          if (!answer || answer->status < 200 || answer->status > 299 || answer->body_error) continue;
          auto body = records::parse_json_value(answer->body);
          if (body) answers[i] = std::move(*body);
        }
      }));
    }
  }
  std::map<std::string, json> out;
  // Runs on the calling thread alone; the map gives callers key order, whichever answer came
  // first.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (answers[i]) out[pairs[i].first] = std::move(*answers[i]);
  }
  return out;
}

SupplyNet supply_net(const Env& env, HttpClientFactory& factory, HttpClientSettings settings) {
  settings.timeout = std::chrono::seconds(20);  // the fetch's own limit replaces the client's
  // Holds a reference to the factory, which must outlive the result.
  return SupplyNet{.factory = factory,
                   .settings = std::move(settings),
                   .deps_base = std::string(env.get_nonempty("TAVREL_HEALTH_DEPS_URL").value_or(kDepsServiceUrl)),
                   .osv_base = std::string(env.get_nonempty("TAVREL_HEALTH_OSV_URL").value_or(kOsvServiceUrl))};
}

}  // namespace tavrel::health
