#pragma once
// A request to the portal that changes nothing: a GET, or a POST that its command reads as a
// read (a query, a preview of a plan, a check). Made only by `get` and `asked`, so a read's
// method is never a text and no change leaves by this road; a change is a `PortalChange`
// (portal_change.hpp), which says how its answer is read.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {

class PortalRead {
 public:
  /// GET `path`.
  static PortalRead get(std::string path) { return PortalRead("GET", std::move(path), std::nullopt); }
  /// A POST to `path` that changes nothing: a query, a preview or a check, its answer shown as
  /// a read's.
  static PortalRead asked(std::string path, std::optional<nlohmann::json> body = std::nullopt) {
    return PortalRead("POST", std::move(path), std::move(body));
  }

  std::string_view method() const { return method_; }
  const std::string& path() const { return path_; }
  const std::optional<nlohmann::json>& body() const { return body_; }

 private:
  PortalRead(std::string_view method, std::string path, std::optional<nlohmann::json> body)
      : method_(method), path_(std::move(path)), body_(std::move(body)) {}
  std::string_view method_;
  std::string path_;
  std::optional<nlohmann::json> body_;
};

/// Sends `read` as `send_portal_request` does (one retry after 401, refusals mapped, then passed
/// through `adjust_refusal` when set): the 2xx answer's JSON value, null when empty.
std::expected<nlohmann::json, CommandError> send_portal_read(PortalClient& client, const PortalRead& read,
                                                             const RefusalAdjuster& adjust_refusal = {});

}  // namespace tavrel
