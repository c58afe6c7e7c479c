#include "cli/src/base/text/pem.hpp"

#include <optional>

#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

std::vector<std::string> parse_pem_certificates(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> certificates;
  std::optional<std::string> block;
  std::string_view rest = pem;
  bool more = true;
  while (more) {
    auto feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    if (feed == std::string_view::npos) {
      more = false;
    } else {
      rest.remove_prefix(feed + 1);
    }
    // A carriage return before the line feed is white space, so trimming removes it too.
    line = trim_unicode_space(line);
    if (line == kEnd && block) {
      if (auto der = base64_decode(*block)) certificates.push_back(std::move(*der));
      block.reset();
    } else if (line == kBegin) {
      block.emplace();
    } else if (block) {
      *block += line;
    }
  }
  return certificates;
}

}  // namespace tavrel
