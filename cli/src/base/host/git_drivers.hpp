#pragma once
// The drivers an agent's checkout could have git run. An attribute (`* filter=p`, `diff=p`,
// `merge=p`) chooses a driver by its name, and git runs the program the configuration gives that
// name (`filter.p.smudge`, `diff.p.textconv`, `merge.p.driver`) wherever that configuration comes
// from: the person's own, or one an agent wrote. Every name the checkout's attributes give and
// every driver its configuration defines is overridden on the loop's own git's command line, with
// nothing to run: an agent's attributes then choose nothing.

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// Driver names by kind.
struct GitDriverNames {
  std::set<std::string> filter, diff, merge;
};

/// Adds the names an attributes file's `text` gives `filter`, `diff` and `merge` (its macros'
/// too).
void add_attribute_drivers(std::string_view text, GitDriverNames& names);

/// Adds the drivers a configuration file's `text` defines (a `[filter "p"]` section and the
/// like); gives the paths its `include` and `includeIf` sections name, as written.
std::vector<std::string> add_config_drivers(std::string_view text, GitDriverNames& names);

/// The most entries of a checkout's work tree looked at for its attribute files.
inline constexpr std::size_t kAttributeWalkEntries = 200'000;

/// The names of the checkout at `checkout`: its git folder's `info/attributes`, every
/// `.gitattributes` of its work tree (a link never followed, at most `kAttributeWalkEntries`
/// entries), the drivers its configuration files define (and the files they include), those the
/// person's global and the system's configuration files that `env` has git read define (theirs
/// whatever the attributes, which the index or a tree checked out may hold alone), and those the
/// configuration in `env` defines.
GitDriverNames checkout_driver_names(const std::filesystem::path& checkout, const Env::Vars& env);

/// The configuration that leaves each name nothing to run, as keys and values: a filter none
/// (its clean, smudge and process empty, not required), a diff and a merge driver an empty
/// program, which git refuses to run.
std::vector<std::pair<std::string, std::string>> git_driver_overrides(const GitDriverNames& names);

}  // namespace tavrel
