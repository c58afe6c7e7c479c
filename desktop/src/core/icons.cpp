/*
 * Draws two pictures by formula and encodes them as PNG in memory, with zlib for compression and
 * checksums. A pixel function maps a point in the unit square to RGBA, and encode_png samples it
 * once per pixel, so the same drawing works at any size. The rows are then compressed and wrapped
 * in PNG chunks. Only write_packaging_icons touches the disk.
 */
#include "desktop/src/core/icons.hpp"

#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <vector>

namespace tavrel::desktop {
namespace {

// PNG stores its integers with the highest byte first, whatever the machine's order: 64 becomes 00
// 00 00 40.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data alone, while the checksum covers type and data, which is why those
// two are joined first. The type must have four characters.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
}

// One pixel of the mark: a rounded square in the brand's blue with a white T on it.
std::array<std::uint8_t, 4> pixel(double x, double y) {
  const double r = 0.2;
  // Clamping finds the nearest point of the inner square, and anything farther than r from it is
  // outside. At (0.05, 0.05) that point is (0.2, 0.2), the squared distance 0.045 exceeds 0.04,
  // and the corner is transparent.
  const double cx = x < r ? r : (x > 1 - r ? 1 - r : x);
  const double cy = y < r ? r : (y > 1 - r ? 1 - r : y);
  if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) return {0, 0, 0, 0};
  const bool bar = y >= 0.24 && y <= 0.37 && x >= 0.24 && x <= 0.76;
  const bool stem = x >= 0.435 && x <= 0.565 && y >= 0.24 && y <= 0.78;
  if (bar || stem) return {255, 255, 255, 255};
  return {0x1A, 0x6B, 0x8F, 255};
}

// One pixel of the tray's picture: a green, speckled egg with a round badge in the lower right
// corner, a white ring about 26 pixels across around a disc of the level's colour about 20
// pixels across (at 64 pixels).
std::array<std::uint8_t, 4> tray_pixel(double x, double y, const std::array<std::uint8_t, 3>& badge) {
  const double bx = x - 0.74, by = y - 0.74;
  const double badge_r2 = bx * bx + by * by;
  // Disc, ring and egg are tested from front to back, so the badge covers the egg and also shows
  // where it reaches past the egg's edge.
  if (badge_r2 <= (10.0 / 64) * (10.0 / 64)) return {badge[0], badge[1], badge[2], 255};
  if (badge_r2 <= (13.0 / 64) * (13.0 / 64)) return {255, 255, 255, 255};
  // The egg: narrower at the top.
  const double ex = (x - 0.46) / (y < 0.5 ? 0.30 : 0.36), ey = (y - 0.52) / 0.44;
  if (ex * ex + ey * ey > 1) return {0, 0, 0, 0};
  // Both 31 and 17 leave 3 when divided by 7, so a cell of the 9 by 9 grid has a speck when column
  // plus row is a multiple of 7. Column 3, row 4 gives 161, which is 7 times 23.
  const unsigned cell = static_cast<unsigned>(x * 9) * 31 + static_cast<unsigned>(y * 9) * 17;
  const bool speck = (cell % 7) == 0 && std::fmod(x * 9, 1.0) > 0.3 && std::fmod(y * 9, 1.0) > 0.3 &&
                     std::fmod(x * 9, 1.0) < 0.7 && std::fmod(y * 9, 1.0) < 0.7;
  if (speck) return {0x1E, 0x6B, 0x34, 255};
  // Inside the egg the bracket runs from 0 at the edge to 1 at the centre, so the green stays
  // within 170 to 210 and fits a byte.
  const auto shade = static_cast<std::uint8_t>(170 + 40 * (1 - (ex * ex + ey * ey)));
  return {0x3C, shade, 0x5A, 255};
}

template <typename Pixel>
std::string encode_png(unsigned size, Pixel pixel_at) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(size) * (size * 4 + 1));
  for (unsigned y = 0; y < size; ++y) {
    raw.push_back(0);  // no filter
    for (unsigned x = 0; x < size; ++x) {
      // The half steps sample pixel centres: at size 32 the first is 0.015625 and the last
      // 0.984375.
      auto p = pixel_at((x + 0.5) / size, (y + 0.5) / size);
      raw.append(reinterpret_cast<const char*>(p.data()), 4);
    }
  }
  // packed_size goes in as the buffer's capacity, the worst case for this input, and comes back as
  // the bytes used, to which the string is then cut.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  packed.resize(packed_size);
  std::string header;
  put_u32(header, size);
  put_u32(header, size);
  // The explicit length is needed because the text holds zero bytes, at which a plain literal
  // would end.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace

std::string icon_png(unsigned size) { return encode_png(size, pixel); }

std::string tray_picture_png(const std::array<std::uint8_t, 3>& badge) {
  return encode_png(64, [&](double x, double y) { return tray_pixel(x, y, badge); });
}

std::expected<void, std::string> write_packaging_icons(const std::filesystem::path& dir) {
  for (unsigned size : {32u, 128u, 256u, 512u}) {
    const auto folder = dir / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(folder.string() + ": " + ec.message());
    const auto file = folder / "tavrel-desktop.png";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::string png = icon_png(size);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    // Closing flushes the buffered bytes, so the test after it also catches a write that fails
    // only then. A failed open ends there too. Icons written in earlier rounds stay.
    out.close();
    if (!out) return std::unexpected(file.string() + ": cannot write");
  }
  return {};
}

}  // namespace tavrel::desktop
