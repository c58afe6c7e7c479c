#include "cli/src/base/host/program_module.hpp"

#include <windows.h>

#include <filesystem>
#include <vector>

namespace tavrel {
namespace {

std::filesystem::path own_folder() {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string program_module_file(std::string_view stem) { return std::string(stem) + ".dll"; }

void* open_program_module(std::string_view file_name, std::string_view build_path,
                          const char* symbol, std::string& error, ModuleBinding) {
  std::vector<std::filesystem::path> candidates;
  if (auto folder = own_folder(); !folder.empty()) candidates.push_back(folder / file_name);
  if (!build_path.empty()) candidates.emplace_back(build_path);
  error.clear();
  std::error_code ec;
  for (const auto& path : candidates) {
    if (!std::filesystem::exists(path, ec)) continue;
    // A full path and no search of the working folder: nobody can slip another module in.
    HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
      error = path.string() + ": cannot be loaded (error " + std::to_string(::GetLastError()) + ")";
      continue;
    }
    void* entry = reinterpret_cast<void*>(::GetProcAddress(module, symbol));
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
