// A cross build, whose build machine cannot run the packing tool, has no records written by the
// build: the program reads the manifests' texts on first use instead.

#include "devkit/src/catalog_data/builtin_catalog.hpp"

namespace tavrel::devkit {

std::optional<std::vector<AppManifest>> builtin_catalog_records() { return std::nullopt; }

}  // namespace tavrel::devkit
