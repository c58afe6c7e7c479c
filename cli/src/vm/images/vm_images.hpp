#pragma once
// What the image store offers the rest of the program: the local store of disk images, their
// bounded download, the registry client and the check of pulled images against their signed
// tags.

#include "cli/src/vm/images/disk_download.hpp"
#include "cli/src/vm/images/image_component.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/images/image_tags.hpp"
#include "cli/src/vm/images/registry_client.hpp"
#include "cli/src/vm/images/small_records.hpp"
