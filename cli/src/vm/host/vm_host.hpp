#pragma once
// What the preparation of this computer for local VMs offers machine setup and the doctor: the
// plan of the host's preparation and its steps, the elevated PowerShell run, the managed tools.

#include "cli/src/vm/host/elevated_powershell.hpp"
#include "cli/src/vm/host/managed_tools.hpp"
#include "cli/src/vm/host/prepare_vm_host.hpp"
#include "cli/src/vm/host/vm_host_plan.hpp"
