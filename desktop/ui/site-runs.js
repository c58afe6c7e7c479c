// Which task runs on a VM now (the header shows it, and the VM's other work waits for it), and how
// the last update or rollback ended, for the whole VM or for one product's applications.
import { html, signal } from './lib.js';
import { t } from './store.js';
import { Button } from './kit.js';
import { When } from './outcome.js';
import { safeTaskDetail, tasks } from './tasks.js';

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

const named = (run) => (Array.isArray(run.args?.apps) ? run.args.apps : []);
const isNamed = (run) => named(run).length > 0;

function runsOf(vm) {
  return Object.values(tasks.value)
    .filter((x) => (x.kind === 'vm_update' || x.kind === 'vm_rollback') && x.args?.name === vm.name)
    .sort((a, b) => (a.started || 0) - (b.started || 0));
}

/** The run a view shows: `members` are a product's application ids, or none for the whole VM. */
export function runFor(vm, members) {
  const all = runsOf(vm);
  const mine = members ? all.filter((r) => isNamed(r) && named(r).some((id) => members.includes(id))) : all.filter((r) => !isNamed(r));
  const last = mine.at(-1);
  if (!last) return null;
  if (last.state === 'running' || last.state === 'done') return last;
  const covers = (later) => {
    if (later.state !== 'done' || (later.started || 0) < (last.started || 0) || later === last) return false;
    if (later.kind === last.kind) {
      if (!isNamed(later)) return true;
      const ids = members || named(last);
      return named(later).some((id) => ids.includes(id));
    }
    return last.kind === 'vm_update' && later.kind === 'vm_rollback';
  };
  const over = all.filter(covers);
  if (over.length === 0) return last;
  const newest = over.at(-1);
  if (members && newest.kind === 'vm_rollback') return null;
  return newest;
}

const MADE = ['updated', 'replaced', 'restored'];

/** Whether a run that did not end well still changed some applications. */
export function isPartial(run) {
  if (run.state === 'done') return false;
  if (run.partial === true) return true;
  const apps = Array.isArray(run.result?.apps) ? run.result.apps : [];
  return apps.some((a) => MADE.includes(a.outcome)) && apps.some((a) => a.outcome === 'failed');
}

const dismissed = signal(new Set());
const off = (v) => (v == null || v === '' ? t('site.off') : String(v));

// The tray keeps the program's lines as a list; a text is split into its lines.
function lastLine(detail) {
  const lines = (Array.isArray(detail) ? detail.map(String) : String(detail ?? '').split(/\r?\n/u)).filter((l) => l.trim() !== '');
  return lines.at(-1) || '';
}

/** How the last update or rollback ended, until dismissed. */
export function LastRun({ vm, members, k = 'run-dismiss' }) {
  const run = runFor(vm, members);
  if (!run || run.state === 'running' || run.state === 'stopped' || dismissed.value.has(run.id)) return null;
  const kind = run.kind === 'vm_rollback' ? 'rollback' : 'update';
  const done = run.state === 'done';
  const partial = isPartial(run);
  let cls = 'banner bad';
  let title = t(`site.run_${kind}_failed`);
  if (done) {
    cls = 'banner info';
    title = t(`site.run_${kind}_done`);
  } else if (partial) {
    cls = 'banner warn';
    title = t(`site.run_${kind}_partial`);
  }
  const result = run.result || {};
  const apps = Array.isArray(result.apps) ? result.apps : [];
  const site = result.site && result.site.state !== 'ok' ? safeTaskDetail([result.site.message, result.site.hint].filter(Boolean).join(' ')) : '';
  const reason = done ? '' : safeTaskDetail(result.error || lastLine(run.detail));
  const hint = safeTaskDetail(result.hint || '');
  const next = !hint && !done && result.next ? safeTaskDetail(result.next) : '';
  const dismiss = () => {
    const was = new Set(dismissed.peek());
    was.add(run.id);
    dismissed.value = was;
  };
  return html`<div class=${cls} role=${done ? 'status' : 'alert'} data-run=${kind} data-state=${run.state}>
    <strong>${title}</strong> <${When} at=${run.ended} />
    ${apps.length ? html`<ul>${apps.map((a) => html`<li>${a.app}: ${off(a.from)} → ${off(a.to)} (${t(`site.outcome.${a.outcome}`)})</li>`)}</ul>` : null}
    ${site ? html`<p>${site}</p>` : null}
    ${done ? null : html`<p>${reason || t('outcome.no_reason')}</p>`}
    ${hint ? html`<p>${hint}</p>` : null}
    ${next ? html`<p>${t('site.run_next', { next })}</p>` : null}
    <${Button} k=${k} ghost onClick=${dismiss}>${t('common.dismiss')}<//></div>`;
}
