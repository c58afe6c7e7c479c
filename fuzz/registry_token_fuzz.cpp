// The registry's side of a login: the Bearer challenge of a 401 and the token service's answer.
// A challenge gives name and value pairs cut from the header only; a token comes only from a
// JSON answer that is UTF-8; no failure ever repeats what the answer holds, a token included.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/vm/images/registry_client.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/planted.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto pairs = parse_bearer_challenge(text)) {
    fuzz::check(text.starts_with("Bearer "), "only a Bearer challenge has parameters");
    for (const auto& [name, value] : *pairs) {
      fuzz::check(!name.empty() && text.find(name + "=\"" + value + "\"") != std::string_view::npos,
                  "every parameter is a quoted pair of the header");
      fuzz::check(value.find('"') == std::string::npos, "a value holds no quote");
    }
  }

  auto token = read_registry_token(text);
  if (token) fuzz::check(is_valid_utf8(text) && is_valid_utf8(*token), "a token comes from a UTF-8 answer");

  // The secret as a token's value, or as any value of the answer.
  std::vector<std::string> planted = {"{\"token\":" + std::string(text) + ",\"x\":\"" +
                                      std::string(fuzz::kPlantedSecret) + "\"}"};
  if (auto value = records::parse_json_value(text)) planted.push_back(fuzz::plant_in_values(*value));
  for (const std::string& answer : planted) {
    auto read = read_registry_token(answer);
    fuzz::check(read.has_value() || !fuzz::holds_secret(read.error()), "a failure never repeats the answer");
  }
  return 0;
}
