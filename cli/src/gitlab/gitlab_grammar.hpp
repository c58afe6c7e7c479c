#pragma once
// The command lines of `gitlab`, `mr` and `links`, and the records they are read into.

#include <optional>
#include <string>
#include <variant>

#include "cli/src/base/grammar/command.hpp"

namespace tavrel {

struct GitlabStatus {};
struct GitlabConnect {
  bool no_open = false;
};
struct GitlabDisconnect {
  bool yes = false;
};
struct GitlabRepos {
  std::optional<std::string> search;
};
struct GitlabBranches {
  std::string repo;
  std::optional<std::string> search;
};
struct GitlabMrs {
  std::string repo;
};
/// A parsed `gitlab` subcommand.
using GitlabCmd = std::variant<GitlabStatus, GitlabConnect, GitlabDisconnect, GitlabRepos, GitlabBranches, GitlabMrs>;

/// `mr open`'s options; absent values stay absent.
struct MrOpenArgs {
  std::optional<std::string> title;
  bool draft = false;
  std::optional<std::string> description;
  std::optional<std::string> project;
  std::optional<std::string> branch;
};
/// `mr show`'s target (`group/project!iid`) or the project and branch to find it by.
struct MrShowArgs {
  std::optional<std::string> target;
  std::optional<std::string> project;
  std::optional<std::string> branch;
};
/// A parsed `mr` subcommand.
using MrCmd = std::variant<MrOpenArgs, MrShowArgs>;

/// The subcommands of `gitlab`: status, connect, disconnect, repos, branches, mrs.
void add_gitlab_grammar(grammar::Command& gitlab);
/// The subcommands of `mr`: open, show.
void add_mr_grammar(grammar::Command& mr);

/// The record of a parsed `gitlab` line (the parser guarantees a subcommand).
GitlabCmd parse_gitlab_command(const grammar::Matches& matches);
/// The record of a parsed `mr` line.
MrCmd parse_mr_command(const grammar::Matches& matches);

}  // namespace tavrel
