// A cross build, whose build machine cannot run the packing tool, has no packed catalogue: the
// program reads the manifests' texts on first use instead.

#include "devkit/src/catalog_data/builtin_catalog.hpp"

namespace tavrel::devkit {

std::string_view builtin_catalog_packed() { return {}; }

}  // namespace tavrel::devkit
