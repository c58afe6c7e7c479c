// Secret files of the libvirt host on Windows builds (the host runs elsewhere; this keeps the
// library whole). The user's profile folders are private to the user.
#include <fstream>

#include "cli/src/services/hypervisor/libvirt.hpp"

namespace tavrel {

VmDone write_secret_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file || !file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !file.flush())
    return fail(exit_code::kUnexpected, "cannot write " + path.string() + ": the write failed");
  return {};
}

}  // namespace tavrel
