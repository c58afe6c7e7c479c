#pragma once
// A local PEP 503 package index for tests: Debian's setuptools and wheel wheels (what pip's
// isolated build needs) and stand-in wheels the kit builds (uvicorn 0.30.6; the pinned
// OpenTelemetry distro and OTLP exporter, whose initialize() posts one export, and the one
// instrumentation its bootstrap lists), served by `python3 -m http.server` on 127.0.0.1 for as
// long as the object lives.

#include <filesystem>
#include <memory>
#include <string>

#include "cli/src/base/host/supervised.hpp"

namespace tavrel::testing {

/// The index under `folder` (created), serving until destroyed.
class PythonIndex {
 public:
  /// Lays out the index and starts the server; throws when either fails.
  explicit PythonIndex(const std::filesystem::path& folder);
  /// The address to hand pip as PIP_INDEX_URL ("http://127.0.0.1:PORT/simple/").
  const std::string& url() const { return url_; }
  /// The server's request log lines so far (one per GET).
  std::string requests();

 private:
  std::unique_ptr<SupervisedChild> server_;
  std::string url_;
  std::string log_;
};

}  // namespace tavrel::testing
