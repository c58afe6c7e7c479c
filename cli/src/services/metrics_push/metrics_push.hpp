#pragma once
// Pushing Prometheus text to the lab's metrics store: which import address a caller's settings
// name (or the one derived from the lab's GitLab host), and the one POST that sends the text.
// The loop's end-of-pass metrics and `health --push` share both.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"

namespace tavrel {

class GivenUrl;

/// The metrics store's import path for the Prometheus text format.
inline constexpr std::string_view kMetricsImportPath = "/api/v1/import/prometheus";
/// The first label of the lab's GitLab host; what follows it is the lab's domain.
inline constexpr std::string_view kLabGitLabLabel = "gitlab";
/// The metrics store's host name under the lab's domain.
inline constexpr std::string_view kLabMetricsHost = "metrics";
/// The form of the derived address, for hints: "https://metrics.<domain>/api/v1/...".
std::string metrics_import_url_form();

/// The import address: for the first of `names` that the Env holds, its trimmed value, or none
/// when that value is empty or "off" in any letter case (later names are not consulted). When
/// none is set, the metrics host under the domain of the lab's GitLab host (TAVREL_GITLAB_HOST,
/// else the workspace's), none without a usable host.
std::optional<std::string> resolve_metrics_push_url(const Env& env, const std::vector<std::string_view>& names);

/// The name of the setting `resolve_metrics_push_url` takes the address from (the first of
/// `names` the Env holds), for messages; "the metrics address" when it is the derived one.
std::string metrics_push_setting(const Env& env, const std::vector<std::string_view>& names);

/// The address for a GitLab host: "gitlab." removed when it is the first label, the metrics
/// host under what remains; none for an empty host or one that is only that label and a dot.
std::optional<std::string> metrics_url_for_gitlab_host(std::string_view host);

/// How long one push may take, the whole request.
inline constexpr std::chrono::milliseconds kMetricsPushLimit{10'000};

/// POSTs `text` as text/plain to `url` within `limit` through a client trusting `pem`
/// besides the system roots, with the Basic credential of a user and password the address held. Fails with the client's build error, "push: <error>" when no
/// answer came, or "the push answered <status> <reason>" outside 2xx (the body is not read).
std::expected<void, std::string> push_metrics_text(HttpClientFactory& factory, const GivenUrl& url,
                                                   std::string_view text, std::optional<std::string_view> pem,
                                                   std::chrono::milliseconds limit = kMetricsPushLimit);

}  // namespace tavrel
