#pragma once
// libxml2's memory while one model is read: its nodes, names and buffers come from one region that
// is handed back whole once the model is read, instead of hundreds of thousands of small mallocs
// and as many frees. A model of 5,000 tables costs libxml2 about fifteen times its size in small
// blocks; from the region they cost a bump of a pointer, and freeing the document is a no-op.
//
// The region is reserved once for the process (address space only, no memory until touched) and
// never unmapped: a pointer into it that libxml2 still holds after a read can only reach a free,
// and a free of such a pointer does nothing. Only the thread inside `XmlArenaScope` allocates from
// it, one thread at a time; every other allocation, and any once the region is full, is malloc's.

#include <cstddef>

namespace tavrel::pack {

/// Routes libxml2's allocations on this thread into the region for its lifetime, when the region
/// is free and could be reserved (otherwise libxml2 keeps malloc's, and `active()` says so).
class XmlArenaScope {
 public:
  XmlArenaScope();
  ~XmlArenaScope();
  XmlArenaScope(const XmlArenaScope&) = delete;
  XmlArenaScope& operator=(const XmlArenaScope&) = delete;

  /// Whether this read allocates from the region.
  bool active() const { return active_; }
  /// Whether every block of this read so far came from the region: then a document it parsed
  /// needs no free, since the region's reset hands it back.
  bool whole() const;
  /// Whether `p` lies in the region: such a block needs no free.
  static bool owns(const void* p);

 private:
  bool active_ = false;
};

}  // namespace tavrel::pack
