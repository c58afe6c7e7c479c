// The synthetic checks' pure pieces: what a healthy answer is for each check, the entry answer
// as an anonymous caller must see it, the credentials files, and the rows' three forms.

#include <map>
#include <set>

#include <fmt/format.h>

#include "cli/src/base/plumbing/record_readers.hpp"
#include "cli/src/base/records/json_entries.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/monitoring/synthetic.hpp"
#include "cli/src/services/machine/machine_credentials.hpp"

namespace tavrel::monitoring {

using nlohmann::json;

namespace {

// Folds every parse failure into an empty optional. The JSON text null is no failure: it gives a
// value, which member then treats as having no members.
std::optional<json> parsed(std::string_view body) {
  auto value = records::parse_json_value(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Returns null alike for a failed parse, a value that is no object and a missing key, so callers
// need a single test. The pointer leads into the given value: keep that value in a named variable
// for as long as the pointer is used, since a temporary would be gone after the call.
const json* member(const std::optional<json>& value, const char* key) {
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// Names the failed parts of a deep health answer, joined by "; ". A body that is not JSON or has
// no "checks" array is passed on as an empty optional, not as an empty list.
std::string failed_deep_checks(std::string_view body) {
  const std::optional<json> value = parsed(body);
  const json* checks = member(value, "checks");
  std::optional<std::vector<json>> list;
  if (checks && checks->is_array()) list = checks->get<std::vector<json>>();
  std::string text;
  for (const std::string& failed : list_failed_check_texts(std::move(list))) text += (text.empty() ? "" : "; ") + failed;
  // Cuts by characters, not bytes, so the text never ends in the middle of a UTF-8 sequence.
  return std::string(first_utf8_chars(text, 200));
}

}  // namespace

// Goes from the special statuses to the general one and then to the body, and returns the first
// fault found. A check without a rule for its body, such as "health", passes on status 200 alone.
std::optional<std::string> judge_synthetic_answer(std::string_view check, std::uint16_t status, std::string_view body,
                                                  const std::optional<std::string>& username) {
  // The two health_deep statuses have to be handled before the general test for 200, which would
  // otherwise answer first and hide the cause.
  if (check == "health_deep" && status == 403)
    return "403: this runner is not in the portal's PORTAL_DEEP_HEALTH_ALLOW; run it on the platform host";
  if (check == "health_deep" && status == 503) return "503, failed: " + failed_deep_checks(body);
  if (status != 200) return "answered " + std::to_string(status) + ", expected 200";
  if (check == "page" && body.find("<div id=\"root\"") == std::string_view::npos)
    return std::string("the page has no <div id=\"root\"> (not the web app)");
  if (check == "cli" && body.find("tavrel-linux-x86_64") == std::string_view::npos)
    return std::string("SHA256SUMS does not list tavrel-linux-x86_64");
  if (check == "installer" && !(body.size() >= 9 && body.starts_with("#!/bin/sh")))
    return std::string("install.sh does not start with #!/bin/sh");
  if (check == "docs_root" || check == "docs_fr" || check == "docs_es") {
    if (body.find(kDocsTitle) == std::string_view::npos)
      return "the page does not carry the title " + std::string(kDocsTitle);
  }
  if (check == "login" || check == "entry" || check == "health_deep") {
    const auto value = parsed(body);
    if (!value) return std::string("not JSON");
    if (check == "login") {
      const json* name = member(value, "username");
      const std::string shown = name && name->is_string() ? name->get<std::string>() : "";
      // Without an expected username the check fails whoever answered. A username that is missing
      // or not a text is compared as an empty one.
      if (!username || shown != *username) return std::string("/api/me is another user than the synthetic one");
    } else if (check == "entry") {
      // The key's presence is enough here; read_entry_tiles and judge_anonymous_entry are the ones
      // that need an array.
      if (!member(value, "services")) return std::string("the JSON has no services");
    } else {
      const json* ok = member(value, "ok");
      // Only the JSON value true passes: 1 or the text "true" is of another type and counts as not
      // ok.
      if (!ok || *ok != json(true)) return std::string("ok is not true");
    }
  }
  return std::nullopt;
}

// Tests the shape first, then the top-level fields, then each tile, and returns the first fault.
// An answer without tiles fails as well, since there would be nothing to judge.
std::optional<std::string> judge_anonymous_entry(std::string_view body) {
  const auto value = parsed(body);
  if (!value) return std::string("/api/entry is not JSON");
  if (!value->is_object()) return std::string("/api/entry is not an object");
  const json* services = member(value, "services");
  if (!services || !services->is_array()) return std::string("/api/entry has no services");
  if (services->empty()) return std::string("/api/entry has no tiles");
  // A list of what may appear, not of what may not: a field newly added to the entry answer fails
  // this check until it is named here.
  static const std::set<std::string> kAllowed = {"host", "roles", "services", "signed_in", "portal_url", "status_error"};
  for (const auto& [key, item] : value->items())  // ascending byte order: json keeps its keys sorted
    if (!kAllowed.contains(key)) return "/api/entry leaks the field " + key;
  // The member may be missing, but when present it has to be exactly false; null or 0 fails too.
  if (const json* signed_in = member(value, "signed_in"); signed_in && *signed_in != json(false))
    return std::string("/api/entry shows a signed-in person to an anonymous caller");
  if (const json* roles = member(value, "roles"); roles && roles->is_array() && !roles->empty())
    return std::string("/api/entry shows a signed-in person to an anonymous caller");
  for (const json& tile : *services) {
    if (!tile.is_object()) return std::string("a tile is not an object");
    // Tiles are judged by their field names alone; the values are not looked at.
    for (const auto& [key, item] : tile.items())
      if (key != "id" && key != "url" && key != "status") return "a tile leaks the field " + key;
  }
  return std::nullopt;
}

std::expected<std::vector<EntryTile>, std::string> read_entry_tiles(std::string_view body) {
  const auto value = parsed(body);
  if (!value) return std::unexpected(std::string("not JSON"));
  const json* services = member(value, "services");
  if (!services || !services->is_array()) return std::unexpected(std::string("the JSON has no services"));
  std::vector<EntryTile> tiles;
  // A tile that read_service_entry cannot read is left out without an error, so the list may be
  // shorter than "services", even empty. judge_entry_links turns an empty list into a failure.
  for (const json& tile : *services)
    if (auto entry = read_service_entry(tile)) tiles.push_back({std::move(entry->first), std::move(entry->second)});
  return tiles;
}

namespace {

// Any status below 500 shows that something answered at the address: 404 or a 401 asking for a
// login is fine, 500 and 503 fail. An outcome holding a text means that no answer came, and it
// fails as well.
bool tile_failed(const TileProbe& probe) {
  const auto* status = std::get_if<std::uint16_t>(&probe.outcome);
  return !status || *status >= 500;
}

}  // namespace

std::string tile_probe_line(const TileProbe& probe) {
  const auto* status = std::get_if<std::uint16_t>(&probe.outcome);
  return probe.tile.id + " " + probe.tile.url + " " + (tile_failed(probe) ? "FAIL" : "ok") + " " +
         (status ? std::to_string(*status) : std::get<std::string>(probe.outcome));
}

// The first text lists every tile, the second only the failed ones. The "; " between the lines is
// also what render_synthetic_report splits the detail at, so both places have to change together.
std::pair<std::string, std::optional<std::string>> judge_entry_links(const std::vector<TileProbe>& probes) {
  std::string detail;
  std::string failed;
  for (const TileProbe& probe : probes) {
    const std::string line = tile_probe_line(probe);
    detail += (detail.empty() ? "" : "; ") + line;
    if (tile_failed(probe)) failed += (failed.empty() ? "" : "; ") + line;
  }
  // Without this test, a run that followed no tile would have no failure and so pass.
  if (probes.empty()) return {detail, std::string("/api/entry has no tiles")};
  if (!failed.empty()) return {detail, "unreachable: " + std::string(first_utf8_chars(failed, 200))};
  return {detail, std::nullopt};
}

// Ends in one of three states: absent, defective or read. The credentials are set only after the
// last test, so a result never carries both a defect and credentials.
SyntheticIdentity load_synthetic_credentials(const std::filesystem::path& path) {
  std::error_code error;
  (void)std::filesystem::status(path, error);
  // The empty identity has neither defect nor credentials, which is what absent() tests for.
  if (error || !std::filesystem::exists(path, error)) return {};
  SyntheticIdentity identity;
  // Taken before the content is read, so the warning also reaches the caller when the file turns
  // out defective.
  identity.warning = secret_file_mode_warning(path);
  auto defective = [&](std::string why) {
    identity.defect = std::move(why);
    return identity;
  };
  const auto text = read_named_file_text(path);
  if (!text || !is_valid_utf8(*text)) return defective(path.string() + " is not readable");
  const auto value = parsed(*text);
  if (!value) return defective(path.string() + " is not JSON");
  // Missing, not a text and empty all count as not given. For client_secret, read with the same
  // helper further down, that is no defect: the credentials simply carry none.
  auto required = [&](const char* key) -> std::optional<std::string> {
    const json* field = member(value, key);
    if (!field || !field->is_string() || field->get_ref<const std::string&>().empty()) return std::nullopt;
    return field->get<std::string>();
  };
  auto token_url = required("token_url");
  auto client_id = required("client_id");
  auto username = required("username");
  auto password = required("password");
  if (!token_url || !client_id || !username || !password)
    return defective(path.string() + " needs token_url, client_id, username and password (client_secret optional)");
  // Has to come before the credentials are filled in: a caller then never holds a password
  // together with a token address that was refused.
  if (!SecretDestination::check(*token_url))
    return defective(path.string() + ": token_url must be an https:// address: the password is only sent over TLS");
  identity.credentials = SyntheticCredentials{*token_url, *client_id, required("client_secret"), *username, *password};
  return identity;
}

// A path from the environment is used as it stands and is not joined to the configuration folder.
std::filesystem::path synthetic_credentials_path(const Env& env, const std::filesystem::path& config_dir) {
  if (auto set = env.get_nonempty("TAVREL_SYNTHETIC_CREDENTIALS")) return std::string(*set);
  return config_dir / "synthetic.json";
}

std::filesystem::path synthetic_dev_credentials_path(const Env& env, const std::filesystem::path& config_dir) {
  if (auto set = env.get_nonempty("TAVREL_SYNTHETIC_DEV_CREDENTIALS")) return std::string(*set);
  return config_dir / "synthetic-dev.json";
}

std::string host_base_url(std::string_view host) {
  std::string base(trim_unicode_space(host));
  while (base.ends_with('/')) base.pop_back();
  if (base.starts_with("http://") || base.starts_with("https://")) return base;
  return "https://" + base;
}

// A skipped check gets "skipped" and no "ok" at all, so a reader must not take a missing "ok" for
// a failure. Optional members are left out instead of being written as null.
json synthetic_check_json(const SyntheticCheck& check) {
  json object{{"name", check.name}, {"ms", check.ms}};
  if (check.outcome == SyntheticOutcome::kSkip) object["skipped"] = true;
  else object["ok"] = check.outcome == SyntheticOutcome::kOk;
  if (check.status) object["status"] = *check.status;
  if (check.error) object["error"] = *check.error;
  if (check.detail) object["detail"] = *check.detail;
  if (!check.steps.empty()) {
    json steps = json::object();
    // This json type sorts its keys, so the steps come out by name and not in the order they ran.
    for (const auto& [name, ms] : check.steps) steps[name] = ms;
    object["steps"] = std::move(steps);
  }
  return object;
}

// Each text of a row (a host's name, what a peer said of a failed check, a tile's id and address)
// is put on its row (`one_line`): none forges a row that reads as a check that passed.
std::string render_synthetic_report(const std::vector<SyntheticHost>& hosts) {
  std::string text;
  for (const SyntheticHost& host : hosts) {
    text += one_line(host.host) + "\n";
    for (const SyntheticCheck& check : host.checks) {
      const char* word = check.outcome == SyntheticOutcome::kOk ? "ok" : check.outcome == SyntheticOutcome::kFail ? "FAIL" : "skip";
      // The widths are minimums that pad but never cut: a longer name pushes the rest of its row
      // to the right. A check without a status gets a blank column, which keeps the durations
      // aligned.
      text += fmt::format("  {:<5}{:<12}{:<5}{:>6} ms  {}\n", word, one_line(check.name),
                          check.status ? std::to_string(*check.status) : "", check.ms, one_line(check.error.value_or("")));
      if (check.detail && !check.detail->empty()) {
        std::string_view rest = *check.detail;
        // Writes one indented row per piece: "a; b" gives two. At the last piece the search finds
        // nothing, substr takes all that is left, and the loop ends after writing it.
        while (true) {
          const auto cut = rest.find("; ");
          text += "        " + one_line(rest.substr(0, cut)) + "\n";
          if (cut == std::string_view::npos) break;
          rest = rest.substr(cut + 2);
        }
      }
    }
  }
  return text;
}

std::string push_synthetic_metrics(const std::vector<SyntheticHost>& hosts, std::uint64_t unix_seconds) {
  // Whole-number arithmetic gives exactly three decimals without floating-point rounding: 1234 ms
  // becomes 1.234 and 50 ms becomes 0.050.
  auto seconds = [](std::uint64_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); };
  std::string text;
  for (const SyntheticHost& host : hosts) {
    std::string label;
    // Escapes the three characters that the Prometheus text format does not allow raw in a label
    // value; an unescaped quote would end the label early. Check and step names are written as
    // they stand.
    for (char c : host.host) {
      if (c == '\\') label += "\\\\";
      else if (c == '"') label += "\\\"";
      else if (c == '\n') label += "\\n";
      else label += c;
    }
    for (const SyntheticCheck& check : host.checks) {
      // A sample of 0 would read as a failed check, so a skipped one leaves none.
      if (check.outcome == SyntheticOutcome::kSkip) continue;
      const std::string labels = "check=\"" + check.name + "\",host=\"" + label + "\"";
      text += "tavrel_synthetic_ok{" + labels + "} " + (check.outcome == SyntheticOutcome::kOk ? "1" : "0") + "\n";
      text += "tavrel_synthetic_duration_seconds{" + labels + "} " + seconds(check.ms) + "\n";
      for (const auto& [step, ms] : check.steps)
        text += "tavrel_synthetic_step_duration_seconds{" + labels + ",step=\"" + step + "\"} " + seconds(ms) + "\n";
    }
  }
  // Written once for the run and without a host label, even when there were no hosts or all checks
  // were skipped.
  text += "tavrel_synthetic_last_run_timestamp_seconds " + std::to_string(unix_seconds) + "\n";
  return text;
}

}  // namespace tavrel::monitoring
