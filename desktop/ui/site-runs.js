// Which task runs on a VM now: the header shows it, and the VM's other work waits for it.
import { tasks } from './tasks.js';

/** The kinds of task that run on one VM, in the order they are looked for. */
export const VM_KINDS = ['vm_start', 'vm_stop', 'vm_apply', 'vm_recreate', 'vm_update', 'vm_rollback', 'vm_restore',
  'vm_restore_read', 'vm_restore_undo', 'vm_remove', 'site_repair'];

/** A running creation (it counts for every VM), else the first running task of the VM, or null. */
export function vmRunningTask(vm) {
  const list = Object.values(tasks.value).filter((x) => x.state === 'running');
  const create = list.find((x) => x.kind === 'vm_create');
  if (create) return create;
  if (!vm) return null;
  for (const kind of VM_KINDS) {
    const found = list.find((x) => x.kind === kind && x.args?.name === vm.name);
    if (found) return found;
  }
  return null;
}
