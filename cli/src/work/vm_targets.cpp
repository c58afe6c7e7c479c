#include "cli/src/work/vm_targets.hpp"

#include <system_error>

#include "cli/src/host/folders.hpp"
#include "cli/src/records/json_parse.hpp"
#include "cli/src/text/ascii.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using nlohmann::json;

const char* const kGuestToolsProbe =
    "\n"
    "$ErrorActionPreference='Stop'\n"
    "$ProgressPreference='SilentlyContinue'\n"
    "$tools = @{}\n"
    "foreach ($name in @('git','tavrel','codex','claude','hermes','orca','opencode','pi','agy')) {\n"
    "    $tools[$name] = [bool](Get-Command -Name $name -CommandType Application -ErrorAction SilentlyContinue)\n"
    "}\n"
    "$tools | ConvertTo-Json -Compress\n";

namespace {

class NoVmHost final : public VmHost {
 public:
  explicit NoVmHost(const Env& env) : env_(env) {}
  std::optional<fs::path> vm_root_dir() override {
    if (auto dir = env_.get_nonempty("TAVREL_VM_DIR")) return fs::path(std::string(*dir));
    if (auto cache = cache_dir(env_)) return *cache / "tavrel";
    return std::nullopt;
  }
  std::vector<std::string> list_recorded_vms(const fs::path&) override { return {}; }
  std::optional<VmStatusView> vm_status(const std::string&) override { return std::nullopt; }
  bool guest_needs_admin_password() override { return true; }
  std::string admin_password_file() override { return "admin.dpapi"; }
  std::optional<std::string> run_in_guest(const std::string&, const std::string&,
                                          const std::optional<fs::path>&) override {
    return std::nullopt;
  }
  std::optional<bool> has_hostonly_adapter(const std::string&) override { return std::nullopt; }

 private:
  const Env& env_;
};

}  // namespace

std::unique_ptr<VmHost> make_no_vm_host(const Env& env) { return std::make_unique<NoVmHost>(env); }

fs::path vm_dir(const fs::path& root, const std::string& name) { return root / "vms" / name; }

json describe_vm_target(VmHost& host, const fs::path& root, const std::optional<std::string>& requested,
                        const std::string& name) {
  const auto status = host.vm_status(name);
  const bool running = status && status->running;
  json entry{{"name", name}, {"running", running}, {"state", status ? status->state : "missing"}};
  if (!running) {
    entry["inspection"] = "offline";
    return entry;
  }
  if (status->responding == false) {
    entry["inspection"] = "unreachable";
    return entry;
  }
  if (requested != name) {
    entry["inspection"] = "not_checked";
    return entry;
  }
  entry["inspection"] = "unavailable";
  std::optional<fs::path> password;
  if (host.guest_needs_admin_password()) {
    password = vm_dir(root, name) / host.admin_password_file();
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(*password, ec))) return entry;
  }
  const auto out = host.run_in_guest(name, kGuestToolsProbe, password);
  if (!out) return entry;
  auto answer = records::parse_json_value(trim_ascii_space(*out));
  if (!answer || !answer->is_object()) return entry;
  json tools = json::object();
  for (const char* tool : kTargetTools) {
    auto it = answer->find(tool);
    if (it == answer->end() || !it->is_boolean()) return entry;
    tools[tool] = *it;
  }
  entry["inspection"] = "checked";
  entry["system_tools"] = std::move(tools);
  return entry;
}

VmReadiness read_vm_readiness(VmHost& host, const fs::path& root,
                              const std::optional<std::string>& name) {
  using State = VmReadiness::State;
  const auto recorded = host.list_recorded_vms(root);
  std::optional<std::string> picked;
  if (name) {
    for (const std::string& vm : recorded)
      if (vm == *name) picked = vm;
    if (!picked) return {State::kUnknownVm, *name};
  } else if (recorded.size() == 1) {
    picked = recorded.front();
  } else if (recorded.size() > 1) {
    std::string names;
    for (const std::string& vm : recorded) names += (names.empty() ? "" : ", ") + vm;
    return {State::kSeveralVms, names};
  } else {
    return {State::kNoVm, {}};
  }
  const auto status = host.vm_status(*picked);
  if (!status || !status->running) return {State::kNotRunning, *picked};
  if (status->responding == false) return {State::kNotResponding, *picked};
  return {State::kReady, *picked};
}

}  // namespace tavrel
