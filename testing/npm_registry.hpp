#pragma once
// A private npm registry for tests: verdaccio as testing/verdaccio locks it (installed by
// scripts/install-deps.sh), serving HTTPS on 127.0.0.1 with a test authority's leaf, its storage
// in a folder of the test's, no uplinks, anyone may read and publish; it stops when destroyed.

#include <filesystem>
#include <memory>
#include <string>

#include "cli/src/base/host/supervised.hpp"

namespace tavrel::testing {

class TestCa;

/// The registry under `folder` (created), serving until destroyed.
class NpmRegistry {
 public:
  /// Writes its configuration, starts it and waits until it listens; throws when it cannot.
  NpmRegistry(const std::filesystem::path& folder, const TestCa& ca);

  /// "https://127.0.0.1:PORT/".
  const std::string& url() const { return url_; }
  /// Publishes the package folder with the machine's npm, trusting `ca`; throws when it fails.
  void publish(const std::filesystem::path& package);
  /// The paths asked of the registry so far, one a line, in order.
  std::string requests();

 private:
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  int port_ = 0;
  std::unique_ptr<SupervisedChild> server_;
  std::string url_;
  std::string requests_;
};

}  // namespace tavrel::testing
