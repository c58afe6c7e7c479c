/*
 * Turns facts gathered elsewhere about components and releases into rows, table and notes text,
 * and small JSON objects; what it needs comes in as arguments. The desktop row is judged by
 * digest, then version, then build commit or version numbers. `attach_component_notes` reads the
 * state of finished rows, so it has to run after the judging and before `render_components_table`,
 * which prints the notes it attached.
 */
#include "cli/src/components/components_model.hpp"

#include <cctype>
#include <charconv>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/versions.hpp"

namespace tavrel {
namespace {

// Takes 7 to 40 hex digits, short or full, in either case; comparisons therefore go through
// `lower_ascii`. The cast matters because `std::isxdigit` is undefined for negative values.
bool is_hex_commit(std::string_view text) {
  if (text.size() < 7 || text.size() > 40) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The build commit a version carries after its first "+", when it is one.
std::optional<std::string> version_commit(std::string_view version) {
  // "1.4.0+3fa9c1e" gives "3fa9c1e"; "1.4.0+local" gives nothing, being too short and not hex.
  const auto plus = version.find('+');
  if (plus == std::string_view::npos) return std::nullopt;
  const std::string_view commit = version.substr(plus + 1);
  if (!is_hex_commit(commit)) return std::nullopt;
  return std::string(commit);
}

// The manifest's version wins. Without a manifest, the first 12 digits of the asset's listed
// digest stand in for it, as in "sha256:ab12cd34ef56". A release that was not fetched, or that
// lists no such asset, gives nothing.
std::optional<std::string> available_version(DesktopInstall::Kind kind, PackageKind package, const ReleaseLookup& release,
                                             bool windows) {
  const auto* fetched = std::get_if<FetchedRelease>(&release);
  if (!fetched) return std::nullopt;
  if (fetched->manifest) return fetched->manifest->version;
  const auto listed = fetched->sums.find(std::string(desktop_asset(kind, package, windows)));
  if (listed == fetched->sums.end()) return std::nullopt;
  return "sha256:" + listed->second.substr(0, 12);
}

// Widths count bytes, and a longer value is kept whole, pushing the later columns to the right.
void pad(std::string& line, std::string_view value, std::size_t width) {
  line += value;
  if (value.size() < width) line.append(width - value.size(), ' ');
}

// The last column is padded too, so that what the caller appends lines up: 24 + 9 + 24 + 24 and
// three spaces make 84 characters.
std::string table_line(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  std::string line;
  pad(line, a, 24);
  line += ' ';
  pad(line, b, 9);
  line += ' ';
  pad(line, c, 24);
  line += ' ';
  pad(line, d, 24);
  return line;
}

}  // namespace

// These names are also the keys looked up in the release's sums, so they must match the published
// names exactly. `package` counts only for a package install and `windows` only for a standalone
// one.
std::string_view desktop_asset(DesktopInstall::Kind kind, PackageKind package, bool windows) {
  switch (kind) {
    case DesktopInstall::Kind::kInstaller: return "tavrel-desktop_x64-setup.exe";
    case DesktopInstall::Kind::kPackage:
      return package == PackageKind::kRpm ? "tavrel-desktop_x86_64.rpm" : "tavrel-desktop_amd64.deb";
    case DesktopInstall::Kind::kStandalone: break;
  }
  return windows ? "tavrel-desktop-windows-x86_64.exe" : "tavrel-desktop-linux-x86_64";
}

// Reads the three leading numbers, so that versions compare by value: 1.9.0 is below 1.10.0. A
// suffix is cut first, "1.4.0-beta.2" giving {1, 4, 0}. Fewer than three parts, a part that is not
// all digits or a number beyond 64 bits gives nothing.
std::optional<std::array<std::uint64_t, 3>> desktop_version_triple(std::string_view text) {
  text = text.substr(0, text.find_first_of("-+"));
  std::array<std::uint64_t, 3> triple{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), triple[i]);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (i < 2) {
      if (dot == std::string_view::npos) return std::nullopt;
      text.remove_prefix(dot + 1);
    }
  }
  return triple;
}

// The order of the tests decides the verdict: a refused release breaks the row before anything is
// compared, and a release that was not checked leaves it ok with the reason in the message.
Component judge_installed_desktop(const DesktopInstall& install, const std::optional<std::string>& digest,
                                  const ReleaseLookup& release, bool windows, std::string_view channel) {
  Component row = new_component("desktop", ComponentState::kOk, std::string(kDesktopUpdateCommand));
  const std::string path = install.path.string();
  const auto* fetched = std::get_if<FetchedRelease>(&release);
  if (const auto* refused = std::get_if<RefusedRelease>(&release)) {
    row.state = ComponentState::kBroken;
    row.message = "the published release does not verify: " + refused->message;
  } else if (!fetched) {
    // With the other two outcomes ruled out, the variant must hold its text here; `std::get` would
    // throw otherwise.
    row.message = "the published release was not checked: " + std::get<std::string>(release);
  } else {
    const auto listed = fetched->sums.find(std::string(desktop_asset(install.kind, install.package, windows)));
    const std::optional<ReleaseManifest>& manifest = fetched->manifest;
    // Only a standalone program is itself the published file, so only its digest can be matched
    // with the sums. A match settles the row even when the program does not tell its version.
    if (install.kind == DesktopInstall::Kind::kStandalone && listed != fetched->sums.end() && digest &&
        *digest == listed->second) {
      row.message = "the signed build of its channel";
    } else if (!install.version) {
      row.state = ComponentState::kBroken;
      row.message = path + " does not say its version";
    } else if (!manifest) {
      row.message = "the published release names no version: not compared";
    } else if (same_version(*install.version, manifest->version)) {
      row.message = "the signed release of its channel";
    } else {
      bool outdated = false;
      // A build that carries a commit is judged by ancestry, not by numbers: it is outdated when
      // the commit is a prefix of an ancestor listed after the first entry. A commit found nowhere
      // there is left as it is, being newer or local.
      if (const auto commit = version_commit(*install.version)) {
        const auto& ancestors = manifest->first_parent_ancestors;
        const std::string wanted = lower_ascii(*commit);
        for (std::size_t i = 1; ancestors.size() >= 2 && i < ancestors.size(); ++i) {
          if (lower_ascii(ancestors[i]).starts_with(wanted)) outdated = true;
        }
      } else {
        // Both versions must parse; if either does not, the row is not called outdated.
        const auto mine = desktop_version_triple(*install.version);
        const auto theirs = desktop_version_triple(manifest->version);
        outdated = mine && theirs && *mine < *theirs;
      }
      row.state = outdated ? ComponentState::kOutdated : ComponentState::kOk;
      row.message = outdated ? manifest->version + " is published"
                             : "newer than the signed " + manifest->version + " or a local build: left as it is";
    }
  }
  if (install.linked && install.kind == DesktopInstall::Kind::kStandalone && row.state == ComponentState::kOutdated) {
    // The update refuses a link before it writes anything: the row says so instead of promising it.
    row.state = ComponentState::kBroken;
    row.message += "; " + path + " is a symbolic link, which no update replaces: put the file it names in its place";
  }
  // Shadowing adds to the message whatever the verdict was and leaves the state unchanged.
  if (install.shadowed) {
    const std::string package_path = install.shadowed->path.string();
    row.message += "; " + path + " shadows the tavrel-desktop package's " + package_path + " (" +
                   install.shadowed->version.value_or("version unknown") + "): move it aside (mv " +
                   shell_quote_if_needed(path) + " " + shell_quote_if_needed(path + ".old") + ") to run the package's";
  }
  row.available = available_version(install.kind, install.package, release, windows);
  // "unknown" keeps an installed app apart from an absent one, whose unset version the table shows
  // as "-".
  row.installed = install.version.value_or("unknown");
  row.channel = std::string(channel);
  if (install.kind == DesktopInstall::Kind::kPackage) {
    row.needs_admin = true;
    row.admin_reason = std::string(kDesktopPackageReason);
  }
  return row;
}

// With nothing installed there is no package format to go by, so the deb asset is assumed; it
// matters only for a package kind whose release has no manifest.
Component absent_desktop_row(DesktopInstall::Kind kind, const ReleaseLookup& release, bool windows) {
  Component row = new_component("desktop", ComponentState::kMissing, std::string(kDesktopUpdateCommand));
  row.message = "the Tavrel desktop app is not installed here";
  row.available = available_version(kind, PackageKind::kDeb, release, windows);
  return row;
}

// Gives copies in the order asked, a repeated id giving a repeated row. The first unknown id fails
// the whole selection, so a caller never gets part of it.
std::expected<std::vector<Component>, CommandError> select_named_components(const std::vector<Component>& components,
                                                                            const std::vector<std::string>& ids) {
  std::vector<Component> chosen;
  for (const std::string& id : ids) {
    const Component* found = nullptr;
    for (const Component& c : components) {
      if (c.id == id) {
        found = &c;
        break;
      }
    }
    if (!found) {
      std::string listed;
      for (const Component& c : components) listed += (listed.empty() ? "" : ", ") + c.id;
      return std::unexpected(CommandError{"no component " + id, "components: " + listed, std::nullopt, exit_code::kUsage});
    }
    chosen.push_back(*found);
  }
  return chosen;
}

std::string render_components_table(const std::vector<Component>& components) {
  std::string text = table_line("COMPONENT", "STATE", "INSTALLED", "AVAILABLE") + " UPDATE\n";
  for (const Component& c : components) {
    // The versions and the message come from servers and programs: each stays on its line.
    text += table_line(c.id, component_state_word(c.state), one_line(c.installed.value_or("-")),
                       one_line(c.available.value_or("-"))) +
            " " + c.update.command + (c.needs_admin ? " (administrator)" : "") + "\n";
    // The message of an ok row is left out of the table.
    if (c.state != ComponentState::kOk && !c.message.empty()) text += "  " + one_line(c.message) + "\n";
    if (!c.notes) continue;
    // Splits the notes into indented lines, dropping a trailing carriage return and blank lines:
    // "a\r\n\nb" prints a and b.
    const std::string changes = what_changes(c.notes);
    std::size_t start = 0;
    while (start <= changes.size()) {
      const auto end = changes.find('\n', start);
      std::string line = changes.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) text += "  " + line + "\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return text;
}

// Only lines with an English note are printed, 20 at most, but all of them are counted. With 30
// changes, 25 of them in English, it prints 20, then "… and 5 more" and "5 internal changes".
std::string render_notes_text(const std::optional<std::vector<ChangeLine>>& lines, std::size_t total) {
  if (!lines) return "this release carries no signed release notes\n";
  std::string text;
  std::size_t english = 0;
  for (const ChangeLine& line : *lines) {
    if (!line.note) continue;
    const auto en = line.note->find("en");
    if (en == line.note->end()) continue;
    // A note is the server's text: one line of its own, whatever it holds.
    if (++english <= 20) text += "- " + one_line(en->second) + "\n";
  }
  if (english > 20) text += "… and " + std::to_string(english - 20) + " more\n";
  // The test keeps the unsigned subtraction from wrapping when `total` is smaller than the English
  // count.
  text += std::to_string(total >= english ? total - english : 0) + " internal changes\n";
  return text;
}

// Without a message the member is absent, not null.
nlohmann::json channel_status_json(bool available, const std::optional<std::string>& message) {
  nlohmann::json status{{"available", available}};
  if (message) status["message"] = *message;
  return status;
}

std::pair<std::optional<std::string>, bool> stable_channel_summary(const StableLookup& lookup) {
  switch (lookup.kind) {
    case StableLookup::Kind::kFound: return {std::nullopt, true};
    case StableLookup::Kind::kNothingPublished: return {"no stable release yet", false};
    case StableLookup::Kind::kFailed: break;
  }
  return {"no stable release yet: " + lookup.error, false};
}

// Only outdated rows get notes. `version` and `commit` must describe the same build, since the
// commit stands in for a desktop app of that version.
void attach_component_notes(std::vector<Component>& components, const ReleaseLookup& release,
                            const std::optional<ReleaseNotes>& notes, std::string_view version,
                            const std::optional<std::string>& commit) {
  const auto* fetched = std::get_if<FetchedRelease>(&release);
  for (Component& c : components) {
    if (c.state != ComponentState::kOutdated) continue;
    // These tools take no release notes: their change is one made-up line from the installed to
    // the available version, with no `from` when the installed one is unknown.
    if (c.id == "oras" || c.id == "cosign" || c.id == "dbdelve") {
      if (c.available && c.available != c.installed) {
        ChangeLine step;
        step.title = c.id;
        step.from = c.installed;
        step.to = c.available;
        c.notes = std::vector<ChangeLine>{step};
      }
      continue;
    }
    if ((c.id != "cli" && c.id != "desktop") || !fetched || !fetched->manifest || !notes) continue;
    std::optional<std::string> installed_commit;
    if (c.id == "cli") {
      installed_commit = commit;
    } else if (c.installed) {
      // The desktop's own version suffix comes first; the passed commit is used only when that
      // names none and the versions agree.
      installed_commit = version_commit(*c.installed);
      if (!installed_commit && same_version(*c.installed, version)) installed_commit = commit;
    }
    // When no lines can be worked out, the row's notes stay as they were.
    if (auto lines = notes_since_commit(*notes, *fetched->manifest, installed_commit)) c.notes = std::move(*lines);
  }
}

}  // namespace tavrel
