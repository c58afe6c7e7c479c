#pragma once
// What the VM stack's update offers the rest of the program: the guest steps (a script run in
// the guest through the hypervisor's agent, with its marker rules).

#include "cli/src/vm/update/checkpoints.hpp"
#include "cli/src/vm/update/guest_steps.hpp"
#include "cli/src/vm/update/rollback_record.hpp"
