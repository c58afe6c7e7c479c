// The portal's host-keys answer and the program's own known_hosts file. Any answer gives lines
// that are each one pattern, one key type and one Base64 body, whose patterns are the host and
// its aliases as plain names (no wildcard, negation, marker or another host's port form), and
// that read back under the host; the file read, written and read again is the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/services/connect_ssh/known_hosts.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

bool plain_name(std::string_view name) {
  if (name.empty() || name.front() == '|') return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127 || c == '*' || c == '?' || c == '@' || c == '!' || c == '[' || c == ']') return false;
  }
  return true;
}

void check_entry(const tavrel::HostKeys& keys) {
  using namespace tavrel;
  std::string reason;
  auto entry = known_hosts_entry(keys, &reason);
  if (!entry) {
    fuzz::check(keys.keys.empty() || !reason.empty(), "a refused entry says why");
    return;
  }
  fuzz::check(entry->first == keys.host && entry->second.size() == keys.keys.size(), "one line per key, under the host");
  for (const std::string& line : entry->second) {
    fuzz::check(is_valid_utf8(line), "a line is UTF-8");
    const auto fields = split_at(line, ' ');
    fuzz::check(fields.size() == 3, "a line is a pattern, a key type and a body");
    const auto patterns = split_at(fields[0], ',');
    fuzz::check(patterns.front() == keys.host, "the host comes first");
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      const std::string_view p = patterns[i];
      const std::string port_form_start = "[" + keys.host + "]:";
      fuzz::check(plain_name(p) || (i > 0 && p.starts_with(port_form_start)),
                  "a pattern is a plain name or the host's own port form");
    }
  }
  const KnownHostsMap map = {{entry->first, entry->second}};
  fuzz::check(parse_known_hosts(render_known_hosts(map)) == map, "an entry reads back under its host");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = records::parse_json_value(text)) {
    if (auto keys = records::read_record(*value, read_host_keys)) check_entry(*keys);
  }
  const KnownHostsMap file = parse_known_hosts(text);
  fuzz::check(parse_known_hosts(render_known_hosts(file)) == file, "the file read, written and read again is equal");
  return 0;
}
