// The `vm` front: a parsed line reaches its word's handler over the context of a scripted host;
// words whose family is not built answer "not available"; the shapes the grammar refuses.

#include "cli/src/vm/vm_command.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/http/http_build.hpp"
#include "cli/src/output/writer.hpp"
#include "testing/env_builder.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

class VmCommandTest : public ::testing::Test {
 protected:
  // Parses `vm <args> --json` and runs it over a libvirt host on the scripted runner.
  Outcome run(std::vector<std::string> args, bool windows = false) {
    grammar::Command root("tavrel");
    root.with_arg(grammar::Arg::flag("json", "json", "JSON").with_global());
    grammar::Command vm("vm", "VMs");
    add_vm_grammar(vm);
    root.with_subcommand(std::move(vm.requiring_subcommand()));
    args.insert(args.begin(), "vm");
    args.push_back("--json");
    grammar::Parsed parsed;
    if (auto error = grammar::parse(root, args, parsed)) return std::unexpected(new_command_error(2, error->message));
    out_.clear();
    Output output(out_, err_, true);
    const Env env = env_.build();
    const auto config = env_.config_dir();
    Services services{fake_.clock, fake_.runner, curl_client_factory()};
    RunContext ctx{output, env, config, services};
    auto hypervisor = select_hypervisor(windows, env, fake_.vm);
    VmContext context{ctx, root_, fake_.vm, *hypervisor};
    return run_vm_command(CommandCall{"vm", *parsed.matches.subcommand()}, context);
  }

  json result() const { return json::parse(out_.text()); }

  testing::EnvBuilder env_;
  testing::VmFake fake_;
  std::optional<std::filesystem::path> root_ = env_.home() / "vms-root";
  StringWriter out_;
  StringWriter err_;
};

TEST_F(VmCommandTest, RoutesAWordToItsHandler) {
  auto done = run({"prune", "--windows", "ws2025-full"});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(result()["data"]["variant"], "ws2025-full");
  EXPECT_EQ(result()["data"]["removed"], json::array());
}

TEST_F(VmCommandTest, NoCacheRootIsRefusedByTheWordsThatNeedIt) {
  root_.reset();
  auto done = run({"prune"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, kNoVmRoot);
}

TEST_F(VmCommandTest, WordsNotBuiltYetAnswerNotAvailable) {
  auto done = run({"users", "dev1"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, 7);
  EXPECT_EQ(done.error().message, "tavrel vm users is not available in this build yet");
}

}  // namespace
}  // namespace tavrel
