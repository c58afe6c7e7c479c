// Make my site again, as the other pages ask for it: the request is kept for the My site page,
// which is then shown; and whether the last repair left the site broken, which offers it.
import { signal } from './lib.js';
import { show } from './store.js';
import { tasks } from './tasks.js';

/** The VM whose making again was asked (null: the page picks it), or undefined when none was. */
export const recreateAsked = signal(undefined);

/** Asks to make a site again and shows My site. */
export function openRecreate(name) {
  recreateAsked.value = typeof name === 'string' && name ? name : null;
  show('site');
}

function touchesSite(task, name) {
  if (task.kind === 'repair') return Array.isArray(task.result?.steps) && task.result.steps.some((s) => s.name === 'site');
  return (task.kind === 'site_repair' || task.kind === 'vm_recreate') && task.args?.name === name;
}

/** Whether the last repair of the site, since it was last made again, left it broken. */
export function repairFailed(name) {
  const last = Object.values(tasks.value).filter((x) => x.state !== 'running' && touchesSite(x, name))
    .sort((a, b) => (b.ended || b.started || 0) - (a.ended || a.started || 0))[0];
  if (!last) return false;
  if (last.kind === 'site_repair') return last.state === 'failed';
  if (last.kind === 'repair') return last.result.steps.some((s) => s.name === 'site' && s.state === 'needs_you');
  return false;
}
