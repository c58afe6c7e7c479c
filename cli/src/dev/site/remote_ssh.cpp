// `dev <app> --target site` for an app developed inside the VM over SSH: the VM folder of its
// checkout, the editor's SSH host block and the connection to print.

#include <fmt/format.h>

#include <cstdint>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/text/local_site.hpp"
#include "cli/src/dev/site/site.hpp"
#include "cli/src/dev/site/site_exec.hpp"
#include "cli/src/dev/site/vm_copy.hpp"
#include "cli/src/services/connect_ssh/editor_ssh.hpp"
#include "cli/src/services/connect_ssh/ssh_files.hpp"
#include "cli/src/services/hypervisor/guest_channel.hpp"
#include "cli/src/vm/core/vm_core.hpp"

namespace tavrel::dev_site {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Gives the two letters that start a review folder's name. An app outside this list yields none,
// which `windows_checkout_folder` turns into a failure, so a new app needs an entry here before it
// can take a review id.
std::optional<std::string_view> review_prefix(std::string_view app) {
  if (app == "quarlen") return "TQ";
  if (app == "valdrix") return "TV";
  if (app == "lexovin") return "TL";
  return std::nullopt;
}

}  // namespace

// Accepts exactly 16 lowercase hex digits. Capitals are refused, so one 64-bit value has one
// spelling.
bool is_review_id(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Names the checkout's folder from the app and the optional review id alone, so the IIS action,
// the export and the clone all reach the same folder without a stored record.
std::expected<std::string, CommandError> windows_checkout_folder(std::string_view app,
                                                                 const std::optional<std::string>& review_id) {
  // Without a review id the app name is not checked against the prefix list: "quarlen" gives
  // "Tavrel-quarlen".
  if (!review_id) return "Tavrel-" + std::string(app);
  if (!is_review_id(*review_id)) return fail(exit_code::kUnexpected, "Invalid Windows review");
  const auto prefix = review_prefix(app);
  if (!prefix) return fail(exit_code::kUnexpected, "Unsupported Windows project");
  // The check above is what keeps `stoull` from throwing: 16 hex digits always parse and fill at
  // most 64 bits.
  const std::uint64_t value = std::stoull(*review_id, nullptr, 16);
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuv";
  std::string name(*prefix);
  // 64 bits do not divide by 5, so the top 4 bits go first as a digit from 0 to f, leaving 60 bits
  // for twelve full digits.
  name += kDigits[value >> 60];
  // Leading zeros are kept, so the name is always 15 characters and two ids never share one. For
  // example, quarlen with 00000000000000ff (255) gives "TQ", eleven zeros, then "7v": 255 >> 5 is
  // 7, and the low five bits are 31, which is "v".
  for (int shift = 55; shift >= 0; shift -= 5) name += kDigits[(value >> shift) & 0x1f];
  return name;
}

std::expected<std::unique_ptr<GuestChannel>, CommandError> open_vm_guest_channel(
    RunContext& ctx, const SiteRunWorld& world, std::string_view vm, DeviceKeyNeed need) {
  // An injected opener takes over completely: no key is looked up and `need` is not consulted.
  if (world.open_guest) return world.open_guest(std::string(vm));
  std::optional<fs::path> key = world.device_key;
  if (!key) {
    auto device = find_device_key(ctx.env, ctx.services.runner, false, kHostIsWindows);
    // A missing key ends the call only under `kRequired`; otherwise `key` stays empty and the SSH
    // settings are built without one.
    if (device) key = device->private_key;
    else if (need == DeviceKeyNeed::kRequired) return std::unexpected(std::move(device.error()));
  }
  // This device's SSH material for the VM: the program, the key and the VM's known-hosts file.
  const VmSshSettings ssh = device_ssh_paths(VmSshContext{world.vm_root, key}, vm);
  auto channel = connect_ssh_guest_channel(
      ctx.services.runner, SshGuestTarget{.ssh_program = ssh.program, .options = {ssh.identity, ssh.known_hosts}});
  if (!channel) return fail(exit_code::kUnexpected, channel.error());
  return std::unique_ptr<GuestChannel>(std::move(*channel));
}

Outcome connect_remote_ssh_app(const DevArgs& args, RunContext& ctx, SiteRunWorld& world, const DevVm& vm,
                               const devkit::AppManifest& app) {
  // An adapter that could not be checked is kept apart from one known to be absent: only the
  // latter gets the hint to run `vm up`.
  switch (world.hypervisor->has_hostonly_adapter(vm.name)) {
    case Tristate::kUnknown:
      return fail(exit_code::kIncomplete, fmt::format("cannot verify the host-only adapter of {} for SSH", vm.name));
    case Tristate::kNo:
      return fail(with_next_hint(
          new_command_error(exit_code::kIncomplete, fmt::format("{} has no host-only adapter for SSH", vm.name)),
          shown_command({"tavrel", "vm", "up", "--name", vm.name})));
    case Tristate::kYes:
      break;
  }
  // Worked out before the key, the lock or the SSH configuration is touched, so a bad review id
  // fails without side effects.
  const std::string folder = TAVREL_TRY(windows_checkout_folder(app.app, args.review_id));

  // Failing to get a key is not an error here: `key` stays empty and the result reports "ssh_key"
  // as null. This value serves the editor configuration and the output; `open_guest` does its own
  // lookup.
  std::optional<fs::path> key = world.device_key;
  if (!key)
    if (auto device = ensure_device_key(ctx.env, ctx.services.runner, false, kHostIsWindows)) key = device->private_key;
  const fs::path known_hosts = vm_dir(world.vm_root, vm.name) / "known_hosts";
  const auto open_guest = [&](DeviceKeyNeed need = DeviceKeyNeed::kWhenThere) {
    return open_vm_guest_channel(ctx, world, vm.name, need);
  };
  // The IIS action, the export and the clone each change the VM's copy of the sources (or read it
  // whole): each is one act under the VM's lock. The work that follows a clone is the person's
  // own, in the guest, and holds nothing.
  const auto hold_vm = [&] { return lock_vm(world.vm_root, vm.name); };
  // The modes are tried in order and each returns, so `--iis` wins over an export, and neither
  // writes the editor's SSH configuration.
  if (args.iis) {
    // Declared before the channel, so the channel is destroyed first and the lock is still held
    // while that happens.
    const VmLock held = TAVREL_TRY(hold_vm());
    const auto channel = TAVREL_TRY(open_guest());
    // Handed to `run_iis_action` as a callback, so the HTTP client is made only if packages have
    // to be staged. It captures the channel and folder by reference and must not outlive this
    // block.
    const auto stage = [&](const std::vector<PinnedPackage>& missing) -> std::expected<std::string, CommandError> {
      auto http = ctx.services.http.make(nuget_client_settings(ctx.env));
      if (!http) return fail(exit_code::kUnexpected, http.error().text());
      const std::string feed(ctx.env.get(kNugetFeedVariable).value_or(kNugetFlatContainer));
      const auto pinned = with_nuget_digests(missing, ctx.env.get(kNugetDigestsVariable).value_or(""));
      return stage_nuget_packages(*channel, **http, vm_dir(world.vm_root, vm.name), folder, pinned, feed);
    };
    const IisOutcome outcome = TAVREL_TRY(run_iis_action(*channel, app.app, *args.iis, folder, stage));
    return ctx.out.emit_result(outcome.data, outcome.message);
  }
  if (args.export_changes) {
    const VmLock held = TAVREL_TRY(hold_vm());
    // Owned outside the lambda because `connect` hands out a bare pointer that must stay valid
    // until the export returns. Another call to `connect` would replace the channel and invalidate
    // the earlier pointer.
    std::unique_ptr<GuestChannel> channel;
    const GuestConnector connect = [&]() -> std::expected<GuestChannel*, CommandError> {
      // The export signs in with this PC's device key alone.
      channel = TAVREL_TRY(open_guest(DeviceKeyNeed::kRequired));
      return channel.get();
    };
    const ExportedChanges exported =
        TAVREL_TRY(export_vm_changes(ctx.env, ctx.services.runner, connect, app.app, folder, kHostIsWindows));
    return ctx.out.emit_result(exported.data, exported.message);
  }
  // Written before any clone, so the host alias remains even when the clone below fails.
  const std::string alias = TAVREL_TRY(write_editor_ssh_config(ctx.env, vm.name, key, known_hosts));
  const std::string ssh = shown_command({"ssh", alias});
  std::optional<std::string> guest_project;
  // `--clone` without `--run` copies nothing here and leaves `guest_project` empty. The lock ends
  // with this block, before the result is printed.
  if (args.clone && args.run) {
    const VmLock held = TAVREL_TRY(hold_vm());
    const auto channel = TAVREL_TRY(open_guest());
    guest_project =
        TAVREL_TRY(prepare_vm_checkout(*channel, ctx.services.runner, fs::path(ctx.env.cwd()), app.app, folder));
  }

  // With no clone the links end in "C:/" and open the drive's root; a project "Tavrel-quarlen"
  // would make them end in "C:/Tavrel-quarlen".
  const std::string project = guest_project.value_or("");
  const std::string vscode = fmt::format("vscode://vscode-remote/ssh-remote+{}/C:/{}", alias, project);
  const std::string cursor = fmt::format("cursor://vscode-remote/ssh-remote+{}/C:/{}", alias, project);
  json data{{"target", "site"},
            {"mode", "remote_ssh"},
            {"app", app.app},
            {"vm", vm.name},
            {"host", kLocalSiteHost},
            {"address", kGuestAddress},
            {"user", kGuestUser},
            {"ssh_key", key ? json(key->string()) : json(nullptr)},
            {"ssh", ssh},
            {"ssh_with_key", ssh},
            {"vscode_uri", vscode},
            {"cursor_uri", cursor},
            {"guest_project", guest_project ? json(*guest_project) : json(nullptr)},
            {"windows_services", app.runtime.windows_services}};
  std::string text = fmt::format(
      "{} uses remote_ssh mode on local VM {} ({}).\n\nConnect over SSH:\n  {}\n\nOpen in editor:\n  VS Code: {}\n  "
      "Cursor:  {}\n",
      app.app, vm.name, kGuestAddress, ssh, vscode, cursor);
  // The folder name depends on the review id, so later commands must repeat it; without it they
  // would resolve to the app's plain "Tavrel-" folder.
  if (args.review_id) {
    data["review_id"] = *args.review_id;
    text += fmt::format("Use --review-id {} for --iis preview or --export-changes.\n", *args.review_id);
  }
  if (guest_project)
    text += "Edit the VM copy directly. Local changes are not synced. After reviewing the source, run "
            ".\\tavrel-build.ps1 in PowerShell.\n";
  return ctx.out.emit_result(data, text);
}

}  // namespace tavrel::dev_site
