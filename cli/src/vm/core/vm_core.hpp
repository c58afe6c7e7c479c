#pragma once
// What the VM stack's core offers the rest of the program: a VM's records in its own folder, the
// choice of a VM by name, and the context a VM command runs in.

#include "cli/src/vm/core/vm_context.hpp"
#include "cli/src/vm/core/vm_lifecycle.hpp"
#include "cli/src/vm/core/vm_lock.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/vm/core/vm_select.hpp"
