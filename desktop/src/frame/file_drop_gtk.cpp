/*
 * Cuts the dropped list into lines, has GLib turn each address into a local path, and wraps the
 * surviving paths with the event type as JSON. An entry that fails a check is skipped without an
 * error, so the result can be shorter than the list, or empty.
 */
#include "desktop/src/frame/file_drop.hpp"

#include <glib.h>

#include <memory>

namespace tavrel::desktop {
namespace {

struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

}  // namespace

std::vector<std::string> file_drop_paths(std::string_view uri_list) {
  std::vector<std::string> paths;
  while (!uri_list.empty()) {
    const auto end = uri_list.find('\n');
    const std::string_view line = trimmed(uri_list.substr(0, end));
    // The view moves past this line before the checks below, so an entry skipped by `continue`
    // cannot stall the loop.
    uri_list = end == std::string_view::npos ? std::string_view{} : uri_list.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::string uri(line);
    gchar* host_raw = nullptr;
    GText path(g_filename_from_uri(uri.c_str(), &host_raw, nullptr));
    // GLib allocates the host as well as the path; owning both here frees them on each `continue`.
    const GText host(host_raw);
    if (!path) continue;
    // Another machine's file cannot be opened here as a path, whatever it is called.
    if (host && host.get()[0] != '\0' && g_ascii_strcasecmp(host.get(), "localhost") != 0) continue;
    paths.emplace_back(path.get());
  }
  return paths;
}

nlohmann::json file_drop_event(std::string_view type, std::string_view uri_list) {
  return {{"type", std::string(type)}, {"paths", file_drop_paths(uri_list)}};
}

}  // namespace tavrel::desktop
