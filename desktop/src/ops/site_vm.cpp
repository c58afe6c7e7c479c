/*
 * Picks the one VM to show out of a `vm list` answer and, when it runs, adds its https address.
 * The pick works on data already fetched; the lookup around it runs the command line at most
 * twice, and skips the second run when an earlier pick already holds the address.
 */
#include "desktop/src/ops/site_vm.hpp"

#include "desktop/src/core/checks.hpp"

namespace tavrel::desktop {
namespace {

std::optional<std::string> text_of(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

}  // namespace

std::optional<VmState> pick_site_vm(const nlohmann::json& data) {
  const auto vms = answer_list(data, "vms", "name");
  if (!vms) return std::nullopt;
  std::optional<VmState> first;
  for (const nlohmann::json& entry : *vms) {
    const auto name = text_of(entry, "name");
    // The flag, not the state text: each hypervisor writes its own state words ("Running", "running").
    const bool running = entry.contains("running") && entry.at("running") == true;
    VmState vm{name.value_or(""), running, std::nullopt, text_of(entry, "state") == "missing"};
    if (vm.running) return vm;
    // Kept only as the fallback: stopped a, running b, running c returns b, and with none running
    // the answer is a.
    if (!first) first = vm;
  }
  return first;
}

std::optional<std::optional<VmState>> find_site_vm(const Cli& cli, const std::optional<KnownSite>& known) {
  const auto list = run_cli_json(cli, {"vm", "list"});
  // An answer it cannot read is no answer, never "no site".
  if (!list || !answer_list(*list, "vms", "name")) return std::nullopt;
  std::optional<VmState> vm = pick_site_vm(*list);
  if (!vm || !vm->running) return vm;
  // A known pair without an address does not count, so the VM is asked again.
  if (known && known->first == vm->name && known->second) {
    vm->site_address = known->second;
    return vm;
  }
  if (!check_name_arg(vm->name)) return vm;
  if (const auto users = run_cli_json(cli, {"vm", "users", vm->name})) {
    if (const auto url = text_of(*users, "url"); url && check_https_address(*url)) vm->site_address = *url;
  }
  return vm;
}

}  // namespace tavrel::desktop
