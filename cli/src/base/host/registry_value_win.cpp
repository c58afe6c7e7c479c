/*
 * Supplies the Windows read step for read_growing_string_value, which calls it again with a larger
 * buffer as long as it answers kMoreRoom.
 */
#include "cli/src/base/host/registry_value.hpp"

#include <windows.h>

#include "cli/src/base/host/wide_text.hpp"

namespace tavrel {

std::optional<std::string> read_registry_path_value(RegistryHive hive, std::string_view key) {
  const HKEY root = hive == RegistryHive::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  const std::wstring subkey = widen(key);
  // RRF_RT_REG_SZ without RRF_NOEXPAND: string values only, an expandable one comes back expanded.
  return read_growing_string_value([&](std::u16string& buffer) {
    // In and out: the call takes the buffer's capacity in bytes here and leaves the size written
    // or needed, so it is set anew for each attempt.
    DWORD bytes = DWORD(buffer.size() * sizeof(char16_t));
    // The cast relies on wchar_t being 16 bits wide on Windows, like char16_t.
    const LSTATUS status = ::RegGetValueW(root, subkey.c_str(), L"Path", RRF_RT_REG_SZ, nullptr,
                                          reinterpret_cast<wchar_t*>(buffer.data()), &bytes);
    if (status == ERROR_SUCCESS) return RegistryRead{RegistryRead::Status::kRead, bytes};
    if (status == ERROR_MORE_DATA) return RegistryRead{RegistryRead::Status::kMoreRoom, bytes};
    return RegistryRead{RegistryRead::Status::kFailed, 0};
  });
}

}  // namespace tavrel
