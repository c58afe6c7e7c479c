/*
 * Turns a head proven by a local stamp into a commit status on GitLab and then into a journal
 * event. GitLab is asked only after the stamp, its description and the events passed in have been
 * checked. A head that does not qualify or is already marked ends the call silently, while a path
 * that cannot be built or a request that fails leaves a warning. The event is written last,
 * because it is what makes a later pass skip the head.
 */
#include "cli/src/services/loop_delivery/verify_status.hpp"

#include <algorithm>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Hands back a copy and accepts a value that is no object, so one lookup can be chained on the
// result of another.
json member_or_null(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? json(nullptr) : *it;
}

bool already_recorded(const std::vector<json>& events, std::string_view project, std::string_view head) {
  const auto is_text = [](const json& event, const char* key, std::string_view text) {
    const json value = member_or_null(event, key);
    // The type is checked first because get_ref throws on a value that is not a string; such an
    // event simply does not match.
    return value.is_string() && value.get_ref<const std::string&>() == text;
  };
  return std::any_of(events.begin(), events.end(), [&](const json& event) {
    return is_text(event, "event", "verify_status") && is_text(event, "project", project) &&
           is_text(event, "head", head);
  });
}

}  // namespace

void publish_verify_status(std::optional<std::uint64_t> bot_user_id, JournalContext& journal, const GitLabApi& gitlab,
                           const std::vector<json>& events, std::string_view project, const json& merge_request,
                           std::uint64_t iid) {
  const json sha = member_or_null(merge_request, "sha");
  const std::string head = sha.is_string() ? sha.get<std::string>() : "";
  // The description alone says nothing of PASS, the head or the base: the stamp is checked
  // whole first, so a status is never set for a head its stamp does not prove.
  const auto stamps = resolve_verify_stamp_dir(journal.env);
  if (!stamps) return;
  // Without diff_refs the chained lookup yields null, and the stamp check is then told that there
  // is no base.
  const json diff_refs = member_or_null(merge_request, "diff_refs");
  const json base = member_or_null(diff_refs, "base_sha");
  if (!check_stamp_base(*stamps, head, base.is_string() ? std::optional<std::string>(base.get<std::string>())
                                                            : std::nullopt))
    return;
  const auto description = describe_local_stamp(journal.env, merge_request);
  if (!description) return;
  if (already_recorded(events, project, head)) return;

  auto path = request_path("/repository/commits/{}/statuses", {{head, "commit"}});
  auto status_path = request_path("/statuses/{}", {{head, "commit"}});
  if (!path || !status_path) {
    journal.out.emit_warning((path ? status_path : path).error().message);
    return;
  }
  // An answer that is no list holds no status of the bot's: the status is set.
  auto statuses = call_gitlab_project_list_or_none(gitlab, *path,
                                      {{"name", std::string(kVerifyStatusName)}, {"per_page", "100"}});
  if (!statuses) {
    journal.out.emit_warning("the statuses of " + head + " were not read: " + statuses.error().message);
    return;
  }
  if (*statuses) {
    // A status found here ends the call without an event, so a later pass asks GitLab again.
    for (const json& status : **statuses)
      if (is_verify_success_status(bot_user_id, status)) return;
  }

  // Kept as JSON, so a merge request without an iid shows null in the warning and the event
  // instead of throwing.
  const json mr_iid = member_or_null(merge_request, "iid");
  const json body = {{"state", "success"},
                     {"name", kVerifyStatusName},
                     {"description", *description},
                     {"ref", member_or_null(merge_request, "source_branch")}};
  // Returning before the event matters: with it in the journal, later passes would skip a head
  // that carries no status.
  if (auto set = send_gitlab_project_json(gitlab, "POST", *status_path, body); !set) {
    journal.out.emit_warning("the `tavrel/verify` status of !" + mr_iid.dump() + " was not set: " + set.error().message);
    return;
  }
  // already_recorded finds this entry by its event, project and head, so these keys and their text
  // values have to stay the same in both places.
  append_dispatch_event(journal, {{"event", "verify_status"},
                                  {"project", project},
                                  {"iid", iid},
                                  {"mr", mr_iid},
                                  {"head", head},
                                  {"description", *description}});
}

}  // namespace tavrel
