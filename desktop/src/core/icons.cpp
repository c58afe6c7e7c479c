#include "desktop/src/core/icons.hpp"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <vector>

namespace tavrel::desktop {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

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
  const double cx = x < r ? r : (x > 1 - r ? 1 - r : x);
  const double cy = y < r ? r : (y > 1 - r ? 1 - r : y);
  if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) return {0, 0, 0, 0};
  const bool bar = y >= 0.24 && y <= 0.37 && x >= 0.24 && x <= 0.76;
  const bool stem = x >= 0.435 && x <= 0.565 && y >= 0.24 && y <= 0.78;
  if (bar || stem) return {255, 255, 255, 255};
  return {0x1A, 0x6B, 0x8F, 255};
}

}  // namespace

std::string icon_png(unsigned size) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(size) * (size * 4 + 1));
  for (unsigned y = 0; y < size; ++y) {
    raw.push_back(0);  // no filter
    for (unsigned x = 0; x < size; ++x) {
      auto p = pixel((x + 0.5) / size, (y + 0.5) / size);
      raw.append(reinterpret_cast<const char*>(p.data()), 4);
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  packed.resize(packed_size);
  std::string header;
  put_u32(header, size);
  put_u32(header, size);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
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
    out.close();
    if (!out) return std::unexpected(file.string() + ": cannot write");
  }
  return {};
}

}  // namespace tavrel::desktop
