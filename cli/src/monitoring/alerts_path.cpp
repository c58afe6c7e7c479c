/*
 * Builds the alerts request path; the status parameter is written even when empty, the area only
 * when query_pair_nonempty yields a pair.
 */
#include "cli/src/top_commands/request_paths.hpp"

#include "cli/src/base/text/percent.hpp"

namespace tavrel {

std::string alerts_path(std::string_view status, const std::optional<std::string>& area) {
  std::string path = "/api/alerts?status=" + percent_encode(status);
  if (auto pair = query_pair_nonempty({"area", area})) path += "&" + *pair;
  return path;
}

}  // namespace tavrel
