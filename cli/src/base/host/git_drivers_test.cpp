/*
 * Checks how driver names are gathered from git attributes and configuration, and which settings
 * then switch those drivers off. The first test hands text straight to the two parsers, then a
 * hand-filled set of names to the override builder, so it needs no disk. The second builds a
 * checkout, a home folder and a system configuration in a temporary folder and makes one call over
 * all of them. Names are compared as whole sets, so an extra name fails a test just as a missing
 * one does.
 */
#include "cli/src/base/host/git_drivers.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using Names = std::set<std::string>;

TEST(GitDrivers, AttributesAndConfigurationNameEachDriverTheyCouldRun) {
  GitDriverNames names;
  // Only `name=value` gives a driver: `!diff`, `-merge` and a bare `diff` add nothing, so `lfs`
  // stays alone in both sets. A quoted pattern may hold a space, and a macro's definition counts
  // even where no pattern uses the macro.
  add_attribute_drivers("# filter=comment\n*.png filter=lfs diff=lfs merge=lfs -text\n\"a b.txt\" filter=quoted\n"
                        "[attr]macro filter=from-macro\n*.txt  !diff -merge diff\n   \n",
                        names);
  EXPECT_EQ(names.filter, (Names{"from-macro", "lfs", "quoted"}));
  EXPECT_EQ(names.diff, (Names{"lfs"}));
  EXPECT_EQ(names.merge, (Names{"lfs"}));

  GitDriverNames defined;
  // `[Diff "Q"]` matches whatever its case, while `Q` keeps its own, and a key may share the
  // header's line. Include paths come back unresolved, without quotes or trailing comment; `path`
  // under `[user]` is no include.
  const auto includes = add_config_drivers("[core]\n\tfsmonitor = x\n[filter \"p\"]\n\tsmudge = touch x\n"
                                           "[Diff \"Q\"] textconv = cat\n[merge.r]\n\tdriver = x\n"
                                           "[include]\n\tpath = ../planted.cfg ; a comment\n"
                                           "[includeIf \"gitdir:/\"]\npath = \"/abs/planted.cfg\"\n[user]\npath = no\n",
                                           defined);
  EXPECT_EQ(defined.filter, (Names{"p"}));
  EXPECT_EQ(defined.diff, (Names{"Q"}));
  EXPECT_EQ(defined.merge, (Names{"r"}));
  EXPECT_EQ(includes, (std::vector<std::string>{"../planted.cfg", "/abs/planted.cfg"}));

  GitDriverNames one;
  one.filter = {"p"};
  one.diff = {"q"};
  one.merge = {"r"};
  // The order counts here, as vectors are compared. `required` must be false, or git would treat
  // the filter's empty commands as a failure.
  EXPECT_EQ(git_driver_overrides(one), (std::vector<std::pair<std::string, std::string>>{
                                           {"filter.p.clean", ""},
                                           {"filter.p.smudge", ""},
                                           {"filter.p.process", ""},
                                           {"filter.p.required", "false"},
                                           {"diff.q.textconv", ""},
                                           {"diff.q.command", ""},
                                           {"merge.r.driver", ""}}));
}

// A checkout's names come from its own files, each read as itself: a link is never followed and
// a FIFO an agent put in a file's place is passed over without waiting on it; and from the
// person's and the system's configuration.
TEST(GitDrivers, ACheckoutsNamesComeFromItsOwnFiles) {
  testing::TempDir dir;
  dir.write("c/.git/info/attributes", "* filter=info\n");
  // The include is relative to the folder of the file naming it: from `c/.git`, `../planted.cfg`
  // is `c/planted.cfg`.
  dir.write("c/.git/config", "[core]\n\tbare = false\n[include]\n\tpath = ../planted.cfg\n");
  dir.write("c/planted.cfg", "[filter \"included\"]\n\tclean = touch x\n");
  dir.write("c/deep/down/.gitattributes", "*.bin diff=nested merge=nested\n");
  dir.write("c/sub/.git/config", "[filter \"inside-a-nested-git\"]\n");
  dir.write("outside/attributes", "* filter=through-a-link\n");
  dir.write("outside/more/.gitattributes", "* filter=through-a-linked-folder\n");
  dir.mkdir("c/linked");
  std::filesystem::create_symlink(dir.file("outside/attributes"), dir.file("c/linked/.gitattributes"));
  std::filesystem::create_directory_symlink(dir.file("outside/more"), dir.file("c/linked-folder"));
  dir.mkdir("c/fifo");
  ASSERT_EQ(::mkfifo(dir.file("c/fifo/.gitattributes").c_str(), 0600), 0);
  // The person's own files are git's to read as it does, through a link of theirs (a dotfiles
  // folder) too.
  dir.write("dotfiles/gitconfig", "[filter \"global\"]\n\tclean = x\n");
  dir.mkdir("home");
  std::filesystem::create_symlink(dir.file("dotfiles/gitconfig"), dir.file("home/.gitconfig"));
  dir.write("system.cfg", "[filter \"system\"]\n\tclean = x\n");
  const GitDriverNames names =
      checkout_driver_names(dir.file("c"), {{"GIT_CONFIG_KEY_0", "filter.from-env.smudge"}, {"GIT_CONFIG_KEY_1", "core.pager"},
                                            {"HOME", dir.file("home").string()},
                                            {"GIT_CONFIG_SYSTEM", dir.file("system.cfg").string()}});
  // Absent are `inside-a-nested-git`, `through-a-link` and `through-a-linked-folder`; `core.pager`
  // names no driver.
  EXPECT_EQ(names.filter, (Names{"from-env", "global", "included", "info", "system"}));
  EXPECT_EQ(names.diff, (Names{"nested"}));
  EXPECT_EQ(names.merge, (Names{"nested"}));
}

}  // namespace
}  // namespace tavrel
