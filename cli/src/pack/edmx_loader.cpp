// `read_ssdl_model` for the program: the reader lives in the EDMX module, opened on the first
// model read, so that no other command loads libxml2.

#include <mutex>

#include "cli/src/base/host/program_module.hpp"
#include "cli/src/pack/edmx_module.hpp"
#include "cli/src/pack/pack.hpp"

namespace tavrel::pack {
namespace {

struct LoadedReader {
  EdmxReadFn read = nullptr;
  std::string error;
};

// Opened once per process and never closed.
const LoadedReader& edmx_module() {
  static std::once_flag once;
  static LoadedReader loaded;
  std::call_once(once, [] {
    void* entry = open_program_module({"tavrel_edmx", "EDMX"}, kEdmxModuleEntry, loaded.error);
    if (entry != nullptr) loaded.read = reinterpret_cast<EdmxEntryFn>(entry)();
    if (entry != nullptr && loaded.read == nullptr) loaded.error = "the EDMX module does not match this program: reinstall or update";
  });
  return loaded;
}

}  // namespace

std::expected<std::string, std::string> read_ssdl_model(std::string_view text, std::string_view source_label,
                                                        const EdmxArgs& args) {
  const LoadedReader& loaded = edmx_module();
  if (loaded.read == nullptr) return std::unexpected(loaded.error);
  return loaded.read(text, source_label, args);
}

}  // namespace tavrel::pack
