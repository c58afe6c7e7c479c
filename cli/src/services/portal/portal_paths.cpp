/*
 * Carries one portal GET from the stored login to the printed result: the answer goes out both as
 * data and as the caller's rendered text, and a failed request is first reworded by
 * `refine_portal_failure`.
 */
#include "cli/src/services/portal/portal_paths.hpp"

#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {

Outcome inspect_portal_path(Output& out, const Env& env, const std::filesystem::path& config_dir,
                            PortalHost host, std::string_view path, const PortalAnswerRenderer& render) {
  auto client = TAVREL_TRY(portal_client(config_dir, env, host));
  auto answer = send_portal_read(client, PortalRead::get(path));
  if (!answer) return fail(refine_portal_failure(std::move(answer.error())));
  return out.emit_result(*answer, render(*answer));
}

}  // namespace tavrel
