// Passwords, service lines, the memory rule, the address wait and the folder removal of `vm up`.

#include "cli/src/vm/up/up_shared.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "cli/src/base/host/os_random.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/lines.hpp"

namespace tavrel {

namespace {

// Helpers for the steps of a bring-up; none keeps state between calls. Both kinds of password draw
// on the system's random source, the login one through `generate_password_from`, so that a test
// can supply the bytes. The refusal of `check_memory_for_vm` carries data with the reason
// "memory", which is what `add_memory_minimum` looks for when a caller later adds the image's
// minimum. `wait_vm_address` blocks its caller, pausing through the hypervisor's own `sleep`.
constexpr std::string_view kLoginAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Compares against the room left before adding, so the check itself cannot wrap. With a at the
// maximum and b = 5 the result stays at the maximum, where a plain sum would give 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string make_admin_password() {
  std::array<std::uint8_t, 32> bytes{};
  fill_os_random(bytes);
  // 32 bytes encode to 43 characters plus one "=" of padding, which the loop below drops if the
  // encoder wrote it.
  std::string password = base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  while (!password.empty() && password.back() == '=') password.pop_back();
  // Random characters may happen to lack a digit or a capital; the fixed tail guarantees every
  // kind. The length is 43 + 4 = 47.
  password += kAdminPasswordTail;
  return password;
}

std::string generate_password_from(const std::function<void(std::span<std::uint8_t>)>& fill) {
  std::string password;
  std::array<std::uint8_t, 64> block{};
  // A second block is drawn only when more than 21 of the 64 bytes were skipped, since 43 usable
  // ones are enough.
  while (password.size() < 43) {
    fill(block);
    for (std::uint8_t byte : block) {
      if (password.size() == 43) break;
      // Keeping 248 to 255 would map them to indexes 0 to 7 and favour the letters A to H.
      if (byte >= 248) continue;  // 248 = 4 x 62: the bytes below keep every symbol equally likely
      password += kLoginAlphabet[byte % kLoginAlphabet.size()];
    }
  }
  password += kLoginPasswordTail;
  return password;
}

std::string generate_password() {
  return generate_password_from([](std::span<std::uint8_t> block) { fill_os_random(block); });
}

ServiceReport parse_service_report(const GuestAnswer& output) {
  ServiceReport report;
  for (const GuestText& line : GuestReader::marked_lines(output, "svc|")) {
    auto parts = GuestReader::fields(line, '|');
    if (parts.size() < 2) continue;
    // The field count must match exactly: a started line with a third field is dropped, not cut
    // short.
    if (parts[0] == "started" && parts.size() == 2) {
      report.started.push_back(std::move(parts[1]));
    } else if (parts[0] == "stopped" && parts.size() == 2) {
      // Without a detail the pair gets an empty text, so readers of `stopped` handle one shape.
      report.stopped.emplace_back(std::move(parts[1]), GuestText());
    } else if (parts[0] == "stopped" && parts.size() == 3) {
      report.stopped.emplace_back(std::move(parts[1]), std::move(parts[2]));
    }
  }
  return report;
}

nlohmann::json memory_capacity_data(std::uint64_t available_mib, std::uint64_t growth_mib, std::uint64_t need_mib,
                                    std::uint64_t margin_mib) {
  return {{"available_mib", available_mib}, {"growth_mib", growth_mib}, {"need_mib", need_mib}, {"margin_mib", margin_mib}};
}

CommandError add_memory_minimum(CommandError error, std::uint64_t min_mib) {
  if (error.data && error.data->is_object()) {
    auto reason = error.data->find("reason");
    // Other refusals keep their data untouched; the type checks come first because the data may be
    // of any JSON shape.
    if (reason != error.data->end() && reason->is_string() && *reason == "memory") (*error.data)["min_mib"] = min_mib;
  }
  return error;
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, CommandError> check_memory_for_vm(
    const MemoryRead& read, std::uint64_t need_mib, std::uint64_t margin_mib, std::string_view name) {
  const std::string vm(name);
  // Unknown memory counts as a refusal, never as enough.
  if (!read) {
    return fail(with_next_hint(new_command_error(exit_code::kRefused, "Cannot read the memory of this machine (" +
                                                                          read.error() + "): refusing to start " + vm),
                               "check the hypervisor answers (tavrel vm list), then run tavrel vm up again"));
  }
  const auto [available, growth] = *read;
  // The values are unsigned, so 100 - 500 would wrap to a huge number; it becomes 0 instead.
  const std::uint64_t free = available > growth ? available - growth : 0;
  const std::uint64_t required = saturating_add(need_mib, margin_mib);
  // Equality passes: 10240 - 2048 = 8192 is just enough for 6144 + 2048.
  if (free >= required) return *read;
  auto error = new_command_error(
      exit_code::kRefused, "Not enough memory for " + vm + ": " + std::to_string(free) + " MiB free (available " +
                               std::to_string(available) + " MiB minus " + std::to_string(growth) +
                               " MiB the running VMs may still take), " + std::to_string(need_mib) +
                               " MiB for the VM plus the " + std::to_string(margin_mib) + " MiB margin");
  nlohmann::json data = memory_capacity_data(available, growth, need_mib, margin_mib);
  data["reason"] = "memory";
  data["free_mib"] = free;
  return fail(with_error_data(
      // Another VM is to be stopped, not this one: the placeholder stays for the person to fill.
      with_next_hint(std::move(error),
                     "close programs or stop a VM (tavrel vm stop <name>), or give it less with --memory (not below "
                     "the image's minimum)"),
      std::move(data)));
}

std::optional<std::string> wait_vm_address(Hypervisor& hypervisor, std::string_view name) {
  for (int ask = 0; ask < 12; ++ask) {
    // The pause comes before every ask but the first, so nothing is waited for after the last: at
    // most 110 seconds of pauses.
    if (ask > 0) hypervisor.sleep(std::chrono::seconds(10));
    // A failed status counts like a missing address and is simply asked again.
    if (auto status = hypervisor.status(name); status && status->ipv4) return status->ipv4;
  }
  return std::nullopt;
}

}  // namespace tavrel
