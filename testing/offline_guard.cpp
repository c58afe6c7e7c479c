/*
 * Judges a request's host by its text and hands that judgement to the HTTP client as a
 * process-wide hook, so a refused host becomes a failure of the running test.
 */
#include "testing/offline_guard.hpp"

#include <arpa/inet.h>

#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "cli/src/base/http/request_host_check.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel::testing {
namespace {

bool loopback_or_fail(std::string_view host) {
  if (is_loopback_host(host)) return true;
  ADD_FAILURE() << "a request for " << host
                << " was stopped before its lookup: tests reach only this machine (point the setting at a "
                   "loopback fake, or turn it off)";
  return false;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  const std::string name = ascii_lower(host);
  if (name == "localhost" || name == "localhost." || name.ends_with(".localhost") || name.ends_with(".localhost."))
    return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

void install_offline_guard() {
  static std::once_flag once;
  std::call_once(once, [] { set_request_host_check(&loopback_or_fail); });
}

}  // namespace tavrel::testing
