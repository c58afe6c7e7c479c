#pragma once
// A test program's own allocator: every form of the global `operator new` and `operator delete`
// (plain, array, sized, nothrow) goes to `allocate` and `release`, which the including test
// defines. A form left out would keep the runtime's (or the sanitizer's) allocator, and memory it
// gave would be released by the test's, or the other way round: the standard library's temporary
// buffers, for one, come from the nothrow form. Include it in one source of a test program.
// The aligned forms are left to the runtime: they pair only with each other.

#include <cstddef>
#include <new>

namespace tavrel::testing::replaced {
// Throws std::bad_alloc when it gives nothing.
void* allocate(std::size_t size);
void release(void* p) noexcept;
}  // namespace tavrel::testing::replaced

void* operator new(std::size_t size) { return tavrel::testing::replaced::allocate(size); }
void* operator new[](std::size_t size) { return tavrel::testing::replaced::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return tavrel::testing::replaced::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { tavrel::testing::replaced::release(p); }
void operator delete[](void* p) noexcept { tavrel::testing::replaced::release(p); }
void operator delete(void* p, std::size_t) noexcept { tavrel::testing::replaced::release(p); }
void operator delete[](void* p, std::size_t) noexcept { tavrel::testing::replaced::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { tavrel::testing::replaced::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tavrel::testing::replaced::release(p); }
