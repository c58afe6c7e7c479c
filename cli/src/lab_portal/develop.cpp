// `develop`: the lab's scenario tests with the last CI run, starting the scenarios pipeline, and
// the person's open merge requests with their head pipelines.

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/lab_portal/lab_portal.hpp"
#include "cli/src/lab_portal/lab_portal_text.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using lab_portal::array_member;
using lab_portal::member;
using lab_portal::text_or;

// The three words must match those compared in parse_develop_command: a word added here alone
// would parse and then end there as unknown.
void add_develop_grammar(Command& develop) {
  develop.with_subcommand(Command("tests", "The lab scenarios and the result of the last CI run"));
  develop.with_subcommand(Command("run-tests", "Start the scenarios pipeline in the CI (it uses compute: needs `--yes`)")
                              .with_arg(Arg::flag("yes", "yes", "Really start it")));
  develop.with_subcommand(
      Command("builds", "Your open merge requests in the applications group, each with its head pipeline"));
}

std::string render_develop_tests(const nlohmann::json& answer) {
  std::string text;
  if (const auto* tests = array_member(answer, "tests")) {
    // A member that is missing or no text takes its default, so a numeric id 7 shows as "?" and a
    // missing title leaves the line ending in a space.
    for (const auto& test : *tests) text += text_or(test, "id", "?") + " " + text_or(test, "title", "") + "\n";
  }
  const nlohmann::json* ci = member(answer, "ci");
  // Each step hands on null when the level above is missing, so an answer without `ci` or
  // `last_run` reaches the "none known" line instead of failing.
  const nlohmann::json* last = ci ? member(*ci, "last_run") : nullptr;
  const nlohmann::json* status = last ? member(*last, "status") : nullptr;
  if (status && status->is_string()) {
    // A missing url leaves empty brackets: "last run: passed ()".
    text += "last run: " + text_or(*last, "status", "") + " (" + text_or(*last, "url", "") + ")\n";
  } else {
    text += "last run: none known\n";
  }
  return text;
}

std::string render_develop_run(const nlohmann::json& answer) {
  const nlohmann::json* id = member(answer, "id");
  // The id is dumped as JSON instead of being read as text, so the number 42 shows as 42 where
  // text_or would give its default.
  return "pipeline " + (id ? one_line(dump_record(*id)) : std::string("null")) + " " + text_or(answer, "status", "?") + " (" +
         text_or(answer, "url", "") + ")\n";
}

std::string render_develop_builds(const nlohmann::json& answer) {
  std::string text = "source: " + text_or(answer, "source", "?") + "\n";
  if (const auto* builds = array_member(answer, "builds")) {
    for (const auto& build : *builds) {
      const nlohmann::json* pipeline = member(build, "pipeline");
      // A build without a pipeline and a pipeline without a text status read the same, "no
      // pipeline".
      text += text_or(build, "app", "?") + " " + text_or(build, "ref", "?") + " " +
              (pipeline ? text_or(*pipeline, "status", "no pipeline") : std::string("no pipeline")) + "\n";
    }
  }
  return text;
}

std::expected<DevelopCommand, CommandError> parse_develop_command(const grammar::Matches& matches) {
  // TAVREL_TRY returns the error from here when the matches hold no subcommand, so the comparisons
  // below have a word to work on.
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  if (word == "tests") return DevelopCommand{DevelopCommand::Kind::kTests, false};
  if (word == "run-tests") return DevelopCommand{DevelopCommand::Kind::kRunTests, sub->flag("yes")};
  if (word == "builds") return DevelopCommand{DevelopCommand::Kind::kBuilds, false};
  return fail(unknown_subcommand(word));
}

std::string describe_develop_command(const DevelopCommand& command) {
  switch (command.kind) {
    case DevelopCommand::Kind::kTests: return "Tests";
    case DevelopCommand::Kind::kBuilds: return "Builds";
    // Leaves the switch for the return below, since this is the one kind whose text depends on
    // `yes`.
    case DevelopCommand::Kind::kRunTests: break;
  }
  return command.yes ? "RunTests { yes: true }" : "RunTests { yes: false }";
}

Outcome run_develop_command(const grammar::Matches& matches, RunContext& ctx) {
  const DevelopCommand command = TAVREL_TRY(parse_develop_command(matches));
  using Kind = DevelopCommand::Kind;
  // Starting the pipeline costs CI compute: refused before the sign-in is even looked up.
  if (command.kind == Kind::kRunTests && !command.yes) {
    // Code 5, with a hint that repeats the command with `--yes` added, so the person can confirm
    // by running it.
    return fail(with_confirmation_hint(
        new_command_error(exit_code::kRefused, "the scenarios pipeline uses CI compute: not started without --yes")));
  }
  // Shared by the three cases: without a session the command ends here and no request is sent.
  auto client = TAVREL_TRY(lab_portal::client_of(ctx));
  switch (command.kind) {
    case Kind::kTests: {
      auto answer = TAVREL_TRY(send_portal_read(client, PortalRead::get("/api/develop/scenarios-tests")));
      // The whole answer goes out as the data, so `--json` keeps members that the text leaves out,
      // such as `repository`.
      return ctx.out.emit_result(answer, render_develop_tests(answer));
    }
    case Kind::kRunTests: {
      // Every member of the answer is read with its default (a missing id shows as null): a
      // pipeline the portal started is never told as failed. Only its error object refuses.
      const PortalChange change{ChangeMethod::kPost, "/api/develop/tests/run", nlohmann::json::object()};
      // The reader turns the body into a ShownChange. It fills in missing members, but a body that
      // is empty or holds the portal's error object still comes back as a failure.
      const ShownChange answer = TAVREL_TRY(send_portal_change_read_by(client, change, [&](nlohmann::json body) {
        return ShownChange::read_with_defaults(std::move(body), change.path);
      }));
      // The text is rendered from the complete answer, after the change has been accepted as made.
      return answer.emit(ctx.out, render_develop_run(answer.whole()));
    }
    // Builds continues after the switch, so the function ends with a return on every path.
    case Kind::kBuilds: break;
  }
  auto answer = TAVREL_TRY(send_portal_read(client, PortalRead::get("/api/develop/builds")));
  return ctx.out.emit_result(answer, render_develop_builds(answer));
}

}  // namespace tavrel
