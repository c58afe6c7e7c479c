#include <gtest/gtest.h>

#include "cli/src/services/loop_gitlab/path_risk.hpp"

namespace tavrel {
namespace {

using C = PathClass;

// The traps of the table's order: each row is a path where an earlier rule must win over a later
// one that also fits, or where a near miss must fall through to the default.
TEST(PathRisk, EarlierRulesWinAndNearMissesFallThrough) {
  struct Case {
    const char* path;
    unsigned tier;
    C path_class;
  };
  const Case cases[] = {
      {"docs/vault.md", 0, C::kOrdinary},                         // documentation before the file-name rules
      {"portal/vault-client.ts", 3, C::kPersonOnly},              // "vault" in the file name
      {"infra/vault/main.tf", 2, C::kOrdinary},                   // "vault" only in a folder
      {"infra/secrets/app.tf", 3, C::kPersonOnly},                // before infra/ and .tf
      {"lab/CODEOWNERS", 3, C::kPersonOnly},
      {"portal/keycloak_test.ts", 3, C::kPersonOnly},             // before the _test rule
      {"targets/site.yaml", 2, C::kPersonOnly},                   // person-only at tier 2
      {".gitlab-ci.yml", 3, C::kProtected},
      {"portal/app/.gitlab-ci.yml", 3, C::kOrdinary},
      {"infra/ci/devvm-set.gitlab-ci.yml", 3, C::kPersonOnly},    // the exact rule before the CI one
      {"docs/.gitlab-ci.yml", 0, C::kOrdinary},
      {"portal/cli/src/issues/tests/data.json", 3, C::kProtected}, // before the tests folder
      {"portal/cli/src/issues.rs", 3, C::kProtected},              // the module file beside its folder
      {"portal/cli/src/issues.ts", 1, C::kOrdinary},
      {"portal/cli/src/issues", 1, C::kOrdinary},
      {"lab/ci/setup.ps1", 3, C::kOrdinary},
      {"lab/tools/ci/run.psd1", 3, C::kOrdinary},
      {"lab/ci/module.psm1", 1, C::kOrdinary},
      {"lab/ci.ps1", 1, C::kOrdinary},                            // "ci" is the file, not a folder
      {"lab/scenarios/a.yml", 0, C::kOrdinary},
      {"lab/vm/disk.yml", 2, C::kOrdinary},
      {"lab/other.txt", 1, C::kOrdinary},
      {"src/tests", 2, C::kOrdinary},                             // a file named tests
      {"src/tests/a.py", 0, C::kOrdinary},
      {"a//tests/b.py", 0, C::kOrdinary},                         // empty components count too
      {"parser_test.py", 0, C::kOrdinary},
      {"main.tf", 2, C::kOrdinary},
      {"portal/main.tf", 2, C::kOrdinary},                        // .tf before portal/
      {"portal/deploy/ansible/site.yml", 2, C::kOrdinary},
      {"README.md", 2, C::kOrdinary},
      {"Docs/readme.md", 2, C::kOrdinary},                        // case counts
      {"/docs/a.md", 2, C::kOrdinary},                            // nothing is normalised
      {"", 2, C::kOrdinary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const PathRisk risk = classify_repo_path(c.path);
    EXPECT_EQ(risk.tier, c.tier);
    EXPECT_EQ(risk.path_class, c.path_class);
  }
}

TEST(PathRisk, WebSourcePaths) {
  for (const char* yes : {"portal/web/src/app.tsx", "portal/web/src/a/b.ts", "portal/web/src/types.d.tsx"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(is_web_source_path(yes));
  }
  for (const char* no : {"portal/web/src/app.test.tsx", "portal/web/src/app.test.ts", "portal/web/src/types.d.ts",
                         "portal/web/app.ts", "portal/web/src/", "portal/web/src/app.js"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(is_web_source_path(no));
  }
}

TEST(PathRisk, ProtectedPathsNamedInText) {
  struct Case {
    const char* text;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"Touch ./infra/check/verify.sh, then docs/a.md", {"infra/check/verify.sh"}},
      {"edit `CLAUDE.md` and README.md", {"CLAUDE.md"}},
      {"see (infra/secrets) and [portal/cli/src/issues.rs]:", {"infra/secrets", "portal/cli/src/issues.rs"}},
      {"/.gitlab-ci.yml! and .gitlab-ci.yml? twice", {".gitlab-ci.yml"}},
      {"portal/app.ts lab/x.py targets", {}},  // tier 0-3 ordinary paths, a bare folder name
      {"targets/site.yaml\u00a0images/devvm/x", {"images/devvm/x", "targets/site.yaml"}},  // no-break space splits
      {"\"infra/identity/\";'portal/cli/prompts/a.md'", {"infra/identity/", "portal/cli/prompts/a.md"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(protected_paths_in_text(c.text), c.paths);
  }
}

}  // namespace
}  // namespace tavrel
