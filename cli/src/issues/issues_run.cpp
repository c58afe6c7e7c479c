#include <iostream>
#include <type_traits>

#include "cli/src/base/host/run_input.hpp"
#include "cli/src/issues/issues.hpp"
#include "cli/src/issues/issues_ground.hpp"

namespace tavrel {
namespace {

// The words whose bodies the hub does not carry yet answer as a family not in this build does.
CommandError not_built(std::string_view word) {
  return with_next_hint(
      new_command_error(exit_code::kUnavailable, "tavrel issues " + std::string(word) + " is not available in this build yet"),
      "tavrel help --all");
}

std::string_view word_of(const IssuesCommand& command) {
  static constexpr std::string_view kWords[] = {"authority", "grants", "dispatch", "status", "gate",
                                                "repair", "hardening", "watch-events", "new", "tool-errors",
                                                "git-credential", "ci-runners", "units"};
  return kWords[command.index()];
}

}  // namespace

Outcome run_issues_command(const grammar::Matches& matches, RunContext& ctx) {
  auto command = TAVREL_TRY(parse_issues_command(matches));
  if (auto* helper = std::get_if<HelperArgs>(&command))
    return run_git_credential_helper(ctx.out.stdout_writer(), run_stdin(), helper->dir, helper->op);
  return fail(not_built(word_of(command)));
}

}  // namespace tavrel
