/*
 * Turns an owner text into the list of path prefixes its areas hold, from one fixed table.
 */
#include "cli/src/services/loop_gitlab/owner_areas.hpp"

#include <algorithm>

namespace tavrel {

const OwnerAreaPaths kOwnerAreaTable[3] = {
    {"corvexa", {"infra/", "images/", "targets/", "docs/runbooks/", "docs/design/"}},
    {"portal",
     {"portal/", "docs/runbooks/", "docs/design/", "docs/start/", "docs/guides/", "docs/index.md", "docs/index.fr.md",
      "docs/index.es.md", "mkdocs.yml"}},
    {"miltrane", {"lab/", "docs/runbooks/", "docs/design/"}},
};

// Paths follow the order of the names in the text, and a prefix that two areas share stays at its
// first place: "corvexa+portal" gives corvexa's five, then the seven of portal's nine not yet
// listed. Names are compared whole, without trimming.
std::vector<std::string> resolve_owner_paths(std::string_view owner) {
  std::vector<std::string_view> names;
  for (std::size_t start = 0;;) {
    const std::size_t plus = owner.find('+', start);
    names.push_back(owner.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  std::vector<std::string> paths;
  for (std::string_view name : names)
    for (const OwnerAreaPaths& area : kOwnerAreaTable) {
      if (area.area != name) continue;
      for (std::string_view prefix : area.prefixes)
        if (std::find(paths.begin(), paths.end(), prefix) == paths.end()) paths.emplace_back(prefix);
    }
  return paths;
}

}  // namespace tavrel
