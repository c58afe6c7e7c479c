/*
 * Chooses the address that metrics are pushed to and sends them there as one plain-text POST. A
 * setting from the environment wins over the address derived from the workspace's GitLab host, and
 * failures come back as text for the caller to report.
 */
#include "cli/src/services/metrics_push/metrics_push.hpp"
#include "cli/src/base/http/given_url.hpp"

#include <chrono>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/http/http_status.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"

namespace tavrel {

std::string metrics_import_url_form() {
  return "https://" + std::string(kLabMetricsHost) + ".<domain>" + std::string(kMetricsImportPath);
}

std::optional<std::string> metrics_url_for_gitlab_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::string_view domain = host;
  // The dot is part of the match, so only a whole leading label is removed. A host without that
  // label is taken as the domain itself, and one with nothing after the label gives no address.
  const std::string label = std::string(kLabGitLabLabel) + ".";
  if (domain.starts_with(label)) domain.remove_prefix(label.size());
  if (domain.empty()) return std::nullopt;
  return "https://" + std::string(kLabMetricsHost) + "." + std::string(domain) + std::string(kMetricsImportPath);
}

std::optional<std::string> resolve_metrics_push_url(const Env& env, const std::vector<std::string_view>& names) {
  for (const std::string_view name : names) {
    const auto value = env.get(name);
    if (!value) continue;
    const std::string_view trimmed = trim_ascii_space(*value);
    // The first name that is set decides: blank or "off" in any letter case turns pushing off,
    // without trying later names or the GitLab host.
    if (trimmed.empty() || ascii_iequal(trimmed, "off")) return std::nullopt;
    return std::string(trimmed);
  }
  const WorkspaceContext context = build_herdr_environment(env);
  if (!context.gitlab_host) return std::nullopt;
  return metrics_url_for_gitlab_host(*context.gitlab_host);
}

// Walks the names in the same order as `resolve_metrics_push_url`, so given the same list it names
// the setting that decided.
std::string metrics_push_setting(const Env& env, const std::vector<std::string_view>& names) {
  for (const std::string_view name : names)
    if (env.get(name)) return std::string(name);
  return "the metrics address";
}

std::expected<void, std::string> push_metrics_text(HttpClientFactory& factory, const GivenUrl& url,
                                                   std::string_view text, std::optional<std::string_view> pem,
                                                   std::chrono::milliseconds limit) {
  auto client = build_http_client(factory, pem);
  if (!client) return std::unexpected(client.error().text());
  HttpRequest request = url.request("POST");
  request.headers.push_back({"content-type", "text/plain"});
  request.body = std::string(text);
  request.time_left = limit;
  auto answer = (*client)->send(request);
  if (!answer) return std::unexpected("push: " + answer.error().text());
  // Any 2xx counts as delivered, such as 204; a 302 or 503 handed back here is an error.
  if (answer->status < 200 || answer->status > 299) {
    std::string message = "the push answered " + std::to_string(answer->status);
    if (const auto reason = http_reason_phrase(answer->status); !reason.empty()) message += " " + std::string(reason);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace tavrel
