#include <windows.h>

#include <filesystem>
#include <vector>

#include "cli/src/base/host/plain_sha256.hpp"
#include "cli/src/base/host/program_module.hpp"
#include "cli/src/base/host/program_module_place.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

fs::path own_folder() {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
}

enum class Found { kMissing, kRefused, kOpened };

Found open_at(const ProgramModule& module, const fs::path& path, const char* symbol, void*& entry,
              std::string& error) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Found::kMissing;
  const std::string shown = path.string();
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    error = module_refusal(module, shown + " is a link, not a file of this program");
    return Found::kRefused;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = module_refusal(module, shown + " is not a regular file");
    return Found::kRefused;
  }
  // Shared for reading only: nobody may change the file between its digest and its loading.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = module_refusal(module, shown + " cannot be read (error " + std::to_string(::GetLastError()) + ")");
    return Found::kRefused;
  }
  PlainSha256 sha;
  std::vector<char> buffer(1 << 16);
  bool read_ok = true;
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      read_ok = false;
      break;
    }
    if (n == 0) break;
    sha.update(buffer.data(), n);
  }
  Found found = Found::kRefused;
  if (!read_ok) {
    error = module_refusal(module, shown + " cannot be read (error " + std::to_string(::GetLastError()) + ")");
  } else if (!module_digest_matches(path.filename().string(), sha.hex())) {
    error = module_mismatch(module);
  } else if (HMODULE loaded = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH); !loaded) {
    // A full path and no search of the working folder.
    error = "the " + std::string(module.name) + " module " + shown + " could not be loaded (error " +
            std::to_string(::GetLastError()) + ")";
  } else if ((entry = reinterpret_cast<void*>(::GetProcAddress(loaded, symbol))) == nullptr) {
    error = module_mismatch(module);
  } else {
    found = Found::kOpened;
  }
  ::CloseHandle(file);
  return found;
}

}  // namespace

std::string program_module_file(std::string_view stem) { return std::string(stem) + ".dll"; }

void* open_program_module(const ProgramModule& module, const char* symbol, std::string& error, ModuleBinding binding) {
  return open_program_module_from(own_folder(), module, symbol, error, binding);
}

void* open_program_module_from(const fs::path& folder, const ProgramModule& module, const char* symbol,
                               std::string& error, ModuleBinding) {
  error.clear();
  const std::string file = program_module_file(module.stem);
  for (const fs::path& place : program_module_places(folder)) {
    void* entry = nullptr;
    switch (open_at(module, place / file, symbol, entry, error)) {
      case Found::kMissing:
        continue;
      case Found::kRefused:
        return nullptr;
      case Found::kOpened:
        return entry;
    }
  }
  const fs::path beside = folder.empty() ? fs::path(file) : folder / file;
  error = module_refusal(module, "is missing: " + beside.string() + " is not there");
  return nullptr;
}

// The loader opens a module only on its first use, and a module not yet loaded could go with
// the set while the program runs: each module file of the program's set is held open from the
// start, shared for reading only, so that no update removes or replaces it until the process
// ends (its removal of the set then fails, and the set stays for a later update).
void hold_program_module_set() {
  const fs::path set = own_folder() / fs::path(program_module_set_folder(program_module_digests()));
  for (const auto& [name, digest] : program_module_digests()) {
    (void)digest;
    // Never closed: the handles end with the process. A file that is not there is none to keep.
    (void)::CreateFileW((set / fs::path(name)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
}

}  // namespace tavrel
