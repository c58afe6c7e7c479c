#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "cli/src/base/host/guarded_thread.hpp"

namespace tavrel::detail {
namespace {

struct Start {
  void (*run)(void*);
  void* arg;
};

extern "C" void* run_stack_thread(void* given) {
  const Start start = *static_cast<Start*>(given);
  delete static_cast<Start*>(given);
  start.run(start.arg);
  return nullptr;
}

}  // namespace

std::expected<StackThread, std::string> start_stack_thread(std::size_t stack_bytes, void (*run)(void*), void* arg) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t unit = page > 0 ? static_cast<std::size_t>(page) : 4096;
  std::size_t bytes = std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN);
  bytes = (bytes + unit - 1) / unit * unit;
  pthread_attr_t attributes;
  if (int error = ::pthread_attr_init(&attributes); error != 0) return std::unexpected(std::string(std::strerror(error)));
  int error = ::pthread_attr_setstacksize(&attributes, bytes);
  Start* start = error == 0 ? new (std::nothrow) Start{run, arg} : nullptr;
  if (error == 0 && start == nullptr) error = ENOMEM;
  pthread_t thread{};
  if (error == 0) error = ::pthread_create(&thread, &attributes, run_stack_thread, start);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete start;
    return std::unexpected(std::string(std::strerror(error)));
  }
  static_assert(sizeof(pthread_t) <= sizeof(StackThread));
  return static_cast<StackThread>(thread);
}

void join_stack_thread(StackThread thread) noexcept { (void)::pthread_join(static_cast<pthread_t>(thread), nullptr); }

}  // namespace tavrel::detail
