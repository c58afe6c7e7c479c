/*
 * Builds an https URL whose path's trailing slashes collapse into one: `/a//` gives `/a/`.
 */
#include "cli/src/text/local_site.hpp"

namespace tavrel {

std::string local_site_url(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string url = "https://";
  url += kLocalSiteHost;
  url += path;
  url += '/';
  return url;
}

}  // namespace tavrel
