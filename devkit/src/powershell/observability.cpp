#include "devkit/src/powershell/observability.hpp"

#include <nlohmann/json.hpp>

#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel::powershell {

std::string sanitize_label(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (keep) {
      out += c;
      ++i;
    } else {
      out += '-';
      i += decode_utf8(text, i).second;  // a stray byte counts as one character
    }
  }
  return out;
}

std::string labels_conf_text(std::string_view owner, std::string_view environment, std::string_view host) {
  return "@SET OWNER=" + sanitize_label(owner) + "\r\n" + "@SET ENVIRONMENT=" + sanitize_label(environment) +
         "\r\n" + "@SET HOST=" + sanitize_label(host) + "\r\n";
}

std::string write_labels_script(std::string_view owner, std::string_view environment, std::string_view host) {
  const std::string b64 = base64_encode(labels_conf_text(owner, environment, host));
  std::string s = "$ErrorActionPreference = 'Stop'\n";
  s += "$dir = 'C:\\tavrel\\observability'\n";
  s += "New-Item -ItemType Directory -Force -Path $dir | Out-Null\n";
  s += "$text = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String(" + quote_powershell(b64) + "))\n";
  s += "[IO.File]::WriteAllText(\"$dir\\labels.conf\", $text, (New-Object Text.UTF8Encoding($false)))\n";
  s += "Get-Service fluent-bit -ErrorAction SilentlyContinue | Restart-Service\n";
  s += "Write-Output 'observability labels.conf written'\n";
  return s;
}

std::string error_tracking_settings_json(const std::map<std::string, std::string>& dsns,
                                         std::string_view owner, std::string_view environment) {
  nlohmann::json settings = nlohmann::json::object();
  settings["dsns"] = nlohmann::json::object();
  for (const auto& [app, dsn] : dsns) settings["dsns"][app] = dsn;
  settings["environment"] = sanitize_label(environment);
  settings["owner"] = sanitize_label(owner);
  return settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavrel::powershell
