#pragma once
// The portal paths of the commands handled at the top of the table (the alerts list).

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

/// "/api/alerts?status=<status>" and "&area=<area>" when an area is given and not empty.
std::string alerts_path(std::string_view status, const std::optional<std::string>& area);

}  // namespace tavrel
