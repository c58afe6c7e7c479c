#include "cli/src/base/text/local_site.hpp"

#include "cli/src/base/text/ascii.hpp"

namespace tavrel {

std::string local_site_url(std::string_view path) {
  std::string url = "https://";
  url += kLocalSiteHost;
  url += trim_trailing_slashes(path);
  url += '/';
  return url;
}

}  // namespace tavrel
