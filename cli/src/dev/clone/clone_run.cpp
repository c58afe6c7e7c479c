#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/src/catalog/catalog.hpp"
#include "cli/src/dev/clone/clone.hpp"
#include "cli/src/dev/core/dev_modes.hpp"
#include "cli/src/dev/site/site.hpp"

namespace tavrel::dev_clone {

Outcome run_dev_clone(const DevArgs& args, RunContext& ctx) {
  const AppCatalog catalog = load_app_catalog(
      ctx.out, ctx.env, portal_catalog_fetch(ctx.config_dir, ctx.env, ctx.services.clock, ctx.services.http));
  const bool lab_run = args.target == DevTarget::kLab && args.run;
  const std::optional<std::string> branch = lab_run ? std::nullopt : args.flags.branch;
  const auto checkout = TAVREL_TRY(
      clone_product_repository(ctx.out, ctx.env, ctx.services.runner, catalog.apps, args.service, branch));
  // A reviewed Windows app's pin becomes its review ID, which names its own VM copy.
  DevArgs pinned = args;
  TAVREL_TRY_VOID(guard_clone_branch(args.service, pinned.review_id, checkout.pin));
  const auto build_script = write_restore_script(ctx.out, ctx.services.runner, checkout.path, catalog.apps, args.service);
  if (args.run) {
    const Env in_checkout(ctx.env.vars(), checkout.path.string());
    RunContext moved{ctx.out, in_checkout, ctx.config_dir, ctx.services};
    // The new checkout goes on as a run started in it would: the site's choice of a command, a
    // product or one service, or the lab run.
    if (args.target == DevTarget::kSite) return dev_product::run_dev_site_here(pinned, moved);
    return lab::run_dev_lab(pinned, {}, moved);
  }
  // The review ID as the guard left it: the one given, or the one it took from the checkout.
  auto answer = clone_ready_answer(checkout, pinned.review_id, build_script);
  return ctx.out.emit_result(answer.data, answer.text);
}

CloneReadyAnswer clone_ready_answer(const DevelopmentCheckout& checkout, const std::optional<std::string>& review_id,
                                    const std::optional<std::filesystem::path>& build_script) {
  CloneReadyAnswer answer{nlohmann::json{{"repository", checkout.path.string()}}, "development checkout ready"};
  // The review ID belongs to the checkout details: a clone that reports none names none.
  if (checkout.pin) {
    answer.data["branch"] = checkout.pin->branch;
    answer.data["commit"] = checkout.pin->commit;
    answer.text = fmt::format("{} at {} in {}", checkout.pin->branch, checkout.pin->commit, checkout.path.string());
    if (review_id) {
      answer.data["review_id"] = *review_id;
      answer.text += fmt::format(" (review {})", *review_id);
    }
  }
  if (build_script) {
    answer.data["build_script"] = build_script->string();
    answer.text += "\nIn the Windows checkout, run .\\tavrel-build.ps1 in PowerShell.";
  }
  return answer;
}

}  // namespace tavrel::dev_clone
