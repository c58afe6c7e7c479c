#pragma once
// The program's icon, drawn at any size and written as PNG: the packaging icons, the
// notifications' icon file.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tavrel::desktop {

/// The tray's 64 by 64 picture as PNG, its badge's disc in the colour (red, green, blue).
std::string tray_picture_png(const std::array<std::uint8_t, 3>& badge);

/// The icon as a PNG file of `size` by `size` pixels.
std::string icon_png(unsigned size);

/// Writes the packaging icons below `dir`: NxN/apps/tavrel-desktop.png for 32, 128, 256 and
/// 512, in that order, folders made as needed. Stops at the first failure, whose text names the
/// file or folder and the system's reason.
std::expected<void, std::string> write_packaging_icons(const std::filesystem::path& dir);

}  // namespace tavrel::desktop
