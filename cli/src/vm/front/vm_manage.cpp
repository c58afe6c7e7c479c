// `vm list`, `vm users`, `vm stop` and `vm rm`.

#include "cli/src/vm/front/vm_manage.hpp"

#include <optional>
#include <thread>
#include <vector>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/site/site_record.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/vm/core/vm_lifecycle.hpp"
#include "cli/src/vm/core/vm_select.hpp"
#include "cli/src/vm/up/site_users.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;
using nlohmann::json;

namespace {

// The contains check has to come before `j[key]`: on a const json object, operator[] with an
// absent key is undefined behaviour, not an insertion. A non-object, a missing key and a value of
// another type, such as an "ipv4" of null, all give the fallback.
std::string text_member(const json& j, const char* key, std::string fallback = {}) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return fallback;
}

// The value comes back as JSON text, so the number 4096 gives "4096" and a string would keep its
// quotes. A missing member reads the same as an explicit null.
std::string json_member(const json& j, const char* key) {
  if (j.is_object() && j.contains(key)) return j[key].dump();
  return "null";
}

// Right-aligns a number: "512" at width 6 gets three spaces in front. The size test also keeps the
// unsigned subtraction from wrapping; text that is too long is returned whole and shifts the rest
// of its line.
std::string pad_left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Joins one stored record with the hypervisor's answer about it. When the hypervisor has no status
// for the name, the entry is still built: state "missing", running false, ipv4 null, and the sizes
// from the record.
json list_entry(Hypervisor& hypervisor, const std::filesystem::path& root, const VmRecord& record, bool qcow2) {
  const std::optional<VmStatus> status = hypervisor.status(record.name);
  json entry{{"name", record.name},
             {"variant", record.variant},
             {"hypervisor", record.hypervisor},
             {"state", status ? status->state : std::string("missing")},
             {"running", status && status->running},
             {"ipv4", status && status->ipv4 ? json(*status->ipv4) : json(nullptr)},
             {"memory_mib", record.memory_mib},
             {"cpus", record.cpus},
             {"overlay", record.overlay}};
  auto newer = pending_download_message(root, record.variant, qcow2);
  entry["newer_image"] = newer ? json(*newer) : json(nullptr);
  // An unknown answer leaves the key out instead of writing false, because `render_vm_list` warns
  // about a silent Windows on an explicit false.
  if (status && status->responding != Tristate::kUnknown) entry["responding"] = status->responding == Tristate::kYes;
  return entry;
}

// The name of a stop: --name when given, else the bare NAME; the grammar keeps them apart.
std::expected<std::string, CommandError> stop_name(const Matches& m) {
  // The grammar lets both forms be absent, so a stop without any name is refused here, with a
  // usage error.
  if (auto name = m.value("name")) return *name;
  if (auto vm = m.value("vm")) return *vm;
  return std::unexpected(usage_error("the following required argument was not provided: vm (or --name)"));
}

void warn_fleet_host_kept(Output& out, const std::filesystem::path& root, std::string_view name,
                          std::string_view reason) {
  // The host name is read from the enrolment record again, so this has to run before
  // `delete_eph_enrolment`; afterwards the message would start with an empty host.
  auto record = read_eph_enrolment(root, name);
  const std::string host = record ? record->host : std::string();
  out.emit_warning(host + "'s eph host could not be removed (" + std::string(reason) +
                   "): it ends by itself within days");
}

// Releases the VM's fleet host and deletes its local enrolment record; never fails.
void release_fleet_host(const VmLock& held, VmContext& vm, const std::filesystem::path& root) {
  const std::string& name = held.name();
  auto enrolment = read_eph_enrolment(root, name);
  // A VM without an enrolment record has no host to release, so no portal client is built for it.
  if (!enrolment) return;
  auto client = portal_client(vm.run.config_dir, vm.env(), PortalHost{vm.run.services.clock, vm.run.services.http});
  if (!client) {
    warn_fleet_host_kept(vm.out(), root, name, client.error().message);
  } else if (auto removed = remove_fleet_host(*client, *enrolment); !removed) {
    warn_fleet_host_kept(vm.out(), root, name, removed.error().message);
  }
  // Reached after a success and after both warnings alike: a portal that cannot be reached must
  // not keep the VM from being removed.
  delete_eph_enrolment(held, root);
}

}  // namespace

// The restart question runs beside the listing, so both use `hypervisor` at the same time; its
// implementation must allow `host_restart_pending` to run while `disk_is_qcow2` and `status` are
// called.
json list_vms(Hypervisor& hypervisor, const std::filesystem::path& root) {
  // Declared outside the block because the thread writes it through a reference. It may be read
  // only after the closing brace, where the jthread's destructor has joined; that join also
  // happens when the listing throws.
  std::optional<std::vector<std::string>> restart;
  json answer;
  {
    auto ask = guarded_thread<std::jthread>("the restart question", [&hypervisor, &restart] { restart = hypervisor.host_restart_pending(); });
    // Asked once for the whole list, since the answer belongs to the hypervisor and not to a
    // single VM.
    const bool qcow2 = hypervisor.disk_is_qcow2();
    json vms = json::array();
    for (const VmRecord& record : list_vm_records(root)) vms.push_back(list_entry(hypervisor, root, record, qcow2));
    answer = json{{"vms", std::move(vms)}, {"dir", root.string()}};
  }
  // No answer leaves both keys out, which a reader can tell apart from an empty list of reasons:
  // that one gives "reboot_pending" false.
  if (restart) {
    answer["reboot_pending"] = !restart->empty();
    answer["reboot_reasons"] = *restart;
  }
  return answer;
}

// Works from the JSON entry alone, so each member is checked before use and a malformed entry
// still gives a line. With memory_mib 8192 and cpus 4 the middle reads "  8192 MiB  4 vCPU", and a
// null ipv4 shows as "-".
std::string render_vm_list(const json& entry) {
  std::string out = pad_right(text_member(entry, "name"), 24) + " " + pad_right(text_member(entry, "state"), 10) +
                    " " + pad_right(text_member(entry, "variant"), 12) + " " +
                    pad_left(json_member(entry, "memory_mib"), 6) + " MiB " + pad_left(json_member(entry, "cpus"), 2) +
                    " vCPU  " + text_member(entry, "ipv4", "-") + "\n";
  if (entry.is_object() && entry.contains("newer_image") && entry["newer_image"].is_string()) {
    out += "  warning: " + entry["newer_image"].get<std::string>() + "\n";
  }
  if (entry.is_object() && entry.contains("name") && entry["name"].is_string() && entry.contains("responding") &&
      entry["responding"].is_boolean() && !entry["responding"].get<bool>()) {
    out += "  warning: its Windows does not answer: " + restart_hint(entry["name"].get<std::string>()) + "\n";
  }
  return out;
}

std::string list_text(const json& answer) {
  // The shape is tested from the outside in, so a malformed answer gives the same hint as an empty
  // list and nothing below indexes a missing member.
  if (!answer.is_object() || !answer.contains("vms") || !answer["vms"].is_array() || answer["vms"].empty()) {
    return "no VM yet: tavrel vm up\n";
  }
  std::string out;
  for (const json& entry : answer["vms"]) out += render_vm_list(entry);
  return out;
}

std::expected<json, CommandError> stop_vm(Hypervisor& hypervisor, const std::filesystem::path& root,
                                          std::string_view name) {
  const VmRecord record = TAVREL_TRY(require_vm_record(root, name));
  bool stopped = false;
  // A VM that is off or unknown to the hypervisor is no error: it is left alone and answered with
  // "stopped" false. When the shutdown call fails, its error is returned instead of an answer.
  if (auto status = hypervisor.status(record.name); status && status->running) {
    TAVREL_TRY_VOID(hypervisor.shutdown(record.name));
    stopped = true;
  }
  return json{{"name", record.name}, {"stopped", stopped}};
}

std::expected<json, CommandError> remove_vm_and_files(const VmLock& held, Output& out, Hypervisor& hypervisor,
                                                      const std::filesystem::path& root) {
  // The record is read before anything is removed because its name and base are still needed for
  // the steps and the answer after the removal. A failed removal returns here at once and leaves
  // the desired state in place.
  const VmRecord record = TAVREL_TRY(require_vm_record(root, held.name()));
  TAVREL_TRY_VOID(remove_vm_and_dir(held, out, hypervisor, root));
  std::error_code ec;
  // The error code is ignored on purpose: a VM may have no desired state, and the VM itself is
  // already gone by now.
  std::filesystem::remove(desired_state_path(root, record.name), ec);
  drop_set_aside_site_users(held, hypervisor, root);
  return json{{"name", record.name}, {"removed", true}, {"base_kept", record.base}};
}

std::expected<void, CommandError> remove_fleet_host(PortalClient& client, const EphEnrolment& enrolment) {
  // The host goes into the path as one encoded segment: a recorded value never reaches another route.
  const std::string path = TAVREL_TRY(request_path("/api/devvm/eph/{}", {{enrolment.host, "fleet host"}}));
  // Nothing of the answer is read: the portal and the fleet's pipeline remove the host later.
  return send_portal_change_unread(client, {ChangeMethod::kDelete, path});
}

void add_users_args(Command& users) {
  users.with_arg(Arg::positional_arg("name", "NAME", "The VM's name (default: your only VM)"))
      .with_arg(Arg::flag("no_check", "no-check",
                          "Leave out the site check (warning, fix, hint, trusted: null): the users at once, the check "
                          "apart (#883)"));
}

// The two ways to name the VM exclude each other, but neither is marked as required; `stop_name`
// covers the case where both are absent.
void add_stop_args(Command& stop) {
  stop.with_arg(Arg::positional_arg("vm", "NAME", "The VM's name (tavrel vm list)").with_conflicts({"name"}))
      .with_arg(Arg::option("name", "name", "NAME", "The VM's name, as `tavrel vm up --name` takes it (in place of NAME)"));
}

// The name is required here, while `vm users` falls back to the only VM: a removal should never
// pick its target by itself.
void add_rm_args(Command& rm) {
  rm.with_arg(Arg::positional_arg("name", "NAME", "The VM's name (tavrel vm list)").with_required());
}

Outcome run_vm_list(const Matches&, VmContext& vm) {
  const std::filesystem::path root = TAVREL_TRY(vm.require_root());
  const json answer = list_vms(vm.hypervisor, root);
  return vm.out().emit_result(answer, list_text(answer));
}

Outcome run_vm_users(const Matches& m, VmContext& vm) {
  const std::filesystem::path root = TAVREL_TRY(vm.require_root());
  const std::string name = TAVREL_TRY(pick_vm(root, m.value("name")));
  const auto kept = TAVREL_TRY(read_kept_site_users(vm.hypervisor, root, name));
  // Stays empty when no site users are kept, which `check_vm_site` receives as a different case
  // from a list without entries.
  std::optional<std::vector<SiteUserView>> users;
  if (kept) users = site_user_views(*kept);
  const GuestRecord record = TAVREL_TRY(check_vm_site(vm.hypervisor, root, name, !m.flag("no_check"), users));
  return vm.out().emit_result(record, render_site_users(record.read()));
}

Outcome run_vm_stop(const Matches& m, VmContext& vm) {
  // The name is settled before the root is asked for, so a usage error is reported first.
  const std::string name = TAVREL_TRY(stop_name(m));
  const std::filesystem::path root = TAVREL_TRY(vm.require_root());
  const json answer = TAVREL_TRY(stop_vm(vm.hypervisor, root, name));
  return vm.out().emit_result(answer, name + " stopping\n");
}

Outcome run_vm_rm_with(const Matches& m, VmContext& vm, const ForgetSiteCertificate& forget) {
  const std::string name = TAVREL_TRY(required_value(m, "name"));
  const std::filesystem::path root = TAVREL_TRY(vm.require_root());
  // Nothing is released for a VM without its record: the refusal below would leave it running
  // without its fleet host and its site's trust.
  TAVREL_TRY(require_vm_record(root, name));
  // From the look at the record to the removal of the last file: the word's own hold, shared.
  const VmLock held = TAVREL_TRY(vm.lock(name));
  // This step and the next run under the lock and cannot stop the removal: failures of the portal
  // become warnings, and `forget` answers with a JSON object in place of an error.
  release_fleet_host(held, vm, root);
  // Held back until the files are removed, since the answer it belongs to exists only when
  // `remove_vm_and_files` succeeds.
  json site_ca = forget(vm, name);
  json answer = TAVREL_TRY(remove_vm_and_files(held, vm.out(), vm.hypervisor, root));
  answer["site_ca"] = std::move(site_ca);
  return vm.out().emit_result(answer, name + " removed (the pulled image stays)\n");
}

}  // namespace tavrel
