#include "cli/src/services/config/config.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kFileName = "config.json";

// An optional text setting: only an absent key means unset; anything but a string (null too) is a
// broken file, as this program never writes one.
bool read_text(const json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<UpdateChannel> channel_from_name(std::string_view name) {
  if (name == "stable") return UpdateChannel::kStable;
  if (name == "beta") return UpdateChannel::kBeta;
  return std::nullopt;
}

bool is_workspace_name(std::string_view value) {
  if (value.empty() || value.size() > 80) return false;
  for (char c : value)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string joined_keys() {
  std::string text;
  for (auto key : kConfigKeys) {
    if (!text.empty()) text += ", ";
    text += key;
  }
  return text;
}

template <typename Json>
Json settings_object(const Config& config) {
  Json object = Json::object();
  if (config.default_workspace) object["default_workspace"] = *config.default_workspace;
  if (config.update_channel) object["update_channel"] = update_channel_name(*config.update_channel);
  if (config.get_url) object["get_url"] = *config.get_url;
  if (config.error_reports) object["error_reports"] = *config.error_reports;
  return object;
}

}  // namespace

std::string_view update_channel_name(UpdateChannel channel) {
  return channel == UpdateChannel::kStable ? "stable" : "beta";
}

std::optional<Config> parse_config_text(std::string_view text) {
  // Strict reading: a key given twice would otherwise silently keep one of its values.
  auto parsed = records::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& value = *parsed;

  Config config;
  if (!read_text(value, "default_workspace", config.default_workspace)) return std::nullopt;
  if (!read_text(value, "get_url", config.get_url)) return std::nullopt;
  std::optional<std::string> channel;
  if (!read_text(value, "update_channel", channel)) return std::nullopt;
  if (channel) {
    config.update_channel = channel_from_name(*channel);
    if (!config.update_channel) return std::nullopt;
  }
  if (auto it = value.find("error_reports"); it != value.end()) {
    if (!it->is_boolean()) return std::nullopt;
    config.error_reports = it->get<bool>();
  }
  return config;
}

Config load_config(const std::filesystem::path& config_dir) {
  auto text = read_file_text(config_dir / kFileName);
  if (!text) return {};
  return parse_config_text(*text).value_or(Config{});
}

std::string config_file_text(const Config& config) {
  return settings_object<ordered_json>(config).dump(2, ' ', false, json::error_handler_t::replace);
}

// Whether a get URL carries a user part ("https://user:password@get.lab").
bool has_user_part(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string_view rest = url.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos;
}

std::expected<Config, CommandError> change_config(const std::filesystem::path& config_dir, const ConfigChange& change) {
  // Held from the read to the rename: two runs setting two keys at once both keep theirs.
  auto lock = wait_lock_file(config_dir / "config.lock", std::chrono::seconds(10),
                             new_command_error(exit_code::kIncomplete,
                                               "another tavrel run is changing config.json; run it again"));
  if (!lock) return fail(std::move(lock.error()));
  Config config = TAVREL_TRY(change(read_file_text(config_dir / kFileName)));
  // A get URL with a password in it makes the settings a credential file.
  const bool credential = config.get_url && has_user_part(*config.get_url);
  TAVREL_TRY_VOID(write_state_file(config_dir / kFileName, config_file_text(config),
                                   credential ? StateFileMode::kOwnerOnly : StateFileMode::kDefault));
  return config;
}

std::optional<std::string> normalize_get_url(std::string_view text) {
  text = trim_trailing_slashes(trim_ascii_space(text));
  if (text.ends_with("/cli/stable")) {
    text.remove_suffix(11);
  } else if (text.ends_with("/cli")) {
    text.remove_suffix(4);
  }
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (text.starts_with(scheme) && text.size() > scheme.size()) return std::string(text);
  }
  return std::nullopt;
}

namespace {

// Checks `value` for `key` and sets it in `config`.
std::expected<void, CommandError> set_value(Config& config, std::string_view key, std::string_view value) {
  const std::string typed(value);
  if (key == "default_workspace") {
    if (!is_workspace_name(value))
      return fail(exit_code::kUsage,
                  typed + " is not a workspace name (lowercase letters, digits and dashes)");
    config.default_workspace = typed;
  } else if (key == "update_channel") {
    auto channel = channel_from_name(value);
    if (!channel) return fail(exit_code::kUsage, typed + " is not a channel (stable or beta)");
    config.update_channel = *channel;
  } else if (key == "get_url") {
    auto url = normalize_get_url(value);
    if (!url)
      return fail(exit_code::kUsage, typed + " is not the lab's get URL (https://get.<lab domain>)");
    config.get_url = std::move(*url);
  } else if (key == "error_reports") {
    if (value == "on" || value == "true") {
      config.error_reports = true;
    } else if (value == "off" || value == "false") {
      config.error_reports = false;
    } else {
      return fail(exit_code::kUsage, typed + " is not on or off");
    }
  } else {
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "no setting " + std::string(key)),
                               "settings: " + joined_keys()));
  }
  return {};
}

}  // namespace

std::expected<Config, CommandError> set_config_value(const std::filesystem::path& config_dir,
                                                     std::string_view key, std::string_view value) {
  // A bad value or key fails before the lock is taken or anything is written.
  Config checked;
  TAVREL_TRY_VOID(set_value(checked, key, value));
  return change_config(config_dir, [&](const std::expected<std::string, FileReadError>& text)
                                       -> std::expected<Config, CommandError> {
    Config config = text ? parse_config_text(*text).value_or(Config{}) : Config{};
    TAVREL_TRY_VOID(set_value(config, key, value));
    return config;
  });
}

nlohmann::json config_json(const Config& config) {
  json object = settings_object<json>(config);
  // The record shows the get URL with its password masked, as every text is.
  if (config.get_url) object["get_url"] = redact_secret_matches(Redactor{}, *config.get_url);
  return object;
}

std::string render_config_text(const Config& config) {
  std::string text = "default_workspace = ";
  text += config.default_workspace ? *config.default_workspace : "main (default)";
  text += "\nupdate_channel = ";
  if (config.update_channel) {
    text += update_channel_name(*config.update_channel);
  } else {
    text += "beta (default)";
  }
  if (config.get_url) text += "\nget_url = " + *config.get_url;
  if (config.error_reports == false) text += "\nerror_reports = off";
  return text;
}

Outcome show_or_set_config(Output& out, const std::filesystem::path& config_dir,
                           const std::optional<ConfigSet>& set) {
  // The dispatcher resolves the folder before routing; an empty one would mean the current
  // folder, which is never where the settings live.
  if (config_dir.empty())
    return fail(exit_code::kUnexpected, "no configuration directory: set HOME or TAVREL_CONFIG_DIR");
  Config config;
  if (set) {
    config = TAVREL_TRY(set_config_value(config_dir, set->key, set->value));
  } else {
    config = load_config(config_dir);
  }

  json keys = json::array();
  for (auto key : kConfigKeys) keys.push_back(key);
  const json data{{"config", config_json(config)}, {"keys", std::move(keys)}};
  return out.emit_result(data, render_config_text(config));
}

}  // namespace tavrel
