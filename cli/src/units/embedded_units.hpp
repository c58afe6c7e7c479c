#pragma once
// The systemd user units of the issue loop that this build carries, in the order `issues units`
// lists and writes them.

#include <string>
#include <vector>

namespace tavrel {

/// One unit: its file name in the user unit folder and its whole text.
struct EmbeddedUnit {
  std::string name;
  std::string text;
};

/// The eight units, in table order.
const std::vector<EmbeddedUnit>& embedded_units();

}  // namespace tavrel
