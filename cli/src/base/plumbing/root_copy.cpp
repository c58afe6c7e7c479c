/*
 * Builds script text for a POSIX shell and for PowerShell that copies a file and compares the
 * copy's size or digest with what was checked; nothing runs here. Both scripts look at the source
 * first, copy it, then hash the copy, and stop with a message on a mismatch.
 */
#include "cli/src/base/plumbing/root_copy.hpp"

#include "cli/src/base/git/tool_failure.hpp"

namespace tavrel {
namespace {

// Must equal dd's `bs=64k`, as the block count is worked out from it: a cap of 100000 gives 100000
// / 65536 + 1 = 2 blocks, at most 131072 bytes.
constexpr std::uint64_t kBlock = 65536;

}  // namespace

std::string root_takes_checked_bytes(const CheckedBytes& file, std::string_view copy) {
  const std::string c(copy);
  // One block past the cap, so that a larger file shows as larger rather than as cut.
  const std::uint64_t blocks = file.max_bytes / kBlock + 1;
  std::string s = "f=" + shell_quote(file.source.string()) + "; ";
  // `-f` follows links, so a link to a regular file would pass without the `-L` test.
  s += "if [ -L \"$f\" ] || [ ! -f \"$f\" ]; then echo \"tavrel: $f is not a regular file: not taken\" >&2; exit 1; fi; ";
  s += "dd if=\"$f\" of=" + c + " bs=64k count=" + std::to_string(blocks) +
       " iflag=nofollow,nonblock status=none || { echo \"tavrel: $f could not be read: not taken\" >&2; exit 1; }; ";
  // For standard input sha256sum prints the digest, two spaces and "-", hence the suffix in the
  // comparison.
  s += "if [ $(wc -c < " + c + ") -gt " + std::to_string(file.max_bytes) + " ] || [ \"$(sha256sum < " + c +
       ")\" != '" + file.sha256 + "  -' ]; then echo \"tavrel: $f changed after it was checked: not taken\" >&2; exit 1; fi";
  return s;
}

std::string windows_takes_checked_bytes(const CheckedBytes& file, std::string_view folder, std::string_view name) {
  const std::string src = powershell_literal(file.source.string());
  std::string s = "$src = " + src + "\n";
  s += "$item = Get-Item -LiteralPath $src -Force\n";
  s += "if ($item.PSIsContainer -or ($item.Attributes -band [IO.FileAttributes]::ReparsePoint)) { throw ($src + ' is not a regular file: not taken') }\n";
  s += "if ($item.Length -gt " + std::to_string(file.max_bytes) + ") { throw ($src + ' is larger than the file that was checked: not taken') }\n";
  s += "$d = Join-Path (" + std::string(folder) + ") ('tavrel-' + [guid]::NewGuid().ToString('N'))\n";
  s += "New-Item -ItemType Directory -Path $d | Out-Null\n";
  s += "$copy = Join-Path $d " + powershell_literal(name) + "\n";
  s += "[IO.File]::WriteAllBytes($copy, [IO.File]::ReadAllBytes($src))\n";
  s += "$held = [IO.File]::Open($copy, 'Open', 'Read', 'Read')\n";
  s += "$sum = -join ([Security.Cryptography.SHA256]::Create().ComputeHash($held) | ForEach-Object { $_.ToString('x2') })\n";
  // Only the mismatch closes the handle; on success `$held` stays open for the caller.
  s += "if ($sum -ne '" + file.sha256 + "') { $held.Dispose(); throw ($src + ' changed after it was checked: not taken') }\n";
  return s;
}

}  // namespace tavrel
