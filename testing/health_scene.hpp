#pragma once
// The lab a health reading is tested against, put on the kit's fakes: GitLab with one merged
// merge request (and the issue it closes), a green push pipeline whose gate job left its
// artifacts, a nightly run with its mutation job, one ready issue, a protected main with one
// required approval; the package-metadata service and OSV with their answers for the fixture
// repository's lockfiles.

#include <cstdint>
#include <string_view>

#include "testing/fake_gitlab.hpp"
#include "testing/fake_supply.hpp"

namespace tavrel::testing {

/// Fills `gitlab` for `project` with times relative to `now`.
void add_health_scene(FakeGitlab& gitlab, std::string_view project, std::int64_t now);

/// serde 1.0.0 (a year before its default 1.1.0), @scope/pkg 2.0.0 (the default) and the
/// advisory GHSA-x published a day before `now`.
void add_health_supply(FakeSupply& supply, std::int64_t now);

}  // namespace tavrel::testing
