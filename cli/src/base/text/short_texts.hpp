#pragma once
// Short texts that the commands around development runs share: npm's warning lines, the local
// connector's address, the rule of a VM's name, the wording of a failed probe and the pairs of a database restore.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrel {

/// True for a line that begins (after leading white space, ASCII case ignored) with "npm warn".
bool is_npm_warning_line(std::string_view line);

/// 1 to 40 characters: an ASCII letter, then ASCII letters, digits and "-". The rule of a VM's
/// name wherever one is made or read, the local connector's answer among them.
bool is_vm_name(std::string_view name);

/// `is_vm_name`, and on a Windows host (`windows_host`), where the name becomes the name of the
/// VM's folder and files, no name Windows opens as a device (`is_windows_device_name`: con, nul,
/// com1...). What makes or locks a VM's files asks this.
bool is_vm_file_name(std::string_view name, bool windows_host);

/// "http://127.0.0.1:39751/": the local connector that `share` talks to.
std::string local_connector_base_url();

/// What a probe got: the status it was answered with, or the text of a transport failure.
using ProbeOutcome = std::variant<std::uint16_t, std::string>;
/// The failure text of a probe: the transport text, "answered <status>" from 500 on, none below.
std::optional<std::string> probe_failure_text(const ProbeOutcome& outcome);

/// One database of a backup and, optionally, the database it is restored into.
struct RestoreItem {
  std::string database;
  std::optional<std::string> target;
};
/// "<database> -> <target>" per item, "(its own database)" when it names no target.
std::vector<std::string> restore_pair_texts(const std::vector<RestoreItem>& items);

}  // namespace tavrel
