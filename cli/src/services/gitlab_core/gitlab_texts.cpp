/*
 * Turns the portal's JSON answers into the text the GitLab commands print, and builds the query
 * paths and the merge-request target they use. The renderers read members through a few small
 * helpers that check the type before taking a value, so a missing or misshapen member becomes a
 * fallback text or an empty list instead of an exception. Nothing here does any input or output,
 * and the only shared state is constant empty JSON values.
 */
#include "cli/src/services/gitlab_core/gitlab_texts.hpp"

#include <fmt/format.h>

#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/plumbing/record_readers.hpp"

namespace tavrel {
using nlohmann::json;

namespace {

// The pointer aims into `object`, so it is good only while that value lives unchanged. A member
// that is present but null gives a non-null pointer to a JSON null; callers must still check the
// type.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The text of a string member on one line, else `fallback` (missing, null or another type).
std::string text_or(const json& object, std::string_view key, std::string_view fallback = "-") {
  const json* value = member(object, key);
  // `get_ref` throws on another type, so `is_string` has to come first. The fallback is returned
  // as given, without passing through `one_line`.
  return value && value->is_string() ? one_line(value->get_ref<const std::string&>()) : std::string(fallback);
}

// Only a JSON boolean true counts: the text "true" or the number 1 reads as false.
bool is_true(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

const json& list_member(const json& answer, std::string_view key) {
  // Static, because the function returns a reference and the fallback must outlive the call. A
  // list that is found belongs to `answer`, so `answer` must outlive the loop over it.
  static const json kEmpty = json::array();
  const json* list = member(answer, key);
  return list && list->is_array() ? *list : kEmpty;
}

std::string dump_compact(const json& value) {
  // With the default strict handler, `dump` throws on invalid UTF-8; `replace` puts a replacement
  // character there and goes on.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// "#<id> " when the pipeline has a number, else nothing.
std::string pipeline_number(const json& pipeline) {
  const json* id = member(pipeline, "id");
  return id && id->is_number() ? "#" + dump_compact(*id) + " " : "";
}

}  // namespace

// `path` is copied as it is and must not carry a "?" of its own. With `a` absent and `b` set to
// "~", "/p" becomes "/p?b=~".
std::string path_with_query(std::string_view path, const std::vector<QueryPair>& pairs) {
  std::string query;
  for (const auto& [key, value] : pairs) {
    auto pair = query_pair({std::string(key), value});
    if (!pair) continue;
    // Testing the text built so far, not the loop position, keeps a skipped first pair from
    // leaving a stray "&".
    if (!query.empty()) query += '&';
    query += *pair;
  }
  return query.empty() ? std::string(path) : fmt::format("{}?{}", path, query);
}

// A missing member and an explicit null both give "null", and a string would keep its JSON quotes.
std::string json_form(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value ? dump_compact(*value) : "null";
}

std::string render_gitlab_status(const json& answer) {
  const json* configured = member(answer, "configured");
  // Only an explicit false ends here; an answer without `configured` goes on to the connection
  // checks. This comes before `connected`, so it wins when both are present.
  if (configured && configured->is_boolean() && !configured->get<bool>())
    return "the portal has no GitLab registration";
  if (is_true(answer, "connected")) {
    std::string scopes;
    for (const json& scope : list_member(answer, "scopes")) {
      // An entry that is no text is skipped before the separator is added, so ["api", 3,
      // "read_user"] gives "api read_user" with one space.
      if (!scope.is_string()) continue;
      if (!scopes.empty()) scopes += ' ';
      scopes += one_line(scope.get_ref<const std::string&>());
    }
    return fmt::format("connected to {} as {} ({})", text_or(answer, "gitlab_url"),
                       text_or(answer, "username"), scopes);
  }
  if (is_true(answer, "reconnect")) return "connection lost or short of scopes: connect again in the portal";
  return "not connected: connect your GitLab account in the portal";
}

std::string render_gitlab_connect(bool opened, std::string_view url) {
  if (opened) return "GitLab's page opened in your browser: accept there, then run `tavrel gitlab status`";
  return "open this page and accept (it is yours alone, for 10 minutes): " + one_line(url);
}

std::string render_gitlab_repos(const json& answer) {
  std::string text;
  // Padding never cuts: a path longer than 48 characters pushes its branch to the right.
  for (const json& repo : list_member(answer, "repos"))
    text += pad_right(text_or(repo, "path"), 48) + " " + text_or(repo, "default_branch") + "\n";
  return text;
}

std::string render_gitlab_branches(const json& answer) {
  std::string text;
  for (const json& branch : list_member(answer, "branches"))
    text += text_or(branch, "name") + (is_true(branch, "default") ? " (default)" : "") + "\n";
  return text;
}

std::string render_gitlab_merge_requests(const json& answer) {
  std::string text;
  for (const json& mr : list_member(answer, "merge_requests"))
    text += fmt::format("!{} {} [{}]\n", json_form(mr, "iid"), text_or(mr, "title"), text_or(mr, "source_branch"));
  return text;
}

std::string render_links_text(const json& answer) {
  const json& links = list_member(answer, "links");
  // A `links` member that is not a list also arrives here as the empty list.
  if (links.empty()) return "no links\n";
  std::string text;
  for (const json& link : links) text += pad_right(text_or(link, "id"), 16) + " " + text_or(link, "url") + "\n";
  return text;
}

std::string render_opened_merge_request(const json& answer) {
  // A default-constructed JSON value is null, so without a `merge_request` each read below takes
  // its fallback: "!null" for the iid and blanks for the title and address.
  static const json kNone;
  const json* found = member(answer, "merge_request");
  const json& mr = found ? *found : kNone;
  return fmt::format("{} !{} {}\n  {}\n", is_true(answer, "created") ? "opened" : "already open:",
                     json_form(mr, "iid"), text_or(mr, "title", ""), text_or(mr, "web_url", ""));
}

std::string render_merge_request_show(const json& answer) {
  static const json kNone;
  const json* found = member(answer, "merge_request");
  const json& mr = found ? *found : kNone;
  // The state and merge status sit beside `merge_request` in the answer, not inside it, so they
  // are read from `answer`.
  std::string text = fmt::format("!{} {} [{}, {}]\n  {}\n", json_form(mr, "iid"), text_or(mr, "title"),
                                 text_or(answer, "state"), text_or(answer, "merge_status"),
                                 text_or(mr, "web_url"));
  const json* pipeline = member(answer, "pipeline");
  // A null pipeline is present but no object, and takes the "no pipeline yet" branch like a
  // missing one.
  if (pipeline && pipeline->is_object())
    text += fmt::format("pipeline {}{}\n  {}\n", pipeline_number(*pipeline), text_or(*pipeline, "status"),
                        text_or(*pipeline, "web_url", ""));
  else
    text += "no pipeline yet\n";
  // An entry that is not an object is still listed, with "-" in each place.
  for (const json& job : list_member(answer, "failed_jobs"))
    text += fmt::format("  failed: {} ({}) {}\n    {}\n", text_or(job, "name"), text_or(job, "stage"),
                        text_or(job, "failure_reason"), text_or(job, "web_url"));
  return text;
}

std::expected<MergeRequestTarget, CommandError> parse_merge_request_target(std::string_view target) {
  auto refuse = [&] {
    // The qualified name keeps `std::quoted`, which argument-dependent lookup can find for a
    // `string_view`, out of the call.
    return fail(exit_code::kUsage, tavrel::quoted(target) + ": expected group/project!<iid>");
  };
  const auto bang = target.find('!');
  if (bang == std::string_view::npos) return refuse();
  std::string_view project = target.substr(0, bang);
  while (project.starts_with('/')) project.remove_prefix(1);
  while (project.ends_with('/')) project.remove_suffix(1);
  // `bang + 1` is at most the length of `target`, so `substr` cannot throw; "g/app!" passes on an
  // empty text, which is refused. Since the split is at the first "!", "g/app!1!2" leaves "1!2",
  // which is no number.
  const auto iid = parse_unsigned_decimal(target.substr(bang + 1));
  // Checked after the slashes are trimmed, so that "//!12" is refused as well as "!12".
  if (project.empty() || !iid) return refuse();
  return MergeRequestTarget{std::string(project), *iid};
}

}  // namespace tavrel
