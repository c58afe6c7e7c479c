#pragma once
// The GETs a run of the program made, as a `curl -K` list that makes them again to /dev/null:
// the baseline of a bench whose program reads a loopback server.

#include <cstddef>
#include <string>
#include <vector>

#include "testing/loopback_server.hpp"

namespace tavrel::bench {

struct CurlReplay {
  std::string config;  ///< one `url` and `output` pair a GET
  std::size_t gets = 0;
};

/// The GETs among `requests[from, to)` of the server at `base` (its URL).
inline CurlReplay curl_replay(const std::vector<testing::RecordedRequest>& requests, std::size_t from, std::size_t to,
                              const std::string& base) {
  CurlReplay replay;
  for (std::size_t i = from; i < to && i < requests.size(); ++i) {
    if (requests[i].method != "GET") continue;
    replay.config += "url = \"" + base + requests[i].target + "\"\noutput = \"/dev/null\"\n";
    ++replay.gets;
  }
  return replay;
}

}  // namespace tavrel::bench
