#include "cli/src/services/site/trust_stores.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/services/hypervisor/site_probes.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/site/site_material.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/person_file.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/pem.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The browsers' NSS databases under the user's home; none without a home.
std::vector<NssDatabase> target_nss_databases(const TrustTarget& target) {
  if (!target.folder_set) return {};
  return find_nss_databases(target.folder);
}

constexpr std::string_view kNoCertutil =
    "no certutil (nss-tools): tavrel setup --vm installs it, or trust it by hand";
constexpr std::string_view kFirefoxSetting =
    "user_pref(\"security.enterprise_roots.enabled\", true);";

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The key two paths of one folder share: its resolved real path, else the path as given.
std::string canonical_dir_key(const fs::path& p) {
  std::error_code ec;
  auto real = fs::canonical(p, ec);
  return ec ? p.lexically_normal().string() : real.string();
}

void firefox_profile_databases(const fs::path& folder, const std::string& label,
                               std::vector<NssDatabase>& out) {
  for (const auto& entry : sorted_dir_entries(folder)) {
    const auto db = entry / "cert9.db";
    std::error_code ec;
    if (fs::exists(db, ec) && !fs::is_directory(db, ec))
      out.push_back({label + " (" + entry.filename().string() + ")", entry});
  }
}

// user.js as text: a missing file is empty; other failures say why.
std::expected<std::string, std::string> read_user_js(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text && text.error().missing()) return std::string();
  if (!text) return std::unexpected(std::generic_category().message(text.error().error));
  if (!is_valid_utf8(*text)) return std::unexpected(std::string("the file is not UTF-8 text"));
  return std::move(*text);
}

// True when the line sets the enterprise-roots preference.
bool is_setting_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    auto [cp, n] = decode_utf8(line, i);
    if (!is_unicode_white_space(cp)) break;
    i += n;
  }
  const auto rest = line.substr(i);
  return rest.starts_with("user_pref(") &&
         rest.find("\"security.enterprise_roots.enabled\"") != std::string_view::npos;
}

json windows_trust(const TrustTarget& target, std::string_view ca_pem,
                   const fs::path& ca_file) {
  CommandRunner& runner = *target.runner;
  const auto thumbprint = site_ca_thumbprint(ca_pem);
  if (!thumbprint)
    return {{"state", "failed"}, {"store", "windows-user"}, {"reason", "the CA is not a certificate"}};
  // With a thumbprint in hand, the check knows only one way not to tell: certutil did not start.
  const Tristate trusted = pem_trusted_by_certutil(runner, ca_pem);
  if (trusted == Tristate::kUnknown) return windows_trust_failure(thumbprint, "certutil did not start");
  if (trusted == Tristate::kYes) return {{"state", "present"}, {"store", "windows-user"}, {"thumbprint", *thumbprint}};
  auto add = runner.run_program("certutil", {"-user", "-addstore", "Root", ca_file.string()});
  if (!add) return windows_trust_failure(thumbprint, "certutil did not start");
  if (!add->success)  // guest-text-ok: certutil's words, on this PC
    return windows_trust_failure(thumbprint, "not trusted (" + summarize_command_failure(*add) +
                                                 "): Windows asked to add it and was not answered Yes");
  if (user_store_holds_by_certutil(runner, *thumbprint) == Tristate::kYes)
    return {{"state", "added"}, {"store", "windows-user"}, {"thumbprint", *thumbprint}};
  return windows_trust_failure(thumbprint,
                               "not trusted (the certificate is not in the store): Windows asked "
                               "to add it and was not answered Yes");
}

json trust_windows_store(const TrustTarget& target, std::string_view ca_pem,
                         const fs::path& ca_file) {
  json record = windows_trust(target, ca_pem, ca_file);
  record["restart"] = json::array();
  const std::string state = records::text_member(record, "state");
  if (state != "present" && state != "added") return record;
  std::vector<fs::path> folders;
  if (target.folder_set)
    for (const auto& entry : sorted_dir_entries(fs::path(target.folder) / "Mozilla" / "Firefox" / "Profiles"))
      if (is_dir(entry)) folders.push_back(entry);
  const auto profiles = keep_firefox_profiles(folders);
  if (profiles.empty()) return record;
  std::vector<json> stores{record};
  for (const auto& profile : profiles) stores.push_back(enable_firefox_enterprise_roots(profile));
  json trust = summarize_store_results("windows-user", stores, "added", "present", "manual");
  trust["thumbprint"] = record["thumbprint"];
  return trust;
}

json trust_nss(const TrustTarget& target, std::string_view vm, std::string_view ca_pem,
               const fs::path& ca_file) {
  const auto databases = target_nss_databases(target);
  if (databases.empty())
    return {{"state", "manual"},
            {"store", "nss"},
            {"restart", json::array()},
            {"stores", json::array()},
            {"command", manual_nss_command((target.folder_set ? target.folder : std::string("~")) + "/.pki/nssdb", vm, ca_file)},
            {"reason", "no browser's NSS database found here: trust it by hand"}};
  std::vector<json> stores;
  for (const auto& db : databases)
    stores.push_back(trust_nss_database(*target.runner, db, vm, ca_pem, ca_file));
  return summarize_store_results("nss", stores, "added", "present", "manual");
}

}  // namespace

TrustTarget site_ca_trust_target(std::string_view hypervisor_kind, const Env& env,
                                 CommandRunner& runner) {
  TrustTarget target;
  target.kind = hypervisor_kind == "hyperv" ? TrustTarget::Kind::kWindowsUser : TrustTarget::Kind::kNss;
  // An empty variable names no folder: the stores would otherwise be looked for under the
  // working directory.
  auto value = env.get_nonempty(target.kind == TrustTarget::Kind::kWindowsUser ? "APPDATA" : "HOME");
  target.folder_set = value.has_value();
  target.folder = value ? std::string(*value) : std::string();
  target.runner = &runner;
  return target;
}

std::vector<fs::path> sorted_dir_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string browser_label(std::string_view id) {
  static const std::map<std::string_view, std::string_view> kLabels{
      {"firefox", "Firefox"},           {"org.mozilla.firefox", "Firefox"},
      {"chromium", "Chromium"},         {"org.chromium.Chromium", "Chromium"},
      {"com.brave.Browser", "Brave"},   {"com.google.Chrome", "Chrome"},
      {"com.microsoft.Edge", "Edge"},   {"com.vivaldi.Vivaldi", "Vivaldi"}};
  auto it = kLabels.find(id);
  return std::string(it != kLabels.end() ? it->second : id);
}

std::vector<NssDatabase> find_nss_databases(const fs::path& home) {
  std::vector<NssDatabase> found;
  auto candidate = [&](const fs::path& p, const std::string& label) {
    if (is_dir(p)) found.push_back({label, p});
  };
  candidate(home / ".pki" / "nssdb", "Chrome / Chromium");
  for (const auto& app : sorted_dir_entries(home / ".var" / "app")) {
    const std::string label = browser_label(app.filename().string()) + " (flatpak)";
    candidate(app / "data" / "pki" / "nssdb", label);
    candidate(app / ".pki" / "nssdb", label);
    firefox_profile_databases(app / ".mozilla" / "firefox", label, found);
  }
  for (const auto& snap : sorted_dir_entries(home / "snap")) {
    const std::string label = browser_label(snap.filename().string()) + " (snap)";
    candidate(snap / "current" / ".pki" / "nssdb", label);
    firefox_profile_databases(snap / "common" / ".mozilla" / "firefox", label, found);
  }
  firefox_profile_databases(home / ".mozilla" / "firefox", "Firefox", found);
  std::vector<NssDatabase> unique;
  std::set<std::string> seen;
  for (auto& db : found)
    if (seen.insert(canonical_dir_key(db.folder)).second) unique.push_back(std::move(db));
  return unique;
}

std::string site_ca_nickname(std::string_view vm) {
  return "Tavrel VM " + std::string(vm) + " site CA";
}

std::vector<std::string> nss_certutil_args(const fs::path& folder, std::vector<std::string> more) {
  std::vector<std::string> args{"-d", "sql:" + folder.string()};
  args.insert(args.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return args;
}

std::string manual_nss_command(const fs::path& folder, std::string_view vm, const fs::path& ca_file) {
  // The nickname and the file are quoted for a POSIX shell, so that a person can paste the line.
  return "certutil -d sql:" + folder.string() + " -A -t C,, -n " + shell_quote(site_ca_nickname(vm)) +
         " -i " + shell_quote(ca_file.string());
}

json trust_nss_database(CommandRunner& runner, const NssDatabase& db, std::string_view vm,
                        std::string_view ca_pem, const fs::path& ca_file) {
  const std::string nickname = site_ca_nickname(vm);
  auto manual = [&](std::string reason) {
    return json{{"state", "manual"},
                {"store", "nss"},
                {"browser", db.label},
                {"command", manual_nss_command(db.folder, vm, ca_file)},
                {"reason", std::move(reason)}};
  };
  if (!runner.has_program("certutil")) return manual(std::string(kNoCertutil));
  auto listed = runner.run_program("certutil", nss_certutil_args(db.folder, {"-L", "-n", nickname, "-a"}));
  if (listed && listed->success) {
    const auto stored = first_pem_certificate(listed->stdout_text);
    const auto wanted = first_pem_certificate(ca_pem);
    if (stored && wanted && *stored == *wanted)
      return {{"state", "present"}, {"store", "nss"}, {"browser", db.label}, {"nickname", nickname}};
    // Another certificate under this VM's nickname (an older authority): replace it.
    runner.run_program("certutil", nss_certutil_args(db.folder, {"-D", "-n", nickname}));
  }
  auto added = runner.run_program(
      "certutil", nss_certutil_args(db.folder, {"-A", "-t", "C,,", "-n", nickname, "-i", ca_file.string()}));
  if (!added) return manual("certutil did not start");
  if (!added->success) return manual(summarize_command_failure(*added));  // guest-text-ok: certutil's, on this PC
  return {{"state", "added"}, {"store", "nss"}, {"browser", db.label}, {"nickname", nickname}};
}

json untrust_nss_database(CommandRunner& runner, const NssDatabase& db, std::string_view vm) {
  const std::string nickname = site_ca_nickname(vm);
  json record{{"store", "nss"}, {"browser", db.label}, {"nickname", nickname}, {"state", "absent"}};
  if (!runner.has_program("certutil")) return record;
  auto removed = runner.run_program("certutil", nss_certutil_args(db.folder, {"-D", "-n", nickname}));
  if (removed && removed->success) record["state"] = "removed";
  return record;
}

std::vector<fs::path> keep_firefox_profiles(const std::vector<fs::path>& profiles) {
  std::vector<fs::path> kept;
  for (const auto& p : profiles)
    if (is_regular(p / "prefs.js") || is_regular(p / "cert9.db")) kept.push_back(p);
  return kept;
}

json enable_firefox_enterprise_roots(const fs::path& profile) {
  const std::string browser = "Firefox (" + profile.filename().string() + ")";
  const fs::path path = profile / "user.js";
  auto manual = [&](std::string_view what, std::string_view why) {
    return json{{"state", "manual"},
                {"store", "firefox-user-js"},
                {"browser", browser},
                {"reason", std::string(what) + " " + path.string() + ": " + std::string(why)}};
  };
  auto text = read_user_js(path);
  if (!text) return manual("cannot read", text.error());
  std::string out;
  bool replaced = false;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    end = end == std::string::npos ? text->size() : end + 1;
    std::string_view line(text->data() + start, end - start);
    start = end;
    if (!is_setting_line(line)) {
      out += line;
      continue;
    }
    if (line.find("true") != std::string_view::npos)
      return {{"state", "present"}, {"store", "firefox-user-js"}, {"browser", browser}};
    std::size_t body = line.size();
    while (body > 0 && (line[body - 1] == '\n' || line[body - 1] == '\r')) --body;
    out += kFirefoxSetting;
    out += line.substr(body);
    replaced = true;
  }
  if (!replaced) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += kFirefoxSetting;
    out += '\n';
  }
  // The person's own file: a link to it (their dotfiles) stays the link, and its mode is kept.
  if (auto written = replace_person_file(path, out); !written)
    return manual("cannot write", state_file_write_cause(written.error()));
  return {{"state", "added"}, {"store", "firefox-user-js"}, {"browser", browser}};
}

json summarize_store_results(std::string_view kind, const std::vector<json>& results,
                             std::string_view done, std::string_view none, std::string_view fail) {
  std::size_t fine = 0;
  bool any_done = false;
  json restart = json::array();
  std::string command;
  std::optional<std::string> reason;
  for (const auto& r : results) {
    const std::string state = records::text_member(r, "state");
    const bool is_done = state == done;
    if (is_done || state == none) {
      ++fine;
      any_done = any_done || is_done;
      if (is_done && r.contains("browser") && r["browser"].is_string()) restart.push_back(r["browser"]);
      continue;
    }
    if (r.contains("command") && r["command"].is_string()) {
      if (!command.empty()) command += '\n';
      command += r["command"].get<std::string>();
    }
    if (!reason && r.contains("reason") && r["reason"].is_string()) reason = r["reason"].get<std::string>();
  }
  std::string state;
  if (fine == results.size()) state = any_done ? done : none;
  else if (fine > 0) state = "partial";
  else state = fail;
  json out{{"state", state}, {"store", kind}, {"stores", results}, {"restart", restart}};
  if (!command.empty()) out["command"] = command;
  if (reason) out["reason"] = *reason;
  return out;
}

std::string browsers_in_states(const json& trust, const std::vector<std::string>& states) {
  std::string out;
  if (!trust.is_object() || !trust.contains("stores") || !trust["stores"].is_array()) return out;
  for (const auto& s : trust["stores"]) {
    if (!s.is_object()) continue;
    const std::string state = records::text_member(s, "state");
    if (std::find(states.begin(), states.end(), state) == states.end()) continue;
    if (!out.empty()) out += ", ";
    out += records::text_member(s, "browser");
  }
  return out;
}

std::optional<std::string> site_ca_thumbprint(std::string_view pem) { return certificate_thumbprint(pem); }

json windows_trust_failure(const std::optional<std::string>& thumbprint, std::string_view reason) {
  json record{{"state", "failed"}, {"store", "windows-user"}, {"reason", reason}};
  if (thumbprint) record["thumbprint"] = *thumbprint;
  return record;
}

json trust_site_ca(const TrustTarget& target, std::string_view vm, std::string_view ca_pem,
                   const fs::path& ca_file, Output& out) {
  json trust = target.kind == TrustTarget::Kind::kWindowsUser ? trust_windows_store(target, ca_pem, ca_file)
                                                              : trust_nss(target, vm, ca_pem, ca_file);
  if (records::text_member(trust, "state") == "failed") {
    const std::string reason = records::text_member(trust, "reason");
    out.emit_warning("site certificate CA was not trusted on this PC (" + (reason.empty() ? "unknown" : reason) +
                     "): the browser will warn until you run `tavrel vm up` and accept the certificate");
  }
  return trust;
}

json untrust_site_ca(const TrustTarget& target, std::string_view vm, std::string_view ca_pem) {
  CommandRunner& runner = *target.runner;
  if (target.kind == TrustTarget::Kind::kNss) {
    std::vector<json> results;
    for (const auto& db : target_nss_databases(target))
      results.push_back(untrust_nss_database(runner, db, vm));
    return summarize_store_results("nss", results, "removed", "absent", "failed");
  }
  const auto thumbprint = site_ca_thumbprint(ca_pem);
  if (!thumbprint) return {{"state", "absent"}, {"store", "windows-user"}};
  const Tristate trusted = user_store_holds_by_certutil(runner, *thumbprint);
  if (trusted == Tristate::kUnknown) return windows_trust_failure(thumbprint, "certutil did not start");
  if (trusted == Tristate::kNo) return {{"state", "absent"}, {"store", "windows-user"}, {"thumbprint", *thumbprint}};
  auto removed = runner.run_program("certutil", {"-user", "-delstore", "Root", *thumbprint});
  if (!removed) return windows_trust_failure(thumbprint, "certutil did not start");
  // guest-text-ok: certutil's words, on this PC
  if (!removed->success) return windows_trust_failure(thumbprint, summarize_command_failure(*removed));
  return {{"state", "removed"}, {"store", "windows-user"}, {"thumbprint", *thumbprint}};
}

json forget_site_certificate(const TrustTarget& target, const fs::path& root,
                             const Hypervisor& hypervisor, std::string_view vm) {
  const auto paths = site_cert_paths(root, hypervisor, vm);
  // Only a regular file is opened: a FIFO in its place would block the removal for ever (and
  // even opened without blocking it would wake whoever waits to write into it).
  if (!is_regular(paths.ca_file)) return {{"state", "none"}};
  auto pem = read_file_text(paths.ca_file, kMaxCertificateBytes);
  if (!pem) return {{"state", "none"}};
  json answer = untrust_site_ca(target, vm, *pem);
  if (records::text_member(answer, "state") != "failed") {
    std::error_code ignored;
    fs::remove(paths.ca_file, ignored);
    fs::remove(paths.keys_file, ignored);
  }
  return answer;
}

}  // namespace tavrel
