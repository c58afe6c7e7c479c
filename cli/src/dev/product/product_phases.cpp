// The dependencies phase of a product run.

#include "cli/src/dev/product/product_phases.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/dev/product/product_supervise.hpp"

namespace tavrel::dev_product {

using nlohmann::json;

namespace {

struct JobEnd {
  std::optional<std::expected<std::vector<devkit::EnvPair>, CommandError>> result;
  std::uint64_t elapsed_ms = 0;
};

}  // namespace

DependenciesResult run_dependencies_phase(Output& out, Clock& clock, const std::vector<std::string>& services,
                                          const std::function<bool()>& stop_requested, const DependenciesJob& job) {
  const auto began = clock.steady_now();
  emit_dev_phase_progress(out, clock, DevPhase::kDependencies, began, "started");
  if (stop_requested && stop_requested()) return PhaseStopped{};

  std::vector<JobEnd> ends(services.size());
  std::mutex output_lock;
  {
    std::vector<std::jthread> workers;
    workers.reserve(services.size());
    for (std::size_t i = 0; i < services.size(); ++i) {
      workers.push_back(guarded_thread<std::jthread>("a product service's job", [&, i] {
        const auto start = clock.steady_now();
        StringWriter job_out, job_err;
        Output private_out(job_out, job_err, out.is_json());
        try {
          ends[i].result = job(i, private_out);
        } catch (const std::exception& e) {
          ends[i].result = std::unexpected(new_command_error(exit_code::kUnexpected, e.what()));
        }
        const auto spent = clock.steady_now() - start;
        ends[i].elapsed_ms =
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()));
        std::lock_guard guard(output_lock);
        if (!job_err.text().empty()) {
          out.stderr_writer().write(job_err.text());
          out.stderr_writer().flush();
        }
        if (!job_out.text().empty()) {
          out.stdout_writer().write(job_out.text());
          out.stdout_writer().flush();
        }
      }));
    }
  }  // every worker is joined here

  std::vector<std::vector<devkit::EnvPair>> pairs;
  for (std::size_t i = 0; i < services.size(); ++i) {
    const bool ok = ends[i].result && ends[i].result->has_value();
    if (out.is_json()) {
      out.emit_keyed_step("dev.dependencies.service",
                          json{{"service", services[i]}, {"elapsed_ms", ends[i].elapsed_ms}, {"ok", ok}},
                          fmt::format("dependencies: {} in {} ms", services[i], ends[i].elapsed_ms));
    }
    if (!ok) {
      emit_dev_phase_progress(out, clock, DevPhase::kDependencies, began, "failed", services[i]);
      if (!ends[i].result) return new_command_error(exit_code::kUnexpected, services[i] + ": its dependencies job did not end");
      return std::move(ends[i].result->error());
    }
    pairs.push_back(std::move(**ends[i].result));
  }
  emit_dev_phase_progress(out, clock, DevPhase::kDependencies, began, "done");
  return pairs;
}

}  // namespace tavrel::dev_product
