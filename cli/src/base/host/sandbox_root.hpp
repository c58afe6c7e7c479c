#pragma once
// The root every sandbox of the program starts from. bubblewrap's own root is an empty tmpfs;
// into it go, read-only, the system's program folders (`/usr` and the top-level links into it)
// and the few files of `/etc` that programs read, each by its name, then fresh `/dev`, `/proc`
// and `/tmp`. Nothing else of the machine is there: not the person's or the loop's files outside
// the folders a sandbox binds for its run, and no file-system socket (docker's, libvirt's, a
// VPN daemon's), which a read-only mount would not stop a connect to. What a sandbox needs
// beyond that it binds by name after these options.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// Where the sandbox program is: never looked up on a search path an agent may have written to.
inline constexpr std::string_view kSandboxProgram = "/usr/bin/bwrap";

/// The most a sandbox's own /tmp holds: a run that fills it is refused a write, and the machine's
/// memory stays the machine's.
inline constexpr std::uint64_t kSandboxTmpBytes = std::uint64_t{4} << 30;

/// The sandbox program's options that make the root: the system's program folders and the named
/// files of /etc read-only (a file that is a link bound as the file it resolves to, so that
/// `/etc/resolv.conf` pointing into `/run` shows the resolver's file and nothing else of `/run`),
/// fresh devices, processes and a /tmp of at most `kSandboxTmpBytes`. Files of /etc the machine
/// lacks are left out.
std::vector<std::string> sandbox_root_args();

/// Whether `path` is `folder` or lies below it, judged part by part on the paths as written (both
/// real paths: nothing is resolved here).
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

/// True when the root shows `folder` (a real path) already, read-only: it lies in one of the
/// system's program folders.
bool sandbox_root_shows(const std::filesystem::path& folder);

/// What a sandbox's list ends with besides its root read-only and its own processes.
struct SandboxClosing {
  /// It keeps the machine's network. Without it the sandbox has a network of its own, its own
  /// loopback alone: no socket of the machine's (an abstract one, a display, a service on the
  /// machine's loopback) is there to connect to.
  bool machine_network = false;
  /// It keeps the caller's terminal session, for a shell a person types into (its jobs then own
  /// the terminal). Without it the run is in a session of its own, with no terminal of the
  /// caller's to push input into.
  bool caller_session = false;
};

/// The options that end every sandbox's list, after its last mount: the root itself read-only
/// (what the run writes outside its binds is refused, never kept in memory), its own processes
/// only, its own network and session unless `closing` says otherwise, and ended with whatever
/// started it.
std::vector<std::string> sandbox_closing_args(SandboxClosing closing = {});

}  // namespace tavrel
