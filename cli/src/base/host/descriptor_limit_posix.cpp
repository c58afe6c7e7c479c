#include "cli/src/base/host/descriptor_limit.hpp"

#include <sys/resource.h>

#include <mutex>

namespace tavrel {

namespace {

struct Limits {
  std::mutex mutex;
  bool raised = false;
  rlimit customary{};
  rlimit wide{};
  int scopes = 0;  // scopes that hold the customary limit now
};

Limits& limits() {
  static Limits l;
  return l;
}

}  // namespace

void raise_descriptor_limit() {
  Limits& l = limits();
  const std::lock_guard lock(l.mutex);
  if (l.raised) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  l.customary = limit;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  l.wide = limit;
  l.raised = true;
  // A child being started holds the customary limit already: the raise waits for its scope.
  if (l.scopes > 0) ::setrlimit(RLIMIT_NOFILE, &l.customary);
}

CustomaryDescriptorLimit::CustomaryDescriptorLimit() {
  Limits& l = limits();
  const std::lock_guard lock(l.mutex);
  if (l.scopes++ == 0 && l.raised) ::setrlimit(RLIMIT_NOFILE, &l.customary);
}

CustomaryDescriptorLimit::~CustomaryDescriptorLimit() {
  Limits& l = limits();
  const std::lock_guard lock(l.mutex);
  if (--l.scopes == 0 && l.raised) ::setrlimit(RLIMIT_NOFILE, &l.wide);
}

}  // namespace tavrel
