#include "cli/src/base/host/program_module.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <vector>

namespace tavrel {

std::string program_module_file(std::string_view stem) {
  return "lib" + std::string(stem) + ".so";
}

void* open_program_module(std::string_view file_name, std::string_view build_path,
                          const char* symbol, std::string& error, ModuleBinding binding) {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) candidates.push_back(exe.parent_path() / file_name);
  if (!build_path.empty()) candidates.emplace_back(build_path);
  error.clear();
  for (const auto& path : candidates) {
    if (!std::filesystem::exists(path, ec)) continue;
    const int when = binding == ModuleBinding::kAllAtOpen ? RTLD_NOW : RTLD_LAZY;
    void* handle = dlopen(path.c_str(), when | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* text = dlerror();
      error = text != nullptr ? text : path.string();
      continue;
    }
    void* entry = dlsym(handle, symbol);
    if (entry == nullptr) {
      error = path.string() + ": no entry point";
      continue;
    }
    return entry;
  }
  if (error.empty()) error = std::string(file_name) + " not found beside the program";
  return nullptr;
}

}  // namespace tavrel
