#pragma once
// A device sign-in kept between `login --start` and `login --wait HANDLE`: one owner-only file
// per handle under `login-pending/` in the configuration folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/services/cli_config/cli_config.hpp"
#include "cli/src/services/oidc/device_flow.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The pending sign-in record: the portal, its configuration and the started device sign-in.
struct Pending {
  std::string portal;
  CliConfig config;
  oidc::DeviceStart device;
  bool operator==(const Pending&) const = default;
};

/// True for exactly 32 hexadecimal digits (either case).
bool is_login_handle(std::string_view handle);
/// A fresh handle: 16 random bytes as 32 lower-case hexadecimal digits.
std::string new_login_handle();
/// `login-pending/<handle>.json` in `config_dir` for a valid handle; none otherwise. Touches no file.
std::optional<std::filesystem::path> pending_login_path(const std::filesystem::path& config_dir,
                                                        std::string_view handle);

/// The record as compact JSON: `portal`, `config`, `device` in that order.
std::string encode_pending(const Pending& pending);
/// Reads the record from its text (one value, no key twice); the reader's message on failure.
std::expected<Pending, std::string> decode_pending(std::string_view text);

/// Writes the record owner-only (the device code and the verifier are credentials).
std::expected<void, CommandError> save_pending(const std::filesystem::path& path, const Pending& pending);
/// The record at `path`, or none when it cannot be read or is no record.
std::optional<Pending> load_pending(const std::filesystem::path& path);

}  // namespace tavrel
