#pragma once
// The words for a pending restart of this PC, from the reason ids `host_restart_pending` gives.

#include <string>
#include <vector>

namespace tavrel {

/// The words of each reason id, in order: "windows_update" "Windows Update", "servicing" "a
/// Windows component's update", "file_rename" "an installation that replaces files at the
/// restart"; any other id as it is.
std::vector<std::string> describe_restart_reasons(const std::vector<std::string>& reasons);

/// Those words joined by ", ".
std::string join_restart_reasons(const std::vector<std::string>& reasons);

/// "a restart of this PC is pending (<joined words>)".
std::string describe_pending_host_restart(const std::vector<std::string>& reasons);

}  // namespace tavrel
