#include "cli/src/services/machine/machine_credentials.hpp"

#include <nlohmann/json.hpp>

#include "cli/src/base/http/base_address.hpp"
#include "cli/src/base/http/given_url.hpp"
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

std::expected<MachineCredentials, CommandError> load_machine_credentials(
    const std::filesystem::path& path, std::string_view label) {
  // The path comes from a setting a person gives: a FIFO or a device is refused by its kind.
  auto bytes = read_named_file_text(path);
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
  if (!SecretDestination::check(*token_url)) {
    return fail(with_next_hint(
        new_command_error(exit_code::kRefused,
                          path.string() + ": token_url must be an https:// address: the client secret is only sent "
                                          "over TLS"),
        "ask corvexa for the " + std::string(label) + "'s credentials (docs/runbooks/autonomy.md)"));
  }
  return MachineCredentials{std::move(*client_id), std::move(*client_secret), std::move(*token_url),
                            counting_text(value, "portal"), secret_file_mode_warning(path)};
}

std::expected<SecretDestination, CommandError> resolve_machine_portal_url(
    const Env& env, const std::filesystem::path& config_dir, const MachineCredentials& credentials) {
  std::optional<std::string> portal = credentials.portal;
  if (!portal)
    if (auto set = env.get_nonempty("TAVREL_PORTAL")) portal = std::string(*set);
  if (!portal && !config_dir.empty()) {
    if (auto session = load_session(config_dir); session && *session) portal = (*session)->portal;
  }
  if (!portal)
    return fail(with_next_hint(
        new_command_error(exit_code::kUsage, "no portal URL for the machine identity"),
        "add \"portal\" to the credentials file, or set TAVREL_PORTAL"));
  return checked_machine_portal(*portal);
}

std::expected<SecretDestination, CommandError> checked_machine_portal(std::string_view portal) {
  // Every address of the portal is this one with a path put after it: a query, a fragment or a
  // user in it would carry the token to another place than the path names.
  if (auto why = base_address_refusal(trim_trailing_slashes(portal)))
    return fail(with_next_hint(new_command_error(exit_code::kRefused, "the machine identity's portal " +
                                                                          url_user_info_masked(portal) +
                                                                          " is not a portal address: " + *why),
                               "give the credentials file an https:// \"portal\" (or set TAVREL_PORTAL to one)"));
  auto destination = SecretDestination::check(portal);
  if (!destination)
    return fail(with_next_hint(
        new_command_error(exit_code::kRefused, "the machine identity's portal " + destination.error()),
        "give the credentials file an https:// \"portal\" (or set TAVREL_PORTAL to one)"));
  return std::move(*destination);
}

}  // namespace tavrel
