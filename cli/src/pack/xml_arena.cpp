#include "cli/src/pack/xml_arena.hpp"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Windows keeps malloc's (its reserve-then-commit is not written here), and so does a build under
// AddressSanitizer, which sees into malloc's blocks and not into the region's.
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__)
#define TAVREL_XML_ARENA 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVREL_XML_ARENA 0
#endif
#endif
#ifndef TAVREL_XML_ARENA
#define TAVREL_XML_ARENA 1
#endif

namespace tavrel::pack {
namespace {

struct Region {
  std::atomic<char*> base{nullptr};
  std::atomic<std::size_t> size{0};
  std::size_t used = 0;
  std::size_t last = SIZE_MAX;  // where the newest block starts: it alone grows and shrinks in place
  std::size_t ready = 0;        // how much of the region is backed by memory already
  bool can_populate = true;
  bool overflowed = false;      // a block of this read came from malloc
  std::mutex busy;
};

Region& region() {
  static Region r;
  return r;
}

thread_local bool t_active = false;

#if TAVREL_XML_ARENA
// libxml2's functions while a read allocates from the region (unused where it never does).

// Each block keeps its size in front of it (for realloc), at malloc's alignment.
constexpr std::size_t kAlign = 16;

std::size_t block_size(std::size_t n) { return kAlign + ((n + kAlign - 1) & ~(kAlign - 1)); }

std::size_t& size_field(void* p) { return *reinterpret_cast<std::size_t*>(static_cast<char*>(p) - kAlign); }

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Backs the region with memory ahead of the blocks, several megabytes in one call: the same pages
// as the faults one at a time would bring, without a fault for each of them.
void back_ahead(Region& r, std::size_t end) {
  constexpr std::size_t kStep = std::size_t{8} << 20;
  const std::size_t size = r.size.load(std::memory_order_relaxed);
  const std::size_t want = std::min(size, (end + kStep - 1) / kStep * kStep);
  if (r.can_populate && want > r.ready &&
      ::madvise(r.base.load(std::memory_order_relaxed) + r.ready, want - r.ready, MADV_POPULATE_WRITE) != 0)
    r.can_populate = false;  // an older kernel: the pages come by faults
  r.ready = want;
}

void* take(std::size_t n) {
  Region& r = region();
  const std::size_t size = r.size.load(std::memory_order_relaxed);
  if (n > size || size - r.used < block_size(n)) {
    r.overflowed = true;
    return nullptr;
  }
  char* block = r.base.load(std::memory_order_relaxed) + r.used;
  if (r.used + block_size(n) > r.ready) back_ahead(r, r.used + block_size(n));
  r.last = r.used;
  r.used += block_size(n);
  void* p = block + kAlign;
  size_field(p) = n;
  return p;
}

bool is_last(const void* p) {
  const Region& r = region();
  return r.last != SIZE_MAX && static_cast<const char*>(p) == r.base.load(std::memory_order_relaxed) + r.last + kAlign;
}

void* on_malloc(std::size_t n) {
  if (t_active)
    if (void* p = take(n)) return p;
  return std::malloc(n);
}

void on_free(void* p) {
  if (!p) return;
  if (!XmlArenaScope::owns(p)) {
    std::free(p);
    return;
  }
  // The newest block of the read is given back (a buffer freed right after it grew); others wait
  // for the region's reset.
  if (t_active && is_last(p)) {
    Region& r = region();
    r.used = r.last;
    r.last = SIZE_MAX;
  }
}

void* on_realloc(void* p, std::size_t n) {
  if (!p) return on_malloc(n);
  if (!XmlArenaScope::owns(p)) return std::realloc(p, n);
  const std::size_t old = size_field(p);
  Region& r = region();
  if (t_active && is_last(p) && n <= r.size.load(std::memory_order_relaxed) - r.last) {
    const std::size_t end = r.last + block_size(n);
    if (end <= r.size.load(std::memory_order_relaxed)) {
      r.used = end;
      size_field(p) = n;
      return p;
    }
  }
  void* moved = on_malloc(n);
  if (!moved) return nullptr;
  std::memcpy(moved, p, std::min(old, n));
  return moved;
}

char* on_strdup(const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(on_malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}
#endif  // TAVREL_XML_ARENA

// Reserves the region once (the largest the system grants of a few sizes, or none) and hands
// libxml2 the functions above. libxml2's own start-up runs first, on malloc, so nothing it keeps
// for the process lies in the region.
bool set_up() {
  static const bool ready = [] {
    xmlInitParser();
#if TAVREL_XML_ARENA
    for (const std::size_t size : {std::size_t{1} << 35, std::size_t{1} << 33, std::size_t{1} << 31}) {
      void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) continue;
      // Large pages where the system offers them for the asking: a large model's parse then
      // faults in a few hundred pages instead of tens of thousands.
      (void)::madvise(base, size, MADV_HUGEPAGE);
      region().base.store(static_cast<char*>(base), std::memory_order_relaxed);
      region().size.store(size, std::memory_order_relaxed);
      return xmlMemSetup(on_free, on_malloc, on_realloc, on_strdup) == 0;
    }
#endif
    return false;
  }();
  return ready;
}

// libxml2 makes some of a thread's own state on its first parse; that state outlives every read,
// so each thread's first parse runs on malloc.
void warm_up_thread() {
  thread_local bool warmed = false;
  if (warmed) return;
  warmed = true;
  constexpr char kTiny[] = "<a/>";
  if (xmlDoc* doc = xmlReadMemory(kTiny, sizeof kTiny - 1, nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR))
    xmlFreeDoc(doc);
  xmlResetLastError();
}

}  // namespace

XmlArenaScope::XmlArenaScope() {
  if (!set_up()) return;
  warm_up_thread();
  Region& r = region();
  if (!r.busy.try_lock()) return;
  r.used = 0;
  r.last = SIZE_MAX;
  r.overflowed = false;
  t_active = true;
  active_ = true;
}

XmlArenaScope::~XmlArenaScope() {
  if (!active_) return;
  // The last error's texts may lie in the region: they go before the region is used again.
  xmlResetLastError();
  t_active = false;
  Region& r = region();
#if TAVREL_XML_ARENA
  // The memory goes back to the system; the addresses stay the region's.
  const std::size_t page = 2u << 20;
  if (r.used > 0) (void)::madvise(r.base.load(std::memory_order_relaxed), (r.used + page - 1) / page * page, MADV_DONTNEED);
#endif
  r.used = 0;
  r.last = SIZE_MAX;
  r.ready = 0;
  r.busy.unlock();
}

bool XmlArenaScope::whole() const { return active_ && !region().overflowed; }

bool XmlArenaScope::owns(const void* p) {
  const Region& r = region();
  const char* base = r.base.load(std::memory_order_relaxed);
  const auto* at = static_cast<const char*>(p);
  return base && at >= base && at < base + r.size.load(std::memory_order_relaxed);
}

}  // namespace tavrel::pack
