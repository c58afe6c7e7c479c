// This build's Windows form has no server: the services that need one run on the platform
// host, which is Linux.
#include "cli/src/services/http_server/http_server.hpp"

namespace tavrel::http_server {

std::expected<std::unique_ptr<HttpServer>, std::string> start_http_server(ServerSettings, RequestHandler) {
  return std::unexpected(std::string("this build serves no HTTP on Windows"));
}

struct StopSignalWatch::State {};

StopSignalWatch::StopSignalWatch() = default;
StopSignalWatch::~StopSignalWatch() = default;
void StopSignalWatch::wait() {}

}  // namespace tavrel::http_server
