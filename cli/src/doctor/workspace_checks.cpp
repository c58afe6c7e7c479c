#include "cli/src/doctor/workspace_checks.hpp"

#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/ws_core/ws_portal.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Set up for the developers' VM: setup.json says so, or the VMs' folder exists.
bool set_up_for_vm(const CheckContext& context) {
  if (context.facts && context.facts->vm) return true;
  auto root = vm_root_dir(context.env);
  return root && is_folder(*root);
}

bool has_workspaces(const json& answer) {
  if (!answer.is_object()) return false;
  auto list = answer.find("workspaces");
  return list != answer.end() && list->is_array() && !list->empty();
}

}  // namespace

std::optional<std::filesystem::path> vm_root_dir(const Env& env) {
  if (auto dir = env.get_nonempty("TAVREL_VM_DIR")) return std::filesystem::path(std::string(*dir));
  auto cache = cache_dir(env);
  if (!cache) return std::nullopt;
  return *cache / "devvm";
}

std::string_view way_line_state(const WayStep& step) {
  if (step.state == "skip") return "skip";
  if (step.state == "needs_you") return step.optional ? "warn" : "fail";
  return "ok";
}

std::optional<WayStep> herdr_step(SetupHost& host, const json& workspace_record) {
  if (!host.runner.has_program("herdr") || !workspace_record.is_object()) return std::nullopt;
  auto wanted = workspace_record.find("herdr_version");
  if (wanted == workspace_record.end() || !wanted->is_string()) return std::nullopt;
  const std::string& version = wanted->get_ref<const std::string&>();
  std::string local;
  if (auto ran = host.runner.run_program("herdr", {"--version"}); ran && ran->success) local = ran->stdout_text;
  if (local.find(version) != std::string::npos)
    return WayStep{"herdr", "ok", "herdr " + version + " matches the workspace", std::nullopt, false};
  return WayStep{"herdr", "needs_you",
                 "the workspace runs herdr " + version + "; your herdr says " + std::string(trim_ascii_space(local)),
                 "tavrel herdr", true};
}

void check_workspace_part(Output& out, const CheckContext& context, StepList& steps, PortalHost portal,
                          WorkspaceWay* way) {
  auto client = portal_client(context.config_dir, context.env, portal);
  if (!client) return;
  auto listed = request_workspace_listing(*client, out);
  if (!listed) return;
  const json& answer = *listed;
  if (set_up_for_vm(context) && !has_workspaces(answer))
    return check_line(out, steps, "workspace", "skip",
                      "you have no workspace and this PC was set up for the developers' VM (tavrel setup --vm): "
                      "the workspace checks are skipped");

  if (!way) return;
  std::vector<WayStep> way_steps = way->ssh_steps(*client, answer);
  auto chosen = way->select(answer);
  if (auto* none = std::get_if<WayStep>(&chosen)) {
    way_steps.push_back(std::move(*none));
  } else {
    auto [ready, record] = way->wait_ready(*client, std::get<json>(chosen));
    way_steps.push_back(std::move(ready));
    if (record)
      if (auto herdr = herdr_step(context.host, *record)) way_steps.push_back(std::move(*herdr));
  }
  for (const auto& step : way_steps) check_line(out, steps, step.name, way_line_state(step), step.message, step.next);
}

}  // namespace tavrel
