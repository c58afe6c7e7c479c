#include "testing/env_builder.hpp"

#include <cstdlib>

#include "testing/offline_guard.hpp"

namespace tavrel::testing {

EnvBuilder::EnvBuilder(Vars vars) : owned_(std::in_place, "env"), dir_(&*owned_) {
  set_defaults(vars);
}

EnvBuilder::EnvBuilder(const TempDir& dir, Vars vars) : dir_(&dir) { set_defaults(vars); }

void EnvBuilder::set_defaults(Vars vars) {
  // Whatever the environment names, a test's requests stay on this machine.
  install_offline_guard();
  dir_->mkdir("home");
  vars_["HOME"] = home().string();
  vars_["TAVREL_CONFIG_DIR"] = config_dir().string();
  cwd_ = dir_->path().string();
  for (const auto& [name, value] : vars) set(name, value);
}

EnvBuilder& EnvBuilder::set(std::string_view name, std::string_view value) {
  vars_.insert_or_assign(std::string(name), std::string(value));
  return *this;
}

EnvBuilder& EnvBuilder::unset(std::string_view name) {
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
  return *this;
}

EnvBuilder& EnvBuilder::inherit(std::string_view name) {
  // The test process's own environment; the snapshot under test never sees it unless asked.
  if (const char* value = std::getenv(std::string(name).c_str()); value != nullptr) {
    set(name, value);
  }
  return *this;
}

EnvBuilder& EnvBuilder::cwd(const std::filesystem::path& folder) {
  cwd_ = folder.string();
  return *this;
}

}  // namespace tavrel::testing
