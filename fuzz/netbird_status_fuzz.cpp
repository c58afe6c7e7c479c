// What `netbird status` prints, read three ways: the connection probe, the login end and the
// time values. Any text gives one classification; a login state is one of Netbird's words; a
// message is UTF-8; management addresses compare without case and surrounding white space; a
// login end is only read from a JSON document.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "cli/src/services/vpn_state/netbird_check.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/vpn_state/netbird_status.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view expected : {std::string_view(), std::string_view("https://netbird.lab.example:443/")}) {
    const NetbirdProbe probe = parse_netbird_status(text, expected);
    if (const auto* login = std::get_if<netbird::NeedsLogin>(&probe)) {
      fuzz::check(login->status == "NeedsLogin" || login->status == "LoginFailed" || login->status == "SessionExpired",
                  "a login state is one of Netbird's words");
    }
    if (const auto* problem = std::get_if<netbird::Problem>(&probe)) {
      fuzz::check(is_valid_utf8(problem->message), "a problem is UTF-8");
    }
    fuzz::check(!std::holds_alternative<netbird::NotInstalled>(probe), "an answer means Netbird is there");
  }
  const std::string address = normalize_management_url(text);
  fuzz::check_same_text(normalize_management_url(ascii_upper(text)), address, "letter case changes no address");
  fuzz::check_same_text(normalize_management_url(" " + std::string(text) + "\n"), address,
                        "surrounding white space changes no address");
  if (netbird_status_login_end(text)) {
    fuzz::check(records::parse_json_value(text).has_value(), "a login end comes from a JSON document");
  }
  if (auto value = records::parse_json_value(text)) {
    if (auto seconds = parse_time_value(*value)) {
      fuzz::check(!value->is_number_integer() || value->is_number_unsigned() || value->get<std::int64_t>() >= 0,
                  "no time before 1970");
    }
  }
  return 0;
}
