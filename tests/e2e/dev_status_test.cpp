// `tavrel dev <name> --status` as a whole process over run files written here: this test's own
// process stands for a live run, the same id with another start stamp for a crashed one.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "testing/env_builder.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

RunFile run_here(std::string product, std::string vm, std::uint64_t started, bool live) {
  RunFile r;
  r.product = std::move(product);
  r.vm = std::move(vm);
  r.pid = current_process_id();
  r.process_start = *process_start_stamp(r.pid) + (live ? "" : "1");
  r.started = r.updated = started;
  r.phase = "ready";
  r.phase_state = "done";
  r.services.push_back({"api", "running", 8000, "https://site.tavrel.internal/api/", {"/api"}, std::nullopt, std::nullopt});
  return r;
}

json result_data(const ProgramResult& ran) {
  const auto lines = ran.json_lines();
  return lines.empty() ? json() : lines.back().value("data", json());
}

TEST(DevStatus, ReadsTheRunFilesOfThisPc) {
  EnvBuilder env;
  const ProgramResult none = run_tavrel({"dev", "shop", "--status", "--json"}, env.build());
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(result_data(none), (json{{"last_failure", nullptr}, {"name", "shop"}, {"running", false}, {"runs", json::array()}}));

  const auto runs = dev_runs_dir(env.config_dir());
  ASSERT_TRUE(write_run_file(run_here("shop", "dev1", 50, false), runs / "shop-1-50.json"));
  ASSERT_TRUE(write_run_file(run_here("shop", "dev1", 10, true), runs / "shop-1-10.json"));
  ASSERT_TRUE(write_run_file(run_here("shop", "dev2", 60, false), runs / "shop-1-60.json"));

  const ProgramResult listed = run_tavrel({"dev", "SHOP", "--status", "--vm", "dev1", "--json"}, env.build());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const json data = result_data(listed);
  ASSERT_EQ(data["runs"].size(), 2u);
  EXPECT_EQ(data["runs"][0]["status"], "ready");
  EXPECT_EQ(data["runs"][1]["status"], "crashed");
  EXPECT_EQ(data["runs"][1]["next"], "tavrel dev shop --target site --vm dev1 --release");
  EXPECT_TRUE(data["running"]);
  EXPECT_EQ(data["last_failure"]["status"], "crashed");

  const ProgramResult human = run_tavrel({"dev", "api", "--status"}, env.build());
  EXPECT_EQ(human.exit_code, 0);
  EXPECT_NE(human.out.find("shop crashed (VM dev2, pid "), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("  next: tavrel dev shop --target site --vm dev2 --release"), std::string::npos);

  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const Refusal refusals[] = {
      {{"dev", "   ", "--status", "--json"}, "name a product or service"},
      {{"dev", "shop", "--status", "--target", "lab", "--json"}, "--status is available only with --target site"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message);
    const ProgramResult refused = run_tavrel(r.args, env.build());
    EXPECT_EQ(refused.exit_code, 2) << refused.out << refused.err;
    const auto lines = refused.json_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["error"], r.message) << lines.back().dump();
  }
}

}  // namespace
}  // namespace tavrel::testing
