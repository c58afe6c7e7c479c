/*
 * Keeps the wizard's progress in `wizard.json` beside the settings file, and works out which
 * server the installer came from. A missing or malformed file reads as the default memory. Changes
 * go through `change_wizard_state`, which reads, alters and writes the file under the settings
 * lock, so callers keep each other's changes. The server hint follows a chain from the installer's
 * note over the download mark to a checked https host, and ends without a hint at the first link
 * that does not hold.
 */
#include "desktop/src/ops/wizard_memory.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/settings.hpp"

namespace tavrel::desktop {
namespace {

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// The download address out of a mark: the attribute is the address itself; Windows' zone stream
// holds it on its "HostUrl=" line.
std::optional<std::string> mark_address(std::string_view mark_bytes) {
  const std::string text = decode_text_file(mark_bytes);
#ifdef _WIN32
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view line = first_line(rest);
    // Drops the line and its newline; a last line without one would ask for a byte more than is
    // left, which `min` prevents.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // The first `=` splits the line, so one in the address's own query stays part of the value.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!ascii_iequal(trim_ascii_space(line.substr(0, eq)), "HostUrl")) continue;
    return std::string(trim_ascii_space(line.substr(eq + 1)));
  }
  return std::nullopt;
#else
  return std::string(trim_ascii_space(text));
#endif
}

}  // namespace

std::filesystem::path wizard_state_path(const std::filesystem::path& settings) {
  return settings.parent_path() / "wizard.json";
}

// A flag or `vm` of the wrong type gives up the whole file, flags already read included, while a
// bad `site_task` is only skipped and unknown keys are ignored. A null or absent `vm` keeps its
// default, apart from true and false.
WizardMemory parse_wizard_state(std::string_view bytes) {
  auto parsed = records::parse_json_strict(bytes);
  if (!parsed || !parsed->is_object()) return {};
  WizardMemory memory;
  for (const auto& [key, value] : parsed->items()) {
    bool* flag = key == "opened"    ? &memory.opened
                 : key == "resume"  ? &memory.resume
                 : key == "restart" ? &memory.restart
                 : key == "done"    ? &memory.done
                                    : nullptr;
    if (flag != nullptr) {
      if (!value.is_boolean()) return {};
      *flag = value.get<bool>();
    } else if (key == "vm") {
      if (value.is_boolean()) {
        memory.vm = value.get<bool>();
      } else if (!value.is_null()) {
        return {};
      }
    } else if (key == "site_task") {
      // The id goes into a file name of the runtime folder: only the form the wizard makes.
      if (!value.is_string()) continue;
      const std::string id = value.get<std::string>();
      constexpr std::string_view kPrefix = "wizard-";
      // `substr` throws past the end, so the start is held to the id's length: `wiz` gives empty
      // digits, `wizard-17` gives `17`.
      const std::string_view digits = std::string_view(id).substr(std::min(id.size(), kPrefix.size()));
      if (id.starts_with(kPrefix) && !digits.empty() && digits.size() <= 20 &&
          std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
        memory.site_task = id;
      }
    }
  }
  return memory;
}

WizardMemory read_wizard_state(const std::filesystem::path& file) {
  auto bytes = read_own_file(file);
  return bytes ? parse_wizard_state(*bytes) : WizardMemory{};
}

std::string render_wizard_state(const WizardMemory& memory) {
  nlohmann::ordered_json out;
  out["opened"] = memory.opened;
  out["vm"] = memory.vm ? nlohmann::ordered_json(*memory.vm) : nlohmann::ordered_json(nullptr);
  out["resume"] = memory.resume;
  out["restart"] = memory.restart;
  out["done"] = memory.done;
  if (memory.site_task) out["site_task"] = *memory.site_task;
  return out.dump(2);
}

std::expected<void, std::string> write_wizard_state(const std::filesystem::path& file, const WizardMemory& memory) {
  if (file.has_parent_path()) {
    if (auto made = make_private_dirs(file.parent_path()); !made) return std::unexpected(made.error());
  }
  return write_file_atomically(file, render_wizard_state(memory), Durability::kSynced);
}

// Without the lock nothing is changed and `after` does not run; the caller gets what the file
// holds. A failed write is logged, yet `after` still runs and the changed memory is returned.
// `after` runs before the lock goes, so it can write the settings under the same hold.
WizardMemory change_wizard_state(const std::filesystem::path& settings, const std::function<void(WizardMemory&)>& change,
                                 const std::function<void(const SessionLock&)>& after) {
  const auto file = wizard_state_path(settings);
  auto lock = lock_settings(settings);
  if (!lock) {
    log_line("wizard memory: " + lock.error());
    return read_wizard_state(file);
  }
  // Read only once the lock is held, so the change builds on the newest state.
  WizardMemory memory = read_wizard_state(file);
  change(memory);
  if (auto written = write_wizard_state(file, memory); !written) log_line("wizard memory: " + written.error());
  if (after) after(*lock);
  return memory;
}

WizardMemory mark_run_started(const std::filesystem::path& settings) {
  return change_wizard_state(settings, [](WizardMemory& m) {
    m.resume = true;
    m.restart = false;
  });
}

// An earlier `done` is kept: when it was true and this call passes false, it stays true. The
// settings flag follows this call's `done`, not the remembered one.
WizardMemory record_wizard_outcome(const std::filesystem::path& settings, bool again, bool done) {
  return change_wizard_state(
      settings,
      [&](WizardMemory& m) {
        m.resume = again;
        m.restart = again;
        m.done = m.done || done;
      },
      [&](const SessionLock& held) {
        if (done) set_settings_flag(settings, held);
      });
}

WizardMemory mark_wizard_done(const std::filesystem::path& settings) {
  return change_wizard_state(
      settings,
      [](WizardMemory& m) {
        m.opened = true;
        m.resume = false;
        m.done = true;
      },
      [&](const SessionLock& held) { set_settings_flag(settings, held); });
}

std::string decode_text_file(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::string out;
    // An odd byte at the end is dropped: 7 bytes are the two-byte mark and two units.
    const std::size_t units = (bytes.size() - 2) / 2;
    for (std::size_t i = 0; i < units; ++i) {
      const auto unit = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 + 2 * k]) |
                                     (static_cast<unsigned char>(bytes[3 + 2 * k]) << 8));
      };
      const char32_t u = unit(i);
      // Two halves make one character above 0xFFFF: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10)
      // + 0x200 = 0x1F600. The length test comes first, so `unit(i + 1)` does not read past the
      // end.
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        append_utf8(out, 0xFFFD);
      } else {
        append_utf8(out, u);
      }
    }
    return out;
  }
  if (bytes.size() > 2 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return utf8_lossy(bytes);
}

std::optional<std::string> installer_hint_in(const std::filesystem::path& program_dir) {
  // The installer's note beside the installed program, none of the desktop's own folders.
  auto named = read_whole_file(program_dir / "installed-from.txt");
  if (!named) return std::nullopt;
  const std::string text = decode_text_file(*named);
  const std::string installer(trim_ascii_space(first_line(text)));
  if (installer.empty()) return std::nullopt;
  auto mark = read_download_mark(std::filesystem::path(installer));
  if (!mark) return std::nullopt;
  auto value = mark_address(*mark);
  if (!value || !check_https_address(*value)) return std::nullopt;
  const std::string_view rest = std::string_view(*value).substr(8);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (host.empty()) return std::nullopt;
  // Limits the host to characters of names and ports; an `@` is refused, so user data before a
  // host does not pass as part of it.
  for (char c : host) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':') return std::nullopt;
  }
  if (!rest.substr(slash).starts_with("/cli/")) return std::nullopt;
  return "https://" + std::string(host);
}

std::optional<std::string> installer_hint() {
  auto exe = own_executable();
  if (!exe) return std::nullopt;
  return installer_hint_in(exe->parent_path());
}

}  // namespace tavrel::desktop
