#include "cli/src/base/text/pem.hpp"

#include <algorithm>
#include <optional>

#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

// The lines of a PEM text, each trimmed: a carriage return before the line feed is white space,
// so trimming removes it too. The last line needs no line feed.
class PemLines {
 public:
  explicit PemLines(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    const auto feed = rest_.find('\n');
    const std::string_view line = rest_.substr(0, feed);
    if (feed == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(feed + 1);
    }
    return trim_unicode_space(line);
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

}  // namespace

std::vector<std::string> parse_pem_certificates(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> certificates;
  std::optional<std::string> block;
  PemLines lines(pem);
  for (auto next = lines.next(); next; next = lines.next()) {
    const std::string_view line = *next;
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

std::optional<std::string> first_pem_certificate(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const auto begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const auto from = begin + kBegin.size();
  const auto end = pem.find(kEnd, from);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view body = pem.substr(from, end - from);
  std::string packed;
  for (std::size_t i = 0; i < body.size();) {
    const auto [cp, n] = decode_utf8(body, i);
    if (!is_unicode_white_space(cp)) packed.append(body.substr(i, n));
    i += std::max<std::size_t>(n, 1);
  }
  return base64_decode(packed);
}

namespace {

struct PemSection {
  std::string type;
  std::string der;
};

// Walks the sections of a PEM text strictly, handing each to `take` until it returns true (then
// the walk stops there); text outside sections is ignored.
template <class Take>
std::optional<std::string> walk_pem_sections(std::string_view pem, Take take) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  static constexpr std::string_view kDashes = "-----";
  auto marker = [](std::string_view line, std::string_view head) -> std::optional<std::string_view> {
    if (!line.starts_with(head) || !line.ends_with(kDashes) || line.size() < head.size() + kDashes.size())
      return std::nullopt;
    return line.substr(head.size(), line.size() - head.size() - kDashes.size());
  };
  std::optional<std::string> type;
  std::string body;
  PemLines lines(pem);
  for (auto next = lines.next(); next; next = lines.next()) {
    const std::string_view line = *next;
    if (auto begin = marker(line, kBegin)) {
      if (type) return "a BEGIN " + std::string(*begin) + " line inside the " + *type + " section";
      type = std::string(*begin);
      body.clear();
    } else if (auto end = marker(line, kEnd)) {
      if (!type) continue;
      if (*end != *type) return "the " + *type + " section ends with END " + std::string(*end);
      auto der = base64_decode(body);
      if (!der) return "the " + *type + " section is not base64";
      if (take(PemSection{std::move(*type), std::move(*der)})) return std::nullopt;
      type.reset();
    } else if (type) {
      body += line;
    }
  }
  if (type) return "the " + *type + " section has no END line";
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<PemPrivateKey>, std::string> read_pem_private_key(std::string_view pem) {
  std::optional<PemPrivateKey> key;
  auto problem = walk_pem_sections(pem, [&](PemSection section) {
    if (section.type != "PRIVATE KEY" && section.type != "RSA PRIVATE KEY" && section.type != "EC PRIVATE KEY")
      return false;
    key = PemPrivateKey{std::move(section.type), std::move(section.der)};
    return true;
  });
  if (problem) return std::unexpected(std::move(*problem));
  return key;
}

std::expected<std::vector<std::string>, std::string> read_pem_certificate_chain(std::string_view pem) {
  std::vector<std::string> chain;
  auto problem = walk_pem_sections(pem, [&](PemSection section) {
    if (section.type == "CERTIFICATE") chain.push_back(std::move(section.der));
    return false;
  });
  if (problem) return std::unexpected(std::move(*problem));
  if (chain.empty()) return std::unexpected(std::string("no CERTIFICATE section"));
  return chain;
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
