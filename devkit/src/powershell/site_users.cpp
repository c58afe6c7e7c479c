#include "devkit/src/powershell/site_users.hpp"

#include <algorithm>
#include <cctype>


#include <nlohmann/json.hpp>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/hex.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/powershell/powershell_text.hpp"
#include "cli/src/base/crypto/crypto.hpp"

namespace tavrel::powershell {
namespace {

std::string quote_sql_part(std::string_view part) {
  std::string inner;
  if (part.size() >= 2 && part.front() == '[' && part.back() == ']') {
    // Undo the doubling of "]" so that the part is quoted exactly once below.
    std::string_view body = part.substr(1, part.size() - 2);
    for (std::size_t i = 0; i < body.size(); ++i) {
      inner += body[i];
      if (body[i] == ']' && i + 1 < body.size() && body[i + 1] == ']') ++i;
    }
  } else {
    inner = part;
  }
  std::string out = "[";
  for (char c : inner) {
    out += c;
    if (c == ']') out += ']';
  }
  out += ']';
  return out;
}

}  // namespace

bool is_site_user_word(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ' || text.find("  ") != std::string_view::npos) return false;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++characters) {
    const std::size_t length = utf8_char_length(text, i);
    if (length == 0 || characters == kSiteUserWordChars) return false;
    const char32_t c = decode_utf8(text, i).first;
    if (c != ' ' && (is_non_printable(c) || draws_blank(c))) return false;
    i += length;
  }
  return true;
}

std::string quote_sql_identifier(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  bool in_brackets = false;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size()) {
      if (name[i] == '[' && i == start) in_brackets = true;
      else if (name[i] == ']' && in_brackets) {
        if (i + 1 < name.size() && name[i + 1] == ']') ++i;
        else in_brackets = false;
      }
      if (name[i] != '.' || in_brackets) continue;
    }
    if (!out.empty()) out += '.';
    out += quote_sql_part(name.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

std::string users_list_script(const SiteUsersQuery& users) {
  std::string s;
  s += "$ErrorActionPreference = 'Stop'\n";
  s += "$query = Join-Path $env:TEMP ('users-' + [guid]::NewGuid() + '.sql')\n";
  // The query travels as base64 so that none of its characters needs quoting.
  s += "[IO.File]::WriteAllText($query, 'SET NOCOUNT ON; ' + "
       "[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String(" +
       quote_powershell(base64_encode(users.list)) + ")))\n";
  s += "try {\n";
  s += "    Invoke-Native 'listing the users failed (sqlcmd)' { & sqlcmd.exe -S localhost -E -b -h -1 -W "
       "-s '|' -d " + quote_powershell(users.database) + " -i $query }\n";
  s += "} finally { Remove-Item -Force -LiteralPath $query -ErrorAction SilentlyContinue }\n";
  return s;
}

std::pair<std::vector<std::string>, std::map<std::string, std::string>> parse_roles_field(
    std::string_view field) {
  std::vector<std::string> paths;
  std::map<std::string, std::string> roles;
  const std::string_view text = trim_ascii_space(field);
  if (text.find('=') == std::string_view::npos) {
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      std::size_t j = i;
      while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      const std::string_view word = text.substr(i, j - i);
      // sqlcmd prints NULL for a null column.
      if (!word.empty() && word != "NULL") paths.emplace_back(word);
      i = j;
    }
    return {paths, roles};
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trim_ascii_space(text.substr(start, end - start));
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        paths.emplace_back(piece);
      } else {
        const std::string path(trim_ascii_space(piece.substr(0, eq)));
        paths.push_back(path);
        roles[path] = std::string(trim_ascii_space(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return {paths, roles};
}

std::expected<std::vector<SiteUser>, std::string> parse_users_list(std::string_view output) {
  const std::string text = parse_clixml(output);
  std::vector<SiteUser> users;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_ascii_space(line);
    if (line.empty()) continue;
    const std::size_t bar1 = line.find('|');
    if (bar1 == std::string_view::npos) {
      return std::unexpected("unexpected line of the users' list: " + std::string(line));
    }
    const std::size_t bar2 = line.find('|', bar1 + 1);
    SiteUser user;
    user.login = std::string(line.substr(0, bar1));
    if (!is_site_user_word(user.login)) return std::unexpected("unexpected login of the users' list: " + std::string(line));
    const std::string_view flag =
        line.substr(bar1 + 1, bar2 == std::string_view::npos ? std::string_view::npos : bar2 - bar1 - 1);
    user.may_sign_in = trim_ascii_space(flag) == "1";
    if (bar2 != std::string_view::npos) {
      auto [paths, roles] = parse_roles_field(line.substr(bar2 + 1));
      const bool words = std::all_of(paths.begin(), paths.end(), [](const std::string& path) { return is_site_user_word(path); }) &&
                         std::all_of(roles.begin(), roles.end(), [](const auto& role) { return role.second.empty() || is_site_user_word(role.second); });
      if (!words) return std::unexpected("unexpected roles of the users' list: " + std::string(line));
      user.paths = std::move(paths);
      user.roles = std::move(roles);
    }
    users.push_back(std::move(user));
  }
  if (users.empty()) return std::unexpected("the data pack has no user (try.yaml users.list)");
  return users;
}

std::optional<std::string> role_of(const SiteUser& user, std::string_view path) {
  for (const auto& [key, role] : user.roles) {
    if (ascii_iequal(key, path)) return role;
  }
  return std::nullopt;
}

std::size_t count_non_reader_roles(const SiteUser& user) {
  std::size_t n = 0;
  for (const std::string& path : user.paths) {
    const auto role = role_of(user, path);
    if (!role || !ascii_iequal(*role, "lecteur")) ++n;
  }
  return n;
}

std::string sha1_hex(std::string_view bytes) {
  const auto digest = sha1(bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string users_file_json(const std::vector<SiteUser>& users) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const SiteUser& user : users) {
    nlohmann::ordered_json entry;
    entry["login"] = user.login;
    entry["sha1"] = sha1_hex(user.password);
    array.push_back(std::move(entry));
  }
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string set_passwords_script(const SiteUsersQuery& users,
                                 const std::optional<std::string>& guest_folder) {
  std::string s;
  s += "$ErrorActionPreference = 'Stop'\n";
  if (guest_folder) {
    s += "\t$file = " + quote_powershell(*guest_folder + "\\users.json") + "\n";
    s += "$users = Get-Content -Raw -LiteralPath $file | ConvertFrom-Json\n";
    s += "Remove-Item -Force -LiteralPath $file\n";
  } else {
    s += "$users = $stdin | ConvertFrom-Json\n";
  }
  s += "$q = 'SET NOCOUNT ON;'\n";
  s += "foreach ($u in $users) {\n";
  s += "    if ($u.sha1 -notmatch '^[0-9a-f]{40}$') { throw 'users: unexpected hash' }\n";
  s += "    $login = $u.login.Replace(" + quote_powershell("'") + ", " + quote_powershell("''") + ")\n";
  // The statement is joined from single-quoted pieces: the pack's table and column names are
  // bracketed SQL identifiers and no part of the text is expanded by PowerShell.
  s += "    $q += " +
       quote_powershell(" UPDATE " + quote_sql_identifier(users.table) + " SET " +
                        quote_sql_identifier(users.password_column) + " = '") +
       " + $u.sha1 + " +
       quote_powershell("' WHERE " + quote_sql_identifier(users.login_column) + " = N'") +
       " + $login + " +
       quote_powershell("'; IF @@ROWCOUNT <> 1 THROW 50000, 'a user of users.json is not in the data', 1;") +
       "\n";
  s += "}\n";
  s += "$query = Join-Path $env:TEMP ('pw-' + [guid]::NewGuid() + '.sql')\n";
  s += "Set-Content -LiteralPath $query -Encoding utf8 -Value $q\n";
  s += "try {\n";
  // -x: sqlcmd would otherwise replace $(name) inside a login with a scripting variable.
  s += "    Invoke-Native 'sqlcmd' { & sqlcmd.exe -S localhost -E -b -x -d " + quote_powershell(users.database) +
       " -i $query } | Out-Null\n";
  s += "} finally { Remove-Item -Force -LiteralPath $query -ErrorAction SilentlyContinue }\n";
  s += "Write-Output \"users: $(@($users).Count) passwords set\"\n";
  return s;
}

}  // namespace tavrel::powershell
