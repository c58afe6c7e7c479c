// The guest agent through libvirt's own library. libvirt's client (with GnuTLS, SASL, XML and
// more behind it) lives in a module that is opened only when a guest agent is first reached, so
// that every other command starts without it.

#include <array>
#include <mutex>

#include "cli/src/base/host/program_module.hpp"
#include "cli/src/services/hypervisor/libvirt_module.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"

namespace tavrel {
namespace {

struct LoadedLibvirt {
  const TavrelLibvirtTable* table = nullptr;
  std::string error;
};

// Opened once per process and never closed. The module's own references are bound at opening,
// those of the libraries behind libvirt when each is first called.
const LoadedLibvirt& libvirt_module() {
  static std::once_flag once;
  static LoadedLibvirt loaded;
  std::call_once(once, [] {
    void* entry = open_program_module({"tavrel_libvirt", "libvirt"}, kLibvirtModuleEntry, loaded.error,
                                      ModuleBinding::kLibrariesOnFirstCall);
    if (entry == nullptr) return;
    const TavrelLibvirtTable* table = reinterpret_cast<TavrelLibvirtEntryFn>(entry)();
    if (table == nullptr || table->version != kLibvirtTableVersion) {
      loaded.error = "the libvirt module does not match this program";
      return;
    }
    loaded.table = table;
  });
  return loaded;
}

struct Reason {
  std::array<char, 1024> text{};
  std::string str() const { return text[0] ? std::string(text.data()) : "unknown libvirt error"; }
};

class LibvirtAgentLink final : public GuestAgentLink {
 public:
  LibvirtAgentLink(const TavrelLibvirtTable* table, void* link) : table_(table), link_(link) {}
  ~LibvirtAgentLink() override { table_->close(link_); }
  LibvirtAgentLink(const LibvirtAgentLink&) = delete;
  LibvirtAgentLink& operator=(const LibvirtAgentLink&) = delete;

  std::expected<std::string, std::string> command(std::string_view message, std::chrono::seconds timeout) override {
    Reason reason;
    const std::string text(message);
    char* answer = table_->agent_command(link_, text.c_str(), static_cast<int>(timeout.count()), reason.text.data(),
                                         reason.text.size());
    if (answer == nullptr) return std::unexpected(reason.str());
    std::string out(answer);
    table_->free_answer(answer);
    return out;
  }

 private:
  const TavrelLibvirtTable* table_;
  void* link_;
};

}  // namespace

std::expected<std::unique_ptr<GuestAgentLink>, std::string> open_libvirt_guest_agent(std::string_view uri,
                                                                                    std::string_view name) {
  const auto& module = libvirt_module();
  if (module.table == nullptr) return std::unexpected("libvirt's library could not be loaded: " + module.error);
  Reason reason;
  const std::string u(uri), n(name);
  void* link = module.table->open(u.c_str(), n.c_str(), reason.text.data(), reason.text.size());
  if (link == nullptr) return std::unexpected(reason.str());
  return std::make_unique<LibvirtAgentLink>(module.table, link);
}

}  // namespace tavrel
