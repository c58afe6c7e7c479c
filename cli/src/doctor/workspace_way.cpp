#include "cli/src/services/connect_ssh/ssh_config.hpp"
#include "cli/src/services/connect_ssh/workspace_ready.hpp"
#include "cli/src/doctor/workspace_checks.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

class ConnectWay final : public WorkspaceWay {
 public:
  ConnectWay(Output& out, const Env& env, const std::filesystem::path& config_dir, SetupHost& host, Clock& clock)
      : out_(out), env_(env), config_dir_(config_dir), host_(host), clock_(clock) {}

  std::vector<WayStep> ssh_steps(PortalClient&, const json& workspaces) override {
    // Read-only: no device key is made and nothing is registered.
    return write_ssh_config(SshConfigRun{out_, env_, host_.runner, nullptr, host_.windows}, workspaces, false);
  }

  std::variant<json, WayStep> select(const json& workspaces) override {
    auto chosen = select_workspace(env_, config_dir_, std::nullopt, workspaces);
    if (auto* step = std::get_if<ConnectStep>(&chosen)) return std::move(*step);
    const auto& selected = std::get<SelectedWorkspace>(chosen);
    name_ = selected.name;
    return selected.workspace ? *selected.workspace : json(nullptr);
  }

  std::pair<WayStep, std::optional<json>> wait_ready(PortalClient& client, const json& workspace) override {
    ReadyWorkspace ready = wait_workspace_ready(out_, env_, clock_, client, name_, workspace, false);
    std::optional<json> record;
    if (!ready.record.is_null()) record = std::move(ready.record);
    return {std::move(ready.step), std::move(record)};
  }

 private:
  Output& out_;
  const Env& env_;
  std::filesystem::path config_dir_;
  SetupHost& host_;
  Clock& clock_;
  std::string name_;
};

}  // namespace

std::unique_ptr<WorkspaceWay> connect_workspace_way(Output& out, const Env& env,
                                                    const std::filesystem::path& config_dir, SetupHost& host,
                                                    Clock& clock) {
  return std::make_unique<ConnectWay>(out, env, config_dir, host, clock);
}

}  // namespace tavrel
