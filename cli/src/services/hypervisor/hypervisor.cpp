#include "cli/src/services/hypervisor/hypervisor.hpp"

#include <array>
#include <system_error>

#include "cli/src/services/hypervisor/hyperv.hpp"
#include "cli/src/services/hypervisor/libvirt.hpp"

namespace tavrel {

std::string libvirt_network_text(const Env& env) {
  auto value = env.get("TAVREL_VM_NETWORK");
  if (value && !value->empty()) return std::string(*value);
  return "bridge=virbr0";
}

std::string guest_answer_too_long(std::string_view name, GuestAnswerCut cut) {
  const std::string bound = std::to_string(kGuestAnswerBytes >> 20) + " MiB";
  return "a script in " + std::string(name) + " printed more than " + bound + ": " +
         (cut == GuestAnswerCut::kStopped ? "it was stopped and its answer dropped"
                                          : "its answer past " + bound + " was dropped");
}

std::unique_ptr<Hypervisor> select_hypervisor(bool windows, const Env& env, VmRunner& runner) {
  if (windows) return std::make_unique<HyperVHypervisor>(runner);
  return std::make_unique<LibvirtHypervisor>(libvirt_network_text(env), runner);
}

namespace {
// A dotted-decimal IPv4 address: four runs of 1 to 3 digits, each at most 255.
std::optional<std::array<int, 4>> dotted_ipv4(std::string_view text) {
  std::array<int, 4> octets{};
  std::size_t i = 0;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    int value = 0, digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    octets[static_cast<std::size_t>(k)] = value;
  }
  if (i != text.size()) return std::nullopt;
  return octets;
}
}  // namespace

std::optional<std::string> first_usable_ipv4(const std::vector<std::string>& addresses) {
  for (const auto& text : addresses) {
    std::string_view address = text;
    address = address.substr(0, address.find('/'));
    if (address.size() > 15) continue;
    auto octets = dotted_ipv4(address);
    if (!octets) continue;
    if ((*octets)[0] == 127 || ((*octets)[0] == 169 && (*octets)[1] == 254)) continue;
    return std::to_string((*octets)[0]) + "." + std::to_string((*octets)[1]) + "." +
           std::to_string((*octets)[2]) + "." + std::to_string((*octets)[3]);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> free_disk_bytes_at(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path probe = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  while (!std::filesystem::exists(probe, ec)) {
    if (!probe.has_relative_path()) return std::nullopt;
    probe = probe.parent_path();
  }
  auto info = std::filesystem::space(probe, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(info.available);
}

}  // namespace tavrel
