/*
 * Gathers what is on this machine and what the update channel publishes, and turns both into the
 * rows of the component list. collect_components leads through it: the channel's release is looked
 * up once, and that answer serves the cli row, the desktop row and the change notes. Rows for
 * prerequisites, the database browser, the VM images and the host-only network are added before
 * the notes are attached. A probe that finds nothing mostly answers with an empty optional or a
 * message in its row, so that one failed look does not cost the other rows.
 */
#include "cli/src/components/components_probe.hpp"

#include <algorithm>
#include <sstream>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/versions.hpp"
#include "cli/src/dbdelve/dbdelve.hpp"
#include "cli/src/doctor/doctor.hpp"
#include "cli/src/services/config/config.hpp"
#include "cli/src/services/release/receipt_checks.hpp"
#include "cli/src/services/release/remembered_digest.hpp"
#include "cli/src/services/release_key/release_key.hpp"
#include "cli/src/vm/core/vm_core.hpp"
#include "cli/src/vm/host/vm_host.hpp"
#include "cli/src/vm/images/vm_images.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// Follows links, so a link to a regular file counts. The error_code form makes a missing or
// unreachable path false instead of an exception.
bool is_regular_file_followed(const fs::path& path) {
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::regular;
}

// Where the listing keeps the digests of the large files it compares; none without a cache folder.
std::optional<fs::path> file_digests_record(const Env& env) {
  auto cache = cache_dir(env);
  // With none, callers hash the file afresh instead of using a remembered digest.
  if (!cache) return std::nullopt;
  return *cache / kFileDigestsName;
}

// Drops the reason of a failed read, because the callers treat an absent file and an unreadable
// one alike.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The row begins as broken and is raised only once the program's file has been verified, so a path
// that fails verification just has to fill in the message.
Component cli_component(const ComponentsHost& h, bool beta, const CliLookup& lookup) {
  Component row = new_component("cli", ComponentState::kBroken, "tavrel update");
  row.channel = beta ? "beta" : "stable";
  const fs::path& exe = h.host.self_path;
  // The program's own file is hundreds of megabytes with debug information: it is hashed only
  // where a digest is compared, once, and remembered across runs by the file's identity.
  const auto digests = file_digests_record(h.env);
  // The outer optional says whether hashing was tried, the inner one whether it worked. A file
  // that could not be read is therefore not read a second time.
  std::optional<std::optional<std::string>> hashed;
  const auto digest = [&]() -> const std::optional<std::string>& {
    if (!hashed) hashed = digests ? remembered_sha256_file_hex(exe, *digests) : sha256_file_hex(exe);
    return *hashed;
  };
  // This build's own version stands in until a verified receipt names another.
  const std::string version(build_identity().version);
  row.installed = version;

  const auto pem = cosign_key_path(h.config_dir);
  bool verified = false;
  // A key file of nothing but blanks is treated as no key, which gives a clearer message than a
  // parse error would.
  if (!pem || pem->find_first_not_of(" \t\r\n") == std::string::npos) {
    row.message = "no signing key is pinned to verify tavrel with";
  } else if (auto key = parse_signing_key(*pem); !key) {
    row.message = "the pinned release signing key: " + key.error();
  } else if (auto tied = verify_installed_binary(exe, *key, digests)) {
    // Verification has already hashed the file, so its digest is kept and digest() below need not
    // read hundreds of megabytes again.
    hashed = tied->digest;
    verified = true;
    if (!tied->receipt.installed.version.empty()) row.installed = tied->receipt.installed.version;
  } else if (read_verified_receipt(exe, *key) &&
             find_desktop_app(h.host.runner, exe, h.host.self_path, version, h.host.windows)) {
    // The file did not pass verify_installed_binary, but its receipt verifies and find_desktop_app
    // found an application to go with it. No digest was kept on this path, so digest() takes one
    // if the comparison below needs it.
    verified = true;
  } else {
    row.message = tied.error();
  }

  // The channel's answer is weighed only for a verified file. Otherwise it could raise an
  // unverified program to ok and overwrite the reason it failed.
  if (verified) {
    switch (lookup.kind) {
      case CliLookup::Kind::kError:
        // A channel that did not answer says nothing against the installed program, so the row is
        // ok and the message admits that no comparison was made.
        row.state = ComponentState::kOk;
        row.message = "the published release was not checked: " + lookup.text;
        break;
      case CliLookup::Kind::kRefused:
        // The state is left at broken on purpose: a release that fails to verify must not appear
        // beside an ok.
        row.message = lookup.text;
        break;
      case CliLookup::Kind::kPublished:
        // Compares bytes, not version numbers. A file that could not be hashed counts as
        // different. This is the one place that calls digest(), so without a published release it
        // does no hashing.
        if (!digest() || *digest() != lookup.release->asset_digest) {
          row.state = ComponentState::kOutdated;
          row.message = "a newer signed release is published";
        } else {
          row.state = ComponentState::kOk;
          row.message = "the signed release of its channel";
        }
        break;
    }
  }
  // Filled in for an unverified program too, so the user sees what the channel offers. Without a
  // manifest the first twelve digits of the digest stand for the version, so "0123456789abcdef"
  // shows as "sha256:0123456789ab".
  if (lookup.kind == CliLookup::Kind::kPublished) {
    row.available = lookup.release->manifest ? lookup.release->manifest->version
                                             : "sha256:" + lookup.release->asset_digest.substr(0, 12);
  }
  // A pin is only mentioned: the state still says whether a newer release is out.
  if (auto reason = read_pin_reason(exe)) {
    row.message += " (pinned: " + *reason + "; tavrel update leaves it)";
  }
  // A file owned by the package is updated through the desktop's command, so this replaces the
  // command set at the start. The note is appended to whatever message the judgement left.
  if (package_owning_file(h.host.runner, exe, h.host.windows)) {
    row.update.command = std::string(kDesktopUpdateCommand);
    row.needs_admin = true;
    row.admin_reason = std::string(kDesktopPackageReason);
    row.message += " (installed by the tavrel-desktop package: it updates that)";
  }
  return row;
}

// Refused and unanswered must stay apart: the model takes a plain text as "not checked", which can
// still be ok, and a RefusedRelease as broken. The release is read only for kPublished, and its
// sums and manifest are copied because the caller goes on using the lookup.
ReleaseLookup desktop_release(const CliLookup& lookup) {
  if (lookup.kind == CliLookup::Kind::kRefused) return RefusedRelease{lookup.text};
  if (lookup.kind != CliLookup::Kind::kPublished) return lookup.text;
  return FetchedRelease{lookup.release->sums, lookup.release->manifest};
}

// Gives a judged row for an installed application, an offer for an absent one, or no row where the
// offer would make no sense.
std::optional<Component> desktop_component(const ComponentsHost& h, const ReleaseLookup& release,
                                           std::string_view channel) {
  const bool windows = h.host.windows;
  auto install = locate_installed_desktop_app(h.env, h.host.runner, windows);
  if (!install) {
    auto target = default_desktop_install_target(h.env, windows);
    if (!target) return std::nullopt;
    // A Linux session without a display has no use for the desktop application, so it is not
    // offered. One that is installed is still listed, as this test comes after the search.
    if (!windows && !h.env.get_nonempty("DISPLAY") && !h.env.get_nonempty("WAYLAND_DISPLAY")) return std::nullopt;
    return absent_desktop_row(target->first, release, windows);
  }
  std::optional<std::string> digest;
  std::error_code ec;
  // Only a stand-alone file is replaced in place by an update, so only there does being a link
  // matter.
  install->linked = install->kind == DesktopInstall::Kind::kStandalone && is_link(link_status(install->path, ec));
  if (install->kind == DesktopInstall::Kind::kStandalone) {
    const auto* fetched = std::get_if<FetchedRelease>(&release);
    // Hashing is worth its cost only when the release lists a digest for this asset to compare
    // with. Otherwise the digest stays none and the model judges by version.
    if (fetched && fetched->sums.contains(std::string(desktop_asset(install->kind, install->package, windows)))) {
      const auto digests = file_digests_record(h.env);
      digest = digests ? remembered_sha256_file_hex(install->path, *digests) : sha256_file_hex(install->path);
    }
  }
  return judge_installed_desktop(*install, digest, release, windows, channel);
}

}  // namespace

// The database browser, judged by the pin this build carries, the record of the last install
// and the installation itself.
Component dbdelve_component(const Env& env, const fs::path& config_dir, bool windows, const DbdelvePin& pin) {
  // The checks run from the most basic to the most specific and the first that fails decides the
  // row. An old archive with its updater on is thus reported as outdated, not as broken.
  Component row = new_component("dbdelve", ComponentState::kMissing, "tavrel db dbdelve");
  row.available = pin.version;
  const std::optional<DbdelveReceipt> record = read_dbdelve_receipt(config_dir);
  const auto paths = dbdelve_install_dir(windows, env);
  std::error_code ec;
  if (!paths || link_status(paths->exe, ec).type() != fs::file_type::regular) {
    row.message = "DBDelve is not installed";
    return row;
  }
  // A record may be missing or lack its version while the program is there, which is why "unknown"
  // is possible for an installed row.
  row.installed = record && record->version ? *record->version : "unknown";
  // The digest is that of the archive noted at the last install; the executable itself is not
  // hashed. If the pin has no digest for this system nothing can match, and the row is outdated.
  const std::string& expected = windows ? pin.windows_x86_64_sha256 : pin.linux_x86_64_sha256;
  if (!record || !record->sha256 || expected.empty() || *record->sha256 != expected) {
    row.state = ComponentState::kOutdated;
    row.message = "not the DBDelve " + pin.version + " Tavrel distributes";
  } else if (!dbdelve_updater_off(paths->settings_dir)) {
    // An updater of its own could replace the pinned version behind Tavrel's back, so even the
    // right archive is broken while it is on.
    row.state = ComponentState::kBroken;
    row.message = "DBDelve's own updater is on: updates must come from tavrel components update";
  } else if (const auto missing = check_vc_runtime(env, *paths); !missing.empty()) {
    row.state = ComponentState::kBroken;
    row.message = vc_runtime_missing_message(missing);
  } else {
    row.state = ComponentState::kOk;
    row.message = "DBDelve " + pin.version + " is installed";
  }
  return row;
}

namespace {

// A word not listed here becomes broken, so a state this code does not know is never shown as ok.
ComponentState state_of(std::string_view word) {
  if (word == "ok") return ComponentState::kOk;
  if (word == "outdated") return ComponentState::kOutdated;
  if (word == "missing") return ComponentState::kMissing;
  if (word == "unused") return ComponentState::kUnused;
  return ComponentState::kBroken;
}

// The VM folder may not exist before the first pull, so the search climbs to the nearest ancestor
// that does. With only /data present, /data/tavrel/vm gives the free space of /data.
std::optional<std::uint64_t> free_bytes_at(fs::path path) {
  std::error_code ec;
  while (!path.empty()) {
    if (fs::exists(path, ec)) {
      const auto space = fs::space(path, ec);
      if (ec) return std::nullopt;
      return space.available;
    }
    // The root is its own parent, so without this stop the loop would not end on a path of which
    // nothing exists. A relative path runs out as empty instead.
    if (path == path.parent_path()) break;
    path = path.parent_path();
  }
  return std::nullopt;
}

// Accepts 1 to 64 lower-case ASCII letters, digits, "-" and ".", without a leading dot.
// "ws2025-core" passes; "WS2025", ".tmp" and ".." do not.
bool is_variant_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.starts_with('.')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Lists the variants to show: ws2025-core first, pulled or not, so there is always an image to
// offer, then the others that are on disk in sorted order.
std::vector<std::string> pulled_variants(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that is missing or cannot be read sets ec and the loop does not start. An error while
  // stepping ends it with the names found so far.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // ws2025-core is skipped here because it is put in front afterwards and would otherwise be
    // listed twice.
    if (name == "ws2025-core" || !is_variant_name(name)) continue;
    // A folder counts as a pulled image only once its manifest is there, so a stray folder is left
    // out.
    if (is_regular_file_followed(image_manifest_path(root, name))) names.push_back(name);
  }
  // Directory order is unspecified; sorting keeps the list the same from run to run.
  std::sort(names.begin(), names.end());
  names.insert(names.begin(), "ws2025-core");
  return names;
}

// The size of the disk this hypervisor boots: the pulled manifest's, else the signed one the
// registry check read.
std::optional<std::uint64_t> image_disk_size(const fs::path& root, std::string_view variant, bool qcow2,
                                             const std::optional<RegistryCheck>& check) {
  // A manifest that cannot be read or does not validate is passed over, and the registry's answer
  // gets its turn.
  if (auto text = read_text(image_manifest_path(root, variant))) {
    if (auto manifest = validate_image_manifest(*text, variant)) return manifest->disk(qcow2).size;
  }
  if (check) {
    // The check can also hold mere tag information, which carries no disk size, and then the
    // result is none.
    if (const auto* published = std::get_if<Manifest>(&*check)) return published->disk(qcow2).size;
  }
  return std::nullopt;
}

// Begins as missing and needing an administrator. A ready network turns it ok, a conflict turns it
// broken, and otherwise the reason completes the message.
Component hostonly_component(const ComponentsHost& h) {
  Component row = new_component("hostonly-network", ComponentState::kMissing, "tavrel setup --vm");
  row.needs_admin = true;
  row.admin_reason = "create the host-only network the local site is reached on";
  std::optional<HostOnlyState> state;
  // Set on just those branches that leave state empty, so the last message below always has one of
  // the two to quote.
  std::string absent;
  if (h.host.windows) {
    if (auto hyperv = read_hyperv_state(h.host)) {
      state = hyperv->network;
    } else {
      absent = "PowerShell did not answer the probe";
    }
  } else if (!h.host.runner.find_program("virsh")) {
    absent = "it needs libvirt, which is not installed";
  } else {
    state = probe_libvirt_hostonly(h.host);
  }
  if (state && state->ready) {
    row.state = ComponentState::kOk;
    row.installed = std::string(kHostonlyCidr);
    row.message = "this PC is " + std::string(kHostonlyHostAddress) + " on " + std::string(kHostonlyCidr) +
                  ", the VM " + std::string(kHostonlyVmAddress);
  } else if (state && state->conflict) {
    row.state = ComponentState::kBroken;
    // front() needs at least one command, so a conflict without any gets an empty text in its
    // place.
    row.message = state->conflict->message + "; free it: " +
                  (state->conflict->commands.empty() ? std::string() : state->conflict->commands.front());
  } else {
    row.message = "the host-only network: " + (state ? bridge_helper_reason(*state) : absent);
  }
  return row;
}

// With a registry answer the rows rest on its checks; with a null pointer the published tags are
// fetched here instead. In both cases a variant without an answer is still listed, judged by what
// is on disk.
std::vector<Component> vm_components(const ComponentsHost& h, const ImageChecks* registry) {
  std::vector<Component> rows;
  const bool qcow2 = !h.host.windows;
  if (auto root = vm_root_dir(h.host.windows, h.env)) {
    // Measured once, since all variants live under the same root.
    const auto free = free_bytes_at(*root);
    const auto variants = pulled_variants(*root);
    std::map<std::string, DevvmImage> published;
    if (!registry) {
      // A failed sync leaves the map empty and is not reported: the images are then described
      // without a published counterpart.
      if (auto answer = sync_vm_image_tags(h.config_dir, h.env, h.portal, variants)) {
        // The key is copied before the image is moved, because a pair builds its first member
        // first. If a variant came twice, emplace would keep the earlier one.
        for (DevvmImage& image : *answer) published.emplace(image.variant, std::move(image));
      }
    }
    for (const std::string& variant : variants) {
      std::optional<RegistryCheck> check;
      if (registry) {
        if (auto found = registry->find(variant); found != registry->end()) check = found->second;
      } else if (auto found = published.find(variant); found != published.end()) {
        const DevvmImage& image = found->second;
        // Puts the tag's answer in the form of a registry check, so the description below need not
        // know which of the two sources was used.
        check = TagInfo{variant, image.found, image.digest, image.pushed_at, image.inputs};
      }
      const ImageComponent image = describe_vm_image_component(*root, variant, qcow2, check);
      Component row = new_component(image.id, state_of(image.state), image.update_command);
      row.message = image.message;
      row.installed = image.installed;
      row.built = image.built;
      row.available = image.available;
      row.vm = image.vm;
      // Notes are set only if the image has them, since an empty list and no list are shown
      // differently.
      if (image.notes) {
        std::vector<ChangeLine> lines;
        for (const ImageChange& change : *image.notes) {
          ChangeLine line;
          line.title = change.title;
          line.from = change.from;
          line.to = change.to;
          lines.push_back(std::move(line));
        }
        row.notes = std::move(lines);
      }
      row.free_bytes = free;
      row.size_bytes = image_disk_size(*root, variant, qcow2, check);
      rows.push_back(std::move(row));
    }
  }
  // Outside the block above, so the network is listed even where no VM folder can be determined.
  rows.push_back(hostonly_component(h));
  return rows;
}

}  // namespace

// Condenses the channel check into what the rows need. On every early return text says why there
// is no release, and release itself stays unset.
CliLookup fetch_cli_release(const ComponentsHost& h, HttpClient* client) {
  CliLookup lookup;
  auto base = component_update_base(std::nullopt, h.config_dir, h.env);
  if (!base) {
    lookup.text = base.error().message;
    return lookup;
  }
  // Stored before the check, so the caller knows which address was asked even if the look-up
  // fails.
  lookup.base = *base;
  ChannelRelease check = check_channel_release(client, *base, h.config_dir);
  if (check.kind != ChannelRelease::Kind::kVerified) {
    // Only a refusal keeps its own kind; every other failure is an error, which the rows treat as
    // not checked.
    lookup.kind = check.kind == ChannelRelease::Kind::kRefused ? CliLookup::Kind::kRefused : CliLookup::Kind::kError;
    lookup.text = std::move(check.message);
    lookup.nothing_published = check.nothing_published;
    return lookup;
  }
  lookup.kind = CliLookup::Kind::kPublished;
  lookup.notes = std::move(check.notes);
  lookup.release = std::move(check.release);
  return lookup;
}

// Returns every match in PATH order, so the first is the copy a shell would start and callers take
// front().
std::vector<fs::path> desktop_app_on_path(const Env& env, bool windows) {
  std::vector<fs::path> found;
  // Windows commonly spells the variable "Path", so its name is matched without regard to case.
  const auto value = env.get_case_insensitive("PATH");
  if (!value) return found;
  const char separator = windows ? ';' : ':';
  std::string_view rest = *value;
  while (true) {
    const auto cut = rest.find(separator);
    const std::string_view entry = rest.substr(0, cut);
    // An empty entry, as in "/a::/b", is skipped and not taken for the current folder.
    if (!entry.empty()) {
      fs::path candidate = fs::path(std::string(entry)) / (windows ? "tavrel-desktop.exe" : "tavrel-desktop");
      if (is_regular_file_followed(candidate)) found.push_back(std::move(candidate));
    }
    // Must come before the cut is removed: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last entry forever.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return found;
}

// Asks rpm first and dpkg second. A tool that cannot be run and one that does not own the file
// both lead on to the next question, and none means no package claims it.
std::optional<PackageKind> package_owning_file(CommandRunner& runner, const fs::path& path, bool windows) {
  if (windows) return std::nullopt;
  if (auto rpm = runner.run_program("rpm", {"-qf", path.string()}); rpm && rpm->success) return PackageKind::kRpm;
  if (auto dpkg = runner.run_program("dpkg", {"-S", path.string()}); dpkg && dpkg->success) return PackageKind::kDeb;
  return std::nullopt;
}

// Finds the copy that would really run and says how it got there. The kind stays stand-alone
// unless the installer's location or a package proves otherwise, because only then does another
// update path apply.
std::optional<DesktopInstall> locate_installed_desktop_app(const Env& env, CommandRunner& runner, bool windows) {
  DesktopInstall install;
  if (windows) {
    const auto local = env.get_nonempty("LOCALAPPDATA");
    const fs::path installer = local ? fs::path(std::string(*local)) / "Tavrel" / "tavrel-desktop.exe" : fs::path();
    const fs::path programs =
        local ? fs::path(std::string(*local)) / "Programs" / "tavrel" / "tavrel-desktop.exe" : fs::path();
    // The installer's location wins over PATH, and PATH over the Programs folder. A copy found by
    // either of the last two counts as stand-alone.
    const auto on_path = desktop_app_on_path(env, true);
    if (local && is_regular_file_followed(installer)) {
      install.kind = DesktopInstall::Kind::kInstaller;
      install.path = installer;
    } else if (!on_path.empty()) {
      install.path = on_path.front();
    } else if (local && is_regular_file_followed(programs)) {
      install.path = programs;
    } else {
      return std::nullopt;
    }
    install.version = read_desktop_app_version(runner, install.path);
    return install;
  }

  // Whether the package is installed is asked by name, apart from which file would start, since
  // both can be true of different files.
  std::optional<PackageKind> package;
  if (auto rpm = runner.run_program("rpm", {"-q", "tavrel-desktop"}); rpm && rpm->success) {
    package = PackageKind::kRpm;
  } else if (auto dpkg = runner.run_program("dpkg", {"-s", "tavrel-desktop"}); dpkg && dpkg->success) {
    package = PackageKind::kDeb;
  }
  // The copy in the home folder is tried only when PATH has none, as it may be installed without
  // its folder being on PATH.
  std::optional<fs::path> candidate;
  if (auto on_path = desktop_app_on_path(env, false); !on_path.empty()) {
    candidate = on_path.front();
  } else if (auto home = env.get_nonempty("HOME")) {
    fs::path local = fs::path(std::string(*home)) / ".local/bin/tavrel-desktop";
    if (is_regular_file_followed(local)) candidate = local;
  }
  if (!candidate && !package) return std::nullopt;
  // TAVREL_SYSROOT moves the root under which the package's executable is expected; without it
  // that is /usr/bin/tavrel-desktop.
  const auto sysroot = env.get_nonempty("TAVREL_SYSROOT");
  const fs::path package_exe = fs::path(sysroot ? std::string(*sysroot) : std::string("/")) / "usr/bin/tavrel-desktop";
  if (!candidate) {
    install.kind = DesktopInstall::Kind::kPackage;
    install.package = *package;
    install.path = package_exe;
  } else if (!package) {
    install.path = *candidate;
  } else {
    // Comparing the text settles the common case. Otherwise links are resolved, so that
    // /bin/tavrel-desktop counts as the package's file where /bin links to /usr/bin. If either
    // path cannot be resolved they are taken as different.
    bool same = candidate->lexically_normal() == package_exe.lexically_normal();
    if (!same) {
      std::error_code a, b;
      const auto left = fs::canonical(*candidate, a);
      const auto right = fs::canonical(package_exe, b);
      same = !a && !b && left == right;
    }
    install.path = *candidate;
    if (same) {
      install.kind = DesktopInstall::Kind::kPackage;
      install.package = *package;
    } else {
      // Both exist and differ: the copy found first is the install, and the package's is kept
      // beside it with its own version for the hint in the row.
      install.shadowed = DesktopInstall::Shadowed{*package, package_exe, read_desktop_app_version(runner, package_exe)};
    }
  }
  install.version = read_desktop_app_version(runner, install.path);
  return install;
}

// Where a first install would go: through the installer on Windows, as a stand-alone file in the
// home folder elsewhere. None when the variable that names the base folder is unset or empty.
std::optional<std::pair<DesktopInstall::Kind, fs::path>> default_desktop_install_target(const Env& env, bool windows) {
  if (windows) {
    const auto local = env.get_nonempty("LOCALAPPDATA");
    if (!local) return std::nullopt;
    return std::pair{DesktopInstall::Kind::kInstaller, fs::path(std::string(*local)) / "Tavrel" / "tavrel-desktop.exe"};
  }
  const auto home = env.get_nonempty("HOME");
  if (!home) return std::nullopt;
  return std::pair{DesktopInstall::Kind::kStandalone, fs::path(std::string(*home)) / ".local/bin/tavrel-desktop"};
}

// Asks about the same variants that vm_components lists, so its result can be handed to
// collect_components as the registry argument.
std::expected<ImageChecks, CommandError> registry_image_checks(const ComponentsHost& h) {
  const auto root = vm_root_dir(h.host.windows, h.env);
  if (!root) return fail(exit_code::kUnexpected, "no cache directory for the VMs");
  return check_images_in_registry(h.env, h.config_dir, h.portal, h.host.runner, h.host.windows, *root,
                                  pulled_variants(*root));
}

// The caller's lookup is overwritten with this run's answer, so it can be used after the rows are
// built. Rows come in a fixed order, with cli first.
std::vector<Component> collect_components(const ComponentsHost& h, HttpClient* client, CliLookup& lookup,
                                          const ImageChecks* registry) {
  const Config config = load_config(h.config_dir);
  // Every channel other than stable is labelled "beta" in the rows.
  const bool beta = config.update_channel != UpdateChannel::kStable;
  lookup = fetch_cli_release(h, client);
  std::vector<Component> rows;
  rows.push_back(cli_component(h, beta, lookup));
  // Derived once and used twice, for judging the desktop row and for the notes, so both rest on
  // the same release.
  const ReleaseLookup release = desktop_release(lookup);
  if (auto desktop = desktop_component(h, release, beta ? "beta" : "stable")) rows.push_back(std::move(*desktop));
  for (Component& c : prerequisite_components(h.env, h.config_dir, h.host, h.probes)) rows.push_back(std::move(c));
  rows.push_back(dbdelve_component(h.env, h.config_dir, h.host.windows, read_dbdelve_pin()));
  for (Component& c : vm_components(h, registry)) rows.push_back(std::move(c));
  std::optional<std::string> commit;
  // A build without a recorded commit passes none, since an empty text would look like a commit to
  // compare.
  if (!build_identity().source_sha.empty()) commit = std::string(build_identity().source_sha);
  // Works on the finished rows in place, as it needs each row's state and versions, so it has to
  // come after the last one is added.
  attach_component_notes(rows, release, lookup.notes, build_identity().version, commit);
  return rows;
}

}  // namespace tavrel
