/*
 * Files one GitLab issue from command-line arguments. The labels, the body's encoding and the
 * body's sections are checked first and need no network, so a mistake there ends the command
 * before an identity is resolved. A dry run stops at that point and reports what would be filed.
 * Otherwise the identity is resolved, the active milestones are fetched, the given prefix is
 * turned into one milestone id, and one POST creates the issue. A step that fails hands its error
 * straight back to the caller, so the later steps do not run.
 */
#include "cli/src/issues/core/issues_new.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <system_error>

#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/issues/core/loop_identity.hpp"
#include "cli/src/services/loop_gitlab/loop_milestones.hpp"
#include "cli/src/services/loop_gitlab/ready_sections.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// Compared byte for byte, so `Portal` is unknown. The refusal message lists this array, but its
// hint spells the areas out by hand: a new area has to go in both places. The same holds for the
// severities.
constexpr std::string_view kOwners[] = {"corvexa", "portal", "miltrane"};
constexpr std::string_view kSeverities[] = {"P0", "P1", "P2", "P3"};

CommandError usage_failure(std::string message, std::string hint) {
  return with_next_hint(new_command_error(exit_code::kUsage, std::move(message)), std::move(hint));
}

template <std::size_t N>
bool one_of(const std::string_view (&words)[N], std::string_view word) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

template <std::size_t N>
std::string joined(const std::string_view (&words)[N]) {
  std::string out;
  // `out` is empty only before the first word, so the separator falls between words: "P0, P1, P2,
  // P3".
  for (const std::string_view word : words) out += (out.empty() ? "" : ", ") + std::string(word);
  return out;
}

CommandError unreadable_body(std::string_view why) {
  return usage_failure("cannot read the body: " + std::string(why), "--body-file <file>");
}

}  // namespace

std::expected<std::vector<std::string>, CommandError> build_new_issue_labels(const std::vector<std::string>& owners,
                                                                            const std::optional<std::string>& severity,
                                                                            bool ready, bool hold) {
  if (owners.empty()) return fail(usage_failure("at least one --owner is required", "--owner portal"));
  std::vector<std::string> labels;
  for (const std::string& owner : owners) {
    if (!one_of(kOwners, owner))
      return fail(usage_failure("unknown owner " + owner + "; the areas are " + joined(kOwners),
                                "--owner corvexa|portal|miltrane"));
    const std::string label = "owner::" + owner;
    // A repeated owner keeps its first position: portal, corvexa, portal gives owner::portal,
    // owner::corvexa.
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  }
  if (severity) {
    if (!one_of(kSeverities, *severity))
      return fail(usage_failure("unknown severity " + *severity + "; use " + joined(kSeverities),
                                "--severity P0|P1|P2|P3"));
    labels.push_back("severity::" + *severity);
  }
  if (ready) labels.emplace_back("agent::ready");
  if (hold) labels.emplace_back("agent::hold");
  return labels;
}

std::expected<std::string, CommandError> read_issue_body(const std::optional<std::string>& body_file) {
  std::string body;
  if (body_file) {
    auto read = read_named_file_text(*body_file);
    // The system's words alone: the person named the file and knows where it is. A FIFO, a
    // device or a socket is refused by the reader itself, with no system error behind it: its
    // refusal says what the path is instead ("a FIFO, not a regular file").
    if (!read) {
      const FileReadError& error = read.error();
      // EINVAL marks the reader's own refusal. Other codes are put into the system's words, such
      // as "No such file or directory" for ENOENT.
      if (error.error != EINVAL) return fail(unreadable_body(std::system_category().message(error.error)));
      // The reader's message may open with the path, which is cut off here; a message without that
      // prefix is kept whole.
      const std::string named = std::filesystem::path(*body_file).string() + ": ";
      const std::string_view why = error.message;
      return fail(unreadable_body(why.starts_with(named) ? why.substr(named.size()) : why));
    }
    body = std::move(*read);
  } else {
    std::istream& in = run_stdin();
    // Cleared so that a code left by an earlier call is not reported as the cause of a failed
    // read. If it is still zero afterwards, the fixed text is used.
    errno = 0;
    // whole-read-ok: standard input, kept in step with stdio, ends at a failed read and never throws
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(unreadable_body(errno != 0 ? std::strerror(errno) : "standard input failed"));
  }
  // Covers both sources. The body later becomes a JSON string, which has to be UTF-8. An empty
  // body passes here and is left to check_new_issue_body.
  if (!is_valid_utf8(body)) return fail(unreadable_body("the text is not UTF-8"));
  return body;
}

Outcome run_issues_new(const NewArgs& args, RunContext& ctx) {
  if (args.template_only) {
    const std::string_view text = new_issue_template();
    return ctx.out.emit_result({{"template", text}}, text);
  }
  if (!args.title || !args.milestone)
    return fail(usage_failure("--title and --milestone are required", "--template"));
  // Built before the body is read, so an unknown owner is refused without waiting on standard
  // input.
  const std::vector<std::string> labels =
      TAVREL_TRY(build_new_issue_labels(args.owner, args.severity, args.ready, args.hold));
  const std::string body = TAVREL_TRY(read_issue_body(args.body_file));
  TAVREL_TRY_VOID(check_new_issue_body(body));
  // The milestone is echoed as typed, because nothing has looked it up yet: a prefix that matches
  // no milestone still passes a dry run.
  if (args.dry_run) {
    return ctx.out.emit_result(
        {{"dry_run", true}, {"title", *args.title}, {"milestone", *args.milestone}, {"labels", labels}},
        "dry run: would file \"" + one_line(*args.title) + "\" with " + join_texts(labels, ", ") + "\n");
  }

  const std::string project = resolve_dispatch_project(ctx.env, args.project);
  const PortalHost host{ctx.services.clock, ctx.services.http};
  DispatchIdentity identity =
      TAVREL_TRY(resolve_dispatch_identity(ctx.out, ctx.env, ctx.config_dir, project, host, ctx.services.runner));
  const json milestones =
      TAVREL_TRY(get_gitlab_project_array(identity.api, "/milestones", {{"state", "active"}, {"per_page", "100"}}));
  // Resolved before the POST, so a prefix that names no milestone or several leaves nothing filed.
  const MilestoneRef milestone = TAVREL_TRY(resolve_milestone_by_prefix(milestones, *args.milestone));
  const json filed = TAVREL_TRY(send_gitlab_project_json(
      identity.api, "POST", "/issues",
      {{"title", *args.title}, {"description", body}, {"labels", join_texts(labels, ",")}, {"milestone_id", milestone.id}}));

  // By now the POST has succeeded. `value` throws on JSON that is not an object, so an unexpected
  // reply is reported with nulls instead of failing the command.
  const json iid = filed.is_object() ? filed.value("iid", json()) : json();
  const json url = filed.is_object() ? filed.value("web_url", json()) : json();
  const json filed_labels = filed.is_object() ? filed.value("labels", json()) : json();
  // The labels reported are those in GitLab's reply, not the ones sent, and the milestone is its
  // full title, not the prefix.
  return ctx.out.emit_result({{"iid", iid}, {"url", url}, {"labels", filed_labels}, {"milestone", milestone.title}},
                             "#" + one_line(iid.dump()) + " " + (url.is_string() ? one_line(url.get<std::string>()) : "") + "\n");
}

}  // namespace tavrel
