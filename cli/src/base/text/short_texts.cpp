#include "cli/src/base/text/short_texts.hpp"

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/guest_path.hpp"

namespace tavrel {

bool is_npm_warning_line(std::string_view line) {
  return ascii_istarts_with(trim_ascii_space(line), "npm warn");
}

bool is_vm_name(std::string_view name) {
  if (name.empty() || name.size() > 40 || !is_ascii_alpha(name[0])) return false;
  for (const char c : name)
    if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  return true;
}

bool is_vm_file_name(std::string_view name, bool windows_host) {
  return is_vm_name(name) && !(windows_host && is_windows_device_name(name));
}

std::string local_connector_base_url() { return "http://127.0.0.1:39751/"; }

std::optional<std::string> probe_failure_text(const ProbeOutcome& outcome) {
  if (const auto* text = std::get_if<std::string>(&outcome)) return *text;
  const std::uint16_t status = std::get<std::uint16_t>(outcome);
  if (status >= 500) return "answered " + std::to_string(status);
  return std::nullopt;
}

std::vector<std::string> restore_pair_texts(const std::vector<RestoreItem>& items) {
  std::vector<std::string> texts;
  for (const auto& item : items) texts.push_back(item.database + " -> " + item.target.value_or("(its own database)"));
  return texts;
}

}  // namespace tavrel
