// The local VMs' folders, the readers of their records and the writers that replace them whole.

#include "cli/src/vm/core/vm_records.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/vm/core/vm_lock.hpp"

namespace tavrel {

namespace {

using records::Node;
using records::ObjectReader;
using Form = ObjectReader::Form;

// Keeps each value as any string, without the one-word rule of `read_recorded_versions`; the
// desired state's `apps` are read this way.
std::optional<std::map<std::string, std::string>> read_string_map(const Node& node) {
  return records::decode_map(node, [](const Node& n) { return records::decode<std::string>(n); });
}

// A version the record holds, as a guest's agent told it (or an image's manifest): read back as
// the guest's text it was, and kept only as a word of its own, the one form the program writes.
std::optional<std::string> read_recorded_version(const Node& node) {
  auto text = records::decode<std::string>(node);
  if (!text) return std::nullopt;
  // The text goes back through the guest reader rather than being trusted for having been stored,
  // so a value edited in the file meets the same token rule as any other guest text.
  auto word = GuestReader::kept(std::move(*text)).checked(GuestWord::kToken);
  // The failure is reported on the node, so the message can say where in the record it lies, and
  // the empty result makes the enclosing decoder fail as well.
  if (!word) node.fail("a version that is no word of its own");
  return word;
}

// One version that breaks the rule fails the whole map, and with it the record: a VM is not shown
// with some of its applications missing.
std::optional<std::map<std::string, std::string>> read_recorded_versions(const Node& node) {
  return records::decode_map(node, read_recorded_version);
}

std::optional<VmRecord> decode_vm_record(const Node& node) {
  ObjectReader r(node, "VmRecord", Form::object_or_array);
  VmRecord v;
  v.name = r.required<std::string>("name");
  v.variant = r.required<std::string>("variant");
  v.hypervisor = r.required<std::string>("hypervisor");
  v.base = r.required<std::string>("base");
  v.overlay = r.required<std::string>("overlay");
  v.memory_mib = r.required<std::uint64_t>("memory_mib");
  v.cpus = r.required<std::uint32_t>("cpus");
  // `write_vm_record` leaves `apps` out when it is empty, so its absence has to read back as an
  // empty map and not as a broken record.
  v.apps = r.defaulted("apps", std::map<std::string, std::string>{}, read_recorded_versions);
  return r.finish(std::move(v));
}

std::optional<VmCheckpoint> decode_checkpoint(const Node& node) {
  ObjectReader r(node, "Checkpoint", Form::object_or_array);
  VmCheckpoint c;
  c.name = r.required<std::string>("name");
  c.taken_at = r.required<std::int64_t>("taken_at");
  c.kind = r.required<std::string>("kind");
  return r.finish(std::move(c));
}

std::optional<SavedApp> decode_saved(const Node& node) {
  ObjectReader r(node, "Saved", Form::object_or_array);
  SavedApp s;
  // Both ends of the update pass the version rule, since either can come from a guest and end up
  // in a message.
  s.version = r.required("version", read_recorded_version);
  s.to = r.required("to", read_recorded_version);
  s.at = r.required<std::int64_t>("at");
  // The writer puts `repair` in the file only when it is true, so a missing one means false.
  s.repair = r.defaulted("repair", false);
  return r.finish(std::move(s));
}

std::optional<RollbackRecord> decode_rollback(const Node& node) {
  ObjectReader r(node, "RollbackRecord", Form::object_or_array);
  RollbackRecord rec;
  // Two optionals, two meanings: the outer one is empty when decoding failed, the inner one when
  // the record has no checkpoint. An explicit null therefore gives a filled outer and an empty
  // inner and the record stands, while a malformed checkpoint gives an empty outer and the record
  // is refused.
  rec.checkpoint = r.defaulted("checkpoint", std::optional<VmCheckpoint>{}, [](const Node& n) -> std::optional<std::optional<VmCheckpoint>> {
    if (n.value().is_null()) return std::optional<VmCheckpoint>{};
    auto c = decode_checkpoint(n);
    if (!c) return std::nullopt;
    return std::optional<VmCheckpoint>(std::move(*c));
  });
  rec.local_only = r.defaulted("local_only", false);
  rec.apps = r.defaulted("apps", std::map<std::string, SavedApp>{}, [](const Node& n) {
    return records::decode_map(n, decode_saved);
  });
  // Like `local_only`, written only when true; a new flag added here needs a default too, or the
  // records already on disk stop reading.
  rec.unfinished = r.defaulted("unfinished", false);
  return r.finish(std::move(rec));
}

std::optional<EphEnrolment> decode_eph(const Node& node) {
  ObjectReader r(node, "EphEnrolment", Form::object_or_array);
  EphEnrolment e;
  e.host = r.required<std::string>("host");
  e.env = r.required<std::string>("env");
  e.domain = r.required<std::string>("domain");
  e.host_key = r.required<std::string>("host_key");
  e.created_at = r.required<std::int64_t>("created_at");
  e.expires_at = r.required<std::int64_t>("expires_at");
  // An enrolment without the flag counts as not finished, which `vm_is_enrolled` then answers as
  // false.
  e.installed = r.defaulted("installed", false);
  return r.finish(std::move(e));
}

// Indented with two spaces, in the record's own key order.
std::string record_text(const nlohmann::ordered_json& j) {
  // Non-ASCII text is kept as UTF-8, and bytes that are not valid UTF-8 become the replacement
  // character instead of making `dump` throw. That swap is silent, which is why `write_vm_record`
  // checks its paths before it gets here.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<DesiredState> decode_desired(const Node& node) {
  // Read leniently: a member this program does not know is passed over (and gone once the file
  // is written again); a member given twice or of the wrong type is still refused.
  ObjectReader r(node, "DesiredState");
  DesiredState d;
  d.windows = r.optional<std::string>("windows");
  // The bound is checked while reading, so later arithmetic needs no overflow check: 16384 GiB
  // passes and is 16777216 MiB or 2^44 bytes, far inside 64 bits, while 16385 is refused with a
  // message.
  d.memory_gib = r.optional("memory_gib", [](const Node& n) -> std::optional<std::uint64_t> {
    auto gib = records::decode<std::uint64_t>(n);
    if (gib && *gib > kMaxVmMemoryGib) {
      n.fail("memory_gib above " + std::to_string(kMaxVmMemoryGib));
      return std::nullopt;
    }
    return gib;
  });
  d.cpus = r.optional<std::uint32_t>("cpus");
  d.apps = r.defaulted("apps", std::map<std::string, std::string>{}, read_string_map);
  return r.finish(std::move(d));
}

// The decoder returns an optional of the record; the return type takes its `value_type`, so
// callers get one optional and not two. A missing file, an unreadable one and an invalid one all
// end as none here, so a caller that must tell them apart, as `read_desired_state` does, cannot
// use this.
template <class Fn>
auto read_record_file(const std::filesystem::path& path, Fn&& decode)
    -> std::optional<typename std::invoke_result_t<Fn&, const Node&>::value_type> {
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  auto value = records::read_json_record(*text, std::forward<Fn>(decode));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The names of the folders under `dir` that hold an entry, in the order the system lists them.
std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A folder that does not exist yet is the normal state before the first VM, so it gives an empty
  // list and no error.
  if (ec) return names;
  // Entries of every kind are listed, plain files too, which `desired_vm_names` relies on.
  // Stepping with an error code keeps a listing that fails halfway from throwing; the names
  // gathered so far are returned.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

}  // namespace

std::optional<std::filesystem::path> vm_root_dir(bool windows, const Env& env) {
  // The override is taken as the root itself: no tavrel/devvm is added to it, unlike the per-user
  // folders below.
  if (auto dir = env.get_nonempty("TAVREL_VM_DIR")) return std::filesystem::path(std::string(*dir));
  if (windows) {
    auto local = env.get_nonempty("LOCALAPPDATA");
    // On Windows there is no further fallback: HOME and XDG_CACHE_HOME are not looked at even when
    // they are set.
    if (!local) return std::nullopt;
    return std::filesystem::path(std::string(*local)) / "tavrel" / "devvm";
  }
  if (auto cache = env.get_nonempty("XDG_CACHE_HOME")) return std::filesystem::path(std::string(*cache)) / "tavrel" / "devvm";
  if (auto home = env.get_nonempty("HOME")) return std::filesystem::path(std::string(*home)) / ".cache" / "tavrel" / "devvm";
  return std::nullopt;
}

// The name is joined unchecked. An empty one would give the folder of all VMs and ".." the root
// itself, so `is_vm_name` has to pass before the result is removed or believed.
std::filesystem::path vm_dir(const std::filesystem::path& root, std::string_view name) {
  return root / "vms" / std::string(name);
}

std::filesystem::path vm_record_path(const std::filesystem::path& root, std::string_view name) {
  return vm_dir(root, name) / "vm.json";
}

std::filesystem::path rollback_record_path(const std::filesystem::path& root, std::string_view name) {
  return vm_dir(root, name) / "rollback.json";
}

// Being inside the VM's folder, the marker goes away with it in `remove_vm_dir`.
std::filesystem::path creation_marker_path(const std::filesystem::path& root, std::string_view name) {
  return vm_dir(root, name) / "creating";
}

std::expected<void, CommandError> mark_vm_creation(const VmLock& held, const std::filesystem::path& root) {
  // The path comes from the hold's name, so a marker cannot be written for a VM other than the
  // locked one.
  return write_state_file(creation_marker_path(root, held.name()), "");
}

std::filesystem::path overlay_path(const std::filesystem::path& root, std::string_view name, bool qcow2) {
  return vm_dir(root, name) / (qcow2 ? "disk.qcow2" : "disk.vhdx");
}

std::expected<void, CommandError> remove_vm_dir(const VmLock& held, const std::filesystem::path& root) {
  const std::string_view name = held.name();
  // A name that breaks the rule could be "..", a path or empty: its "folder" is not a VM's.
  if (!is_vm_name(name)) return fail(exit_code::kUnexpected, "cannot remove the folder of " + std::string(name) + ": it is no VM name");
  const std::filesystem::path dir = vm_dir(root, name);
  std::error_code ec;
  remove_tree(dir, ec);
  // A folder already gone is the wanted end state, so a removal that was cut short can be run
  // again.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(exit_code::kUnexpected, "cannot remove " + dir.string() + ": " + ec.message());
  }
  return {};
}

std::string recorded_version_line(std::string_view version) {
  return quote_guest_line(GuestReader::kept(std::string(version)));
}

std::optional<VmRecord> read_vm_record(const std::filesystem::path& root, std::string_view name) {
  // A record copied from another VM's folder, or one naming a path, would have a command act on
  // a VM (or a folder) other than the one it was asked about.
  if (!is_vm_name(name)) return std::nullopt;
  auto record = read_record_file(vm_record_path(root, name), decode_vm_record);
  // For example, a vm.json copied from dev1 into the folder of dev2 still says dev1, and asking
  // for dev2 gives none.
  if (!record || record->name != name) return std::nullopt;
  return record;
}

std::vector<VmRecord> list_vm_records(const std::filesystem::path& root) {
  std::vector<VmRecord> out;
  for (const std::string& name : folder_names(root / "vms")) {
    // Folder names go in as they were listed; `read_vm_record` does the checking, so a stray file
    // or a folder with a broken record is skipped and the rest are still listed.
    if (auto record = read_vm_record(root, name)) out.push_back(std::move(*record));
  }
  // The system lists folders in no set order, so sorting makes the answer repeatable. The
  // comparison is by bytes: vm10 comes before vm2.
  std::stable_sort(out.begin(), out.end(), [](const VmRecord& a, const VmRecord& b) { return a.name < b.name; });
  return out;
}

// The record names no VM of its own; only the folder it lies in ties it to `name`.
std::optional<RollbackRecord> read_rollback_record(const std::filesystem::path& root, std::string_view name) {
  return read_record_file(rollback_record_path(root, name), decode_rollback);
}

// This lies outside the VM's folder, so `remove_vm_dir` leaves it behind and it has to be deleted
// separately.
std::filesystem::path eph_enrolment_path(const std::filesystem::path& root, std::string_view name) {
  return root / "eph" / (std::string(name) + ".json");
}

std::optional<EphEnrolment> read_eph_enrolment(const std::filesystem::path& root, std::string_view name) {
  return read_record_file(eph_enrolment_path(root, name), decode_eph);
}

bool vm_is_enrolled(const std::filesystem::path& root, std::string_view name) {
  auto record = read_eph_enrolment(root, name);
  // Only the finished install counts: `expires_at` is not compared with the clock here.
  return record && record->installed;
}

// A sibling of `vms`, so a VM's desired state outlives the removal of its folder and can exist
// before the VM does.
std::filesystem::path desired_dir(const std::filesystem::path& root) { return root / "desired"; }

std::vector<std::string> desired_vm_names(const std::filesystem::path& root) {
  std::vector<std::string> names;
  for (const std::string& file : folder_names(desired_dir(root))) {
    // The suffix is five characters long, so a file called just ".json" is passed over, having no
    // name left, while "dev.json" gives "dev".
    if (file.size() <= 5 || !file.ends_with(".json")) continue;
    std::string vm = file.substr(0, file.size() - 5);
    if (is_vm_name(vm)) names.push_back(std::move(vm));
  }
  return names;
}

std::filesystem::path desired_state_path(const std::filesystem::path& root, std::string_view name) {
  return desired_dir(root) / (std::string(name) + ".json");
}

// Three outcomes: an error, a success holding none when the file does not exist, and a success
// holding the state. Unlike the record readers, a damaged file is an error, so it is not mistaken
// for a VM nobody described.
std::expected<std::optional<DesiredState>, CommandError> read_desired_state(const std::filesystem::path& root,
                                                                           std::string_view name) {
  const std::filesystem::path path = desired_state_path(root, name);
  auto text = read_file_text(path);
  if (!text) {
    if (text.error().missing()) return std::optional<DesiredState>{};
    // The reader's text names the file already; the path is said once.
    std::string cause = text.error().message;
    // With the prefix cut, "<path>: access denied" becomes "access denied" before the path is put
    // in front again; a text without that prefix is kept whole.
    if (const std::string named = path.string() + ": "; cause.starts_with(named)) cause.erase(0, named.size());
    return fail(exit_code::kUnexpected, "cannot read " + path.string() + ": " + cause);
  }
  auto state = records::read_json_record(*text, decode_desired);
  if (!state) {
    return fail(exit_code::kUnexpected, path.string() + " is not a VM's desired state: " + state.error().placed());
  }
  return std::optional<DesiredState>(std::move(*state));
}

std::expected<void, CommandError> write_vm_record(const VmLock& held, const std::filesystem::path& root,
                                                  const VmRecord& record) {
  // The hold is of one VM: a record of another is not written under it.
  if (record.name != held.name())
    return fail(exit_code::kUnexpected, "cannot write the record of " + record.name + " while holding " + held.name());
  // A path the record cannot hold as it is would come back as another path: nothing is written.
  if (!is_valid_utf8(record.base) || !is_valid_utf8(record.overlay))
    return fail(exit_code::kUnexpected, "path contains invalid UTF-8 characters");
  // The ordered type keeps keys as they are inserted, where plain `nlohmann::json` would sort
  // them, so the order of these assignments is the order in the file.
  nlohmann::ordered_json j;
  j["name"] = record.name;
  j["variant"] = record.variant;
  j["hypervisor"] = record.hypervisor;
  j["base"] = record.base;
  j["overlay"] = record.overlay;
  j["memory_mib"] = record.memory_mib;
  j["cpus"] = record.cpus;
  if (!record.apps.empty()) j["apps"] = record.apps;
  return write_state_file(vm_record_path(root, record.name), record_text(j));
}

std::expected<void, CommandError> write_rollback_record(const VmLock& held, const std::filesystem::path& root,
                                                        const std::optional<RollbackRecord>& record) {
  const std::filesystem::path path = rollback_record_path(root, held.name());
  // No record means the way back is withdrawn, so the file is removed rather than written empty.
  if (!record) {
    // A record that cannot be removed is left: its checkpoint is gone, so it offers no way back.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return {};
  }
  nlohmann::ordered_json j;
  if (record->checkpoint) {
    nlohmann::ordered_json c;
    c["name"] = record->checkpoint->name;
    c["taken_at"] = record->checkpoint->taken_at;
    c["kind"] = record->checkpoint->kind;
    j["checkpoint"] = std::move(c);
  } else {
    // The key is written even without a checkpoint, as the null that `decode_rollback` reads back
    // as none.
    j["checkpoint"] = nullptr;
  }
  if (record->local_only) j["local_only"] = true;
  // Made an object explicitly: a default-constructed value is null, so a record without
  // applications would otherwise be written with "apps": null instead of {}.
  nlohmann::ordered_json apps = nlohmann::ordered_json::object();
  for (const auto& [app, saved] : record->apps) {
    nlohmann::ordered_json e;
    e["version"] = saved.version;
    e["to"] = saved.to;
    e["at"] = saved.at;
    if (saved.repair) e["repair"] = true;
    // The map iterates by application name, so the same record gives the same text each time.
    apps[app] = std::move(e);
  }
  j["apps"] = std::move(apps);
  if (record->unfinished) j["unfinished"] = true;
  // Replaced whole through a temporary file and a rename: a record torn by a crash would lose
  // the VM's only way back.
  auto cannot_write = [&path](std::string error) {
    // Both failures below end up in one wording. `write_state_file` may already begin its error
    // with the path, which is cut so that it is said once.
    const std::string prefix = path.string() + ": ";
    if (error.starts_with(prefix)) error.erase(0, prefix.size());
    return fail(exit_code::kUnexpected, "cannot write " + path.string() + ": " + error);
  };
  std::error_code ec;
  // The folder is made here so that a failure to make it is also worded "cannot write"; one that
  // exists already is no error.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return cannot_write(ec.message());
  auto written = write_state_file(path, record_text(j));
  if (!written) return cannot_write(written.error().message);
  return {};
}

nlohmann::json serialize_checkpoint_record(const VmCheckpoint& checkpoint) {
  // Built as plain `nlohmann::json`, whose keys come out sorted; the file keeps its own order of
  // name, taken_at, kind, so the two are not interchangeable as text.
  return {{"kind", checkpoint.kind}, {"name", checkpoint.name}, {"taken_at", checkpoint.taken_at}};
}

}  // namespace tavrel
