#pragma once
// The local site VM to show: the tray's menu and the wizard's finished screen pick it the same
// way from `vm list`.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/src/core/runner.hpp"

namespace tavrel::desktop {

/// One VM as the desktop shows it.
struct VmState {
  std::string name;
  bool running = false;
  std::optional<std::string> site_address;
  /// The hypervisor lost or is remaking it.
  bool missing = false;
  bool operator==(const VmState&) const = default;
};

/// The site VM of a `vm list` answer's data (its `vms`): the first entry whose `running` is true,
/// else the first entry; none for no entry, or a list `answer_list` cannot read. Its address is
/// not read here.
std::optional<VmState> pick_site_vm(const nlohmann::json& data);

/// An earlier pick: the VM's name and its address.
using KnownSite = std::pair<std::string, std::optional<std::string>>;

/// `vm list` read into the site VM with, when it runs, its https address: `known`'s when it names
/// the same VM, else `vm users NAME`'s. None when the list cannot be read; an inner none when it
/// holds no VM.
std::optional<std::optional<VmState>> find_site_vm(const Cli& cli, const std::optional<KnownSite>& known);

}  // namespace tavrel::desktop
