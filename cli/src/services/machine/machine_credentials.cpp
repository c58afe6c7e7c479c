#include "cli/src/services/machine/machine_credentials.hpp"

#include <nlohmann/json.hpp>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "cli/src/base/records/json_parse.hpp"

namespace tavrel {

namespace {

// A member counts when it is a text with something other than white space in it; the value is
// then kept exactly as written.
std::optional<std::string> counting_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (trim_unicode_space(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

// In clear only to this computer's own loopback address, which no link carries.
bool token_url_keeps_secrets_off_the_wire(std::string_view url) {
  const std::string scheme = ascii_lower(url.substr(0, 8));
  if (scheme.starts_with("https://")) return true;
  if (!scheme.starts_with("http://")) return false;
  const std::string_view rest = url.substr(7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view port;
  if (authority.starts_with("127.0.0.1")) {
    port = authority.substr(9);
  } else if (authority.starts_with("[::1]")) {
    port = authority.substr(5);
  } else {
    return false;
  }
  if (port.empty()) return true;
  return port.size() > 1 && port.front() == ':' &&
         port.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

std::expected<std::string, std::string> bearer_authorization(std::string_view url, std::string_view token) {
  if (!token_url_keeps_secrets_off_the_wire(url))
    return std::unexpected(std::string(url) + " is not an https:// address: the token is only sent over TLS (or in clear to 127.0.0.1 or [::1])");
  return "Bearer " + std::string(token);
}

std::expected<MachineCredentials, CommandError> load_machine_credentials(
    const std::filesystem::path& path, std::string_view label) {
  auto bytes = read_file_text(path);
  if (!bytes) return fail(exit_code::kRefused, bytes.error().message);

  nlohmann::json value;
  if (is_valid_utf8(*bytes)) {
    if (auto parsed = records::parse_json_value(*bytes)) value = std::move(*parsed);
  }
  auto malformed = [&] {
    return fail(with_next_hint(
        new_command_error(exit_code::kRefused,
                          path.string() +
                              " must be a JSON object with client_id, client_secret and token_url"),
        "ask corvexa for the " + std::string(label) +
            "'s credentials (docs/runbooks/autonomy.md)"));
  };
  if (!value.is_object()) return malformed();
  auto client_id = counting_text(value, "client_id");
  auto client_secret = counting_text(value, "client_secret");
  auto token_url = counting_text(value, "token_url");
  if (!client_id || !client_secret || !token_url) return malformed();
  // The client secret goes to the token address in a header: never over a link anyone between
  // could read.
  if (!token_url_keeps_secrets_off_the_wire(*token_url)) {
    return fail(with_next_hint(
        new_command_error(exit_code::kRefused,
                          path.string() + ": token_url must be an https:// address: the client secret is only sent "
                                          "over TLS"),
        "ask corvexa for the " + std::string(label) + "'s credentials (docs/runbooks/autonomy.md)"));
  }
  return MachineCredentials{std::move(*client_id), std::move(*client_secret), std::move(*token_url),
                            counting_text(value, "portal"), secret_file_mode_warning(path)};
}

std::expected<std::string, CommandError> resolve_machine_portal_url(
    const Env& env, const std::filesystem::path& config_dir, const MachineCredentials& credentials) {
  if (credentials.portal) return *credentials.portal;
  if (auto portal = env.get_nonempty("TAVREL_PORTAL")) return std::string(*portal);
  if (!config_dir.empty()) {
    if (auto session = load_session(config_dir); session && *session) return (*session)->portal;
  }
  return fail(with_next_hint(
      new_command_error(exit_code::kUsage, "no portal URL for the machine identity"),
      "add \"portal\" to the credentials file, or set TAVREL_PORTAL"));
}

}  // namespace tavrel
