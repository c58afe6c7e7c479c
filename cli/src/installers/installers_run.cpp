// The installers and recipes commands: their grammar and one portal request each (the person's
// client), or, for `installers watch`, the installer's build stream followed to its end.

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/installers/installers.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_paths.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/portal_events/portal_events.hpp"

namespace tavrel::installers {

namespace {

using grammar::Arg;
using grammar::Command;
using nlohmann::json;

// Declares the arguments of `installers` and `recipes` and turns each matched subcommand into
// portal traffic. Plain reads pair a path with a function that renders the answer, `new-version`
// of either family ends in the same POST, and `watch` feeds a stream of events through a state
// held by its handler. The recipe's name goes into a path through request_path before any client
// is made, so a refused name sends nothing. Handlers dereference argument values without a test
// and so depend on the grammar marking those arguments as required.
constexpr const char* kListedName = "The recipe's name, as `tavrel installers list` shows it";

// Shared by `show` and `watch`. The id "name" is the one recipe_path reads, and with_required is
// what lets it dereference the value.
Command name_command(const char* word, const char* help) {
  return Command(word, help).with_arg(
      Arg::positional_arg("name", "NAME", "The recipe's name (e.g. nginx, odbc-18), as `tavrel installers list` shows it")
          .with_required());
}

// Both families build their `new-version` here, so one handler can read either. The option typed
// `--ref` has the id "reference", and the handler must use the id.
Command new_version_command(const char* help) {
  return Command("new-version", help)
      .with_arg(Arg::positional_arg("name", "NAME", kListedName).with_required())
      .with_arg(Arg::option("source", "source", "SOURCE",
                            "The recipe's git source the commit is taken from (its name under `sources`)")
                    .with_required())
      .with_arg(Arg::option("reference", "ref", "REFERENCE", "The commit, its full id (40 hexadecimal digits)")
                    .with_required())
      .with_arg(Arg::option("version", "version", "VERSION",
                            "The version it is published as, newer than the recipe's (e.g. 0.24.0.2)")
                    .with_required());
}

PortalHost portal_host(RunContext& ctx) { return PortalHost{ctx.services.clock, ctx.services.http}; }

// `pattern` with the recipe's name as its one segment.
std::expected<std::string, CommandError> recipe_path(std::string_view pattern, const grammar::Matches& m) {
  // The name replaces `{}` as a single segment: "a/b c" becomes "a%2Fb%20c", and ".." is refused
  // as a usage error.
  return request_path(pattern, {{*m.value("name"), "recipe name"}});
}

// `render` is a plain function pointer, so the family's text functions fit as they are, but a
// lambda with captures would not.
Outcome read(RunContext& ctx, const std::string& path, std::string (*render)(const json&)) {
  return inspect_portal_path(ctx.out, ctx.env, ctx.config_dir, portal_host(ctx), path, render);
}

// `recipes new-version` and the old `installers new-version`: one proposal, the same body.
Outcome propose_recipe_version(const grammar::Matches& m, RunContext& ctx) {
  // Built before the client, so a name that cannot be a segment is reported even when nobody is
  // signed in.
  const std::string path = TAVREL_TRY(recipe_path("/api/recipes/{}/versions", m));
  // The portal's field is `ref` while the argument's id is "reference". Each inner pair starts
  // with a string, which makes nlohmann build an object and not an array.
  json body = {{"source", *m.value("source")}, {"ref", *m.value("reference")}, {"version", *m.value("version")}};
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, portal_host(ctx)));
  // The proposal's `state` says what the portal did; an answer without it was no proposal.
  const ChangeAnswer proposal = TAVREL_TRY(send_portal_change(
      client, {ChangeMethod::kPost, path, std::move(body), refine_portal_failure}, {{"state"}, SaidKind::kText}));
  return proposal.emit(ctx.out, render_recipe_proposal(proposal));
}

Outcome watch(const grammar::Matches& m, RunContext& ctx) {
  // The name as typed is kept for the command suggested at an early end; the path carries its
  // encoded form.
  const std::string name = *m.value("name");
  const std::string path = TAVREL_TRY(recipe_path("/api/installers/{}/live", m));
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, portal_host(ctx)));
  // Declared before `follow` because the callback captures it by reference; it has to live until
  // follow_portal_events returns.
  BuildWatchState state;
  state.json = ctx.out.is_json();
  PortalEventFollow follow{
      .path = path,
      .events = {"build", "done"},
      .every_event_in_json = true,
      .on_event = [&state](const StreamEvent& event, bool) {
        FollowStep step;
        // The lines come without their ends, so each gets one here. An event that changes nothing
        // gives no lines and leaves the step's text empty.
        for (const std::string& line : watch_installer_build(state, event)) step.text += line + "\n";
        // The exit code is set only once the build is done, which is what ends the follow: 1 for a
        // failed build, 0 for any other end. A stream that closes earlier gets the unfinished
        // message instead.
        if (state.done) step.exit_code = state.failed ? 1 : 0;
        return step;
      },
      .unfinished_message = "the stream ended before the build was done",
      .unfinished_next = shown_command({"tavrel", "installers", "show", name}),
      .adjust_refusal = refine_portal_failure,
  };
  return follow_portal_events(client, ctx.out, follow);
}

}  // namespace

std::expected<std::string, CommandError> recipe_follow_path(std::string_view name, std::uint64_t iid,
                                                            const std::optional<std::string>& commit,
                                                            const std::optional<std::string>& version) {
  // Pairs are joined in a fixed order: commit "c" and version "v~1" give "commit=c&version=v~1".
  // With neither, the query stays empty and no "?" is added.
  std::string query;
  if (commit) query += "commit=" + percent_encode(*commit);
  // One operand has to be a std::string, since two character pointers cannot be added.
  if (version) query += (query.empty() ? "" : "&") + std::string("version=") + percent_encode(*version);
  // The number is written into the pattern before `{}` is filled; it is digits only, so it cannot
  // add a placeholder of its own.
  const std::string path = TAVREL_TRY(request_path("/api/recipes/{}/versions/" + std::to_string(iid), {{name, "recipe name"}}));
  return path + (query.empty() ? "" : "?" + query);
}

// The hidden `new-version` has to keep the argument ids of the `recipes` one, because both are
// read by the same handler.
void add_installers_grammar(Command& installers) {
  installers.with_subcommand(Command(
      "list", "Every recipe of the fleet: its version, whether Ruriva has its installer, its latest build, where it runs"));
  installers.with_subcommand(name_command(
      "show", "One recipe in plain words: what its installer installs, its versions and changes, where it runs, its latest build"));
  installers.with_subcommand(name_command(
      "watch", "Follow the build of a recipe's installer as it happens (validate, build, publish); exit 1 when it failed"));
  installers.with_subcommand(
      new_version_command(
          "Deprecated: `tavrel recipes new-version` (kept so `tavrel packages new-version` still works, #968)")
          .with_hidden());
}

// The unsigned type on `iid` makes a value such as "x" a usage error while parsing, which is why
// the handler may dereference the number.
void add_recipes_grammar(Command& recipes) {
  recipes.with_subcommand(new_version_command(
      "Propose a new version: one merge request in tavrel-fleet changing its version and its source's commit, merged "
      "once its checks pass"));
  recipes.with_subcommand(
      Command("follow", "Where a proposed version is: its merge request's checks, merged, its installer built and published")
          .with_arg(Arg::positional_arg("name", "NAME", kListedName).with_required())
          .with_arg(Arg::positional_arg("iid", "IID", "The merge request's number (`iid`, as `tavrel recipes new-version` answers it)")
                        .with_type(grammar::ValueType::kUnsigned)
                        .with_required())
          .with_arg(Arg::option("commit", "commit", "COMMIT",
                                "The commit the portal wrote (`commit` of `tavrel recipes new-version`): a merge GitLab "
                                "could not take yet is asked again, pinned to it"))
          .with_arg(Arg::option("version", "version", "VERSION", "The version proposed: it is published once Ruriva has it")));
}

Outcome run_installers_command(const grammar::Matches& matches, RunContext& ctx) {
  const grammar::Matches* sub = matches.subcommand();
  const std::string word = matches.subcommand_name().value_or("");
  if (!sub) return fail(usage_error("a subcommand is required but one was not provided"));
  if (word == "list") return read(ctx, "/api/installers", render_installers_list);
  if (word == "show") return read(ctx, TAVREL_TRY(recipe_path("/api/installers/{}", *sub)), render_installer_detail);
  if (word == "watch") return watch(*sub, ctx);
  // What is left is taken to be `new-version`. A subcommand added to the grammar needs its own
  // branch above, or it would be run as a proposal and read arguments it does not have.
  return propose_recipe_version(*sub, ctx);
}

Outcome run_recipes_command(const grammar::Matches& matches, RunContext& ctx) {
  const grammar::Matches* sub = matches.subcommand();
  if (!sub) return fail(usage_error("a subcommand is required but one was not provided"));
  // Compared with the optional name directly; anything else is handled as `follow`, so a new word
  // needs a branch before that.
  if (matches.subcommand_name() == "new-version") return propose_recipe_version(*sub, ctx);
  // Name and number are required by the grammar; commit and version are passed on as optionals, so
  // an absent one leaves no trace in the query.
  const std::string path = TAVREL_TRY(
      recipe_follow_path(*sub->value("name"), *sub->unsigned_value("iid"), sub->value("commit"), sub->value("version")));
  return read(ctx, path, follow_recipe_version);
}

}  // namespace tavrel::installers
