// Percent-encoding of path segments and query values: the result holds only unreserved
// characters and %XX escapes, so no input can add a "/", "?", "#" or a space to a URL. And the
// portal address form that compares: normalising twice changes nothing, and trailing slashes,
// the scheme's case and its default port never make two forms of one address differ.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/percent.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void only_unreserved_and_escapes(const std::string& encoded) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      tavrel::fuzz::check(i + 2 < encoded.size() && hex(encoded[i + 1]) && hex(encoded[i + 2]),
                          "a % starts an escape of two upper-case hex digits");
      i += 2;
    } else {
      tavrel::fuzz::check(unreserved(encoded[i]), "only unreserved characters stay as they are");
    }
  }
}

void origin_form(std::string_view url) {
  using namespace tavrel;
  const std::string form = portal_origin(url);
  fuzz::check_same_text(portal_origin(form), form, "normalising an origin twice changes nothing");
  // The scheme's case, its default port and trailing slashes, given the shape scheme://host[/rest].
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return;
  fuzz::check_same_text(portal_origin(std::string(url) + "/"), form, "a trailing slash changes nothing");
  const std::string_view scheme = url.substr(0, colon);
  const std::string_view rest = url.substr(colon + 3);
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view host = rest.substr(0, end);
  if (host.empty() || host.find_first_of(":[]@") != std::string_view::npos) return;
  const std::string lower = ascii_lower(scheme);
  const char* port = lower == "https" ? ":443" : lower == "http" ? ":80" : nullptr;
  fuzz::check_same_text(portal_origin(ascii_upper(scheme) + std::string(url.substr(colon))), form,
                        "the scheme's case changes nothing");
  if (port != nullptr) {
    const std::string with_port = std::string(url.substr(0, colon + 3 + end)) + port +
                                  std::string(rest.substr(end));
    fuzz::check_same_text(portal_origin(with_port), form, "the default port changes nothing");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  only_unreserved_and_escapes(tavrel::percent_encode_segment(text));
  only_unreserved_and_escapes(tavrel::percent_encode_unreserved(text));
  origin_form(text);
  return 0;
}
