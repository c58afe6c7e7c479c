// The support key lines, the access plan and its checks, and the four platform scripts.

#include "cli/src/support/support_access.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/vm/host/vm_host.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {
namespace {

bool all_of_chars(std::string_view text, bool (*allowed)(char)) {
  return std::all_of(text.begin(), text.end(), allowed);
}

std::string key_failure(std::string_view owner) { return fmt::format("{}'s key: not a public key", owner); }

// A plain name never begins with "-": the values reach programs that would read it as an option.
bool plain_name(std::string_view value) {
  return !value.empty() && value.size() <= 64 && !value.starts_with('-') &&
         all_of_chars(value, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

std::expected<void, std::string> check_plain_name(std::string_view name, std::string_view value) {
  if (plain_name(value)) return {};
  return std::unexpected(fmt::format("{} {}: not a plain name", name, quoted(value)));
}

std::expected<void, std::string> check_local_user(std::string_view value) {
  const auto refuse = [](std::string_view shown) {
    return std::unexpected(fmt::format("local user {}: not a plain name", quoted(shown)));
  };
  if (trim_unicode_space(value) != value || value.find("  ") != std::string_view::npos) return refuse(value);
  for (std::string_view word : split_at(value, ' '))
    if (!plain_name(word)) return refuse(value.empty() ? value : word);
  if (value.empty()) return refuse(value);
  return {};
}

std::expected<void, std::string> check_windows_account(std::string_view value) {
  if (value.starts_with('*') && looks_like_sid(value.substr(1))) return {};
  bool ok = !value.empty();
  for (std::string_view part : split_at(value, '\\'))
    if (!check_local_user(part)) ok = false;
  if (ok) return {};
  return std::unexpected(fmt::format("account {}: not a Windows account name", quoted(value)));
}

std::expected<Ipv4Source, std::string> check_ipv4_source(std::string_view value) {
  if (auto source = read_ipv4_source(value, true)) return std::move(*source);
  return std::unexpected(fmt::format("{}: not an IPv4 address or range", quoted(value)));
}

// ---- script pieces ---------------------------------------------------------------------------

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  return join_texts(items, separator);
}

void add(std::string& script, std::string_view line) {
  script.append(line);
  script.push_back('\n');
}

// The Linux firewall block of the opening script and of reapply.sh; only the opening script
// records the firewalld zone for the closing script.
std::string linux_firewall_block(const SupportAccessPlan& plan, std::string_view unit, bool record_zone) {
  std::string block;
  add(block, fmt::format("systemctl start {}.service", unit));
  add(block, "drop=''");
  add(block, "[ \"$was_active\" = active ] || drop='tcp dport 22 drop'");
  add(block, "if command -v nft >/dev/null 2>&1; then");
  add(block, "  nft delete table inet tavrel_support 2>/dev/null || true");
  add(block, fmt::format("  printf 'table inet tavrel_support {{\\n chain input {{\\n  type filter hook input priority -5; "
                         "policy accept;\\n  iifname \"{}\" ip saddr {{ {} }} tcp dport 22 accept\\n  %s\\n }}\\n}}\\n' "
                         "\"$drop\" | nft -f -",
                         plan.interface, joined(ipv4_source_texts(plan.admin_addresses), ", ")));
  add(block, "fi");
  add(block, "if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then");
  add(block, fmt::format("  zone=$(firewall-cmd --get-zone-of-interface={} 2>/dev/null || firewall-cmd --get-default-zone)",
                         plan.interface));
  add(block, fmt::format("  for ip in {}; do firewall-cmd --zone=\"$zone\" --add-rich-rule=\"rule family=ipv4 source "
                         "address=$ip port port=22 protocol=tcp accept\" >/dev/null; done",
                         joined(ipv4_source_texts(plan.admin_addresses), " ")));
  if (record_zone) add(block, "  echo \"zone=$zone\" >> \"$dir/state\"");
  add(block, "fi");
  return block;
}

// A value that goes into a quoted heredoc: shell quoting does not protect it there, since a line
// of its own that reads as the heredoc's end word ends it. No control character is let in.
std::expected<void, CommandError> check_heredoc_value(std::string_view what, std::string_view value) {
  if (!has_control_character(value)) return {};
  return std::unexpected(new_command_error(
      exit_code::kUsage,
      fmt::format("{} {}: holds a control character, which the support scripts do not take", what, quoted(value))));
}

}  // namespace

std::optional<Ipv4Source> read_ipv4_source(std::string_view text, bool range) {
  const auto number = [](std::string_view digits, unsigned most) -> std::optional<unsigned> {
    if (digits.empty() || digits.size() > 3 || !all_of_chars(digits, [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    unsigned value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value > most) return std::nullopt;
    return value;
  };
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos && !range) return std::nullopt;
  const std::vector<std::string_view> parts = split_at(text.substr(0, slash), '.');
  if (parts.size() != 4) return std::nullopt;
  std::string canonical;
  std::uint32_t address = 0;
  for (std::string_view part : parts) {
    // "010" is ten to some readers and eight to others: only the form all read alike passes.
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    const auto octet = number(part, 255);
    if (!octet) return std::nullopt;
    if (!canonical.empty()) canonical.push_back('.');
    canonical += std::to_string(*octet);
    address = (address << 8) | *octet;
  }
  if (slash != std::string_view::npos) {
    std::string_view prefix = text.substr(slash + 1);
    if (prefix.starts_with('+')) prefix.remove_prefix(1);
    while (prefix.size() > 1 && prefix.front() == '0') prefix.remove_prefix(1);
    const auto length = number(prefix, 32);
    if (!length) return std::nullopt;
    // A range names its network: with bits set past the prefix, nft takes the whole network and
    // sshd's from= matches nothing, so no one form means the same to both.
    const std::uint32_t host_bits = *length == 0 ? ~std::uint32_t{0} : (std::uint32_t{1} << (32 - *length)) - 1;
    if ((address & host_bits) != 0) return std::nullopt;
    canonical += "/" + std::to_string(*length);
  }
  return Ipv4Source(std::move(canonical));
}

std::vector<std::string> ipv4_source_texts(const std::vector<Ipv4Source>& sources) {
  std::vector<std::string> texts;
  for (const Ipv4Source& source : sources) texts.push_back(source.text());
  return texts;
}

std::string compact_utc_time(std::int64_t seconds) {
  std::string compact;
  for (char c : format_signed_unix_time(seconds))
    if ((c >= '0' && c <= '9') || c == 'Z') compact.push_back(c);
  return compact;
}

std::expected<std::string, std::string> support_key_line(std::string_view key_text, std::string_view owner,
                                                         const std::vector<Ipv4Source>& sources,
                                                         std::string_view session_id,
                                                         std::optional<std::int64_t> expiry) {
  const auto words = split_unicode_space(key_text);
  if (words.size() < 2) return std::unexpected(key_failure(owner));
  const std::string_view type = words[0];
  const std::string_view body = words[1];
  const bool type_prefix = type.starts_with("ssh-") || type.starts_with("ecdsa-") || type.starts_with("sk-");
  if (!type_prefix || !all_of_chars(type, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '@'; }) ||
      !all_of_chars(body, [](char c) { return is_ascii_alnum(c) || c == '+' || c == '/' || c == '='; }))
    return std::unexpected(key_failure(owner));
  const std::string expiry_option =
      expiry ? fmt::format(",expiry-time=\"{}\"", compact_utc_time(*expiry)) : std::string();
  return fmt::format("from=\"{}\"{} {} {} {}{}:{}", joined(ipv4_source_texts(sources), ","), expiry_option, type, body, kSupportKeyMarker,
                     session_id, owner);
}

std::string strip_support_key_lines(std::string_view text) {
  std::string kept;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(kSupportKeyMarker) != std::string_view::npos) continue;
    kept.append(line);
    kept.push_back('\n');
  }
  return kept;
}

std::string support_authorized_keys_text(std::string_view current, const std::vector<std::string>& key_lines) {
  std::string text = strip_support_key_lines(current);
  for (const std::string& line : key_lines) {
    text.append(line);
    text.push_back('\n');
  }
  return text;
}

std::string powershell_quote(std::string_view text) { return powershell::quote_powershell(text); }

std::string support_powershell_array(const std::vector<std::string>& items) {
  std::string array = "@(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) array.push_back(',');
    array.append(powershell_quote(items[i]));
  }
  array.push_back(')');
  return array;
}

bool is_support_session_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && all_of_chars(id, [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

std::expected<void, std::string> check_support_peer(std::string_view host, std::string_view peer_ip,
                                                    std::string_view login) {
  TAVREL_TRY_VOID(check_plain_name("host", host));
  // The address as the opening side writes it, read by the same reader: ssh gets the very text.
  const auto address = read_ipv4_source(peer_ip, false);
  if (!address || address->text() != peer_ip)
    return std::unexpected(fmt::format("{}: not an IPv4 address", quoted(peer_ip)));
  return check_local_user(login);
}

std::expected<SupportAccessPlan, std::string> build_support_access_plan(const SupportPlanInput& input) {
  // The session id also names files of the state folder and the portal's paths, so it takes the
  // narrower rule of the session ids (no dot) under the plain-name message.
  if (!is_support_session_id(input.id))
    return std::unexpected(fmt::format("session id {}: not a plain name", tavrel::quoted(input.id)));
  if (auto ok = check_local_user(input.os_user); !ok) return std::unexpected(ok.error());
  if (auto ok = check_plain_name("interface", input.interface); !ok) return std::unexpected(ok.error());
  if (auto ok = check_windows_account(input.account); !ok) return std::unexpected(ok.error());
  const auto vpn_range = check_ipv4_source(input.vpn_range);
  if (!vpn_range) return std::unexpected(vpn_range.error());

  // The PC holds the end itself: never later than the time asked for from now, and never none
  // for a session asked for a while (that refusal comes after the values' own checks).
  SupportAccessPlan plan;
  std::optional<std::int64_t> end = input.expires_at;
  if (input.asked_minutes && end) end = std::min<std::int64_t>(*end, input.now + std::int64_t{60} * *input.asked_minutes);
  if (end) {
    plan.expires_at = std::max<std::int64_t>(*end, 0);
    const std::int64_t left = *plan.expires_at - input.now;
    plan.seconds_left = left > 0 ? static_cast<std::uint64_t>(left) : 1;
  }
  const std::optional<std::int64_t> expiry = input.expiry_in_keys ? plan.expires_at : std::nullopt;
  for (const SupportAdminKey& key : input.admin_keys) {
    if (auto ok = check_plain_name("administrator", key.admin); !ok) return std::unexpected(ok.error());
    std::vector<Ipv4Source> sources;
    for (const std::string& ip : key.peer_ips) {
      auto source = check_ipv4_source(ip);
      if (!source) return std::unexpected(source.error());
      sources.push_back(std::move(*source));
    }
    if (sources.empty()) sources.push_back(*vpn_range);
    auto line = support_key_line(key.pubkey, key.admin, sources, input.id, expiry);
    if (!line) return std::unexpected(line.error());
    plan.key_lines.push_back(std::move(*line));
    for (Ipv4Source& source : sources)
      if (std::find(plan.admin_addresses.begin(), plan.admin_addresses.end(), source) == plan.admin_addresses.end())
        plan.admin_addresses.push_back(std::move(source));
  }
  if (plan.admin_addresses.empty()) plan.admin_addresses.push_back(*vpn_range);
  if (input.asked_minutes && !end)
    return std::unexpected(
        fmt::format("the session has no end, though it was asked for {} minutes", *input.asked_minutes));
  plan.id = input.id;
  plan.os_user = input.os_user;
  plan.account = input.account;
  plan.keys_file = input.keys_file;
  plan.interface = input.interface;
  plan.opened_at = std::max<std::int64_t>(input.opened_at, 0);
  plan.admin_keys_file = input.admin;
  return plan;
}

// ---- Windows ---------------------------------------------------------------------------------

std::string windows_ssh_log_script(std::string_view start, bool sessions_only) {
  // The message's start alone names the kind: a user name in it never does.
  const std::string_view only = sessions_only
                                    ? "Where-Object { $_.Message -match '^(sshd(-session)?(\\[\\d+\\])?: )?(Accepted |"
                                      "Disconnected from user )' } | "
                                    : "";
  return fmt::format(
      "Get-WinEvent -FilterHashtable @{{ LogName = 'OpenSSH/Operational'; StartTime = "
      "[DateTimeOffset]::FromUnixTimeSeconds({}).LocalDateTime }} -ErrorAction Stop | {}Sort-Object TimeCreated | "
      "ForEach-Object {{ '{{0}} {{1}}' -f ([DateTimeOffset]$_.TimeCreated).ToUnixTimeSeconds(), ($_.Message -replace "
      "'\\s+', ' ') }}",
      start, only);
}

namespace {

// True when the address lies in the source (an address, or an address and a prefix length).
constexpr std::string_view kWindowsSourceTest =
    "function Test-TavrelSource([string]$address, [string]$source) {\n"
    "  $parts = $source -split '/'\n"
    "  $bits = if ($parts.Count -gt 1) { [int]$parts[1] } else { 32 }\n"
    "  try { $ip = [Net.IPAddress]::Parse($address); if ($ip.IsIPv4MappedToIPv6) { $ip = $ip.MapToIPv4() }; "
    "$a = $ip.GetAddressBytes(); $n = [Net.IPAddress]::Parse($parts[0]).GetAddressBytes() } catch { return $false }\n"
    "  if ($a.Length -ne 4 -or $n.Length -ne 4) { return $false }\n"
    "  for ($i = 0; $i -lt 4; $i++) { $m = if ($bits -ge 8) { 255 } elseif ($bits -le 0) { 0 } else { (0xFF -shl (8 - $bits)) "
    "-band 0xFF }; if (($a[$i] -band $m) -ne ($n[$i] -band $m)) { return $false }; $bits -= 8 }\n"
    "  return $true\n"
    "}";

// One account holds the PC's support access at a time: another account's is never replaced nor
// closed, or its keys would stay when this one closes. `$statefile` names the state.
std::string windows_holder_check(std::string_view account, std::string_view act) {
  return fmt::format(
      "$held = if (Test-Path -LiteralPath $statefile) {{ (Get-Content -Raw -LiteralPath $statefile | ConvertFrom-Json).person }} else {{ $null }}\n"
      "if ($held -and $held -ne {}) {{ [Console]::Error.WriteLine('the account ' + $held + ' holds this PC''s support "
      "access: remote support is not {}'); exit 1 }}",
      powershell_quote(account), act);
}

}  // namespace

std::string windows_support_close_script(std::string_view keys_file, std::string_view account) {
  std::string s;
  add(s, fmt::format("$dir = {}", powershell_quote(kWindowsSupportDir)));
  add(s, kWindowsSourceTest);
  add(s, "$statefile = Join-Path $dir 'state.json'");
  add(s, windows_holder_check(account, "closed"));
  add(s, fmt::format("foreach ($f in @({}, (Join-Path $env:ProgramData 'ssh\\administrators_authorized_keys'))) {{",
                     powershell_quote(keys_file)));
  // SYSTEM runs this. The file is opened once, unshared, so nobody can swap it while it is read and
  // rewritten; only then are it and every folder above it checked for links and junctions. It is
  // written back in the encoding it was read in (byte order mark and line ends kept).
  add(s, "  if (-not (Test-Path -LiteralPath $f)) { continue }");
  add(s, "  try { $fs = [IO.File]::Open($f, [IO.FileMode]::Open, [IO.FileAccess]::ReadWrite, [IO.FileShare]::None) } "
         "catch { continue }");
  add(s, "  try {");
  add(s, "    $linked = $false; $p = $f");
  add(s, "    while ($p) { $item = Get-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue; if (-not $item -or "
         "($item.Attributes -band [IO.FileAttributes]::ReparsePoint)) { $linked = $true }; $p = Split-Path -Parent $p }");
  add(s, "    if ($linked) { Write-Output ($f + ' is a link: its support key lines are left as they are') } else {");
  add(s, "      $bytes = New-Object byte[] $fs.Length; $n = 0");
  add(s, "      while ($n -lt $bytes.Length) { $r = $fs.Read($bytes, $n, $bytes.Length - $n); if ($r -le 0) { break }; "
         "$n += $r }");
  add(s, "      $enc = New-Object Text.UTF8Encoding $false; $skip = 0");
  add(s, "      if ($n -ge 3 -and $bytes[0] -eq 0xEF -and $bytes[1] -eq 0xBB -and $bytes[2] -eq 0xBF) { $enc = New-Object "
         "Text.UTF8Encoding $true; $skip = 3 }");
  add(s, "      elseif ($n -ge 2 -and $bytes[0] -eq 0xFF -and $bytes[1] -eq 0xFE) { $enc = New-Object Text.UnicodeEncoding "
         "$false, $true; $skip = 2 }");
  add(s, "      elseif ($n -ge 2 -and $bytes[0] -eq 0xFE -and $bytes[1] -eq 0xFF) { $enc = New-Object Text.UnicodeEncoding "
         "$true, $true; $skip = 2 }");
  add(s, "      $text = $enc.GetString($bytes, $skip, $n - $skip)");
  add(s, "      $nl = if ($text.Contains(\"`r`n\")) { \"`r`n\" } else { \"`n\" }");
  add(s, "      $kept = @($text -split \"`r?`n\" | Where-Object { $_ -notmatch 'tavrel-support:' })");
  add(s, "      [byte[]]$out = $enc.GetPreamble() + $enc.GetBytes($kept -join $nl)");
  add(s, "      $fs.Position = 0; $fs.Write($out, 0, $out.Length); $fs.SetLength($out.Length)");
  add(s, "    }");
  add(s, "  } finally { $fs.Dispose() }");
  add(s, "}");
  add(s, "Remove-NetFirewallRule -Name 'TavrelSupport' -ErrorAction SilentlyContinue");
  add(s, "if (Test-Path -LiteralPath $statefile) {");
  add(s, "  $s = Get-Content -Raw -LiteralPath $statefile | ConvertFrom-Json");
  // The administrators' own sessions end now, whether or not the SSH server ran before: a key's
  // expiry acts only when it logs in.
  add(s, "  $ips = @($s.ips)");
  add(s, "  Get-NetTCPConnection -LocalPort 22 -State Established -ErrorAction SilentlyContinue | Where-Object { $c = $_; "
         "@($ips | Where-Object { Test-TavrelSource $c.RemoteAddress $_ }).Count -gt 0 } | ForEach-Object { Stop-Process "
         "-Id $_.OwningProcess -Force -ErrorAction SilentlyContinue }");
  add(s, fmt::format("  try {{ {} | Set-Content -LiteralPath (Join-Path $dir ('audit-' + $s.id + '.log')) -Encoding utf8 }} "
                     "catch {{ }}",
                     windows_ssh_log_script("[int64]$s.opened_at", false)));
  add(s, "  if ($s.builtin_rule -eq 'True') { Enable-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' -ErrorAction "
         "SilentlyContinue }");
  add(s, "  if ($s.status -ne 'Running') {");
  add(s, "    Stop-Service sshd -Force -ErrorAction SilentlyContinue");
  add(s, "    try { (Get-Service sshd).WaitForStatus('Stopped', [TimeSpan]::FromSeconds(15)) } catch { }");
  add(s, "    Get-Process sshd, sshd-session -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction "
         "SilentlyContinue");
  add(s, "  }");
  add(s, "  Set-Service sshd -StartupType $s.start_type -ErrorAction SilentlyContinue");
  add(s, "  Remove-Item -LiteralPath $statefile -Force");
  add(s, "}");
  add(s, fmt::format("Unregister-ScheduledTask -TaskName {} -TaskPath '\\Tavrel\\' -Confirm:$false -ErrorAction "
                     "SilentlyContinue",
                     powershell_quote(kWindowsSupportTask)));
  return s;
}

std::string windows_support_script(const SupportAccessPlan& plan) {
  const std::string task = powershell_quote(kWindowsSupportTask);
  std::string s;
  add(s, "$pp = @(netsh interface portproxy show all | Where-Object { $_ -match '^\\s*\\S+\\s+22\\s+\\S+\\s+\\d+\\s*$' })");
  add(s, "if ($pp.Count -gt 0) { [Console]::Error.WriteLine('Port 22 is forwarded by a netsh interface portproxy rule; "
         "remove it with \"netsh interface portproxy delete ...\" and retry.'); exit 1 }");
  add(s, fmt::format("$dir = {}", powershell_quote(kWindowsSupportDir)));
  add(s, "$statefile = Join-Path $dir 'state.json'");
  add(s, windows_holder_check(plan.os_user, "opened"));
  add(s, "New-Item -ItemType Directory -Force -Path $dir | Out-Null");
  add(s, fmt::format("icacls $dir /inheritance:r /grant '*S-1-5-32-544:(OI)(CI)F' '*S-1-5-18:(OI)(CI)F' {} | Out-Null",
                     powershell_quote(plan.account + ":(OI)(CI)RX")));
  add(s, "$prev = if (Test-Path -LiteralPath $statefile) { Get-Content -Raw -LiteralPath $statefile | ConvertFrom-Json } else { $null }");
  // An opening that stops part way is undone before it reports: nothing of it is left.
  add(s, "$opened = $false");
  add(s, "try {");
  add(s, "$cap = Get-WindowsCapability -Online -Name 'OpenSSH.Server~~~~0.0.1.0'");
  add(s, "$had = $cap.State -eq 'Installed'");
  add(s, "if (-not $had) { Add-WindowsCapability -Online -Name 'OpenSSH.Server~~~~0.0.1.0' | Out-Null }");
  add(s, "if ((Get-Service sshd).Status -eq 'StopPending') { try { (Get-Service sshd).WaitForStatus('Stopped', "
         "[TimeSpan]::FromSeconds(15)) } catch { } }");
  add(s, "$svc = Get-Service sshd");
  add(s, "$builtin = Get-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' -ErrorAction SilentlyContinue");
  add(s, "$state = [ordered]@{");
  add(s, fmt::format("  id = {}; opened_at = {}; expires_at = {}", powershell_quote(plan.id), plan.opened_at,
                     plan.expires_at ? std::to_string(*plan.expires_at) : std::string("$null")));
  add(s, "  start_type = if ($prev) { $prev.start_type } elseif ($had) { [string]$svc.StartType } else { 'Disabled' }");
  add(s, "  status = if ($prev) { $prev.status } elseif ($had) { [string]$svc.Status } else { 'Stopped' }");
  add(s, "  builtin_rule = if ($prev) { $prev.builtin_rule } elseif ($builtin) { [string]$builtin.Enabled } else { '' }");
  add(s, fmt::format("  person = if ($prev -and $prev.person) {{ $prev.person }} else {{ {} }}", powershell_quote(plan.os_user)));
  // Every address an opening of this state let in, for the closing steps.
  add(s, fmt::format("  ips = @(@(if ($prev) {{ $prev.ips }}) + {} | Where-Object {{ $_ }} | Select-Object -Unique)",
                     support_powershell_array(ipv4_source_texts(plan.admin_addresses))));
  add(s, "}");
  add(s, "$state | ConvertTo-Json | Set-Content -LiteralPath $statefile -Encoding utf8");
  add(s, "if ($builtin) { Disable-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' }");
  add(s, fmt::format("Set-Service sshd -StartupType {}", plan.expires_at ? "Manual" : "Automatic"));
  add(s, "Start-Service sshd");
  add(s, "$deadline = (Get-Date).AddSeconds(15)");
  add(s, "while ($true) {");
  add(s, "  $sshPid = [int](Get-CimInstance Win32_Service -Filter \"Name='sshd'\").ProcessId");
  add(s, "  $owners = @(Get-NetTCPConnection -LocalPort 22 -State Listen -ErrorAction SilentlyContinue | ForEach-Object { "
         "[int]$_.OwningProcess } | Sort-Object -Unique)");
  add(s, "  $others = @($owners | Where-Object { $_ -ne $sshPid })");
  add(s, "  if ($sshPid -ne 0 -and ($owners -contains $sshPid -or $others.Count -gt 0)) { break }");
  add(s, "  if ((Get-Date) -ge $deadline) { break }");
  add(s, "  Start-Sleep -Milliseconds 500");
  add(s, "}");
  add(s, "if ($others.Count -gt 0) {");
  add(s, "  $names = ($others | ForEach-Object { $p = Get-Process -Id $_ -ErrorAction SilentlyContinue; if ($p) { '{0} "
         "(PID {1})' -f $p.ProcessName, $_ } else { 'PID {0}' -f $_ } }) -join ', '");
  add(s, "  $hint = if ($names -match 'wsl|vmmem') { ' Run \"wsl --shutdown\" and retry.' } else { ' Stop it and retry.' }");
  add(s, "  [Console]::Error.WriteLine('Port 22 is in use by ' + $names + ' instead of Windows sshd.' + $hint)");
  add(s, "  exit 1");
  add(s, "}");
  add(s, "if ($sshPid -eq 0 -or -not ($owners -contains $sshPid)) {");
  add(s, "  [Console]::Error.WriteLine('Windows sshd (PID ' + $sshPid + ') is not listening on TCP port 22; check "
         "sshd_config and OpenSSH/Operational event log and retry.')");
  add(s, "  exit 1");
  add(s, "}");
  add(s, "Remove-NetFirewallRule -Name 'TavrelSupport' -ErrorAction SilentlyContinue");
  add(s, fmt::format("New-NetFirewallRule -Name 'TavrelSupport' -DisplayName 'Tavrel support' -Direction Inbound "
                     "-Protocol TCP -LocalPort 22 -Action Allow -Profile Any -InterfaceAlias {} -RemoteAddress {} | "
                     "Out-Null",
                     powershell_quote(plan.interface), support_powershell_array(ipv4_source_texts(plan.admin_addresses))));
  if (plan.admin_keys_file) {
    add(s, "$ak = Join-Path $env:ProgramData 'ssh\\administrators_authorized_keys'");
    add(s, "$kept = @(if (Test-Path -LiteralPath $ak) { Get-Content -LiteralPath $ak | Where-Object { $_ -notmatch 'tavrel-support:' } })");
    add(s, fmt::format("Set-Content -LiteralPath $ak -Value ($kept + {}) -Encoding ascii", support_powershell_array(plan.key_lines)));
    add(s, "icacls $ak /inheritance:r /grant '*S-1-5-32-544:F' '*S-1-5-18:F' | Out-Null");
  }
  add(s, "Set-Content -LiteralPath (Join-Path $dir 'close.ps1') -Encoding utf8 -Value @'");
  s.append(windows_support_close_script(plan.keys_file, plan.os_user));
  add(s, "'@");
  add(s, fmt::format("Unregister-ScheduledTask -TaskName {} -TaskPath '\\Tavrel\\' -Confirm:$false -ErrorAction "
                     "SilentlyContinue",
                     task));
  if (plan.expires_at) {
    add(s, fmt::format("$at = [DateTimeOffset]::FromUnixTimeSeconds({}).LocalDateTime", *plan.expires_at));
    add(s, "$action = New-ScheduledTaskAction -Execute 'powershell.exe' -Argument ('-NoProfile -NonInteractive "
           "-ExecutionPolicy Bypass -File \"' + (Join-Path $dir 'close.ps1') + '\"')");
    add(s, "$principal = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel Highest");
    add(s, "$settings = New-ScheduledTaskSettingsSet -StartWhenAvailable -AllowStartIfOnBatteries "
           "-DontStopIfGoingOnBatteries");
    add(s, fmt::format("Register-ScheduledTask -TaskName {} -TaskPath '\\Tavrel\\' -Trigger (New-ScheduledTaskTrigger "
                       "-Once -At $at) -Action $action -Principal $principal -Settings $settings -Force | Out-Null",
                       task));
  }
  add(s, "$opened = $true");
  add(s, "} finally {");
  add(s, "if (-not $opened) {");
  add(s, "$ErrorActionPreference = 'Continue'");
  s.append(windows_support_close_script(plan.keys_file, plan.os_user));
  add(s, "}");
  add(s, "}");
  return s;
}

// ---- Linux -----------------------------------------------------------------------------------

namespace {

// Opening, closing and reapplying each hold this lock for their whole run, so a timer's close never
// interleaves with the next opening. `command` keeps a missing folder (nothing to close) from
// ending the closing script.
constexpr std::string_view kLinuxSupportLock =
    "if [ -d \"$dir\" ]; then command exec 9>>\"$dir/lock\"; flock 9 || true; fi";

// One account holds the PC's support access at a time: another account's is never replaced nor
// closed, or its keys would stay when this one closes.
std::string linux_holder_check(std::string_view account, std::string_view act) {
  return fmt::format(
      "if [ -f \"$dir/state\" ]; then\n"
      "  held=$(sed -n 's/^person=\"\\(.*\\)\"$/\\1/p' \"$dir/state\" | head -n 1)\n"
      "  if [ -n \"$held\" ] && [ \"$held\" != {} ]; then echo \"the account $held holds this PC's support access: "
      "remote support is not {}\" >&2; exit 1; fi\n"
      "fi",
      shell_quote(account), act);
}

// "/var /var/lib /var/lib/tavrel ..." for an absolute folder.
std::string linux_folder_chain(std::string_view folder) {
  std::string chain;
  for (std::size_t at = folder.find('/', 1); at != std::string_view::npos; at = folder.find('/', at + 1)) {
    chain.append(folder.substr(0, at)).push_back(' ');
  }
  chain.append(folder);
  return chain;
}

}  // namespace

namespace {

// The closing steps, which close.sh runs under the lock and an opening that stops part way runs
// to undo itself (holding the lock already). They ignore every error, so that a close always gets
// as far as it can.
std::string linux_close_steps(std::string_view keys_file) {
  std::string s;
  add(s, fmt::format("keys={}", shell_quote(keys_file)));
  // Root must not read or write through a path the person controls: every name of the path is
  // refused when it is a link or belongs to someone other than root and the owner of the keys'
  // folder, and the lines are stripped with that owner's own rights, so that a link swapped in
  // during the rewrite reaches nothing the person could not already read or write.
  add(s, "owner=$(stat -c '%u:%g' -- \"$(dirname -- \"$keys\")\" 2>/dev/null || true)");
  add(s, "refused=''");
  add(s, "p=$keys");
  add(s, "while [ -n \"$owner\" ]; do");
  add(s, "  if [ -L \"$p\" ]; then refused=\"$p is a link\"; break; fi");
  add(s, "  if [ \"$p\" != \"$keys\" ]; then u=$(stat -c %u -- \"$p\" 2>/dev/null || echo none); "
         "if [ \"$u\" != 0 ] && [ \"$u\" != \"${owner%%:*}\" ]; then refused=\"$p belongs to another user\"; break; fi; fi");
  add(s, "  case \"$p\" in /|.) break ;; esac");
  add(s, "  p=$(dirname -- \"$p\")");
  add(s, "done");
  add(s, "if [ \"$refused\" = \"$keys is a link\" ]; then");
  add(s, "  echo \"$keys is a link: its support key lines are left as they are\"");
  add(s, "elif [ -n \"$refused\" ]; then");
  add(s, "  echo \"$refused: the support key lines of $keys are left as they are\"");
  add(s, "elif [ -f \"$keys\" ]; then");
  add(s, "  setpriv --reuid=\"${owner%%:*}\" --regid=\"${owner#*:}\" --clear-groups /bin/sh -c 'keys=$1; "
         "tmp=$(mktemp \"$keys.XXXXXX\") || exit 0; rc=0; grep -v \"tavrel-support:\" -- \"$keys\" > \"$tmp\" || rc=$?; "
         "if [ \"$rc\" -le 1 ] && chmod --reference=\"$keys\" \"$tmp\"; then mv -f \"$tmp\" \"$keys\"; "
         "else rm -f \"$tmp\"; fi' sh \"$keys\" || true");
  add(s, "fi");
  add(s, "nft delete table inet tavrel_support 2>/dev/null || true");
  add(s, "if [ -f \"$dir/state\" ]; then");
  add(s, "  . \"$dir/state\"");
  // Every address an opening of this state let in: the last ips line names only the latest.
  add(s, "  all_ips=$(sed -n 's/^ips=\"\\(.*\\)\"$/\\1/p' \"$dir/state\")");
  add(s, "  if command -v firewall-cmd >/dev/null 2>&1; then");
  add(s, "    for zone in $(sed -n 's/^zone=//p' \"$dir/state\" | sort -u); do");
  add(s, "      for ip in $all_ips; do firewall-cmd --zone=\"$zone\" --remove-rich-rule=\"rule family=ipv4 source "
         "address=$ip port port=22 protocol=tcp accept\" >/dev/null 2>&1 || true; done");
  add(s, "    done");
  add(s, "  fi");
  // The administrators' own sessions and their forwards end now, whether or not the SSH server
  // ran before: a key's expiry acts only when it logs in.
  add(s, "  if command -v ss >/dev/null 2>&1; then");
  add(s, "    for ip in $all_ips; do");
  add(s, "      for pid in $(ss -Htnp state established '( sport = :22 )' dst \"$ip\" 2>/dev/null | grep -o 'pid=[0-9]*' | "
         "cut -d= -f2 | sort -u); do kill \"$pid\" 2>/dev/null || true; done");
  add(s, "      ss -HK state established '( sport = :22 )' dst \"$ip\" >/dev/null 2>&1 || true");
  add(s, "    done");
  add(s, "  fi");
  add(s, "  journalctl -u \"$unit.service\" --since \"@$opened_at\" -o short-unix --no-pager > \"$dir/audit-$id.log\" "
         "2>/dev/null || true");
  add(s, "  chown \"$person\" \"$dir/audit-$id.log\" 2>/dev/null || true");
  add(s, "  chmod 600 \"$dir/audit-$id.log\" 2>/dev/null || true");
  add(s, "  if [ \"$was_active\" != active ]; then");
  add(s, "    systemctl stop \"$unit.service\" 2>/dev/null || true");
  add(s, "    pkill -x sshd-session 2>/dev/null || true");
  add(s, "    pkill -f '^sshd: ' 2>/dev/null || true");
  add(s, "  fi");
  add(s, "  rm -f \"$dir/state\"");
  add(s, "fi");
  add(s, "systemctl stop tavrel-support-close.timer 2>/dev/null || true");
  add(s, "systemctl disable tavrel-support-open.service 2>/dev/null || true");
  add(s, "rm -f /etc/systemd/system/tavrel-support-open.service \"$dir/reapply.sh\"");
  add(s, "systemctl daemon-reload 2>/dev/null || true");
  return s;
}

// "2023-11-14 22:13:20 UTC": a calendar time systemd's timers take.
std::string systemd_calendar_time(std::int64_t seconds) {
  std::string text = format_signed_unix_time(seconds);
  if (text.size() == 20 && text[10] == 'T' && text.back() == 'Z') text = text.substr(0, 10) + " " + text.substr(11, 8);
  return text + " UTC";
}

}  // namespace

std::expected<std::string, CommandError> linux_support_close_script(std::string_view keys_file,
                                                                    std::string_view account) {
  TAVREL_TRY_VOID(check_heredoc_value("the keys file", keys_file));
  TAVREL_TRY_VOID(check_heredoc_value("the account", account));
  std::string s;
  add(s, fmt::format("dir={}", shell_quote(kLinuxSupportDir)));
  add(s, kLinuxSupportLock);
  add(s, linux_holder_check(account, "closed"));
  s.append(linux_close_steps(keys_file));
  return s;
}

std::expected<std::string, CommandError> linux_support_script(const SupportAccessPlan& plan, std::string_view unit) {
  const std::string close = TAVREL_TRY(linux_support_close_script(plan.keys_file, plan.os_user));
  const std::string dir = shell_quote(kLinuxSupportDir);
  const std::string addresses = joined(ipv4_source_texts(plan.admin_addresses), " ");
  std::string s;
  add(s, "set -e");
  add(s, fmt::format("dir={}", dir));
  // Root sources the state file and runs close.sh from this folder: it and every folder above it
  // must be root's own, or another user could swap what root reads.
  add(s, fmt::format("for p in {}; do", linux_folder_chain(kLinuxSupportDir)));
  add(s, "  if [ -L \"$p\" ]; then echo \"$p is a link: remote support is not opened\" >&2; exit 1; fi");
  add(s, "  if [ -e \"$p\" ] && [ \"$(stat -c %u \"$p\")\" != 0 ]; then echo \"$p is not owned by root: remote support is not "
         "opened\" >&2; exit 1; fi");
  add(s, "done");
  add(s, "mkdir -p \"$dir\" && chmod 755 \"$dir\"");
  add(s, "if [ \"$(stat -c %u \"$dir\")\" != 0 ]; then echo \"$dir is not owned by root: remote support is not "
         "opened\" >&2; exit 1; fi");
  add(s, kLinuxSupportLock);
  add(s, linux_holder_check(plan.os_user, "opened"));
  // An opening that stops part way is undone before it reports: nothing of it is left.
  add(s, "undo() {");
  add(s, "set +e");
  s.append(linux_close_steps(plan.keys_file));
  add(s, "}");
  add(s, "trap 'rc=$?; trap - EXIT; if [ \"$rc\" != 0 ]; then (undo) >/dev/null 2>&1; fi; exit \"$rc\"' EXIT");
  add(s, "trap 'exit 1' HUP INT TERM");
  add(s, "if [ ! -f \"$dir/state\" ]; then");
  add(s, fmt::format("  was_active=$(systemctl is-active {}.service 2>/dev/null || true)", unit));
  add(s, fmt::format("  printf 'id=%s\\nunit=%s\\nwas_active=%s\\nopened_at=%s\\nperson=\"%s\"\\nips=\"%s\"\\n' {} {} "
                     "\"$was_active\" {} {} {} > \"$dir/state\"",
                     plan.id, unit, plan.opened_at, shell_quote(plan.os_user), shell_quote(addresses)));
  add(s, "fi");
  // Every opening adds its session and addresses; the last lines win when the state is read.
  add(s, fmt::format("printf 'id=%s\\nips=\"%s\"\\n' {} {} >> \"$dir/state\"", plan.id, shell_quote(addresses)));
  add(s, ". \"$dir/state\"");
  s.append(linux_firewall_block(plan, unit, true));
  add(s, "cat > \"$dir/close.sh\" <<'TAVREL_SUPPORT_CLOSE'");
  s.append(close);
  add(s, "TAVREL_SUPPORT_CLOSE");
  // A closing run that waits for the lock belongs to the session this one replaces.
  add(s, "systemctl stop tavrel-support-close.timer tavrel-support-close.service 2>/dev/null || true");
  add(s, "systemctl reset-failed tavrel-support-close.service tavrel-support-close.timer 2>/dev/null || true");
  if (plan.expires_at) {
    add(s, "systemctl disable tavrel-support-open.service 2>/dev/null || true");
    add(s, "rm -f /etc/systemd/system/tavrel-support-open.service \"$dir/reapply.sh\"");
    add(s, "systemctl daemon-reload 2>/dev/null || true");
    // The timer keeps the wall clock's time, so a PC that slept does not close late by the time it
    // slept; an end already passed closes at once.
    add(s, fmt::format("if [ \"$(date +%s)\" -lt {} ]; then", *plan.expires_at));
    add(s, fmt::format("  systemd-run --unit=tavrel-support-close --on-calendar={} --timer-property=AccuracySec=5s /bin/sh "
                       "\"$dir/close.sh\" >/dev/null",
                       shell_quote(systemd_calendar_time(*plan.expires_at))));
    add(s, "else");
    add(s, "  systemd-run --unit=tavrel-support-close --on-active=1 --timer-property=AccuracySec=5s /bin/sh "
           "\"$dir/close.sh\" >/dev/null");
    add(s, "fi");
  } else {
    add(s, "cat > \"$dir/reapply.sh\" <<'TAVREL_SUPPORT_REAPPLY'");
    add(s, "set -e");
    add(s, fmt::format("dir={}", dir));
    add(s, kLinuxSupportLock);
    add(s, "[ -f \"$dir/state\" ] || exit 0");
    add(s, ". \"$dir/state\"");
    s.append(linux_firewall_block(plan, unit, false));
    add(s, "TAVREL_SUPPORT_REAPPLY");
    add(s, "chmod 755 \"$dir/reapply.sh\"");
    add(s, "cat > /etc/systemd/system/tavrel-support-open.service <<'TAVREL_SUPPORT_BOOT'");
    add(s, "[Unit]");
    add(s, "Description=Tavrel remote support (unlimited session)");
    add(s, "After=network-online.target firewalld.service");
    add(s, "[Service]");
    add(s, "Type=oneshot");
    add(s, fmt::format("ExecStart=/bin/sh {}/reapply.sh", kLinuxSupportDir));
    add(s, "[Install]");
    add(s, "WantedBy=multi-user.target");
    add(s, "TAVREL_SUPPORT_BOOT");
    add(s, "systemctl daemon-reload 2>/dev/null || true");
    add(s, "systemctl enable tavrel-support-open.service >/dev/null 2>&1 || true");
  }
  return s;
}

}  // namespace tavrel
