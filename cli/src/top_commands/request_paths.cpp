/*
 * Builds the portal paths, query included, that list agent runs and alerts, and rewords a failed
 * agent-runs call. Bad list arguments come back as usage errors before a path exists; absent or,
 * for the area, empty ones leave no trace in the query.
 */
#include "cli/src/top_commands/request_paths.hpp"

#include "cli/src/base/text/percent.hpp"

namespace tavrel {

std::expected<std::string, CommandError> agent_runs_list_path(std::optional<std::uint8_t> limit,
                                                              const std::optional<std::string>& cursor) {
  if (limit && (*limit < 1 || *limit > 100)) return fail(exit_code::kUsage, "Invalid list limit");
  if (cursor && (cursor->empty() || cursor->size() > 512)) return fail(exit_code::kUsage, "Invalid cursor");
  std::string query;
  if (limit) query = "limit=" + std::to_string(*limit);
  // A cursor without a limit gets no leading `&`, as query is still empty.
  if (auto before = query_pair({"before", cursor})) query += (query.empty() ? "" : "&") + *before;
  return query.empty() ? std::string("/api/agent-runs") : "/api/agent-runs?" + query;
}

CommandError refine_agent_runs_failure(CommandError failure) {
  // Without a string `code` in an object body the failure goes back unchanged.
  if (!failure.data || !failure.data->is_object()) return failure;
  auto code = failure.data->find("code");
  if (code == failure.data->end() || !code->is_string()) return failure;
  if (*code == "not_found") {
    failure.next = "tavrel agent-runs list";
  } else if (*code == "forbidden") {
    failure.message = "Access denied";
    failure.next.reset();
  }
  return failure;
}

std::string alerts_path(std::string_view status, const std::optional<std::string>& area) {
  std::string path = "/api/alerts?status=" + percent_encode(status);
  if (auto pair = query_pair_nonempty({"area", area})) path += "&" + *pair;
  return path;
}

}  // namespace tavrel
