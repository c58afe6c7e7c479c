// The value texts of a target (one-line rendering, shell quoting, JSON), the dotted lookup, the
// network parser and the readiness rules of a target file.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/target/target.hpp"

namespace tavrel::target {

namespace {

// Peels tags until none is left, so nested tags go too. The result is a reference and not a copy,
// so the argument must outlive its use.
const Value& untagged(const Value& value) {
  const Value* v = &value;
  while (auto tagged = records::yaml_tagged(*v)) v = &tagged->value;
  return *v;
}

// A tagged value is itself stored as an object, so the second test keeps its wrapper from being
// entered as if it were a mapping of the document.
bool is_plain_mapping(const Value& value) { return value.is_object() && !records::yaml_tagged(value); }

// The shortest digits that read back as `value`, written positionally between 1e-4 and 1e16
// (an integral value with ".0"), else as "<digits>e<exponent>" without "+" or leading zeros.
std::string render_float(double value) {
  // NaN and the infinities must leave here: their text has no exponent, and the conversion of the
  // exponent below would throw.
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  char buffer[64];
  // Without a precision argument this gives the shortest digits that read back as the same value.
  // That takes at most 24 characters, well within the buffer.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, end);  // "-1.2345e+06"
  std::string sign;
  if (!text.empty() && text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const std::size_t e = text.find('e');
  std::string digits = text.substr(0, e);
  // The conversion accepts the sign and the leading zeros, so "+06" gives 6.
  const int exponent = std::stoi(text.substr(e + 1));
  // Leaves bare digits with the point understood after the first one: 12.5 is "125" with exponent
  // 1.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // 1.5e-5 has exponent -5 and becomes "1.5e-5", and 1e16 becomes "1e16"; 0.0001 with exponent -4
  // goes on to the positional form.
  if (exponent < -4 || exponent >= 16) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    return sign + mantissa + "e" + std::to_string(exponent);
  }
  std::string out;
  if (exponent < 0) {
    // Exponent -1 needs no zero after the point, so 0.5 stays "0.5"; exponent -4 needs three,
    // giving "0.0001".
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    // Number of digits before the point. For 120 the digits are "12" and whole is 3, so one zero
    // is added to give "120.0"; for 12.5 whole is 2 and the point falls inside the digits.
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out = digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  return sign + out;
}

// Escaping the backslash as well keeps the result unambiguous: a newline becomes \n, while a
// backslash followed by the letter n becomes \\n. Other characters, tabs included, pass unchanged.
std::string render_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Mapping keys are stored as strings, so a key that was a number or had a tag arrives in an
// encoded form that must be undone before it is shown.
std::string render_key(const std::string& key) {
  if (auto tagged = records::yaml_tagged_key(key)) {
    // A key the core schema types (a number, a boolean, null) renders as that value.
    if (tagged->tag.starts_with("tag:yaml.org,2002:")) {
      return render_value(records::resolve_plain_scalar(tagged->value));
    }
    // A tag of another kind is dropped and its text is quoted like a string.
    return render_string(tagged->value);
  }
  return render_string(key);
}

// Copies a value without its tags, or gives nothing if a mapping at any depth has a tagged key.
// One such key discards the whole result, so a caller never gets a partial copy.
std::optional<Value> plain_json(const Value& value) {
  const Value& v = untagged(value);
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& item : v) {
      auto converted = plain_json(item);
      if (!converted) return std::nullopt;
      out.push_back(std::move(*converted));
    }
    return out;
  }
  if (v.is_object()) {
    Value out = Value::object();
    // Appending straight to the stored entries keeps the source order and skips the search for an
    // existing key, which is not needed because the keys come from another mapping.
    auto& entries = out.get_ref<Value::object_t&>();
    for (const auto& [key, item] : v.items()) {
      if (records::yaml_tagged_key(key)) return std::nullopt;
      auto converted = plain_json(item);
      if (!converted) return std::nullopt;
      entries.emplace_back(key, std::move(*converted));
    }
    return out;
  }
  return v;
}

bool is_todo(const Value& value) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  return ascii_lower(trim_unicode_space(value.get_ref<const std::string&>())) == "todo";
}

// A missing key gives empty text, which the format checks below refuse.
std::string text_at(const Value& document, std::string_view key) {
  const Value* v = lookup_dotted(document, key);
  return v ? value_text(*v) : std::string();
}

// Gives nothing for floats and strings, so 1500.0 and "1" are no integers here even though their
// values are whole.
std::optional<std::int64_t> int64_of(const Value& value) {
  // The unsigned case must come first, since the library's integer test is true for unsigned
  // numbers too and a large one would then turn negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Empty text passes, so callers that need at least one character test for that themselves.
bool all_of(std::string_view text, bool (*ok)(char)) {
  for (char c : text)
    if (!ok(c)) return false;
  return true;
}
bool is_host_char(char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-' || c == '.'; }
// No dot here, because dns_domain has already split the text at the dots.
bool is_label_char(char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-'; }

bool gib_size(std::string_view text) {
  // Asking for more than three characters guarantees at least one in front of the unit. "200GiB"
  // passes; "8 GiB" and "1.5GiB" fail on the blank and the point.
  if (text.size() <= 3 || !text.ends_with("GiB")) return false;
  return all_of(text.substr(0, text.size() - 3), is_ascii_digit);
}

bool host_port(std::string_view text) {
  // Splits at the first colon; a second one would fall into the port and fail the digit test.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  return !host.empty() && !port.empty() && all_of(host, is_host_char) && all_of(port, is_ascii_digit);
}

bool gitlab_url(std::string_view text) {
  if (!text.starts_with("https://")) return false;
  const std::string_view rest = text.substr(8);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  const std::size_t colon = rest.find(':');
  // Without a colon this takes the whole rest, since the length is then the largest possible.
  const std::string_view host = rest.substr(0, colon);
  if (host.empty() || !all_of(host, is_host_char)) return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = rest.substr(colon + 1);
  return !port.empty() && all_of(port, is_ascii_digit);
}

bool dns_domain(std::string_view text) {
  std::size_t labels = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // A dot at either end, or two in a row, leaves an empty label: "lab.example." fails on its
    // third.
    if (label.empty() || !all_of(label, is_label_char)) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

std::optional<std::uint32_t> parse_ipv4_address(std::string_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // A leading zero is refused, so 010 is never taken for 10 or for an octal number. The limit of
    // three digits keeps the conversion below in range.
    if (part.empty() || part.size() > 3 || !all_of(part, is_ascii_digit) || (part.size() > 1 && part[0] == '0')) {
      return std::nullopt;
    }
    const int octet = std::stoi(std::string(part));
    if (octet > 255) return std::nullopt;
    address = (address << 8) | static_cast<std::uint32_t>(octet);
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Also catches text with more than four parts, whose first octets have been shifted out by now.
  if (parts != 4) return std::nullopt;
  return address;
}

// Tells an IPv6 address from plain nonsense, so that parse_ipv4_network can give the more exact
// message; the address itself is not kept.
bool is_ipv6_address(std::string_view text) {
  if (text.empty()) return false;
  const std::size_t gap = text.find("::");
  // At most one "::" is allowed. Searching from the next character also catches ":::".
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return false;
  // Adds the number of 16-bit groups in one side of the address to count. An IPv4 tail is allowed
  // only at the very end and counts as two groups.
  auto groups = [](std::string_view part, bool last_may_be_ipv4, int& count) {
    // Nothing on one side of "::" is allowed, as in "fd00::".
    if (part.empty()) return true;
    std::size_t start = 0;
    while (true) {
      const std::size_t colon = part.find(':', start);
      const std::string_view group = part.substr(start, colon == std::string_view::npos ? part.npos : colon - start);
      if (colon == std::string_view::npos && last_may_be_ipv4 && group.find('.') != std::string_view::npos) {
        if (!parse_ipv4_address(group)) return false;
        count += 2;
        return true;
      }
      if (group.empty() || group.size() > 4 || !all_of(group, [](char c) {
            return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
          })) {
        return false;
      }
      ++count;
      if (colon == std::string_view::npos) return true;
      start = colon + 1;
    }
  };
  int count = 0;
  // Without "::" all eight groups must be written out; with it there must be fewer, as it stands
  // for at least one. "fd00::" counts one.
  if (gap == std::string_view::npos) return groups(text, true, count) && count == 8;
  return groups(text.substr(0, gap), false, count) && groups(text.substr(gap + 2), true, count) && count < 8;
}

bool overlaps(const Ipv4Network& a, const Ipv4Network& b) {
  const int bits = std::min(a.prefix, b.prefix);
  // A /0 covers everything, and the shift by 32 that it would need below is undefined.
  if (bits == 0) return true;
  const std::uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
  return (a.address & mask) == (b.address & mask);
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

// Tags are dropped at every level, since each nested item passes through here again. The result
// stays on one line because newlines in strings are escaped.
std::string render_value(const Value& value) {
  const Value& v = untagged(value);
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return render_float(v.get<double>());
  if (v.is_string()) return render_string(v.get_ref<const std::string&>());
  std::string out;
  if (v.is_array()) {
    // No item renders to empty text, not even an empty string, so out is empty only before the
    // first one and the commas come out right.
    for (const auto& item : v) out += (out.empty() ? "" : ", ") + render_value(item);
    return "[" + out + "]";
  }
  for (const auto& [key, item] : v.items()) out += (out.empty() ? "" : ", ") + render_key(key) + ": " + render_value(item);
  return "{" + out + "}";
}

// Only an untagged string is returned bare; a tagged one is rendered and so comes back in quotes.
std::string value_text(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return render_value(value);
}

std::string quote_shell_word(std::string_view text) {
  // The tilde, blanks, $ and all bytes outside ASCII are missing from this set, so words with them
  // get quoted.
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) ||
           std::string_view("_%+=:,./-").find(c) != std::string_view::npos;
  };
  // Empty text must not take this way out, as it would vanish from a command line; it becomes ''.
  if (!text.empty() && all_of(text, safe)) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, a double-quoted ' is
      // added and a new quote is opened: It's becomes 'It'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::optional<nlohmann::json> to_json(const Value& value) {
  auto plain = plain_json(value);
  if (!plain) return std::nullopt;
  // This type sorts its keys, so the source order is lost here, while json_text_or_null keeps it.
  return nlohmann::json(*plain);
}

std::string json_text_or_null(const Value& value) {
  auto plain = plain_json(value);
  if (!plain) return "null";
  // Writes a single line. The replace handler puts a substitute character for bytes that are not
  // UTF-8, where the default would throw.
  return plain->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Follows the parts of a dotted key through nested mappings. The result points into the document
// and holds only while that is neither changed nor destroyed. A key whose value is null still
// gives a pointer, so null means missing and nothing else.
const Value* lookup_dotted(const Value& document, std::string_view key) {
  const Value* current = &document;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    const std::string_view part = key.substr(start, dot == std::string_view::npos ? key.npos : dot - start);
    // Checked before each step, so a path that goes on below a string, a list or a tagged value
    // ends in null.
    if (!is_plain_mapping(*current)) return nullptr;
    auto it = current->find(part);
    if (it == current->end()) return nullptr;
    current = &*it;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

std::expected<Ipv4Network, std::string> parse_ipv4_network(std::string_view text) {
  auto not_network = [&] { return std::unexpected(std::string(text) + " is not a network"); };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return not_network();
  const std::string_view address_text = text.substr(0, slash);
  auto address = parse_ipv4_address(address_text);
  if (!address) {
    // Decided by the address alone; the prefix has not been looked at yet.
    if (is_ipv6_address(address_text)) return std::unexpected(std::string(text) + " is not an IPv4 network");
    return not_network();
  }
  std::string_view prefix_text = text.substr(slash + 1);
  if (prefix_text.starts_with('+')) prefix_text.remove_prefix(1);
  if (prefix_text.empty() || !all_of(prefix_text, is_ascii_digit)) return not_network();
  while (prefix_text.size() > 1 && prefix_text.front() == '0') prefix_text.remove_prefix(1);
  // With the leading zeros gone, "008" is "8" and more than two digits must exceed 32, so the
  // length test keeps the conversion from overflowing.
  if (prefix_text.size() > 2 || std::stoi(std::string(prefix_text)) > 32) return not_network();
  const int prefix = std::stoi(std::string(prefix_text));
  const std::uint32_t host_bits = prefix == 32 ? 0 : (prefix == 0 ? 0xFFFFFFFFu : (1u << (32 - prefix)) - 1);
  if ((*address & host_bits) != 0) return std::unexpected(std::string(text) + " has host bits set");
  return Ipv4Network{*address, prefix};
}

// Works in two stages and returns problems in a fixed order, that of the list below and then that
// of the rules; an empty result means ready.
std::vector<std::string> validate_target(const Value& document, const std::filesystem::path& repo_root) {
  static constexpr std::string_view kRequired[] = {
      "description",      "host.inventory",   "host.pool_size", "host.ram_margin_gib", "network.cidr",
      "network.mtu",      "domain",           "gitlab.url",     "gitlab.project",      "gitlab.project_id",
      "site_sql.address", "site_sql.username", "backup.repository", "lab.vm_memory",    "site.cpu",
      "site.memory_gib",  "site.disk",        "storage.min_free_mib"};
  std::vector<std::string> problems;
  for (std::string_view key : kRequired) {
    const Value* v = lookup_dotted(document, key);
    if (!v) {
      problems.push_back(std::string(key) + ": missing");
    } else if (is_todo(*v)) {
      problems.push_back(std::string(key) + ": still todo");
    }
  }
  // The rules below dereference lookups of required keys without a null check, so they may run
  // only once all those keys are known to exist.
  if (!problems.empty()) return problems;

  const Value* role_value = lookup_dotted(document, "role");
  const std::string role = role_value ? value_text(*role_value) : "platform";
  const std::string cidr = text_at(document, "network.cidr");
  if (role == "platform") {
    // Compares the text and not the network. A value with host bits set therefore gives this
    // problem and the parser's as well.
    if (cidr != "10.80.0.0/24") {
      problems.push_back("network.cidr: only 10.80.0.0/24 on a platform host for now (the stacks write its addresses)");
    }
  } else if (role != "compute") {
    problems.push_back("role: platform or compute");
  }
  if (auto parsed = parse_ipv4_network(cidr); !parsed) problems.push_back("network.cidr: " + parsed.error());
  if (const Value* range_value = lookup_dotted(document, "tf_vars.netbird_network_range")) {
    const std::string range_text = value_text(*range_value);
    auto range = parse_ipv4_network(range_text);
    if (!range) {
      problems.push_back("tf_vars.netbird_network_range: invalid network " + range_text);
    } else if ((range->address >> 24) != 10 && (range->address & 0xFFF00000u) != 0xAC100000u &&
               (range->address & 0xFFFF0000u) != 0xC0A80000u) {
      problems.push_back("tf_vars.netbird_network_range: a private IPv4 network (RFC 1918), not 100.64.0.0/10");
    } else {
      // The lab's own network comes first, so its overlap is reported ahead of those with compute
      // networks.
      std::vector<std::pair<std::string, std::string>> candidates{{"network.cidr", cidr}};
      const Value* compute = lookup_dotted(document, "tf_vars.compute_networks");
      if (compute && is_plain_mapping(*compute)) {
        for (const auto& [raw, entry] : compute->items()) {
          std::string key = raw;
          if (auto tagged = records::yaml_tagged_key(raw)) {
            if (!tagged->tag.starts_with("tag:yaml.org,2002:str") && tagged->tag.starts_with("tag:yaml.org,2002:")) {
              continue;  // a number, boolean or null key is no name
            }
            key = std::string(tagged->value);
          }
          // An entry that is no mapping gives null here too, and is passed over.
          const Value* entry_cidr = lookup_dotted(entry, "cidr");
          if (!entry_cidr) continue;
          candidates.emplace_back("tf_vars.compute_networks." + key + ".cidr", value_text(*entry_cidr));
        }
      }
      for (const auto& [label, text] : candidates) {
        auto network = parse_ipv4_network(text);
        // Text that is no network is skipped; for network.cidr it has already been reported above.
        if (network && overlaps(*range, *network)) {
          problems.push_back("tf_vars.netbird_network_range: overlaps " + label + " (" + text + ")");
        }
      }
    }
  }
  const auto mtu = int64_of(*lookup_dotted(document, "network.mtu"));
  // Both limits are allowed. A float such as 1500.0 fails because int64_of gives nothing for it.
  if (!mtu || *mtu < 1280 || *mtu > 9000) problems.push_back("network.mtu: an integer between 1280 and 9000");
  const auto free_mib = int64_of(*lookup_dotted(document, "storage.min_free_mib"));
  if (!free_mib || *free_mib <= 0) problems.push_back("storage.min_free_mib: a positive integer (MiB)");
  if (!gitlab_url(text_at(document, "gitlab.url"))) problems.push_back("gitlab.url: https://<host> without a path");
  if (!int64_of(*lookup_dotted(document, "gitlab.project_id"))) {
    problems.push_back("gitlab.project_id: the numeric project id (Terraform state API)");
  }
  for (std::string_view key : {"host.pool_size", "lab.vm_memory"}) {
    if (!gib_size(text_at(document, key))) problems.push_back(std::string(key) + ": <n>GiB");
  }
  if (!host_port(text_at(document, "site_sql.address"))) problems.push_back("site_sql.address: <host>:<port>");
  if (!dns_domain(text_at(document, "domain"))) problems.push_back("domain: a DNS domain");
  const std::string inventory = text_at(document, "host.inventory");
  std::error_code ec;
  // The error code overload reports a failed lookup as false instead of throwing. Links are
  // followed, and an absolute inventory path replaces the root.
  if (!std::filesystem::is_regular_file(repo_root / std::filesystem::path(inventory), ec)) {
    problems.push_back("host.inventory: " + inventory + " does not exist");
  }
  return problems;
}

// Turns the whole list into one error line, joined by semicolons, for callers that need a ready
// target and do not print problems one by one.
std::expected<void, CommandError> require_target_ready(std::string_view name, const Value& document,
                                                       const std::filesystem::path& repo_root) {
  const auto problems = validate_target(document, repo_root);
  if (problems.empty()) return {};
  std::string joined;
  for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
  return fail(exit_code::kUnexpected, "target " + std::string(name) + " is not ready (" + joined + "): `just target check`");
}

// Works on its own copy and returns it unchanged when the cidr is missing or cannot be parsed.
// Existing values are never replaced.
Value fill_network_defaults(Value document) {
  const Value* cidr = lookup_dotted(document, "network.cidr");
  if (!cidr || !is_plain_mapping(document)) return document;
  auto network = parse_ipv4_network(value_text(*cidr));
  // Adding 1 to the highest address would wrap round to 0.0.0.0.
  if (!network || network->address == 0xFFFFFFFFu) return document;
  auto it = document.find("network");
  if (it != document.end() && is_plain_mapping(*it) && !it->contains("gw")) {
    it->get_ref<Value::object_t&>().emplace_back("gw", dotted(network->address + 1));
  }
  if (network->address <= 0xFFFFFFF3u && !document.contains("lab_ip")) {
    document.get_ref<Value::object_t&>().emplace_back("lab_ip", dotted(network->address + 12));
  }
  return document;
}

}  // namespace tavrel::target
