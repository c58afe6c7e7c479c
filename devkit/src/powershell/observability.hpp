#pragma once
// The labels that the VM's log shipper attaches to every line, and the error-tracking settings
// handed to the guest, built from the VM's owner, environment, host name and DSNs.

#include <map>
#include <string>
#include <string_view>

namespace tavrel::powershell {

/// `text` made safe for a configuration line: ASCII letters, digits, "-", "." and "_" stay, every
/// other character (not byte) becomes one "-".
std::string sanitize_label(std::string_view text);

/// The labels.conf text: "@SET OWNER=", "@SET ENVIRONMENT=", "@SET HOST=" lines with CR LF ends.
std::string labels_conf_text(std::string_view owner, std::string_view environment, std::string_view host);

/// The guest script that writes labels.conf (UTF-8, no BOM) and restarts fluent-bit if installed.
std::string write_labels_script(std::string_view owner, std::string_view environment, std::string_view host);

/// {"dsns":{...},"environment":..,"owner":..}, compact, keys in byte order; the DSNs unchanged.
std::string error_tracking_settings_json(const std::map<std::string, std::string>& dsns,
                                         std::string_view owner, std::string_view environment);

}  // namespace tavrel::powershell
