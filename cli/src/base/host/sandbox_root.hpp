#pragma once
// The root every sandbox of the program starts from. bubblewrap's own root is an empty tmpfs;
// into it go, read-only, the system's program folders (`/usr` and the top-level links into it)
// and the few files of `/etc` that programs read, each by its name, then fresh `/dev`, `/proc`
// and `/tmp`. Nothing else of the machine is there: not the person's or the loop's files outside
// the folders a sandbox binds for its run, and no file-system socket (docker's, libvirt's, a
// VPN daemon's), which a read-only mount would not stop a connect to. What a sandbox needs
// beyond that it binds by name after these options.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// Where the sandbox program is: never looked up on a search path an agent may have written to.
inline constexpr std::string_view kSandboxProgram = "/usr/bin/bwrap";

/// The sandbox program's options that make the root: the system's program folders and the named
/// files of /etc read-only (a file that is a link bound as the file it resolves to, so that
/// `/etc/resolv.conf` pointing into `/run` shows the resolver's file and nothing else of `/run`),
/// fresh devices, processes and /tmp. Files of /etc the machine lacks are left out.
std::vector<std::string> sandbox_root_args();

/// Whether `path` is `folder` or lies below it, judged part by part on the paths as written (both
/// real paths: nothing is resolved here).
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

/// True when the root shows `folder` (a real path) already, read-only: it lies in one of the
/// system's program folders.
bool sandbox_root_shows(const std::filesystem::path& folder);

/// The options that end every sandbox's list, after its last mount: the root itself read-only
/// (what the run writes outside its binds is refused, never kept in memory), its own processes
/// only, no terminal of the caller's to type into, and ended with whatever started it.
std::vector<std::string> sandbox_closing_args();

}  // namespace tavrel
