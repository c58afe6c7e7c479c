#pragma once
// Relative paths of a repository as they are sent into the Windows site VM: names Windows
// accepts, never outside the target folder, never into the folders a checkout makes itself.

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

/// True when `path` (1 to 240 bytes, "/"-separated) has no empty, ".", "..", ".git", ".next",
/// ".turbo" or "node_modules" component, no component ending in a blank or ".", no device name
/// (con, prn, aux, nul, com1-9, lpt1-9, and com or lpt with a superscript 1, 2 or 3, before any
/// extension), and is whole UTF-8 characters, none a control character (below 32, 127 to 159)
/// nor one of < > : " \ | ? *.
bool check_guest_relative_path(std::string_view path);

/// True when Windows opens a device for a file or folder named `component`: con, prn, aux, nul,
/// com1-9 or lpt1-9, and com or lpt with a superscript 1, 2 or 3, in any letter case, before any
/// extension and blanks before it.
bool is_windows_device_name(std::string_view component);

/// `path` without its trailing "/" when the rest passes `check_guest_relative_path`; else none.
std::optional<std::string> normalize_guest_relative_path(std::string_view path);

}  // namespace tavrel
