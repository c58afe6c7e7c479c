// The guest's computer name as its fleet host.

#include "cli/src/vm/enrol/guest_rename.hpp"

#include <algorithm>
#include <chrono>

#include "cli/src/base/text/ascii.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel::eph {

namespace {

// Gives the Windows guest the name of its fleet host in two phases: a script that renames and
// schedules a restart, then polling until the guest answers under the new name. The marker links
// the script to this side: its line carries the previous name and is printed only if a rename was
// needed. `rename_guest_computer` joins the phases and, without a marker, skips the wait, the
// progress record and the report.
constexpr std::string_view kRenamedMarker = "renamed-from=";

bool is_name_char(char c) {
  // Spelled-out ASCII ranges do not depend on the locale and refuse the bytes of a letter such as
  // "é".
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool is_windows_computer_name(std::string_view name) {
  // The empty test must come first, as `front` and `back` need at least one character.
  if (name.empty() || name.size() > 15 || name.front() == '-' || name.back() == '-') return false;
  if (!std::all_of(name.begin(), name.end(), is_name_char)) return false;
  return !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<std::optional<GuestText>, CommandError> rename_guest_if_needed(const EnrolContext& ctx,
                                                                               std::string_view wanted) {
  if (!is_windows_computer_name(wanted)) {
    return fail(exit_code::kUnexpected,
                std::string(wanted) + " cannot be a Windows computer name (1 to 15 letters, digits or hyphens)");
  }
  const std::string q = powershell::quote_powershell(wanted);
  // `Stop` ends the script when the rename fails, so neither restart nor marker follows. `$from`
  // keeps the earlier name for the second test and the marker, and the restart's 5-second delay
  // leaves time for the output to get back.
  const std::string script =
      "$ErrorActionPreference = 'Stop'\n"
      "$env:COMPUTERNAME = [Environment]::MachineName\n"
      "$from = $env:COMPUTERNAME\n"
      "if ($env:COMPUTERNAME -ne " + q + ") { Rename-Computer -NewName " + q + " -Force -WarningAction SilentlyContinue }\n"
      "if ($from -ne " + q + ") { Invoke-Native 'shutdown.exe' { & shutdown.exe /r /t 5 /d p:4:1 /c 'tavrel vm: the name of "
      "its ov host' } | Out-Null; \"" + std::string(kRenamedMarker) + "$from\" }\n";
  const GuestAnswer output = TAVREL_TRY(ctx.run(script));
  return GuestReader::first_marked_line(output, kRenamedMarker);
}

std::expected<void, CommandError> wait_for_guest_name(const EnrolContext& ctx, std::string_view wanted) {
  // Widened before multiplying, so a large wait cannot overflow 32 bits. 20 minutes give 20 * 60 /
  // 10 = 120 polls; 0 minutes still give one.
  const std::uint64_t polls = std::max<std::uint64_t>(1, std::uint64_t{ctx.minutes} * 60 / 10);
  for (std::uint64_t poll = 0; poll < polls; ++poll) {
    ctx.hypervisor.sleep(std::chrono::seconds(10));
    auto answer = ctx.run("Write-Output ([Environment]::MachineName)");
    // A guest in the middle of its restart cannot answer, so a failed run only uses up one poll.
    if (!answer) continue;
    const auto lines = GuestReader::lines(*answer);
    if (lines.empty() || !GuestReader::same_word(lines.front(), wanted)) continue;
    // The callback is optional, and calling an empty `std::function` would throw.
    if (!ctx.restore_guest_access) return {};
    auto restored = ctx.restore_guest_access();
    if (!restored) return std::unexpected(std::move(restored.error()));
    return {};
  }
  return fail(exit_code::kUnexpected, ctx.name + " did not come back as " + std::string(wanted) + " within " +
                                          std::to_string(ctx.minutes) + " minutes of its restart");
}

std::expected<void, CommandError> rename_guest_computer(Output& out, EnrolContext& ctx, std::string_view wanted) {
  const auto previous = TAVREL_TRY(rename_guest_if_needed(ctx, wanted));
  if (!previous) return {};
  const std::string to(wanted);
  GuestRecord renamed;
  renamed.set("from", *previous);
  renamed.set_own("to", to);
  emit_enrol_step(out, ctx, "vm.renaming", renamed,
                  "the VM's computer " + quote_guest_line(*previous) + " renamed " + to + ", as its ov host: waiting for its restart (up to " +
                      std::to_string(ctx.minutes) + " minutes)");
  TAVREL_TRY_VOID(wait_for_guest_name(ctx, wanted));
  // Set only after the wait succeeded, so a guest that never came back leaves no rename report.
  ctx.renamed = renamed;
  return {};
}

}  // namespace tavrel::eph
