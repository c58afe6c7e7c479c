#include "cli/src/base/text/pem.hpp"

#include <algorithm>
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

std::vector<std::string> pem_block_types(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  std::vector<std::string> types;
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + 1)) {
    const std::size_t type = at + kBegin.size();
    const std::size_t end = pem.find(kDashes, type);
    const std::size_t line = pem.find('\n', type);
    // A marker without its closing dashes on the same line still names what follows it.
    const std::size_t stop = std::min(end, line);
    types.emplace_back(trim_unicode_space(pem.substr(type, stop == std::string_view::npos ? pem.size() - type : stop - type)));
  }
  return types;
}

std::string pem_encode_certificates(const std::vector<std::string>& certificates) {
  std::string out;
  for (const std::string& der : certificates) {
    const std::string body = base64_encode(der);
    out += "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t at = 0; at < body.size(); at += 64) {
      out.append(body, at, 64);
      out += '\n';
    }
    out += "-----END CERTIFICATE-----\n";
  }
  return out;
}

}  // namespace tavrel
