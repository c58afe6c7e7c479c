#include "cli/src/services/site/site_cert_step.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <fstream>
#include <iterator>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/site/agent_activity.hpp"
#include "cli/src/services/site/site_check.hpp"
#include "cli/src/services/site/trust_stores.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/local_site.hpp"
#include "cli/src/base/text/time.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kCertMarker = "site-cert|";
constexpr std::int64_t kPollSeconds = 15;

// The first "site-cert|" answer of the install script, split into state and detail.
std::optional<std::pair<GuestText, GuestText>> install_answer(const GuestAnswer& output) {
  auto line = GuestReader::first_marked_line(output, kCertMarker);
  if (!line) return std::nullopt;
  if (auto parts = GuestReader::split(*line, '|')) return std::move(*parts);
  return std::make_pair(std::move(*line), GuestText());
}

// A regular file only, its type checked before it is opened: anything else in the
// certificate's place (a FIFO would block) is none.
std::optional<std::string> read_text_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto text = read_file_text(path, kMaxCertificateBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

enum class Decision { kReuse, kNewLeaf, kNewAuthority };

Decision decide(const std::optional<Kept>& kept, std::int64_t now) {
  if (!kept || kept->names != std::vector<std::string>{std::string(kLocalSiteHost)}) return Decision::kNewAuthority;
  if (kept->ca_not_after - now < kSiteCertRenewalMargin) return Decision::kNewAuthority;
  if (kept->leaf_not_after - now < kSiteCertRenewalMargin) return Decision::kNewLeaf;
  return Decision::kReuse;
}

std::string join(const json& list, std::string_view separator) {
  std::string out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_string()) continue;
    if (!out.empty()) out += separator;
    out += item.get<std::string>();
  }
  return out;
}

}  // namespace

std::string site_cert_install_script(const GuestText& activity_json) {
  const std::string folder = powershell::quote_powershell(kTraefikFolder);
  std::string s;
  s += "$ErrorActionPreference = 'Stop'\n";
  s += "$in = $stdin | ConvertFrom-Json\n";
  s += "$folder = " + folder + "\n";
  s += R"ps($crt = Join-Path $folder 'tls\site.crt'
$key = Join-Path $folder 'tls\site-key.pem'
if (-not (Test-Path -LiteralPath $crt -PathType Leaf) -or -not (Test-Path -LiteralPath $key -PathType Leaf)) { "site-cert|absent|no site certificate at $crt"; return }
$oldCrt = [IO.File]::ReadAllText($crt)
$oldKey = [IO.File]::ReadAllText($key)
if ($oldCrt -ceq [string]$in.cert -and $oldKey -ceq [string]$in.key) { 'site-cert|unchanged|'; return }
$prefix = $folder + '\'
$services = @(Get-CimInstance Win32_Service | Where-Object { $_.PathName -and $_.PathName.IndexOf($prefix, [StringComparison]::OrdinalIgnoreCase) -ge 0 } | ForEach-Object { [string]$_.Name })
if ($services.Count -eq 0) { "site-cert|absent|no service runs from $folder"; return }
$trusting = 'NODE_EXTRA_CA_CERTS=' + $crt
foreach ($svc in @(Get-ChildItem -LiteralPath 'HKLM:\SYSTEM\CurrentControlSet\Services' -ErrorAction SilentlyContinue)) {
  $envs = $svc.GetValue('Environment')
  if ($envs -and (@($envs) -contains $trusting)) { $services += [string]$svc.PSChildName }
}
)ps";
  s += build_activity_guard(activity_json,
                            "'site-cert|postponed|the ov agent started working since it was found idle'; return");
  s += R"ps([IO.File]::WriteAllText($key, [string]$in.key)
[IO.File]::WriteAllText($crt, [string]$in.cert)
try {
  foreach ($s in $services) { Restart-Service -Name $s -Force -ErrorAction Stop }
} catch {
  $why = $_.Exception.Message
  [IO.File]::WriteAllText($key, $oldKey)
  [IO.File]::WriteAllText($crt, $oldCrt)
  foreach ($s in $services) { try { Restart-Service -Name $s -Force -ErrorAction Stop } catch { } }
  "site-cert|failed|$why (the previous certificate is back)"
  return
}
'site-cert|installed|' + ($services -join ' ')
)ps";
  return s;
}

SiteCertInstall install_site_certificate(Hypervisor& hypervisor, std::string_view name,
                                         const GuestCredential& credential, std::uint32_t minutes,
                                         std::int64_t budget_seconds, const Kept& material,
                                         const std::function<void(const std::string&)>& announce) {
  using Kind = SiteCertInstall::Kind;
  const std::int64_t polls = budget_seconds / kPollSeconds;
  JsonWithSecrets body;
  const std::string key = body.slot(InputSecret(material.leaf_key));
  const StandardInput input =
      StandardInput().json(body.dumped(json{{"cert", material.leaf_cert + material.ca_cert}, {"key", key}}.dump()));
  for (std::int64_t i = 0;; ++i) {
    std::string busy;
    auto checked = hypervisor.run_in_guest(name, agent_activity_emitter(), credential, minutes, std::nullopt);
    if (!checked) return {Kind::kError, {}, checked.error().message};
    auto activity = parse_agent_activity(*checked);
    if (!activity) return {Kind::kError, {}, "the VM did not say whether its ov agent is busy"};
    if (auto problem = describe_service_problem(activity->first)) {
      busy = *problem;
    } else {
      auto ran = hypervisor.run_in_guest(name, site_cert_install_script(activity->second), credential, minutes, input);
      if (!ran) return {Kind::kError, {}, ran.error().message};
      auto answer = install_answer(*ran);
      if (!answer) return {Kind::kError, {}, "the VM did not say whether it took the certificate"};
      if (answer->first == "installed" || answer->first == "unchanged")
        return {Kind::kDone, answer->first == "installed" ? "installed" : "unchanged", quote_guest_line(answer->second)};
      if (!(answer->first == "postponed"))
        return {Kind::kError, {},
                "the VM kept its certificate (" + quote_guest_line(answer->first) + ": " + quote_guest_line(answer->second) + ")"};
      busy = quote_guest_line(answer->second);
    }
    if (i >= polls) return {Kind::kBusy, {}, busy};
    if (i == 0) announce(busy);
    hypervisor.sleep(std::chrono::seconds(kPollSeconds));
  }
}

void apply_site_certificate_fields(json& site, const json& site_cert) {
  if (!site.is_object()) return;
  const std::string state = records::text_member(site_cert, "state");
  const json trust = site_cert.is_object() && site_cert.contains("trust") ? site_cert["trust"] : json();
  const std::string trust_state = records::text_member(trust, "state");
  const std::string restart_list = trust.is_object() && trust.contains("restart") ? join(trust["restart"], ", ") : "";
  const std::string restart = restart_list.empty() ? "" : " (restart " + restart_list + " to apply it)";
  const std::string reason = records::text_member(site_cert, "reason");
  std::string text;
  if (state == "installed" || state == "unchanged") {
    if (trust_state == "added" || trust_state == "present") {
      text = "this VM's own, from a CA only this PC trusts and only for " + std::string(kLocalSiteHost) + ": no warning" + restart;
    } else if (trust_state == "partial") {
      std::string how = records::text_member(trust, "command");
      if (how.empty()) how = records::text_member(trust, "reason");
      text = "this VM's own; trusted in " + browsers_in_states(trust, {"added", "present"}) + restart + ", not yet in " +
             browsers_in_states(trust, {"manual", "failed"}) + ": " + how;
    } else if (trust_state == "manual") {
      text = "this VM's own; trust its CA once (then restart the browser): " + records::text_member(trust, "command") + " (" +
             records::text_member(trust, "reason") + ")";
    } else {
      const std::string why = records::text_member(trust, "reason");
      text = "this VM's own, its CA not trusted here (" + (why.empty() ? std::string("unknown") : why) +
             "): the browser warns until tavrel vm up trusts it";
    }
  } else if (state == "postponed") {
    text = "not checked now (" + reason + "); until then, a VM that never had its own warns";
  } else if (state == "serving") {
    text = "this VM's own, kept as it was (" + (reason.empty() ? std::string("not replaced") : reason) +
           "): the browser trusts it as before";
  } else {
    text = "the image's shared self-signed one (" + (reason.empty() ? std::string("not replaced") : reason) +
           "): the browser warns, accept it for this local VM only";
  }
  site["certificate"] = text;
  if (trust_state == "added" || trust_state == "present" || trust_state == "partial") site["trusted"] = true;
  else if (trust_state == "manual" || trust_state == "failed") site["trusted"] = false;
  else site["trusted"] = nullptr;
  const bool no_warning = !site.contains("warning") || site["warning"].is_null();
  if ((trust_state == "manual" || trust_state == "failed") && records::text_member(trust, "store") == "windows-user" && no_warning) {
    const SiteCheck check = untrusted_site_ca_check();
    site["warning"] = *site_warning_line(check);
    site["fix"] = check.fix;
    site["hint"] = check.hint;
  }
}

void ensure_site_certificate(SiteCertContext& ctx, json& result) {
  // Clamped so that a huge wait stays a long wait instead of overflowing into none.
  const std::int64_t budget = static_cast<std::int64_t>(
      std::min<std::uint64_t>(read_env_number(ctx.env, "TAVREL_VM_CERT_WAIT_MINUTES", 10),
                              std::numeric_limits<std::uint32_t>::max()) * 60);
  const TrustTarget target = site_ca_trust_target(ctx.hypervisor.kind(), ctx.env, ctx.runner);
  const bool windows = target.kind == TrustTarget::Kind::kWindowsUser;
  ctx.out.emit_keyed_step("vm.site_cert", {{"name", ctx.name}, {"host", kLocalSiteHost}},
                          "giving " + ctx.name + "'s site its own certificate (" +
                              (windows ? "Windows asks once to trust its CA: answer Yes"
                                       : "its CA goes into this user's browsers' NSS databases") +
                              ")");
  const SiteCertPaths paths = site_cert_paths(ctx.root, ctx.hypervisor, ctx.name);
  std::optional<Kept> kept;
  std::error_code ec;
  if (fs::exists(paths.keys_file, ec)) {
    if (auto text = ctx.hypervisor.read_secret(paths.keys_file); text && !text->empty())
      if (auto parsed = read_kept(*text)) kept = std::move(*parsed);
  }

  json site_cert;
  json replaced_ca = nullptr;
  std::optional<std::string> failure;
  std::optional<Kept> material;
  const Decision decision = decide(kept, ctx.now);
  if (decision == Decision::kReuse) {
    material = kept;
  } else {
    std::expected<Kept, std::string> made;
    if (decision == Decision::kNewLeaf) {
      made = renew_site_leaf(*kept, ctx.now);
    } else {
      if (auto old = read_text_file(paths.ca_file)) replaced_ca = untrust_site_ca(target, ctx.name, *old);
      made = make_site_certificate(ctx.name, {std::string(kLocalSiteHost)}, ctx.now);
    }
    if (!made) {
      failure = made.error();
    } else if (auto saved = write_state_file(paths.ca_file, made->ca_cert); !saved) {
      failure = "cannot keep the site's CA in " + paths.ca_file.parent_path().string() + ": " +
                state_file_write_cause(saved.error());
    } else {
      StandardInput record;
      try {
        record = kept_input(*made);
      } catch (const std::exception& e) {
        failure = std::string("the site's certificate record could not be written: ") + e.what();
      }
      if (!failure) {
        if (auto secret = ctx.hypervisor.write_secret(paths.keys_file, record); !secret) failure = secret.error().message;
        else material = std::move(*made);
      }
    }
  }

  if (material) {
    bool announced = false;
    auto announce = [&](const std::string& why) {
      if (announced) return;
      announced = true;
      emit_site_cert_wait(ctx.out, ctx.name, why, static_cast<std::uint64_t>(budget));
    };
    const SiteCertInstall install = install_site_certificate(ctx.hypervisor, ctx.name, ctx.credential, ctx.answer_minutes,
                                                             budget, *material, announce);
    if (install.kind == SiteCertInstall::Kind::kError) {
      failure = install.detail;
    } else {
      json trust = trust_site_ca(target, ctx.name, material->ca_cert, paths.ca_file, ctx.out);
      if (install.kind == SiteCertInstall::Kind::kDone) {
        site_cert = {{"state", install.state},
                     {"restarted", install.detail},
                     {"names", material->names},
                     {"ca", paths.ca_file.string()},
                     {"expires_at", format_signed_unix_time(material->leaf_not_after)},
                     {"trust", trust},
                     {"replaced_ca", replaced_ca}};
      } else {
        const std::string warning = "agent busy (" + install.detail +
                                    "), site certificate install postponed; next vm up/apply/update applies it "
                                    "(tavrel doctor says while the site serves another one)";
        ctx.out.emit_warning(warning);
        site_cert = {{"state", "postponed"}, {"reason", warning}, {"trust", trust}};
      }
    }
  }
  if (site_cert.is_null()) {
    const auto link = link_status(paths.ca_file, ec);
    const bool regular = !ec && fs::is_regular_file(link);
    const bool serving = regular && ctx.hypervisor.site_trusted_by_ca(paths.ca_file) == Tristate::kYes;
    site_cert = {{"state", serving ? "serving" : "fallback"}, {"reason", failure.value_or("")}};
  }
  if (result.is_object() && result.contains("site")) apply_site_certificate_fields(result["site"], site_cert);
  result["site_cert"] = site_cert;
}

}  // namespace tavrel
