/*
 * Runs a verdaccio npm registry over HTTPS as a supervised child process on loopback. The
 * constructor writes the configuration, starts the child and returns only once its output names
 * the listening address, so packages can be published straight away. Publishing goes through the
 * real npm program, and the child's JSON log is the source of the request list.
 */
#include "testing/npm_registry.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/build_dirs.hpp"
#include "testing/external_programs.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace fs = std::filesystem;

namespace {

// A folder name for YAML: the test folders hold no quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

NpmRegistry::NpmRegistry(const fs::path& folder, const TestCa& ca) : folder_(folder), ca_file_(ca.ca_path()) {
  const fs::path node = require_program("node");
  const fs::path entry = fs::path(source_dir()) / "testing/verdaccio/node_modules/verdaccio/bin/verdaccio";
  if (!fs::exists(entry))
    throw std::runtime_error("verdaccio is missing from testing/verdaccio: run scripts/install-deps.sh");
  fs::create_directories(folder / "storage");
  // The port is also claimed for this process, so no other test process picks it before verdaccio
  // binds it.
  port_ = free_tcp_port();
  url_ = "https://127.0.0.1:" + std::to_string(port_) + "/";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child reads it. With no uplinks, the registry serves only what was published to it. The JSON
  // log at level http is what `requests` parses.
  std::ofstream(folder / "config.yaml") << "storage: " << quoted(folder / "storage") << "\n"
                                        << "listen: " << url_ << "\n"
                                        << "https:\n  key: " << quoted(ca.leaf_key_path())
                                        << "\n  cert: " << quoted(ca.leaf_path()) << "\n"
                                        << "auth:\n  htpasswd:\n    file: " << quoted(folder / "htpasswd") << "\n"
                                        << "uplinks: {}\n"
                                        << "packages:\n  '**':\n    access: $all\n    publish: $all\n"
                                        << "log: { type: stdout, format: json, level: http }\n";
  ChildSpec launch{node.string(),
                   {entry.string(), "--config", (folder / "config.yaml").string()},
                   {{"PATH", "/usr/bin:/bin"}, {"HOME", folder.string()}},
                   folder};
  std::string error;
  server_ = spawn_supervised_child(launch, error);
  if (!server_) throw std::runtime_error("cannot start verdaccio: " + error);
  // It names its address once it listens.
  for (bool listening = false; !listening;) {
    // Lines taken while waiting are only searched for the address and never reach `requests_`.
    for (const std::string& line : server_->take_lines())
      if (line.find("http address") != std::string::npos) listening = true;
    if (!listening && server_->poll()) throw std::runtime_error("verdaccio ended at once");
    std::this_thread::yield();
  }
}

void NpmRegistry::publish(const fs::path& package) {
  const fs::path npmrc = folder_ / "publish.npmrc";
  // Anyone may publish here; npm still wants a token to send.
  std::ofstream(npmrc) << "//127.0.0.1:" << port_ << "/:_authToken=test\n"
                       << "cafile=" << ca_file_.string() << "\n";
  // npm runs inside the package folder, which is what it publishes. The user configuration
  // variable points it at the file just written, so it finds the token and trusts the test
  // authority.
  const ProgramResult published =
      ProgramDriver(require_program("npm"))
          .run({"publish", "--registry", url_},
               Env({{"PATH", "/usr/bin:/bin"}, {"HOME", folder_.string()}, {"NPM_CONFIG_USERCONFIG", npmrc.string()}},
                   package.string()),
               {}, std::chrono::seconds(120));
  if (published.exit_code != 0)
    throw std::runtime_error("npm publish failed for " + package.string() + ": " + published.err);
}

// Adds the URLs from newly taken log lines to `requests_` and returns the whole text, one URL per
// line, so a later call still includes the earlier ones.
std::string NpmRegistry::requests() {
  for (const std::string& line : server_->take_lines()) {
    // With exceptions off, a line that isn't JSON gives a discarded value and is skipped, as are
    // records without a request.
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.contains("req")) continue;
    const auto& req = record["req"];
    if (req.is_object() && req.contains("url") && req["url"].is_string()) requests_ += req["url"].get<std::string>() + "\n";
  }
  return requests_;
}

}  // namespace tavrel::testing
