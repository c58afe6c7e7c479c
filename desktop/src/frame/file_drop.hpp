#pragma once
// Files dropped on the window: the drag's list of addresses, read by GLib (file_drop_gtk.cpp)
// down to the local files it names. What comes of it stays data for the page; whoever opens a
// path checks it then.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::desktop {

/// The local paths of a `text/uri-list` (lines of addresses, "#" lines are comments): only
/// `file:` addresses whose host is empty or "localhost", percent-decoded; every other entry is
/// left out.
std::vector<std::string> file_drop_paths(std::string_view uri_list);

/// The page's "file-drop" event: {"type": "enter", "leave" or "drop", "paths"}.
nlohmann::json file_drop_event(std::string_view type, std::string_view uri_list);

}  // namespace tavrel::desktop
