// How other pages ask for the Develop page of a VM, and what a supervised run's end asks of it.
import { signal, useEffect, useState } from './lib.js';
import { call, show } from './store.js';
import { whileBusy } from './kit.js';
import { onOpenDevelop } from './activity.js';
import { busyText, refreshTasks, startTask, tasks } from './tasks.js';

/** The application the supervised run starts. */
export const SUPERVISED = 'tavrelng';

/** {name} of the VM whose Develop page another page asked for, or null. */
export const developAsked = signal(null);
/** The Develop tab asked with it, or null. */
export const devTabAsked = signal(null);

/** Asks for the Develop page of a VM (null: none in particular), on a tab, and shows My site. */
export function openDevelop(name, tab = null) {
  developAsked.value = typeof name === 'string' && name !== '' ? { name } : null;
  devTabAsked.value = typeof tab === 'string' && tab !== '' ? tab : null;
  show('site');
}

// A run's toast and the Activity drawer open the page of the run's VM.
onOpenDevelop((task, tab) => openDevelop(task?.args?.name ?? null, tab));

const kLeftRoutes = ['stop_incomplete', 'cleanup_timeout'];

/** Whether a run ended leaving the site's routes to be put back. */
export function needsRepair(task) {
  return Boolean(task) && task.kind === 'site_dev' && task.state === 'failed' && kLeftRoutes.includes(task.result?.state);
}

/** The newest supervised run of the VM. */
export function runOf(name) {
  return Object.values(tasks.value).filter((x) => x.kind === 'site_dev' && x.args?.name === name)
    .sort((a, b) => (b.started || 0) - (a.started || 0))[0] || null;
}

/** Milliseconds between two questions for the tasks while a run goes on. */
export const kRunAskMs = 15000;

/** The supervised run of the VM: {task, stopping, busy, repaired, start, resume, stop, repair}. */
export function useSupervisedRun(vm, onError) {
  const [stopping, setStopping] = useState(false);
  const [busy, setBusy] = useState(false);
  const [repaired, setRepaired] = useState(null);
  const task = runOf(vm.name);
  const running = task?.state === 'running';
  useEffect(() => {
    if (!running) return undefined;
    const ask = () => {
      if (!document.hidden) refreshTasks();
    };
    window.addEventListener('focus', ask);
    document.addEventListener('visibilitychange', ask);
    const timer = setInterval(ask, kRunAskMs);
    return () => {
      window.removeEventListener('focus', ask);
      document.removeEventListener('visibilitychange', ask);
      clearInterval(timer);
    };
  }, [running, task?.id]);
  const begin = async (args, from) => {
    setStopping(false);
    setBusy(true);
    try {
      await startTask('site_dev', { name: vm.name, ...args }, { from });
    } finally {
      setBusy(false);
    }
  };
  return {
    task,
    stopping: stopping && running,
    busy,
    repaired,
    start: (dir, reinstall, from) => begin({ dir: typeof dir === 'string' ? dir.trim() : '', reinstall: Boolean(reinstall) }, from),
    resume: (from) => begin({ resumed: true }, from),
    stop: async (from) => {
      if (!running) return;
      setStopping(true);
      await whileBusy(from, () => call('task_stop', { id: task.id }));
    },
    repair: async (from, then) => {
      if (!needsRepair(task)) return;
      const id = task.id;
      setBusy(true);
      try {
        const answer = await whileBusy(from, () => call('site_dev_release', { vm: vm.name, app: SUPERVISED }));
        const refused = busyText(answer);
        if (answer == null || refused) onError('site.dev.operation_failed', refused);
        else {
          setRepaired(id);
          if (then) then();
        }
      } finally {
        setBusy(false);
      }
    },
  };
}

/** The product a Develop page is for, with its applications that have a version, or null. */
export function developOf(vm, product, apps) {
  const products = Array.isArray(vm?.products) ? vm.products : [];
  const found = product && typeof product === 'object' ? product : products.find((p) => p?.id === 'ng');
  if (!found || typeof found.id !== 'string') return null;
  const members = Array.isArray(found.members) ? found.members : [];
  const current = (Array.isArray(vm.apps) ? vm.apps : []).filter((a) => a && members.includes(a.id) && a.current);
  return { product: found, apps: current.length ? current.map((a) => ({ id: a.id, name: a.name || a.id })) : (Array.isArray(apps) ? apps : []) };
}
