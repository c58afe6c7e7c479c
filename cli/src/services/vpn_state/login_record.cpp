#include "cli/src/services/vpn_state/login_record.hpp"

#include <charconv>
#include <chrono>
#include <functional>
#include <limits>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/vpn_state/netbird_status.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The record is small; anything much larger is not one of ours.
constexpr std::size_t kRecordCap = 64 << 10;

std::optional<std::uint64_t> unsigned_member(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

const json& management_of(const json& record) {
  static const json kNone;
  if (!record.is_object()) return kNone;
  auto it = record.find("management");
  return it == record.end() ? kNone : *it;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

json read_record_file(const std::filesystem::path& record_dir) {
  if (record_dir.empty()) return nullptr;
  auto text = read_file_text(netbird_login_path(record_dir), kRecordCap);
  if (!text) return nullptr;
  auto value = records::parse_json_value(*text);
  return value ? std::move(*value) : json(nullptr);
}

// Every write of the record: `change` makes the new record of the one read under
// netbird-login.lock, held until it is written, so a key another run sets meanwhile is kept. A
// record left unwritten (the lock held past the wait, a failed write) is no failure of the run:
// the next check writes it again.
void change_record(const std::filesystem::path& record_dir, const std::function<json(json)>& change) {
  if (record_dir.empty()) return;
  auto lock = wait_lock_file(record_dir / "netbird-login.lock", std::chrono::seconds(5),
                             new_command_error(exit_code::kIncomplete, "another tavrel run is changing the login record"));
  if (!lock) return;
  (void)write_state_file(netbird_login_path(record_dir), change(read_record_file(record_dir)).dump());
}

}  // namespace

std::filesystem::path login_record_dir(const Env& env) {
  std::filesystem::path dir = config_dir(env).value_or("");
  // Earlier builds kept the record in the state folder: the first run that looks for it here
  // carries it over, so a computer does not forget when its login ends.
  const std::optional<std::filesystem::path> old = state_dir(env);
  if (dir.empty() || !old || *old == dir) return dir;
  std::error_code ignored;
  const std::filesystem::path left = netbird_login_path(*old);
  if (!std::filesystem::is_regular_file(link_status(left, ignored)) ||
      std::filesystem::exists(link_status(netbird_login_path(dir), ignored)))
    return dir;
  const json record = read_login_record(*old);
  // A record another run wrote meanwhile is newer than the one left behind.
  if (record.is_object()) change_record(dir, [&](json now) { return now.is_object() ? now : record; });
  if (read_login_record(dir) == record) std::filesystem::remove(left, ignored);
  return dir;
}

std::filesystem::path netbird_login_path(const std::filesystem::path& record_dir) {
  return record_dir / "netbird-login.json";
}

json read_login_record(const std::filesystem::path& record_dir) { return read_record_file(record_dir); }

void set_login_record_key(const std::filesystem::path& record_dir, std::string_view key, json value) {
  change_record(record_dir, [&](json record) {
    if (!record.is_object()) record = json::object();
    record[std::string(key)] = std::move(value);
    return record;
  });
}

void record_netbird_login(const std::filesystem::path& record_dir, std::uint64_t now) {
  change_record(record_dir, [&](json) { return json{{"logged_at_unix", now}}; });
}

std::uint64_t netbird_login_ttl(const Env& env) {
  return number_setting_or(env, "TAVREL_NETBIRD_LOGIN_TTL_SECS", kDefaultNetbirdLoginTtlSecs,
                           {.min = 1, .max = std::numeric_limits<std::uint64_t>::max(), .past_max_is_bad = true,
                            .blanks_around = false});
}

std::optional<LoginEnd> compute_login_end(const json& record, std::uint64_t ttl) {
  auto logged_at = unsigned_member(record, "logged_at_unix");
  const json& management = management_of(record);
  auto last_login = unsigned_member(management, "last_login");
  auto expires_at = unsigned_member(management, "expires_at");
  // The server's figure wins unless this program signed in after the login the server knows.
  if (last_login && expires_at && (!logged_at || *last_login >= *logged_at))
    return LoginEnd{"management", *expires_at};
  if (logged_at) return LoginEnd{"recorded_login", saturating_add(*logged_at, ttl)};
  return std::nullopt;
}

std::optional<LoginEnd> login_end(const Env& env, const std::filesystem::path& record_dir,
                                  CommandRunner& runner) {
  if (auto status = runner.run_program("netbird", {"status", "--json"})) {
    if (auto end = netbird_status_login_end(status->stdout_text)) return LoginEnd{"netbird_status", *end};
  }
  return compute_login_end(read_login_record(record_dir), netbird_login_ttl(env));
}

std::optional<std::uint64_t> last_management_check(const std::filesystem::path& record_dir) {
  json record = read_login_record(record_dir);
  auto checked = unsigned_member(management_of(record), "checked_at");
  auto tried = unsigned_member(record, "management_tried_at");
  if (checked && tried) return std::max(*checked, *tried);
  return tried ? tried : checked;
}

json login_expiry_view(const Env& env, const std::optional<LoginEnd>& end) {
  if (!end) return json{{"expires_at", nullptr}, {"expires_in_secs", nullptr}, {"source", nullptr},
                        {"renew_due", false}};
  const std::uint64_t now = now_unix(env);
  // Signed difference without overflow for any two 64-bit times that are not absurdly apart.
  const auto left = end->at >= now ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                         end->at - now, std::numeric_limits<std::int64_t>::max()))
                                   : -static_cast<std::int64_t>(std::min<std::uint64_t>(
                                         now - end->at, std::numeric_limits<std::int64_t>::max()));
  return json{{"expires_at", end->at},
              {"expires_in_secs", left},
              {"source", end->source},
              {"renew_due", saturating_add(now, kRenewDueSecs) >= end->at}};
}

void merge_json_object(json& target, const json& source) {
  if (!target.is_object() || !source.is_object()) return;
  for (const auto& [key, value] : source.items()) target[key] = value;
}

CommandError needs_browser_error(const std::optional<std::string>& url, std::string_view command) {
  std::string instruction =
      url ? "open " + *url + " and sign in; or run: " + std::string(command)
          : "run in a terminal and sign in on the page it opens: " + std::string(command);
  CommandError error = new_command_error(exit_code::kRenewNeedsBrowser,
                                         "your Tavrel VPN login needs a browser step: " + instruction);
  error = with_next_hint(std::move(error), std::string(command));
  return with_error_data(std::move(error), json{{"needs_browser", true},
                                                {"url", url ? json(*url) : json(nullptr)},
                                                {"instruction", instruction},
                                                {"command", command}});
}

}  // namespace tavrel
