#pragma once
// The "Path" value of a registry key, read as the system stores it (UTF-16), so that a folder
// whatever its name reaches the tool search intact. Windows only: elsewhere there is no value.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

/// The two registry hives whose Environment keys hold a Path value.
enum class RegistryHive { kCurrentUser, kLocalMachine };

/// The key of the user's environment under HKEY_CURRENT_USER.
inline constexpr std::string_view kUserEnvironmentSubkey = "Environment";
/// The key of the machine's environment under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kMachineEnvironmentSubkey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

/// What one read of a string value into a buffer gave.
struct RegistryRead {
  enum class Status { kRead, kMoreRoom, kFailed };
  Status status = Status::kFailed;
  /// kRead: the bytes written; kMoreRoom: the bytes the value needs.
  std::size_t bytes = 0;
};

/// The first buffer, in UTF-16 units, and how often a read that wants more room is repeated.
inline constexpr std::size_t kRegistryFirstUnits = 4096;
inline constexpr int kRegistryRegrowths = 3;

/// Reads a string value with `read` (which fills the buffer it is given): the first attempt with
/// `kRegistryFirstUnits` units, then, while the system asks for more room, with the room it
/// reports, at most `kRegistryRegrowths` more times. Any other failure gives none. The text ends
/// at its first NUL and is converted from UTF-16, invalid units replaced by U+FFFD.
std::optional<std::string> read_growing_string_value(
    const std::function<RegistryRead(std::u16string& buffer)>& read);

/// UTF-8 of UTF-16 units; a lone surrogate becomes U+FFFD.
std::string utf8_of_utf16(std::u16string_view units);

/// The "Path" value of a key of the hive, string values only, an expandable one expanded; none
/// when it cannot be read, and always none off Windows.
std::optional<std::string> read_registry_path_value(RegistryHive hive, std::string_view key);

}  // namespace tavrel
