#pragma once
// The operating system's cryptographic random source: getrandom on Linux, the system's
// preferred generator on Windows.

#include <cstdint>
#include <span>

namespace tavrel {

/// Fills `out` from the operating system's cryptographic random source. Throws
/// std::system_error only when the system refuses to give randomness at all.
void fill_os_random(std::span<std::uint8_t> out);

}  // namespace tavrel
