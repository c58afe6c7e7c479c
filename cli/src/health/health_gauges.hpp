#pragma once
// The current window's measures of a health report as Prometheus gauges named tavrel_health_*,
// for the metrics store; the previous window stays in the report only.

#include <string>

#include "cli/src/health/health_report.hpp"

namespace tavrel::health {

/// The whole payload; measures without a value are left out, and a family left without any
/// sample is not written. Never fails.
std::string health_gauges_text(const HealthReport& report);

}  // namespace tavrel::health
