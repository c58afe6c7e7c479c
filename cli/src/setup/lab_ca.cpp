#include "cli/src/setup/lab_ca.hpp"

#include <cstdio>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/login/login.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/plumbing/root_copy.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/hypervisor/site_probes.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/setup/setup_run.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::string_view kNotInStore = "the lab CA is not in the system store";
constexpr std::string_view kTrusted = "the lab CA is trusted by the system";

bool anchor_store(const TrustStore& store) {
  return store.kind == TrustStore::Kind::kCaCertificates || store.kind == TrustStore::Kind::kCaTrust;
}

// Root installs only the bytes this program checked: the pin lives in the person's folder, where
// it can be swapped or linked elsewhere while the approval dialog is up. So root takes its own
// copy (`root_takes_checked_bytes`) into a folder only root can write and installs that copy.
// The anchor counts as trusted only once the store is refreshed: a refresh that fails puts back
// the anchor that was there (removes it when there was none), so the next run tries again.
std::string checked_copy_script(const TrustStore& store, const std::filesystem::path& pin, std::string_view pem) {
  std::string s = "set -e; d=$(mktemp -d /var/tmp/tavrel-ca.XXXXXX); trap 'rm -rf \"$d\"' EXIT; ";
  s += root_takes_checked_bytes({pin, sha256_hex(pem), kMaxPinnedCaBytes}, "\"$d/ca.crt\"") + "; ";
  s += "a=" + shell_quote(store.anchor.string()) + "; ";
  s += "if [ -f \"$a\" ]; then cat \"$a\" > \"$d/before.crt\"; fi; ";
  s += "install -m 0644 \"$d/ca.crt\" \"$a\"; ";
  s += "if ! " + store.refresh + "; then ";
  s += "if [ -f \"$d/before.crt\" ]; then cat \"$d/before.crt\" > \"$a\"; else rm -f \"$a\"; fi; ";
  s += "echo " + shell_quote(store.refresh + " failed: the lab CA is not trusted") + " >&2; exit 1; fi";
  return s;
}

PackageInstall checked_root_commands(const TrustStore& store, const std::filesystem::path& pin, std::string_view pem) {
  return join_root_commands({"sh -c " + shell_quote(checked_copy_script(store, pin, pem))});
}

// The Windows form: the same checked copy, held open while certutil reads it, in a new folder of
// its own under the system's temporary folder.
std::string windows_checked_script(const std::filesystem::path& pin, std::string_view pem) {
  std::string s = "$held = $null\n$d = $null\ntry {\n";
  s += windows_takes_checked_bytes({pin, sha256_hex(pem), kMaxPinnedCaBytes}, "Join-Path $env:SystemRoot 'Temp'", "ca.crt");
  s += "  certutil -addstore Root $copy\n";
  s += "  if ($LASTEXITCODE -ne 0) { throw \"certutil exited $LASTEXITCODE\" }\n";
  s += "} finally {\n  if ($held) { $held.Dispose() }\n  if ($d) { Remove-Item -Recurse -Force -LiteralPath $d -ErrorAction SilentlyContinue }\n}";
  return s;
}

void left_to_person(Output& out, SetupRun& run, const std::string& command) {
  if (run.admin) run.admin->mark(AdminId::kLabCa, false);
  record_setup_step(run, out, "ca_store", "manual", json::object(), kNotInStore, command);
  run.commands.push_back(command);
}

}  // namespace

TrustStore detect_trust_store(SetupHost& host, const Env& env) {
  if (host.windows) return {TrustStore::Kind::kWindows, {}, {}};
  const std::filesystem::path root(std::string(env.get_nonempty("TAVREL_SYSROOT").value_or("/")));
  if (host.runner.has_program("update-ca-certificates"))
    return {TrustStore::Kind::kCaCertificates, root / "usr/local/share/ca-certificates/tavrel-lab.crt",
            "update-ca-certificates"};
  if (host.runner.has_program("update-ca-trust"))
    return {TrustStore::Kind::kCaTrust, root / "etc/pki/ca-trust/source/anchors/tavrel-lab.crt", "update-ca-trust"};
  return {};
}

std::optional<std::string> matching_pinned_ca(const std::filesystem::path& config_dir, const Facts& facts) {
  auto pin = read_pinned_ca(config_dir);
  if (!pin || normalize_fingerprint(ca_fingerprint(*pin)) != facts.ca_sha256) return std::nullopt;
  return pin;
}

bool pinned_ca_matches(const std::filesystem::path& config_dir, const Facts& facts) {
  return matching_pinned_ca(config_dir, facts).has_value();
}

std::optional<bool> lab_ca_trusted(SetupHost& host, const TrustStore& store, std::string_view pem) {
  switch (store.kind) {
    case TrustStore::Kind::kWindows:
      switch (pem_trusted_by_certutil(host.runner, pem)) {
        case Tristate::kYes: return true;
        case Tristate::kNo: return false;
        case Tristate::kUnknown: break;
      }
      return std::nullopt;
    case TrustStore::Kind::kCaCertificates:
    case TrustStore::Kind::kCaTrust: {
      auto anchor = read_file_text(store.anchor);
      if (!anchor) return false;
      return trim_ascii_space(*anchor) == trim_ascii_space(pem);
    }
    case TrustStore::Kind::kUnknown: break;
  }
  return std::nullopt;
}

std::optional<std::string> lab_ca_trust_command(const TrustStore& store, const std::filesystem::path& pin,
                                                std::optional<std::string_view> pem) {
  if (store.kind == TrustStore::Kind::kWindows) return "certutil -user -addstore Root \"" + pin.string() + "\"";
  if (!anchor_store(store)) return std::nullopt;
  // The person's command takes the same checked copy as root's batch: a pin swapped after the
  // check is refused there too.
  if (pem) return "sudo sh -c " + shell_quote(checked_copy_script(store, pin, *pem));
  return "root copies " + pin.string() + " to " + store.anchor.string() + " once its SHA-256 is checked, then runs " +
         store.refresh;
}

std::optional<std::string> lab_ca_admin_script(const TrustStore& store, const std::filesystem::path& pin,
                                               std::string_view pem) {
  if (store.kind == TrustStore::Kind::kWindows) return windows_checked_script(pin, pem);
  if (anchor_store(store)) return checked_root_commands(store, pin, pem).script;
  return std::nullopt;
}

std::optional<std::string> lab_ca_plan_command(bool pinned, const TrustStore& store, SetupHost& host,
                                               const std::filesystem::path& config_dir) {
  // This only looks (setup's plan asks it too): the command names the pin where it is kept and
  // checks it against its certificates alone, the form setup writes it in before root is asked.
  const auto pem = pinned ? read_pinned_ca(config_dir) : std::nullopt;
  if (pem && lab_ca_trusted(host, store, *pem) == true) return std::nullopt;
  return lab_ca_trust_command(store, pinned_ca_shown(config_dir),
                              pem ? std::optional<std::string_view>(*pem) : std::nullopt);
}

std::expected<void, CommandError> pin_lab_ca_stage(Output& out, SetupRun& run, const std::filesystem::path& config_dir,
                                                   HttpClientFactory& http, const Facts& facts) {
  if (pinned_ca_matches(config_dir, facts)) {
    record_setup_step(run, out, "ca", "skip", json::object(), "the lab CA is pinned and matches");
    return {};
  }
  auto served = TAVREL_TRY(fetch_portal_ca(http, facts.portal, read_pinned_ca(config_dir)));
  if (!served)
    return fail(with_next_hint(new_command_error(exit_code::kUnavailable, facts.portal + "/ca.crt: the portal serves no CA"),
                               "tavrel doctor"));
  const std::string offered = normalize_fingerprint(ca_fingerprint(*served));
  if (offered != facts.ca_sha256) {
    record_setup_step(run, out, "ca", "fail", json::object(), "the portal's CA is not the expected one: not pinned");
    CommandError error = new_command_error(exit_code::kCaChanged, "the portal's CA (SHA-256 " + offered +
                                                                      ") is not the one the lab publishes (" +
                                                                      facts.ca_sha256 + "): refusing to trust it");
    error.next = "check that you are on the lab's network and that get URL is the lab's; ask corvexa";
    error.data = json{{"expected", facts.ca_sha256}, {"offered", offered}};
    return fail(std::move(error));
  }
  TAVREL_TRY_VOID(save_pinned_ca(config_dir, *served));
  record_setup_step(run, out, "ca", "done", json::object(), "the lab CA is pinned (matches the expected SHA-256)");
  return {};
}

void trust_lab_ca(Output& out, const std::filesystem::path& config_dir, SetupRun& run, SetupHost& host,
                  const TrustStore& store, const Facts& facts) {
  const std::filesystem::path shown = pinned_ca_shown(config_dir);
  // The pin is read once more here and checked again: what root is asked to install is these
  // bytes, whatever the file holds by then.
  const auto checked = matching_pinned_ca(config_dir, facts);
  // A pin kept with text around its certificates is written again in the canonical form, so
  // that the file root checks and copies, and the one certutil reads, holds the very bytes it installs.
  std::expected<std::optional<PinnedCaFile>, std::string> file = std::optional<PinnedCaFile>();
  if (checked) file = pinned_ca_file(config_dir);
  if (checked && !file) {
    if (run.admin) run.admin->mark(AdminId::kLabCa, false);
    record_setup_step(run, out, "ca_store", "fail", json::object(),
                      file.error() + ": the system store is left as it is", std::string("tavrel setup"));
    return;
  }
  if (!checked || !*file || (**file).pem() != *checked) {
    if (run.admin) run.admin->mark(AdminId::kLabCa, false);
    record_setup_step(run, out, "ca_store", "fail", json::object(),
                      shown.string() + " is no longer the lab CA that was pinned: the system store is left as it is",
                      std::string("tavrel setup"));
    return;
  }
  const std::string& pem = (**file).pem();
  const std::filesystem::path& path = (**file).path();
  if (lab_ca_trusted(host, store, pem) == true) {
    const bool by_batch = run.admin && run.admin->succeeded.contains(AdminId::kLabCa);
    if (run.admin) run.admin->mark(AdminId::kLabCa, true);
    if (by_batch) record_setup_step(run, out, "ca_store", "done", json::object(), kTrusted);
    else record_setup_step(run, out, "ca_store", "skip", json::object(), "the lab CA is already trusted by the system");
    return;
  }
  auto command = lab_ca_trust_command(store, path, pem);
  if (!command) {
    out.emit_warning("unknown trust store: add " + path.string() + " to your system's trusted CAs yourself");
    record_setup_step(run, out, "ca_store", "skip", json::object(), "no known system trust store on this machine");
    return;
  }
  if (!run.admin) run.admin = AdminBatch{};
  AdminBatch& batch = *run.admin;
  const std::string script = *lab_ca_admin_script(store, path, pem);
  if (anchor_store(store)) {
    // The program's own run goes through the same checked copy as the batch and the person's.
    const std::string own_run = interactive_sudo(checked_root_commands(store, path, pem).sudo_command);
    if (out.is_json() && !(batch.mode == ElevationMode::kPolkit && !batch.failed)) {
      out.emit_action("trust the lab CA in a terminal", json{{"command", *command}});
      return left_to_person(out, run, *command);
    }
    out.emit_keyed_step("ca.trusting", json{{"command", *command}}, "trusting the lab CA: " + *command);
    const bool done = run_admin_step(batch, out, host, AdminId::kLabCa, script,
                                     [&] { return run_shell_attached(host.runner, host.windows, own_run); });
    if (done) {
      batch.mark(AdminId::kLabCa, true);
      record_setup_step(run, out, "ca_store", "done", json::object(), kTrusted);
      return;
    }
    out.emit_warning("the CA was not added to the system store: run " + *command);
    return left_to_person(out, run, *command);
  }
  const bool covered = batch_covers(batch, AdminId::kLabCa);
  if (!covered) {
    out.emit_keyed_step("ca.windows_dialog", json::object(),
                        "Windows will ask you to confirm installing the \"Tavrel lab CA\" certificate: choose Yes");
    out.emit_keyed_step("ca.trusting", json{{"command", *command}}, "trusting the lab CA: " + *command);
  }
  batch.record(AdminId::kLabCa, script);
  std::string reason = "the administrator PowerShell did not add it";
  if (batch.mode == ElevationMode::kUac && batch.failed) {
    reason = "the administrator approval was declined or failed earlier in this run";
  } else if (covered) {
    run_admin_batch(batch, out, host, AdminId::kLabCa);
  } else {
    if (batch.mode == ElevationMode::kSudo) announce_sudo_once(batch, out, host);
    auto status = host.runner.run_attached_status("certutil", {"-user", "-addstore", "Root", path.string()});
    if (!status) {
      reason = "certutil could not be started";
    } else if (status->signaled) {
      reason = "certutil ended without an exit code";
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08x", static_cast<std::uint32_t>(status->exit_code));
      reason = std::string("certutil exited 0x") + hex;
    }
  }
  if (lab_ca_trusted(host, store, pem) == true) {
    batch.mark(AdminId::kLabCa, true);
    record_setup_step(run, out, "ca_store", "done", json::object(), kTrusted);
    return;
  }
  out.emit_warning("the certificate was not installed (" + reason +
                   "; the Windows dialog was declined or did not appear): run " + *command + " and choose Yes");
  left_to_person(out, run, *command);
}

}  // namespace tavrel
