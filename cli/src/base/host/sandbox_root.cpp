#include "cli/src/base/host/sandbox_root.hpp"

#include <algorithm>
#include <system_error>

#include "cli/src/base/host/file_identity.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

// The top-level folders a system's programs and libraries are found through: links into /usr on
// a merged system, folders of their own on an older one.
constexpr std::string_view kTopLevel[] = {"bin", "sbin", "lib", "lib32", "lib64", "libx32"};

// What programs read of /etc: name resolution, users and groups, the linker's cache, the
// certificates, the time zone, and the alternatives Debian's `cc`, `c++` and `awk` resolve through.
// Nothing else of /etc (a workspace's credential, a daemon's settings) is there.
constexpr std::string_view kEtcEntries[] = {
    "passwd",         "group",         "nsswitch.conf", "hosts",     "host.conf",  "gai.conf",
    "resolv.conf",    "localtime",     "timezone",      "ld.so.cache", "ld.so.conf", "ld.so.conf.d",
    "ssl/certs",      "ssl/openssl.cnf", "alternatives", "os-release", "protocols",  "services",
    "mime.types"};

}  // namespace

bool path_is_inside(const fs::path& path, const fs::path& folder) {
  const auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

std::vector<std::string> sandbox_root_args() {
  std::vector<std::string> args{"--ro-bind", "/usr", "/usr"};
  std::error_code ec;
  for (std::string_view name : kTopLevel) {
    const fs::path top = fs::path("/") / name;
    if (is_link(link_status(top, ec))) {
      const fs::path target = fs::read_symlink(top, ec);
      if (!ec) args.insert(args.end(), {"--symlink", target.string(), top.string()});
    } else if (fs::is_directory(top, ec)) {
      args.insert(args.end(), {"--ro-bind", top.string(), top.string()});
    }
  }
  for (std::string_view name : kEtcEntries) {
    const fs::path entry = fs::path("/etc") / name;
    // The file a link resolves to, bound where the link was: its folder (often in /run) stays out.
    const fs::path real = fs::canonical(entry, ec);
    if (!ec) args.insert(args.end(), {"--ro-bind", real.string(), entry.string()});
  }
  args.insert(args.end(), {"--dev", "/dev", "--proc", "/proc", "--size", std::to_string(kSandboxTmpBytes), "--tmpfs", "/tmp"});
  return args;
}

bool sandbox_root_shows(const fs::path& folder) {
  if (path_is_inside(folder, "/usr")) return true;
  std::error_code ec;
  for (std::string_view name : kTopLevel) {
    const fs::path top = fs::path("/") / name;
    if (fs::is_directory(link_status(top, ec)) && path_is_inside(folder, top)) return true;
  }
  return false;
}

std::vector<std::string> sandbox_closing_args(SandboxClosing closing) {
  std::vector<std::string> args{"--remount-ro", "/", "--unshare-pid"};
  if (!closing.machine_network) args.push_back("--unshare-net");
  if (!closing.caller_session) args.push_back("--new-session");
  args.push_back("--die-with-parent");
  return args;
}

}  // namespace tavrel
