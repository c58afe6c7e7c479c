#pragma once
// This process's limit of open descriptors (POSIX): raised for the forward, whose relays hold two
// each, and kept at its customary value for every child, which did not ask for more and may size
// its own tables by it. The forward leaves the process a reserve below the limit, so that its
// children and files still open while a peer holds as many connections as it likes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavrel {

/// A descriptor limit: the soft value and the hard one above it.
struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

/// Raises the soft limit of open descriptors to the hard one, once for the process.
void raise_descriptor_limit();

/// The limit a child is to start with: the one this process started with once it raised its own,
/// none while it never did (a child then inherits the process's). The child sets it on itself
/// before it runs its program; this process's own limit never moves for a child.
std::optional<DescriptorLimit> child_descriptor_limit();

/// The descriptors a process keeps free under `soft` for everything but its forward: a child's
/// pipes, a file, a lock.
constexpr std::uint64_t descriptor_reserve(std::uint64_t soft) { return soft / 16 > 64 ? soft / 16 : 64; }

/// Whether this process may open more descriptors and still leave the reserve free, as a forward
/// asks before it takes a connection. Counting what is open costs a look at every descriptor, so
/// it is counted again only near the reserve or after `kRecount`; in between the lowest free
/// descriptor (every one below it is open) and what the caller itself holds bound the count.
class DescriptorReserve {
 public:
  static constexpr std::chrono::seconds kRecount{1};

  /// True when `needed` more descriptors leave at least `descriptor_reserve` of the soft limit
  /// free; `held` is how many the caller holds now, `any_open` one of them. False, too, when what
  /// is open cannot be counted for want of a descriptor.
  bool room_for(std::size_t needed, std::size_t held, int any_open);

 private:
  std::optional<std::chrono::steady_clock::time_point> counted_at_;
  // What was open at the last count besides the caller's own.
  std::uint64_t others_ = 0;
};

}  // namespace tavrel
