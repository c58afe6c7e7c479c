#pragma once
// Real git for tests: one call that runs git in a folder with a test's environment, and a
// project with a bare origin and a clone, as the lab's checkouts are made.

#include <filesystem>
#include <string>
#include <vector>

#include "testing/env_builder.hpp"

namespace tavrel::testing {

/// Runs /usr/bin/git with `args` in `folder` and exactly `env`'s variables; fails the test when
/// git fails. Its standard output with the final line feed removed.
std::string git_in(const std::filesystem::path& folder, const Env& env, const std::vector<std::string>& args);

/// Sets what git needs to commit without any configuration of the person's: PATH from the test
/// process, no system configuration, an author and committer, and no repository found above
/// the test's temporary folder.
void set_git_identity(EnvBuilder& env);

/// Makes `<temp>/<name>.git` (bare, default branch main) and its clone `clone` with one commit
/// ("first", a README) pushed to main; origin's HEAD points at main. Returns the clone's path.
std::filesystem::path make_project_clone(const EnvBuilder& env, const std::string& name,
                                         const std::filesystem::path& clone);

/// An issue's work as the loop finds it: `<temp>/p.git` (bare, main with one empty commit), the
/// project's checkout `<home>/src/p` cloned from it with origin set to `origin_url` (where a fake
/// GitLab serves the bare repository), and one more commit, `work_message`, pushed to
/// `branch`. The bare repository's path and the branch's head.
struct IssueWork {
  std::filesystem::path bare;
  std::string head;
};
IssueWork make_issue_work(const EnvBuilder& env, const std::filesystem::path& home, const std::string& origin_url,
                          const std::string& branch, const std::string& work_message);

}  // namespace tavrel::testing
