#include "cli/src/setup/lab_facts.hpp"

#include "cli/src/services/config/config.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/setup/setup_run.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {
namespace {

constexpr std::size_t kMaxFactsBytes = 1u << 20;

std::string trimmed(std::string_view text) { return std::string(trim_ascii_space(text)); }

std::expected<Facts, CommandError> fetch_facts(const Env& env, const std::filesystem::path& config_dir,
                                               HttpClientFactory& http, const std::string& base) {
  const std::string url = TAVREL_TRY(portal_address(base, "/cli/setup.json"));
  const std::optional<std::string> pinned = read_pinned_ca(config_dir);
  // Before the lab is trusted its get server is judged by the system's roots, wherever the
  // system's trust store is told to read them.
  HttpClientSettings settings =
      lab_client_settings(HttpClientKind::kStandard, pinned ? std::optional<std::string_view>(*pinned) : std::nullopt);
  system_trust_from_env(settings, env);
  auto client = http.make(settings);
  if (!client) return fail(exit_code::kUnexpected, client.error().text());
  HttpRequest request;
  request.url = url;
  request.headers.push_back({"Accept", "application/json"});
  request.max_body_bytes = kMaxFactsBytes;
  auto answer = (*client)->send(request);
  if (!answer) return fail(portal_unreachable_error("the get server", url, answer.error()));
  if (answer->status < 200 || answer->status > 299)
    return fail(exit_code::kUnavailable, url + ": " + status_text(answer->status) + " (is it the lab's get URL?)");
  if (answer->body_error) return fail(exit_code::kUnavailable, url + ": unreadable (" + *answer->body_error + ")");
  auto facts = decode_facts(answer->body);
  if (!facts) return fail(exit_code::kUnavailable, url + ": unreadable (" + facts.error() + ")");
  Facts normalized = TAVREL_TRY(normalize_lab_facts(std::move(*facts)));
  normalized.from = base;
  return normalized;
}

}  // namespace

std::optional<std::string> resolve_get_url(const Env& env, const std::filesystem::path& config_dir,
                                           const std::optional<std::string>& from,
                                           const std::optional<Facts>& stored) {
  if (from) return from;
  if (stored && stored->from) return stored->from;
  if (auto configured = load_config(config_dir).get_url) return configured;
  if (auto value = env.get_nonempty("TAVREL_GET")) return normalize_get_url(*value);
  return std::nullopt;
}

std::expected<Facts, CommandError> normalize_lab_facts(Facts facts) {
  facts.portal = std::string(trim_trailing_slashes(trimmed(facts.portal)));
  if (!facts.portal.empty() && facts.portal.find("://") == std::string::npos) facts.portal = "https://" + facts.portal;
  if (auto apex = normalize_base_url(facts.portal)) facts.portal = *apex;
  facts.netbird_management_url = trimmed(facts.netbird_management_url);
  std::string host = trimmed(facts.gitlab_host);
  while (host.starts_with("https://")) host.erase(0, 8);
  facts.gitlab_host = std::string(trim_trailing_slashes(host));
  facts.ca_sha256 = normalize_fingerprint(facts.ca_sha256);
  if (facts.format != 1)
    return fail(with_next_hint(new_command_error(exit_code::kUnexpected, "setup.json is format " +
                                                                             std::to_string(facts.format) +
                                                                             ": this tavrel understands 1"),
                               "update tavrel"));
  if (facts.portal.empty() || facts.netbird_management_url.empty() || facts.gitlab_host.empty() ||
      facts.ca_sha256.size() != 64)
    return fail(exit_code::kUnavailable,
                "setup.json is incomplete (portal, netbird_management_url, gitlab_host, ca_sha256)");
  TAVREL_TRY_VOID(check_lab_facts(facts));
  return facts;
}

std::expected<std::optional<LoadedFacts>, CommandError> load_lab_facts(Output& out, const Env& env,
                                                                        const std::filesystem::path& config_dir,
                                                                        HttpClientFactory& http,
                                                                        const std::optional<std::string>& from,
                                                                        bool in_workspace) {
  // Stored facts that fail the checks are never acted on, their "from" neither: this run takes
  // the lab's facts anew from a get URL named elsewhere.
  auto read = read_setup_facts(config_dir);
  std::optional<Facts> stored = read ? std::move(*read) : std::nullopt;
  std::optional<std::string> get_url = resolve_get_url(env, config_dir, from, stored);
  if (!read) {
    if (!get_url && !in_workspace)
      return fail(with_next_hint(new_command_error(read.error().code, read.error().message), std::string(kSetupFromHint)));
    out.emit_warning(read.error().message + ": setup takes the lab's facts anew");
  }
  if (!get_url) {
    if (in_workspace) return std::nullopt;
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "which lab? setup needs its get URL once"),
                               std::string(kSetupFromHint)));
  }
  const std::string base(trim_trailing_slashes(*get_url));
  std::expected<Facts, CommandError> fetched;
  if (!is_lab_url(base)) {
    // The facts name the authority that setup adds to the system's trust store, so they are
    // only taken over a connection that proves who answers.
    fetched = fail(with_next_hint(
        new_command_error(exit_code::kUsage, tavrel::quoted(base) +
                                                 ": the get URL must be an https:// address of a host name, "
                                                 "without white space or shell characters"),
        std::string(kSetupFromHint)));
    if (!stored || from) return fail(std::move(fetched.error()));
  } else {
    fetched = fetch_facts(env, config_dir, http, base);
  }
  if (fetched) return LoadedFacts{std::move(*fetched), std::move(stored)};
  if (stored) {
    out.emit_warning(fetched.error().message + ": using the facts of the last setup");
    Facts kept = *stored;
    return LoadedFacts{std::move(kept), std::move(stored)};
  }
  if (in_workspace) {
    out.emit_warning(fetched.error().message);
    return std::nullopt;
  }
  return fail(std::move(fetched.error()));
}

FactsFileBefore FactsFileBefore::take(const std::filesystem::path& config_dir) {
  FactsFileBefore before;
  before.path_ = setup_facts_path(config_dir);
  auto bytes = read_file_text(before.path_);
  before.known_ = bytes || bytes.error().missing();
  if (bytes) before.bytes_ = std::move(*bytes);
  return before;
}

std::expected<void, CommandError> FactsFileBefore::put_back() const {
  if (!known_) return {};
  if (bytes_) return write_state_file(path_, *bytes_);
  std::error_code error;
  if (!std::filesystem::remove(path_, error) && error)
    return fail(exit_code::kUnexpected, path_.string() + ": " + error.message());
  return {};
}

std::expected<void, CommandError> FactsFileBefore::store_again(const Facts& facts) const {
  return write_state_file(path_, encode_facts(facts));
}

std::expected<void, CommandError> store_lab_facts(Output& out, SetupRun& run, const std::filesystem::path& config_dir,
                                                  const Facts& facts, const std::optional<Facts>& stored) {
  if (stored && *stored == facts) {
    record_setup_step(run, out, "facts", "skip", nlohmann::json::object(), "the lab's facts are already stored");
    return {};
  }
  TAVREL_TRY_VOID(write_state_file(setup_facts_path(config_dir), encode_facts(facts)));
  record_setup_step(run, out, "facts", "done", nlohmann::json{{"portal", facts.portal}},
                    "the lab's facts stored (" + facts.portal + ")");
  return {};
}

}  // namespace tavrel
