// One product's row of My site's application list: its facts, its version and status cells, its
// update action and its details, and whether a task that changes the whole VM runs.
import { html } from './lib.js';
import { call, caps, t } from './store.js';
import { Button, Chip } from './kit.js';
import { icon } from './icons.js';
import { startTask, stepLine, taskText, tasks } from './tasks.js';
import { LINES, buildText } from './site-lines.js';
import { memberValue, targetVersion } from './site-versions.js';
import { LastRun, runFor } from './site-runs.js';
import { FavStar } from './site-favourites.js';
import { AppMore } from './site-app-more.js';

/** The kinds of task that change the VM: a row's Update waits while one runs. */
export const MUTATING = ['vm_update', 'vm_rollback', 'vm_apply', 'vm_recreate', 'vm_restore', 'vm_restore_undo', 'vm_remove'];

function running(kind, vmName) {
  return Object.values(tasks.value).filter((x) => x.state === 'running' && x.kind === kind && x.args?.name === vmName);
}

/** Whether a task that changes the VM runs on it. */
export function siteMutating(vmName) {
  return MUTATING.some((kind) => running(kind, vmName).length > 0);
}

function productTask(site, apps, due) {
  const [rollback] = running('vm_rollback', site.vm.name);
  if (rollback) return rollback;
  const ids = apps.map((a) => a.id);
  return running('vm_update', site.vm.name).find((x) => {
    const named = Array.isArray(x.args?.apps) ? x.args.apps : [];
    return named.length ? named.some((id) => ids.includes(id)) : due;
  }) || null;
}

/** The facts of a product's row, or null when none of its applications is installed. */
export function rowFacts(site, p) {
  const all = Array.isArray(site.vm.apps) ? site.vm.apps : [];
  const members = Array.isArray(p.members) ? p.members : [p.id];
  const apps = members.map((id) => all.find((a) => a.id === id)).filter((a) => a && a.current);
  if (apps.length === 0) return null;
  const value = site.value(apps[0]);
  const values = apps.map((a) => memberValue(site, value, a));
  const downgrade = apps.some((a, i) => site.older(a, values[i]));
  const dueApps = apps.filter((a, i) => site.due(a, values[i]));
  const behind = !downgrade && dueApps.some((a) => Boolean(site.infos[a.id]));
  const due = !downgrade && dueApps.length > 0;
  const task = productTask(site, apps, due);
  let state = 'idle';
  const ran = runFor(site.vm, apps.map((a) => a.id));
  if (task) state = 'updating';
  else if (ran && (ran.state === 'failed' || ran.state === 'needs_you')) state = 'failed';
  else if (site.readable && LINES.includes(value) && apps.some((a) => site.infos[a.id] && !site.infos[a.id].lines?.[value]?.version)) {
    state = 'no-build';
  }
  return { p, apps, value, values, task, downgrade, behind, due, state };
}

function VersionCell({ site, row }) {
  const [lead] = row.apps;
  const line = LINES.includes(row.value);
  const newest = row.behind ? site.infos[lead.id]?.lines?.[row.value] : null;
  const target = row.behind ? targetVersion(site.infos[lead.id], row.value) : undefined;
  return html`<span class="version">${lead.current}
    ${line ? html` <span class="line-tag">${row.value}</span>` : null}
    ${row.value === 'off' ? html` <span class="line-tag">${t('site.off')}</span>` : null}
    ${row.behind && target ? html` <span aria-hidden="true">→</span> <span class="chip info" title=${buildText(newest)}>${icon('download')}<span
      class="sr">${t('site.update_available')}</span>${target}</span>` : null}</span>`;
}

function StatusCell({ site, row }) {
  if (row.state === 'updating') return html`<span role="status">${stepLine(row.task, taskText(row.task, 'running'))}</span>`;
  if (row.state === 'failed') return html`<${Chip} tone="bad">${t('site.state.failed')}<//>`;
  if (row.state === 'no-build') return html`<${Chip} tone="warn">${t('site.state.no_build', { line: row.value })}<//>`;
  if (row.due) return null;
  if (row.downgrade) return html`<${Chip} tone="warn">${t('site.older_build')}<//>`;
  if (row.value === 'off' || !site.readable) return null;
  return html`<span class="ok-text">${icon('check')}${t('site.up_to_date')}</span>`;
}

function update(site, row) {
  return (e) => startTask('vm_update', {
    name: site.vm.name,
    choices: row.apps.map((a, i) => [a.id, row.values[i]]),
    apps: row.apps.map((a) => a.id),
  }, { from: e });
}

/** A product's row, the run under it and, when open, its details. */
export function AppRow({ site, row, onDevelop, open, onToggle }) {
  const { p } = row;
  const canUpdate = site.can && !row.task && !siteMutating(site.vm.name);
  return html`<tr data-row=${p.id} data-state=${row.state}>
    <td data-label=${t('site.col.app')}><span class="name"><${FavStar} id=${p.id} name=${p.name || p.id} /><button type="button" class="disclose" data-key=${`more-${p.id}`}
      aria-expanded=${String(open)} onClick=${onToggle}>${icon('chevron', open ? 'open' : '')}<strong>${p.name || p.id}</strong></button></span></td>
    <td data-label=${site.vm.running ? t('site.col.running') : t('site.col.installed')}><${VersionCell} site=${site} row=${row} /></td>
    <td data-label=${t('site.col.status')}><${StatusCell} site=${site} row=${row} />
      ${row.due ? html` <${Button} k=${`update-${p.id}`} ico="download" task="vm_update" disabled=${!canUpdate}
        title=${site.can ? undefined : site.why} onClick=${update(site, row)}>${t('site.update')}<//>` : null}</td>
    <td class="actions">${p.url ? html`<${Button} k=${`open-${p.id}`} ghost ico="ext" label=${t('site.open_app_named', { app: p.name || p.id })}
        onClick=${() => call('open_url', { url: p.url })}>${t('site.open_app')}<//>` : null}
      ${caps().dev_site && onDevelop ? html`<${Button} k=${`dev-${p.id}`} ico="terminal" disabled=${!site.vm.running}
        title=${site.vm.running ? undefined : t('site.connect_off')} onClick=${() => onDevelop(p.id, row.apps.map((a) => a.id))}>${t('site.dev.button')}<//>` : null}</td></tr>
    <tr class="row-run"><td colspan="4"><${LastRun} vm=${site.vm} members=${row.apps.map((a) => a.id)} k=${`run-dismiss-${p.id}`} /></td></tr>
    ${open ? html`<tr class="row-more"><td colspan="4"><${AppMore} site=${site} row=${row} /></td></tr>` : null}`;
}
