/*
 * Reads, checks and writes the lab's facts, and holds the text rules for their hosts, addresses
 * and fingerprints. `read_setup_facts` takes the file's text through `decode_facts`, which judges
 * only the layout, and then through `check_lab_facts`, which judges the values with `is_lab_url`
 * and `is_lab_host`. Code that calls `decode_facts` directly therefore has to call
 * `check_lab_facts` itself before it acts on the result. `encode_facts` is the way back, and its
 * output decodes to equal facts. The functions share no state.
 */
#include "cli/src/services/facts/facts.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

using records::Node;
using records::ObjectReader;

// Four keys are required; without `format` and `vm` the facts get 0 and false. A new field needs a
// line here and one in `encode_facts`, or it is lost when the file is written again.
std::optional<Facts> read_facts(const Node& node) {
  ObjectReader r(node, "Facts");
  Facts f;
  f.format = r.defaulted<std::uint32_t>("format", 0);
  f.portal = r.required<std::string>("portal");
  f.netbird_management_url = r.required<std::string>("netbird_management_url");
  f.gitlab_host = r.required<std::string>("gitlab_host");
  f.ca_sha256 = r.required<std::string>("ca_sha256");
  f.from = r.optional<std::string>("from");
  f.lab_networks = r.optional<std::vector<std::string>>("lab_networks");
  f.netbird_range = r.optional<std::string>("netbird_range");
  f.vm = r.defaulted<bool>("vm", false);
  return r.finish(std::move(f));
}

}  // namespace

std::filesystem::path setup_facts_path(const std::filesystem::path& config_dir) {
  return config_dir / "setup.json";
}

// A value of the right type but a bad form passes here: a `gitlab_host` of "*.example" decodes,
// and only `check_lab_facts` turns it down.
std::expected<Facts, std::string> decode_facts(std::string_view text) {
  auto read = records::read_json_record(text, read_facts);
  if (!read) return std::unexpected(read.error().placed());
  return std::move(*read);
}

std::string encode_facts(const Facts& facts) {
  // The ordered variant keeps keys as they are inserted, so the order of the assignments below is
  // the order in the file.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["format"] = facts.format;
  out["portal"] = facts.portal;
  out["netbird_management_url"] = facts.netbird_management_url;
  out["gitlab_host"] = facts.gitlab_host;
  out["ca_sha256"] = facts.ca_sha256;
  out["from"] = facts.from ? nlohmann::ordered_json(*facts.from) : nlohmann::ordered_json(nullptr);
  if (facts.lab_networks) out["lab_networks"] = *facts.lab_networks;
  if (facts.netbird_range) out["netbird_range"] = *facts.netbird_range;
  // Left out when false, which `read_facts` restores as its default.
  if (facts.vm) out["vm"] = true;
  // With the `replace` handler, invalid UTF-8 is written as the replacement character; the default
  // handler would throw. Other non-ASCII text is written as it is.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The result has two layers, and a caller has to test both: an error means facts that were
// refused, an empty optional means no usable file.
std::expected<std::optional<Facts>, CommandError> read_setup_facts(const std::filesystem::path& config_dir) {
  auto text = read_file_text(setup_facts_path(config_dir));
  if (!text) return std::optional<Facts>();
  auto facts = decode_facts(*text);
  // The decoder's message is dropped: a file that does not decode counts as no facts, not as a
  // failed command.
  if (!facts) return std::optional<Facts>();
  if (auto checked = check_lab_facts(*facts); !checked)
    return std::unexpected(with_next_hint(std::move(checked.error()), "tavrel setup"));
  return std::optional<Facts>(std::move(*facts));
}

// Stops at the first key that breaks its rule, in the order below, so one message names one key.
std::expected<void, CommandError> check_lab_facts(const Facts& facts) {
  auto refuse = [](std::string_view key, std::string_view value, std::string_view rule) {
    return fail(exit_code::kUnavailable, "setup.json's " + std::string(key) + " " + tavrel::quoted(value) +
                                             " is not " + std::string(rule));
  };
  if (!is_lab_url(facts.portal)) return refuse("portal", facts.portal, "an https:// address of a host name");
  if (!is_lab_url(facts.netbird_management_url))
    return refuse("netbird_management_url", facts.netbird_management_url,
                  "an https:// address of a host name without white space or shell characters");
  if (!is_lab_host(facts.gitlab_host))
    return refuse("gitlab_host", facts.gitlab_host,
                  "a host name (letters, digits, \".\" and \"-\", with an optional :port)");
  // Setup and the doctor show the networks in their lines, and their checks pass over one they
  // cannot read as a network: only one holding a line break or another control character, which
  // would start a line of the server's own among theirs, is refused.
  constexpr std::string_view kOneLine = "one line of text";
  // `value_or` returns a copy, which the loop keeps alive to its end; an absent list gives no
  // rounds.
  for (const std::string& network : facts.lab_networks.value_or(std::vector<std::string>{}))
    if (has_control_character(network) || !is_valid_utf8(network)) return refuse("lab_networks", network, kOneLine);
  if (facts.netbird_range && (has_control_character(*facts.netbird_range) || !is_valid_utf8(*facts.netbird_range)))
    return refuse("netbird_range", *facts.netbird_range, kOneLine);
  return {};
}

std::string normalize_fingerprint(std::string_view fingerprint) {
  // Characters are judged one by one, so text without a hexadecimal digit gives an empty result.
  std::string out;
  for (char c : fingerprint) {
    if (c >= '0' && c <= '9') out += c;
    else if (c >= 'a' && c <= 'f') out += c;
    else if (c >= 'A' && c <= 'F') out += static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> normalize_base_url(std::string_view address) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  auto start = address.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return std::nullopt;
  address = address.substr(start, address.find_last_not_of(kBlanks) - start + 1);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(scheme_end + 3);
  std::string_view host = rest.substr(0, rest.find_first_of(":/"));
  // Both prefixes are five characters long, which is the 5 cut off below.
  if (host.size() <= 4 || !(host.starts_with("labs.") || host.starts_with("home."))) return std::nullopt;
  // What remains needs a dot of its own: "labs.example" gives none, since "example" alone is no
  // domain.
  if (host.substr(5).find('.') == std::string_view::npos) return std::nullopt;
  // Cut from `rest`, not from `host`, so that a port and a path are kept.
  return std::string(address.substr(0, scheme_end + 3)) + std::string(rest.substr(5));
}


bool is_lab_host(std::string_view text) {
  // Splits at the first colon. A second one falls into the port and fails there as a non-digit:
  // "git:1:2" has the port "1:2".
  const auto colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  if (name.empty() || name.front() == '-' || name.front() == '.') return false;
  for (char c : name)
    if (!is_ascii_alnum(c) && c != '.' && c != '-') return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = text.substr(colon + 1);
  // Five digits at most keep `value` at 99999 or below, so it cannot overflow. Refusing a leading
  // zero also rules out port 0, and "git:" fails for its empty port.
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool is_lab_url(std::string_view text, std::string_view scheme) {
  if (!text.starts_with(scheme) || !text.substr(scheme.size()).starts_with("://")) return false;
  text.remove_prefix(scheme.size() + 3);
  const auto slash = text.find('/');
  if (!is_lab_host(text.substr(0, slash))) return false;
  if (slash == std::string_view::npos) return true;
  // "?", "#" and "%" are not in the set, so queries, fragments and percent escapes are refused.
  for (char c : text.substr(slash))
    if (!is_ascii_alnum(c) && std::string_view("-._/:@+,=").find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace tavrel
