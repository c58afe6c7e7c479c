#pragma once
// This process's limit of open descriptors (POSIX): raised for the forward, whose relays hold two
// each, and kept at its customary value for every child, which did not ask for more and may size
// its own tables by it.

namespace tavrel {

/// Raises the soft limit of open descriptors to the hard one, once for the process.
void raise_descriptor_limit();

/// While it lives the soft limit is the one the process started with, so that a child started
/// meanwhile inherits that; the raised one comes back when the last such scope ends. A scope
/// costs nothing while the limit was never raised. (Meanwhile a descriptor this process opens
/// above the customary limit fails as it would have without the raise: the forward's listener
/// then waits for its backlog and tries again.)
class CustomaryDescriptorLimit {
 public:
  CustomaryDescriptorLimit();
  ~CustomaryDescriptorLimit();
  CustomaryDescriptorLimit(const CustomaryDescriptorLimit&) = delete;
  CustomaryDescriptorLimit& operator=(const CustomaryDescriptorLimit&) = delete;
};

}  // namespace tavrel
