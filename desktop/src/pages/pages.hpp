#pragma once
// Serving the embedded pages: the answer to a request of the program's own origin, with the
// content type of the file and, for a page, the content security policy.

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::desktop {

/// The scheme of the program's own origin (secure and CORS-enabled in the web view).
inline constexpr std::string_view kPageScheme = "tavrelapp";
/// The origin the pages are served from.
inline constexpr std::string_view kPageOrigin = "tavrelapp://main";

/// What one request is answered with.
struct PageAnswer {
  int status = 404;
  std::string content_type;
  /// The Content-Security-Policy header, for pages only.
  std::optional<std::string> policy;
  std::string body;
};

/// The decompressed bytes of the embedded file at `path` ("/index.html"); none when there is
/// no such file.
std::optional<std::string> find_asset(std::string_view path);

/// The pages' policy: everything from the program's own origin only, scripts limited to the
/// embedded script files by their hashes, no fetching, framing, forms, plugins or base change.
std::string content_security_policy();

/// The answer to a request for `path` of the program's origin (a query or fragment ignored):
/// the file with its type, the policy on HTML; 404 for a path the table lacks.
PageAnswer answer_page_request(std::string_view path);

}  // namespace tavrel::desktop
