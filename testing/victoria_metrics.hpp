#pragma once
// Debian's VictoriaMetrics as the tests' metrics store: started on a free loopback port (over
// TLS with a test authority's leaf when one is given), ready once its health answers, and read
// back through its export after a flush.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::testing {

class TestCa;

class VictoriaMetrics {
 public:
  /// Starts the store and waits until it answers; throws std::runtime_error when it does not.
  /// With `ca` it serves https with the authority's leaf certificate.
  explicit VictoriaMetrics(const TestCa* ca = nullptr);
  ~VictoriaMetrics();
  VictoriaMetrics(const VictoriaMetrics&) = delete;
  VictoriaMetrics& operator=(const VictoriaMetrics&) = delete;

  /// "http(s)://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  /// The Prometheus text import address.
  std::string import_url() const { return url_ + "/api/v1/import/prometheus"; }

  /// The series whose name matches the regular expression `name_pattern`, as the export gives
  /// them (one JSON object per series), flushing until at least `at_least` are there or a few
  /// seconds have passed.
  std::vector<nlohmann::json> export_series(std::string_view name_pattern, std::size_t at_least);

 private:
  EnvBuilder env_;
  std::string url_;
  std::string pem_;
  std::unique_ptr<BackgroundProgram> program_;
};

}  // namespace tavrel::testing
