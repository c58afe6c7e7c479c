#include <gtest/gtest.h>

#include "cli/src/services/loop_gitlab/ci_jobs.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

TEST(CiJob, ReadsOnlyWholeJobs) {
  EXPECT_EQ(read_ci_job(json{{"id", 4}, {"name", "check"}, {"status", "failed"}, {"allow_failure", true}}),
            (CiJob{4, "check", "failed", true}));
  EXPECT_EQ(read_ci_job(json{{"id", 4}, {"name", "check"}, {"status", "failed"}, {"allow_failure", "true"}})->allow_failure,
            false);
  for (const json& bad : {json{{"name", "n"}, {"status", "s"}}, json{{"id", -1}, {"name", "n"}, {"status", "s"}},
                          json{{"id", 1}, {"name", 3}, {"status", "s"}}, json{{"id", 1}, {"name", "n"}}, json("job")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(read_ci_job(bad));
  }
}

TEST(CiJob, TheVerifyJobIsNamedExactlyVerify) {
  struct Case {
    const char* job;
    bool verify;
  };
  const Case cases[] = {
      {R"({"name":"verify","status":"success","id":4})", true},
      {R"({"name":"Verify"})", false},
      {R"({"name":"verify "})", false},
      {R"({"name":null})", false},
      {R"({"name":7})", false},
      {R"({"status":"success"})", false},
      {R"({"name":"build","needs":{"name":"verify"},"verify":{"name":"verify"}})", false},
      {R"(["verify"])", false},
      {R"("verify")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    EXPECT_EQ(is_verify_job(json::parse(c.job)), c.verify);
  }
}

TEST(JobLog, AnExcerptAsTheTerminalShowedItWithNoSecrets) {
  struct Case {
    const char* name;
    std::string trace;
    std::size_t limit;
    std::string excerpt;
  };
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\n";
  std::string last40;
  for (int i = 61; i <= 100; ++i) last40 += (i > 61 ? "\n" : "") + std::string("line ") + std::to_string(i);
  const Case cases[] = {
      {"a progress overwrite", "10%\r50%\r100%\nend\r\n", 10, "100%\nend"},
      {"colours", "\x1b[31;1merror:\x1b[0m build \x1b" "Xfailed  \t", 10, "error: build failed"},
      {"a token masked", "fetch https://oauth2:glpat-Ab_c-9x@gitlab/x.git failed", 10,
       "fetch https://oauth2:***@gitlab/x.git failed"},
      {"a GitLab token anywhere", "as glpat-Ab_c-9x the push failed", 10, "as glpat-*** the push failed"},
      // An address a job printed keeps no credential: a password, a token standing as the user, a
      // signed link's signature.
      {"an address's credentials",
       "Cloning https://deploy:s3cr3t@git.lab/x.git\nfrom https://ghp_AbC123@github.com/o/r\nGET https://blob/x?sv=1&sig=AbC%2F1 403",
       10,
       "Cloning https://deploy:***@git.lab/x.git\nfrom https://***@github.com/o/r\nGET https://blob/x?sv=1&sig=*** 403"},
      {"credential words drop the line", "Authorization: Bearer x\nA TOKEN\nMY SECRET\npassword=\nkept", 10, "kept"},
      {"section markers", "section_start:1700000000:build\r\x1b[0Kbuilding\nsection_end:1700000001:build\nok", 10,
       "building\nok"},
      {"the last lines", hundred, 40, last40},
      {"empty", "", 40, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_job_log(c.trace, c.limit), c.excerpt);
  }
}

TEST(CriticalPaths, ExactFilesAndFolders) {
  struct Case {
    const char* path;
    bool critical;
  };
  const Case cases[] = {
      {"portal/api/migrations/0001_init.sql", true}, {"portal/api/migrations", false},
      {"portal/cli/src/issues/gate.rs", true},        {"portal/cli/src/issues/other.rs", false},
      {"portal/api/src/data_switch/x.rs", true},      {"portal/api/src/data_switch.rs", true},
      {"portal/cli/src/issues/gate", false},          {"# Critical paths", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_critical_path(c.path), c.critical);
  }
}

}  // namespace
}  // namespace tavrel
