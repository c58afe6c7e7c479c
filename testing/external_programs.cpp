/*
 * Keeps the fixed table of outside programs and finds a program on this machine by name. A lookup
 * takes two steps: the name must first be in the table, which also yields the package for the
 * error message, and then a fixed list of folders is tried in order. PATH is not consulted, so
 * fakes put on a test's PATH do not change the answer. Nothing is cached; each call looks at the
 * disk again.
 */
#include "testing/external_programs.hpp"

#include <array>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tavrel::testing {
namespace {

// The first string is the file name looked for on disk, the second the Debian package named when
// it is missing. The two often differ, as with ssh from openssh-client, so a new entry needs both.
// The array's size is deduced from the entries.
constexpr std::array kPrograms{
    ExternalProgram{"git", "git"},
    ExternalProgram{"git-http-backend", "git"},
    ExternalProgram{"victoria-metrics", "victoria-metrics"},
    ExternalProgram{"ssh", "openssh-client"},
    ExternalProgram{"ssh-keygen", "openssh-client"},
    ExternalProgram{"sshd", "openssh-server"},
    ExternalProgram{"tmux", "tmux"},
    ExternalProgram{"tar", "tar"},
    ExternalProgram{"openssl", "openssl"},
    ExternalProgram{"dash", "dash"},
    ExternalProgram{"head", "coreutils"},
    ExternalProgram{"wc", "coreutils"},
    ExternalProgram{"tr", "coreutils"},
    ExternalProgram{"cat", "coreutils"},
    ExternalProgram{"df", "coreutils"},
    ExternalProgram{"du", "coreutils"},
    ExternalProgram{"sleep", "coreutils"},
    ExternalProgram{"cp", "coreutils"},
    ExternalProgram{"dd", "coreutils"},
    ExternalProgram{"id", "coreutils"},
    ExternalProgram{"mktemp", "coreutils"},
    ExternalProgram{"mkdir", "coreutils"},
    ExternalProgram{"curl", "curl"},
    ExternalProgram{"victoria-metrics", "victoria-metrics"},
    ExternalProgram{"rm", "coreutils"},
    ExternalProgram{"sha256sum", "coreutils"},
    ExternalProgram{"qemu-img", "qemu-utils"},
    ExternalProgram{"qemu-io", "qemu-utils"},
    ExternalProgram{"python3", "python3-minimal"},
    ExternalProgram{"certutil", "libnss3-tools"},
    ExternalProgram{"Xvfb", "xvfb"},
    ExternalProgram{"xclip", "xclip"},
    ExternalProgram{"xdotool", "xdotool"},
    ExternalProgram{"dbus-run-session", "dbus-daemon"},
    ExternalProgram{"dbus-daemon", "dbus-daemon"},
    ExternalProgram{"node", "nodejs"},
    ExternalProgram{"npm", "nodejs"},
    ExternalProgram{"bwrap", "bubblewrap"},
    ExternalProgram{"shellcheck", "shellcheck"},
    ExternalProgram{"flock", "util-linux"},
    ExternalProgram{"objcopy", "binutils"},
    ExternalProgram{"unshare", "util-linux"},
    ExternalProgram{"setpriv", "util-linux"},
    ExternalProgram{"prlimit", "util-linux"},
    ExternalProgram{"grep", "grep"},
    ExternalProgram{"mount", "mount"},
    ExternalProgram{"odbcinst", "odbcinst"},
    ExternalProgram{"chromium", "chromium"},
    ExternalProgram{"sqlite3", "sqlite3"},
    ExternalProgram{"import", "imagemagick-6.q16"},
    ExternalProgram{"bash", "bash"},
    ExternalProgram{"xmllint", "libxml2-utils"},
    // The loop metrics: their families checked as the store would read them, and the bench's baseline.
    ExternalProgram{"promtool", "prometheus"},
    ExternalProgram{"jq", "jq"},
    // The do-nothing relay the telemetry relay's bench measures it against.
    ExternalProgram{"socat", "socat"},
    // The support scripts: the firewall, the sockets of the SSH server's sessions, and the times
    // systemd's timers read, each as the PC's own programs read them.
    ExternalProgram{"nft", "nftables"},
    ExternalProgram{"ss", "iproute2"},
    ExternalProgram{"ip", "iproute2"},
    ExternalProgram{"systemd-analyze", "systemd"},
    ExternalProgram{"date", "coreutils"},
};

// Earlier folders win when a program is in several. The last one is there for helpers that git
// keeps out of the usual folders, such as git-http-backend.
constexpr std::array<std::string_view, 5> kFolders{"/usr/bin", "/bin", "/usr/sbin", "/sbin",
                                                   "/usr/lib/git-core"};

}  // namespace

// The span views a constant with static storage, so callers may keep it for the whole run.
std::span<const ExternalProgram> external_programs() { return kPrograms; }

std::filesystem::path require_program(std::string_view name) {
  const ExternalProgram* known = nullptr;
  // The loop goes on after a match, so among entries of one name the last supplies the package.
  for (const auto& program : kPrograms)
    if (program.name == name) known = &program;
  // This comes before the disk search, so an unlisted name fails the same way on every machine,
  // whether or not the program is installed there.
  if (known == nullptr)
    throw std::logic_error(std::string(name) + " is not in the test kit's list of outside programs");
  for (std::string_view folder : kFolders) {
    std::filesystem::path path = std::filesystem::path(folder) / name;
    std::error_code error;
    // The error_code form returns false for a missing file instead of throwing, so the search
    // moves on to the next folder. Symbolic links are followed, and the path returned is the
    // link's own.
    if (std::filesystem::is_regular_file(path, error)) return path;
  }
  throw std::runtime_error(std::string(name) + " is missing: install the Debian package " +
                           std::string(known->package) + " (scripts/install-deps.sh installs it)");
}

}  // namespace tavrel::testing
