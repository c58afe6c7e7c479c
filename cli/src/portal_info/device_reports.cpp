// This computer's device identifier, the report's validity rules and the shape checks of the
// portal's device answers.

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include "cli/src/base/host/ids.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/portal_info/portal_info.hpp"
#include "devkit/src/kit/checks.hpp"

namespace tavrel {

namespace {

using nlohmann::json;

// Leaves some room above the 36 characters of an identifier, yet keeps a wrong, large file from
// being read in.
constexpr std::size_t kDeviceIdFileLimit = 64;

CommandError invalid(std::string message) { return new_command_error(exit_code::kUsage, std::move(message)); }

// The identifier's shape: 36 characters, dashes at the four places, hexadecimal digits elsewhere.
bool has_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dashes split the text into groups of 8, 4, 4, 4 and 12 digits. The digits' case is left
    // to is_canonical_device_id.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_ascii_hex_digit(text[i])) return false;
  }
  return true;
}

// One field of a record: its name, whether it must be there, and what its value may be.
struct Field {
  const char* name;
  bool required;
  // A plain function pointer, so a check can itself be a record check such as is_cli; that is how
  // nested records are described.
  bool (*accepts)(const json&);
};

// A record given as an object (unknown keys refused when `strict`) or as an array of its values
// in the fields' order.
template <std::size_t N>
bool reads_as_record(const json& value, const std::array<Field, N>& fields, bool strict) {
  if (value.is_array()) {
    // A short array leaves out the fields at its end: none of them may be a required one.
    if (value.size() > N) return false;
    for (std::size_t i = 0; i < N; ++i) {
      // Past the end of the array it matters whether the field is required, before that whether
      // the value fits. For is_cli, ["1.2"] passes because source_sha is optional, while [] fails
      // on version.
      if (i >= value.size() ? fields[i].required : !fields[i].accepts(value[i])) return false;
    }
    return true;
  }
  if (!value.is_object()) return false;
  for (const Field& f : fields) {
    // A key that is present with null is not treated as absent: the field's own check has to
    // accept null.
    auto it = value.find(f.name);
    if (it == value.end()) {
      if (f.required) return false;
    } else if (!f.accepts(*it)) {
      return false;
    }
  }
  // Needed for objects alone; an array with surplus values was refused above whether strict or
  // not.
  if (strict)
    for (const auto& [key, _] : value.items())
      if (std::none_of(fields.begin(), fields.end(), [&](const Field& f) { return key == f.name; })) return false;
  return true;
}

bool is_string(const json& v) { return v.is_string(); }
bool is_string_or_null(const json& v) { return v.is_string() || v.is_null(); }
// Null is accepted beside true and false, so a sender can name a flag without knowing its value.
bool is_flag(const json& v) { return v.is_boolean() || v.is_null(); }
bool is_login_state(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s == "valid" || s == "needs_login" || s == "expired" || s == "unknown" || s == "not_applicable";
}
bool is_freshness(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s == "fresh" || s == "stale" || s == "unknown";
}
bool is_cli(const json& v) {
  static constexpr std::array<Field, 2> kFields{{{"version", true, is_string}, {"source_sha", false, is_string_or_null}}};
  return reads_as_record(v, kFields, true);
}
// The flags may be left out of an object, but login is required and comes last. In array form the
// flags therefore need placeholders, as in [null, null, null, "valid"].
bool is_vpn(const json& v) {
  static constexpr std::array<Field, 4> kFields{{{"installed", false, is_flag},
                                                 {"connected", false, is_flag},
                                                 {"expected_management", false, is_flag},
                                                 {"login", true, is_login_state}}};
  return reads_as_record(v, kFields, true);
}
bool is_report(const json& v) {
  static constexpr std::array<Field, 4> kFields{
      {{"device_id", true, is_string}, {"label", true, is_string}, {"cli", true, is_cli}, {"vpn", true, is_vpn}}};
  return reads_as_record(v, kFields, true);
}
// The outer record tolerates unknown keys while the report inside it is strict, as is_report
// passes its own setting.
bool is_observation(const json& v) {
  static constexpr std::array<Field, 3> kFields{
      {{"report", true, is_report}, {"received_at", true, is_string}, {"freshness", true, is_freshness}}};
  return reads_as_record(v, kFields, false);
}
bool is_observation_list(const json& v) {
  // The array test comes first because iterating an object would visit its values. An empty list
  // passes.
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& o) { return is_observation(o); });
}

}  // namespace

// Refuses upper-case digits on top of the shape, so an identifier has one spelling and can be
// compared as text. The UUID version and variant digits are not examined.
bool is_canonical_device_id(std::string_view text) {
  if (!has_uuid_shape(text)) return false;
  return std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

std::expected<LockFile, CommandError> lock_session(const std::filesystem::path& config_dir) {
  const std::filesystem::path path = config_dir / "session.lock";
  std::error_code ec;
  // An existing directory is not an error, so this also serves the first run, when nothing is
  // there yet.
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return std::unexpected(new_command_error(exit_code::kUnexpected, config_dir.string() + ": " + ec.message()));
  // A token refresh of another run holds it for one request at most: wait for it, however long.
  for (;;) {
    LockAttempt attempt = try_lock_file(path, LockSharing::kReadWriteDelete);
    if (attempt.take == LockTake::kHeld) return std::move(*attempt.lock);
    // A lock that cannot be taken at all ends the loop with an error; only one in use elsewhere
    // leads to the sleep and another try.
    if (attempt.take == LockTake::kNoLock)
      return std::unexpected(new_command_error(exit_code::kUnexpected, path.string() + ": " + attempt.error));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::expected<std::string, CommandError> local_device_id(const std::filesystem::path& config_dir) {
  // Held across the look-up and the write: two first runs at once would otherwise each create an
  // identifier, and one of them would return a value that is then overwritten.
  auto lock = lock_session(config_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const std::filesystem::path path = config_dir / "device-id";
  std::error_code ec;
  const auto status = link_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    std::array<std::uint8_t, 16> bytes{};
    fill_os_random(bytes);
    std::string id = uuid_v4_text(bytes);
    if (auto written = write_state_file(path, id, StateFileMode::kOwnerOnly); !written)
      return std::unexpected(std::move(written.error()));
    return id;
  }
  // A directory or other special entry at this path is reported, not replaced.
  if (status.type() != std::filesystem::file_type::regular) return std::unexpected(invalid("Invalid local device identifier"));
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kDeviceIdFileLimit) return std::unexpected(invalid("Invalid local device identifier"));
  // The limit is passed again because the file may have grown since its size was taken.
  auto text = read_file_text(path, kDeviceIdFileLimit);
  if (!text || !is_valid_utf8(*text)) return std::unexpected(invalid("Cannot read local device identifier"));
  // The text must match exactly: a trailing newline makes 37 characters and is refused. The file
  // is left as it is, so a damaged identifier is not silently exchanged for a new one.
  if (!is_canonical_device_id(*text)) return std::unexpected(invalid("Invalid local device identifier"));
  return *text;
}

bool device_report_is_valid(const json& report) {
  // The record's shape here, its values by the kit's one check.
  if (!report.is_object()) return false;
  // value() returns a copy, whose life the reference extends. A missing key gives null, which the
  // string test below refuses.
  const json& id = report.value("device_id", json());
  const json& label = report.value("label", json());
  const json cli = report.value("cli", json::object());
  // The types are settled before anything is extracted: value() on a non-object and get() with the
  // wrong type both throw in nlohmann::json.
  if (!id.is_string() || !label.is_string() || !cli.is_object()) return false;
  if (!is_valid_utf8(label.get_ref<const std::string&>())) return false;
  const json version = cli.value("version", json());
  const json sha = cli.value("source_sha", json());
  if (!version.is_string() || !(sha.is_null() || sha.is_string())) return false;
  kit::DeviceReport checked{id.get<std::string>(), label.get<std::string>(),
                            kit::DeviceCli{version.get<std::string>(), std::nullopt}};
  // A null or missing source_sha stays nullopt, so the kit's check can tell it from an empty
  // string.
  if (sha.is_string()) checked.cli.source_sha = sha.get<std::string>();
  return kit::device_report_is_valid(checked);
}

bool reads_as_device_observation(const json& answer) { return is_observation(answer); }

// The list sits under "devices" and other keys beside it are ignored; one observation that does
// not fit makes the whole answer fail.
bool reads_as_device_report_list(const json& answer) {
  static constexpr std::array<Field, 1> kFields{{{"devices", true, is_observation_list}}};
  return reads_as_record(answer, kFields, false);
}

}  // namespace tavrel
