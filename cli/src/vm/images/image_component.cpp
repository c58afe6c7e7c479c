// The image entry of the components list.

#include "cli/src/vm/images/image_component.hpp"

#include <set>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/vm/images/image_prune.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/images/disk_download.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/time.hpp"

namespace tavrel {

namespace {

// Builds the components-list entry of one VM image, going from the local store to the registry's
// answer and returning at the first store problem it meets. A missing or damaged image leaves
// early through image_component_state, which may turn the state into "unused". A whole image
// starts as "ok", and a registry answer can then turn it into "outdated". The registry's answer
// comes in from the caller as a RegistryCheck, so the code here only interprets it.
std::string disk_word(bool qcow2) { return "disk." + std::string(disk_format_name(qcow2)); }

// Works on its own copy of the entry and returns it. When no reason for use is found, "unused"
// replaces the given state, but the given message stays in front, so the cause can still be read.
// A whole image does not pass through here and stays "ok" even without a VM.
ImageComponent image_component_state(const std::filesystem::path& root, std::string_view variant, ImageComponent entry,
                                     std::string state, std::string message) {
  entry.state = std::move(state);
  entry.message = std::move(message);
  if (!image_in_use_reason(root, variant)) {
    entry.state = "unused";
    entry.message += "; no VM is made from it, so there is nothing to update (the command is only how to pull it, "
                     "tavrel vm prune removes what is left)";
  }
  return entry;
}

// entry.vm must be filled in before this call, because it chooses the advice: recreating that VM,
// which also pulls, or a plain pull when no VM uses the image.
void describe_newer_image(ImageComponent& entry, std::string_view variant, std::string available, const std::string& what) {
  entry.available = std::move(available);
  entry.state = "outdated";
  std::string how = entry.vm ? shown_command({"tavrel", "vm", "recreate", *entry.vm, "--yes"}) + " pulls it and makes " + *entry.vm +
                                   " again from it (what was written inside the VM is lost; its name, config and site "
                                   "users' passwords are kept)"
                             : shown_command({"tavrel", "vm", "pull", "--windows", variant});
  entry.message = "a newer image (" + what + ") is published: " + how;
}

std::string with_note(std::string message, const std::optional<std::string>& note) {
  return note ? message + "; " + *note : message;
}

}  // namespace

// The prefix is dropped and put back, so digests with and without it give the same text: 64 times
// "d" becomes "sha256:dddddddddddd". A digest shorter than 12 characters is kept whole.
std::string short_image_digest(std::string_view digest) {
  if (digest.starts_with("sha256:")) digest.remove_prefix(7);
  return "sha256:" + std::string(digest.substr(0, 12));
}

// Merging both name lists in a set gives each application once and in name order. One that only a
// single image has is listed with the other side empty.
std::vector<ImageChange> list_image_changes(const Manifest& pulled, const Manifest& published) {
  std::set<std::string> names;
  for (const auto& [app, v] : pulled.apps) names.insert(app);
  for (const auto& [app, v] : published.apps) names.insert(app);
  std::vector<ImageChange> out;
  for (const std::string& app : names) {
    auto a = pulled.apps.find(app);
    auto b = published.apps.find(app);
    std::optional<std::string> from = a == pulled.apps.end() ? std::nullopt : std::optional(a->second);
    std::optional<std::string> to = b == published.apps.end() ? std::nullopt : std::optional(b->second);
    // Only a version present on both sides and equal is skipped, so added and removed applications
    // get through.
    if (from && to && *from == *to) continue;
    out.push_back({app, from, to});
  }
  if (pulled.windows.release != published.windows.release || pulled.windows.edition != published.windows.edition) {
    out.push_back({"Windows", pulled.windows.edition + " " + pulled.windows.release,
                   published.windows.edition + " " + published.windows.release});
  }
  return out;
}

ImageComponent describe_vm_image_component(const std::filesystem::path& root, std::string_view variant, bool qcow2,
                                           const std::optional<RegistryCheck>& check) {
  ImageComponent entry;
  entry.id = "vm-image:" + std::string(variant);
  entry.update_command = shown_command({"tavrel", "vm", "pull", "--windows", variant});
  // Read before any return because both "missing" messages and the final one append it; the
  // "broken" messages go without it.
  const std::optional<std::string> note = pending_download_message(root, variant, qcow2);

  auto text = read_file_text(image_manifest_path(root, variant));
  if (!text) return image_component_state(root, variant, entry, "missing", with_note("never pulled here", note));
  auto manifest = validate_image_manifest(*text, variant);
  if (!manifest) {
    return image_component_state(root, variant, entry, "broken", "its manifest.json does not read: " + manifest.error());
  }
  const DiskInfo& disk = manifest->disk(qcow2);
  const auto disk_path = image_disk_path(root, variant, qcow2, disk.sha256);
  // A false answer covers an absent disk as well as a damaged one, so the existence test inside
  // tells "missing" from "broken". With the error_code form a failed lookup does not throw and
  // counts as not there.
  if (!disk_is_already_there(disk_path, disk.sha256, disk.size)) {
    std::error_code ec;
    if (!std::filesystem::exists(disk_path, ec)) {
      return image_component_state(root, variant, entry, "missing",
                                   with_note("manifest.json is left behind, " + disk_word(qcow2) + " is not there", note));
    }
    return image_component_state(root, variant, entry, "broken",
                                 disk_word(qcow2) + " is incomplete or does not match its recorded SHA-256");
  }

  entry.installed = short_image_digest(disk.sha256);
  entry.built = manifest->created_at;
  // The first record of this variant wins, so with several VMs the recreate advice names just that
  // one. This has to come before the registry branches, which hand entry.vm to
  // describe_newer_image.
  for (const VmRecord& vm : list_vm_records(root)) {
    if (vm.variant == variant) {
      entry.vm = vm.name;
      break;
    }
  }
  entry.state = "ok";
  if (!check) {
    entry.message = "pulled " + manifest->created_at + " (--check-images compares it with the registry)";
  } else if (const auto* failed = std::get_if<CheckFailed>(&*check)) {
    entry.message = "not checked: " + failed->error;
  } else if (const auto* signed_manifest = std::get_if<Manifest>(&*check)) {
    // Shortened before comparing because entry.installed is already in the short form; equality
    // therefore rests on the first 12 digits.
    const std::string published = short_image_digest(signed_manifest->disk(qcow2).sha256);
    if (published == *entry.installed) {
      entry.message = "the signed image of its tag";
      entry.available = entry.installed;
    } else {
      describe_newer_image(entry, variant, published, "signed, built " + signed_manifest->created_at);
      entry.notes = list_image_changes(*manifest, *signed_manifest);
    }
  } else {
    // The other two alternatives are ruled out above, so the variant holds a TagInfo here.
    const TagInfo& tag = std::get<TagInfo>(*check);
    const std::string date = tag.published.value_or("?");
    auto pulled_time = parse_rfc3339_seconds(manifest->created_at);
    auto tag_time = tag.published ? parse_rfc3339_seconds(*tag.published) : std::nullopt;
    auto strip = [](std::string_view d) { return std::string(d.starts_with("sha256:") ? d.substr(7) : d); };
    if (!tag.found) {
      entry.message = "not checked: the registry has no tag " + tag.tag + " to compare with";
    } else if (tag.compare_digest && strip(*tag.compare_digest) == strip(manifest->inputs)) {
      entry.message = "the image of its tag (published " + date + ")";
      entry.available = entry.installed;
    } else if (!pulled_time || !tag_time) {
      entry.message = "not checked: the registry's " + tag.tag + " and the pulled image carry no comparable build time";
    } else if (*pulled_time < *tag_time) {
      describe_newer_image(entry, variant, tag.digest ? short_image_digest(*tag.digest) : "newer", "published " + date);
    } else {
      entry.message = "pulled " + manifest->created_at + ", after its tag's image (published " + date +
                      "): an application set's image";
      entry.available = entry.installed;
    }
  }
  entry.message = with_note(entry.message, note);
  return entry;
}

}  // namespace tavrel
