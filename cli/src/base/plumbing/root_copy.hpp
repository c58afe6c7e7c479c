#pragma once
// Root taking a file that lives in a person's folder. Whatever the program checked there (a
// download's signed digest, the lab CA's fingerprint) can be swapped, linked elsewhere or turned
// into a pipe while an approval dialog is up: root reads the file itself, never through a link and
// never waiting on a pipe or a device, into a folder of its own, and uses only that copy, once its
// digest is the one that was checked.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel {

/// A person's file and what was checked of it: the SHA-256 of its bytes (64 lower-case
/// hexadecimal digits) and the most bytes it may hold.
struct CheckedBytes {
  std::filesystem::path source;
  std::string sha256;
  std::uint64_t max_bytes = 0;
};

/// The POSIX shell lines by which root copies `file` to `copy` (shell text naming a path in a
/// folder only root can write, such as "\"$d/ca.crt\""). A link, or anything but a regular file,
/// is refused before it is opened; the read never follows a link and never waits (a FIFO or a
/// device swapped in meanwhile gives no bytes or too many); a copy above the cap, or whose SHA-256
/// is not the checked one, is refused. A refusal says why on standard error and exits 1.
std::string root_takes_checked_bytes(const CheckedBytes& file, std::string_view copy);

/// The PowerShell lines of the same: the copy is written to `$copy` in the folder `$d` (which the
/// lines create under `folder`, a PowerShell expression), then opened again and held in `$held`
/// with writes and deletes by anyone else refused, and its digest checked on that handle. A
/// refusal throws. The caller uses `$copy` while `$held` is open, then disposes of `$held` and
/// removes `$d` (in a `finally`).
std::string windows_takes_checked_bytes(const CheckedBytes& file, std::string_view folder, std::string_view name);

}  // namespace tavrel
