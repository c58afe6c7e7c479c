/*
 * Runs a function on a new Windows thread with a chosen stack size and joins it later; the
 * function and its argument travel in a heap block that the thread frees, and the returned handle
 * must be joined exactly once, since joining also closes it.
 */
#include <windows.h>
#include <process.h>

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

unsigned __stdcall run_stack_thread(void* given) {
  const Start start = *static_cast<Start*>(given);
  // Freed before the call, so the block is gone however long `run` takes.
  delete static_cast<Start*>(given);
  start.run(start.arg);
  return 0;
}

}  // namespace

std::expected<StackThread, std::string> start_stack_thread(std::size_t stack_bytes, void (*run)(void*), void* arg) {
  Start* start = new (std::nothrow) Start{run, arg};
  if (start == nullptr) return std::unexpected(std::string("no memory for a thread"));
  // The size is what the thread reserves; the system commits its pages as they are reached.
  const std::uintptr_t thread = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), run_stack_thread, start,
                                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    // No thread took the block, so it is still ours; errno is saved before `delete` can change it.
    const int error = errno;
    delete start;
    return std::unexpected(std::string(std::strerror(error)));
  }
  return static_cast<StackThread>(thread);
}

void join_stack_thread(StackThread thread) noexcept {
  const auto handle = reinterpret_cast<HANDLE>(thread);
  (void)::WaitForSingleObject(handle, INFINITE);
  (void)::CloseHandle(handle);
}

}  // namespace tavrel::detail
