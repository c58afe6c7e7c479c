// The fleet enrolment of a local VM and the checks of the VM commands around it.

#include "cli/src/vm/enrol/enrol_vm.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/vm/enrol/agent_install.hpp"
#include "cli/src/vm/enrol/fleet_host.hpp"
#include "cli/src/vm/enrol/guest_rename.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "devkit/src/powershell/fleet_agent.hpp"

namespace tavrel::eph {

namespace {

using nlohmann::json;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kIdentityLimit = 90 * kDay;       // 7,776,000
constexpr std::int64_t kRenewAhead = 30 * kDay;          // 2,592,000
constexpr std::int64_t kCredentialLife = 12 * kDay;      // 1,036,800
constexpr std::int64_t kWarnBefore = 3 * kDay;           // 259,200

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
  return a - b;
}

std::int64_t as_signed(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                     : static_cast<std::int64_t>(value);
}

bool is_existing(EnrolDecision d) { return d != EnrolDecision::kReplace && d != EnrolDecision::kEnrol; }

// Whether the agent's latest run failed because the registry rejected its credentials.
bool credentials_rejected(const EnrolContext& ctx) {
  auto output = ctx.run(agent_activity_script());
  if (!output) return false;
  const auto activity = parse_agent_activity(*output);
  if (!activity || describe_service_problem(activity->first)) return false;
  const auto& run = activity->first.run;
  return run && run->state == "failed" && run->error.contains("registry credentials rejected");
}

json result_of(const EphEnrolment& record, std::string_view action) {
  return {{"state", "enrolled"},   {"action", action},          {"host", record.host},
          {"env", record.env},     {"domain", record.domain},   {"expires_at", record.expires_at},
          {"installed", record.installed}};
}

json finish_enrolment(Output& out, EnrolContext& ctx, const EphEnrolment& record, std::string_view action,
                      std::int64_t now) {
  const std::int64_t left = saturating_sub(saturating_add(record.created_at, kIdentityLimit), now);
  if (left < kWarnBefore) {
    out.emit_warning(record.host + "'s eph identity reaches its 90-day limit in " + std::to_string(left > 0 ? left / 3600 : 0) +
                     " hours: run tavrel vm up again after that to enrol under a new one (the site keeps its name)");
  }
  json result = result_of(record, action);
  if (ctx.renamed) {
    result["renamed"] = std::move(*ctx.renamed);
    ctx.renamed.reset();
  }
  return result;
}

// A new identity for the VM: the old host released, the guest purged and enrolled, renamed,
// joined and its agent installed.
std::expected<EphEnrolment, CommandError> take_new_identity(Output& out, EnrolContext& ctx, PortalClient& client,
                                                            const std::optional<std::string>& old_host,
                                                            const std::map<std::string, std::string>& apps) {
  emit_enrol_step(out, ctx, "vm.eph_identity", json::object(), "asking the portal for the VM's identity in the ov fleet");
  const EphIdentity identity =
      TAVREL_TRY(send_portal_change_read_by(client, PortalChange{ChangeMethod::kPost, kEphPath}, decode_eph_identity));
  if (old_host) {
    if (auto released = release_fleet_host(client, *old_host); !released) {
      out.emit_warning("the old eph host " + *old_host + " could not be removed (" + released.error().message +
                       "): it ends by itself");
    }
  }
  remove_eph_enrolment(ctx.held, ctx.root);
  TAVREL_TRY(ctx.run(powershell::purge_agent_identity_script()));
  emit_enrol_step(out, ctx, "vm.eph_enrolling", {{"host", identity.host}},
                  "making the VM's host key and asking to join as " + identity.host);
  // The robot travels on standard input only: its user name and password, nothing else.
  JsonWithSecrets body;
  const std::string password = body.slot(identity.robot.password);
  const StandardInput robot =
      StandardInput().json(body.dumped(json{{"password", password}, {"username", identity.robot.username}}.dump()));
  const GuestAnswer printed = TAVREL_TRY(ctx.run(powershell::enrol_agent_script(identity.bootstrap_host_yaml, std::nullopt), robot));
  // The devkit's reader answers a key it checked, or its own words of refusal.
  auto key = powershell::parse_agent_host_key(GuestReader::for_checked_reader(printed));
  if (!key) return fail(exit_code::kUnexpected, "enrollment: " + key.error());
  EphEnrolment record;
  record.host = identity.host;
  record.env = identity.env;
  record.domain = identity.domain;
  record.host_key = *key;
  record.created_at = as_signed(identity.created_at);
  record.expires_at = as_signed(identity.expires_at);
  record.installed = false;
  TAVREL_TRY_VOID(write_eph_enrolment(ctx.held, ctx.root, record));
  TAVREL_TRY_VOID(rename_guest_computer(out, ctx, record.host));
  TAVREL_TRY_VOID(join_fleet(out, ctx, client, record, apps));
  return record;
}

// Renews the registration of an installed host and takes the fleet's new expiry.
std::expected<std::string, CommandError> redeclare(Output& out, EnrolContext& ctx, PortalClient& client,
                                                   EphEnrolment& record, const std::map<std::string, std::string>& apps,
                                                   const std::vector<std::string>& install) {
  TAVREL_TRY(put_fleet_join(client, record.host, EphJoinRequest{record.host_key, apps, install}));
  std::string host_file = TAVREL_TRY(wait_for_fleet_registration(out, ctx, client, record.host));
  if (auto status = TAVREL_TRY(read_fleet_status(client, record.host))) {
    record.expires_at = as_signed(status->expires_at);
    TAVREL_TRY_VOID(write_eph_enrolment(ctx.held, ctx.root, record));
  }
  return host_file;
}

// The enrolment of one VM, under the VM's lock from the read of its record to the last write.
std::expected<EnrolContext, CommandError> context_for(const EnrolAccess& access, std::string_view name,
                                                      const GuestCredential& credential, std::uint32_t minutes) {
  VmLock held = TAVREL_TRY(lock_vm(access.root, name));
  EnrolContext ctx{std::move(held), access.hypervisor, access.root, std::string(name), credential, minutes, {}, {}, {}};
  if (access.restore_guest_access) {
    ctx.restore_guest_access = [restore = access.restore_guest_access, n = std::string(name), credential, minutes] {
      return restore(n, credential, minutes);
    };
  }
  return ctx;
}

std::expected<PortalClient, CommandError> client_for(const EnrolAccess& access) {
  return portal_client(access.config_dir, access.env, PortalHost{access.clock, access.http});
}

}  // namespace

std::pair<bool, std::int64_t> identity_is_current(const EphEnrolment& record, const EphStatus& status, std::int64_t now) {
  const std::int64_t target = std::min(saturating_add(record.created_at, kIdentityLimit), saturating_add(now, kRenewAhead));
  const bool current = target > saturating_add(now, kDay) && as_signed(status.expires_at) > now;
  return {current, target};
}

EnrolDecision decide_enrolment(const std::optional<EphEnrolment>& record, const std::optional<std::string>& guest_host,
                               const std::optional<EphStatus>& status, std::int64_t now) {
  if (!record) return EnrolDecision::kEnrol;
  const bool same_host = guest_host && ascii_iequal(*guest_host, record->host);
  if (same_host && !status) return EnrolDecision::kEnrol;
  if (!same_host) return EnrolDecision::kReplace;
  const auto [current, target] = identity_is_current(*record, *status, now);
  if (!current) return EnrolDecision::kReplace;
  if (status->state == "failed" || status->state == "reserved") return EnrolDecision::kRegisterAgain;
  if (status->state == "registering") return EnrolDecision::kAwaitRegistration;
  if (status->state == "registered") {
    if (record->installed) {
      return saturating_sub(target, as_signed(status->expires_at)) <= kDay ? EnrolDecision::kKeep : EnrolDecision::kRenew;
    }
    return status->host_yaml ? EnrolDecision::kInstall : EnrolDecision::kReplace;
  }
  return EnrolDecision::kReplace;
}

std::expected<std::optional<std::string>, CommandError> read_guest_fleet_host(const EnrolContext& ctx) {
  const GuestAnswer output = TAVREL_TRY(ctx.run(powershell::agent_host_key_script()));
  const auto lines = GuestReader::lines(output);
  if (lines.empty() || lines.front() == "none") return std::optional<std::string>{};
  // The host goes into the portal's paths and the messages: a plain name alone, else no host.
  return lines.front().checked(GuestWord::kPlainName);
}

std::expected<EnrolDecision, CommandError> check_registry_credentials(const EnrolContext& ctx,
                                                                      const std::optional<EphEnrolment>& record,
                                                                      const std::optional<EphStatus>& status,
                                                                      std::int64_t now,
                                                                      const std::optional<std::string>& renew_fleet,
                                                                      EnrolDecision decision) {
  const bool applies = record && record->installed && status &&
                       saturating_sub(now, record->created_at) >= kCredentialLife && status->host == record->host &&
                       status->state == "registered";
  const bool rejected = applies && credentials_rejected(ctx);
  if (renew_fleet) {
    if (rejected && *renew_fleet == record->host) return EnrolDecision::kReplace;
    return fail(exit_code::kRefused, "No matching expired Fleet credentials confirmed");
  }
  if (rejected) {
    return fail(with_next_hint(
        new_command_error(exit_code::kIncomplete,
                          "The registry rejected the VM credentials after their 12-day lifetime. Renewing the Fleet "
                          "identity restarts Windows."),
        shown_command({"tavrel", "vm", "up", "--name", ctx.name, "--renew-fleet", record->host})));
  }
  return decision;
}

std::expected<json, CommandError> enrol_vm_in_fleet(Output& out, EnrolContext& ctx, PortalClient& client,
                                                    const std::map<std::string, std::string>& apps,
                                                    const std::optional<std::string>& renew_fleet, std::int64_t now) {
  auto capability = send_portal_read(client, PortalRead::get(kEphPath));
  if (!capability) return json{{"state", "off"}};
  auto enabled = decode_eph_capability(*capability);
  if (!enabled || !*enabled) return json{{"state", "off"}};

  std::optional<EphEnrolment> record = read_eph_enrolment(ctx.root, ctx.name);
  const std::optional<std::string> guest_host = TAVREL_TRY(read_guest_fleet_host(ctx));
  std::optional<EphStatus> status;
  if (record && guest_host && ascii_iequal(*guest_host, record->host)) status = TAVREL_TRY(read_fleet_status(client, record->host));
  EnrolDecision decision = decide_enrolment(record, guest_host, status, now);
  decision = TAVREL_TRY(check_registry_credentials(ctx, record, status, now, renew_fleet, decision));

  if (is_existing(decision)) {
    TAVREL_TRY_VOID(rename_guest_computer(out, ctx, record->host));
    std::string action;
    switch (decision) {
      case EnrolDecision::kKeep:
        action = "unchanged";
        break;
      case EnrolDecision::kRenew: {
        action = "renewed";
        TAVREL_TRY(redeclare(out, ctx, client, *record, apps, {}));
        break;
      }
      case EnrolDecision::kInstall:
        action = "installed";
        TAVREL_TRY_VOID(install_fleet_agent(out, ctx, *record, *status->host_yaml, apps));
        break;
      case EnrolDecision::kRegisterAgain:
        action = "registered again";
        TAVREL_TRY_VOID(join_fleet(out, ctx, client, *record, apps));
        break;
      default: {
        action = "registered";
        const std::string host_file = TAVREL_TRY(wait_for_fleet_registration(out, ctx, client, record->host));
        TAVREL_TRY_VOID(install_fleet_agent(out, ctx, *record, host_file, apps));
        break;
      }
    }
    return finish_enrolment(out, ctx, *record, action, now);
  }
  const std::string action = !record && !guest_host ? "enrolled" : "enrolled again";
  const std::optional<std::string> old_host =
      decision == EnrolDecision::kReplace && record ? std::optional<std::string>(record->host) : std::nullopt;
  const EphEnrolment made = TAVREL_TRY(take_new_identity(out, ctx, client, old_host, apps));
  return finish_enrolment(out, ctx, made, action, now);
}

json ensure_vm_enrolled(const EnrolAccess& access, std::string_view name, const GuestCredential& credential,
                        std::uint32_t minutes, const std::optional<std::string>& renew_fleet) {
  const std::string vm(name);
  Output& out = access.out;
  const auto record = read_vm_record(access.root, name);
  if (!record) return {{"state", "skipped"}, {"why", vm + " is not recorded"}};
  auto ctx = context_for(access, name, credential, minutes);
  std::expected<json, CommandError> outcome = [&]() -> std::expected<json, CommandError> {
    if (!ctx) return std::unexpected(ctx.error());
    PortalClient client = TAVREL_TRY(client_for(access));
    return enrol_vm_in_fleet(out, *ctx, client, record->apps, renew_fleet,
                             static_cast<std::int64_t>(now_unix(access.env)));
  }();
  if (outcome) return *outcome;
  CommandError error = std::move(outcome.error());
  if (ctx && !ctx->step.empty()) {
    if (!error.data) {
      error.data = json{{"step", ctx->step}};
    } else if (error.data->is_object()) {
      (*error.data)["step"] = ctx->step;
    }
    ctx->step.clear();
  }
  out.emit_warning("the VM is up but not enrolled in the ov fleet: " + error.message);
  json step = nullptr;
  if (error.data && error.data->is_object() && error.data->contains("step")) step = (*error.data)["step"];
  return {{"state", "failed"},
          {"error", error.message},
          {"step", step},
          {"next", error.next.value_or(shown_command({"tavrel", "vm", "up", "--name", vm}))}};
}

std::expected<std::pair<EphEnrolment, std::string>, CommandError> declare_fleet_apps(
    const EnrolAccess& access, std::string_view name, const GuestCredential& credential, std::uint32_t minutes,
    const std::map<std::string, std::string>& apps, const std::vector<std::string>& install) {
  EnrolContext ctx = TAVREL_TRY(context_for(access, name, credential, minutes));
  auto record = read_eph_enrolment(ctx.root, name);
  if (!record || !record->installed) return fail(exit_code::kUnexpected, "the VM: is not enrolled in the ov fleet");
  PortalClient client = TAVREL_TRY(client_for(access));
  std::string host_file = TAVREL_TRY(redeclare(access.out, ctx, client, *record, apps, install));
  return std::make_pair(std::move(*record), std::move(host_file));
}

std::expected<EphEnrolment, CommandError> renew_fleet_registration(const EnrolAccess& access, std::string_view name,
                                                                   const GuestCredential& credential,
                                                                   std::uint32_t minutes,
                                                                   const std::map<std::string, std::string>& apps) {
  auto declared = TAVREL_TRY(declare_fleet_apps(access, name, credential, minutes, apps, {}));
  return std::move(declared.first);
}

VmDone guard_vm_repair(const std::filesystem::path& root, const std::filesystem::path& config_dir, std::string_view name,
                       const std::optional<std::string>& try_host) {
  if (try_host) {
    auto record = read_eph_enrolment(root, name);
    if (!record || record->host != *try_host || !record->installed) {
      return fail(exit_code::kRefused, "Fleet identity does not match the selected VM");
    }
  }
  const std::string vm_name(name);
  // A run of one service against the site works on the VM as much as a product's run.
  const std::vector<std::string> products = live_run_products(config_dir, vm_name, true);
  if (!products.empty()) {
    return fail(with_next_hint(new_command_error(exit_code::kRefused, products.front() + " is running on " + vm_name +
                                                                          ". Stop development before repairing the VM."),
                               shown_dev_command(products.front(), {"--target", "site", "--vm", vm_name, "--status"})));
  }
  return {};
}

json mark_failed_enrolment(json answer) {
  json* target = &answer;
  if (answer.is_object() && answer.contains("vm") && answer["vm"].is_object()) target = &answer["vm"];
  if (!target->is_object()) return answer;
  const json eph = target->value("eph", json());
  if (!eph.is_object() || eph.value("state", json()) != "failed") return answer;
  const json next = eph.value("next", json());
  const std::string step = next.is_string() ? next.get<std::string>() : std::string("tavrel vm up");
  (*target)["enrolled"] = false;
  if (target->contains("site") && (*target)["site"].is_object()) (*target)["site"]["enrolled"] = false;
  (*target)["next"] = step;
  return answer;
}

}  // namespace tavrel::eph
