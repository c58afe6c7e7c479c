/*
 * Declares the subcommands, flags and options of two command groups, and turns a parsed line into
 * one typed record for the code that acts on it. Each group has a pair of functions: one adds the
 * grammar to a Command, the other reads the resulting Matches. The halves are joined only by
 * strings, namely the subcommand names and the first argument of each Arg, so a rename has to be
 * made on both sides.
 */
#include "cli/src/gitlab/gitlab_grammar.hpp"

namespace tavrel {
using grammar::Arg;
using grammar::Command;

namespace {

Arg repo_arg() {
  return Arg::option("repo", "repo", "REPO", "The GitLab project: `group/project`").with_required();
}

}  // namespace

void add_gitlab_grammar(Command& gitlab) {
  gitlab.placeholder = false;
  gitlab.with_subcommand(Command("status", "Whether your GitLab account is connected to the portal, as whom and with which scopes"))
      .with_subcommand(
          Command("connect",
                  "Connect your GitLab account: opens GitLab's consent page in the browser (the link is yours "
                  "alone: never share it)")
              .with_arg(Arg::flag("no_open", "no-open", "Only print the page's address")))
      .with_subcommand(Command("disconnect", "Disconnect your GitLab account from the portal (connect again in the browser)")
                           .with_arg(Arg::flag("yes", "yes", "Really disconnect it")))
      .with_subcommand(Command("repos", "The projects your GitLab account can see")
                           .with_arg(Arg::option("search", "search", "SEARCH", "Only the projects matching this text")))
      .with_subcommand(Command("branches", "The branches of a project")
                           .with_arg(repo_arg())
                           .with_arg(Arg::option("search", "search", "SEARCH", "Only the branches matching this text")))
      .with_subcommand(Command("mrs", "The open merge requests of a project").with_arg(repo_arg()));
}

// The defaults named in the help texts are not set here. An option left out reaches the record as
// absent, and whoever handles the record has to fill it in.
void add_mr_grammar(Command& mr) {
  mr.placeholder = false;
  mr.with_subcommand(
        Command("open", "Open the merge request of the current branch (or return the one that is open)")
            .with_arg(Arg::option("title", "title", "TITLE",
                                  "The merge request's title (default: the branch's last commit subject)"))
            .with_arg(Arg::flag("draft", "draft", "Open it as a draft"))
            .with_arg(Arg::option("description", "description", "DESCRIPTION",
                                  "The merge request's description (for example `Closes #12`)"))
            .with_arg(Arg::option("project", "project", "PROJECT", "The GitLab project (default: this checkout's origin)"))
            .with_arg(Arg::option("branch", "branch", "BRANCH", "The branch (default: the checked-out one)")))
      .with_subcommand(
          Command("show", "A merge request's state, pipeline status and failed jobs")
              .with_arg(Arg::positional_arg("target", "TARGET",
                                            "`group/project!iid`; default: the open merge request of this checkout's branch"))
              .with_arg(Arg::option("project", "project", "PROJECT",
                                    "The GitLab project, when giving a branch (default: this checkout's origin)"))
              .with_arg(Arg::option("branch", "branch", "BRANCH",
                                    "The branch whose open merge request to show (default: the checked-out one)")));
}

// Needs a matched subcommand, because both lookups are dereferenced without a test.
GitlabCmd parse_gitlab_command(const grammar::Matches& matches) {
  const grammar::Matches& sub = *matches.subcommand();
  const std::string& name = *matches.subcommand_name();
  if (name == "connect") return GitlabConnect{sub.flag("no_open")};
  // The flag is only passed on: without `--yes` the record is still made, holding false.
  if (name == "disconnect") return GitlabDisconnect{sub.flag("yes")};
  if (name == "repos") return GitlabRepos{sub.value("search")};
  // The record's repo is a plain string, so an absent value would become an empty one, while
  // search stays optional and keeps "not given" apart from "given empty".
  if (name == "branches") return GitlabBranches{sub.value("repo").value_or(""), sub.value("search")};
  if (name == "mrs") return GitlabMrs{sub.value("repo").value_or("")};
  // Reached by `status` and by any name not tested above, so a subcommand added to the grammar
  // also needs its own branch here.
  return GitlabStatus{};
}

MrCmd parse_mr_command(const grammar::Matches& matches) {
  const grammar::Matches& sub = *matches.subcommand();
  if (*matches.subcommand_name() == "show")
    return MrShowArgs{sub.value("target"), sub.value("project"), sub.value("branch")};
  // The values are matched to the fields by position. Four of them share one type, so a swapped
  // pair would still compile. `mr open --draft --title X` gives X, true and three absent values.
  return MrOpenArgs{sub.value("title"), sub.flag("draft"), sub.value("description"), sub.value("project"),
                    sub.value("branch")};
}

}  // namespace tavrel
