// The Components page: everything the system installs on this PC, one row each, with its action,
// and the components update as the other pages start it.
import { html } from './lib.js';
import { announce, call, clock, componentsListing, setAttention, show, t, ui, versionText } from './store.js';
import { Button, Chip, ErrorBox, Lead, Skeleton, safeTaskDetail, useAnswer, whileBusy } from './kit.js';
import { icon } from './icons.js';
import { componentName, needsSessionAction, runningTask, tasks, useTaskEnd } from './tasks.js';
import { startComponentsUpdate } from './app-update-ask.js';
import { WhatChanges } from './release-notes.js';
import { openRecreate } from './site-recreate.js';

/** Starts the components update (asking first when it would restart the app while tasks run). */
export function updateComponents(from, args = {}) {
  return startComponentsUpdate({ rollback: false, ...args }, from);
}

/** The sidebar's count for Components: pending updates, one more for a newer VM image. */
export function attention(listing) {
  if (!listing) return '';
  const n = (Number(listing.pending) || 0) + (listing.vm_update ? 1 : 0);
  return n > 0 ? String(n) : '';
}

function Version({ v, otherwise, why }) {
  const words = versionText(v);
  if (words) return html`<span title=${v.title || ''}>${words}</span>`;
  return html`<span title=${why || ''}>${otherwise}</span>`;
}

function updatingHere(id) {
  const task = runningTask('components_update');
  return Boolean(task && (task.steps || []).some((s) => s.key === 'component' && s.state === 'now'
    && (s.args?.id ?? s.args?.name) === id));
}

function Row({ row }) {
  const { name, about } = componentName(row.id);
  const key = row.status?.key || 'not_checked';
  const lockWords = row.admin_reason ? t('admin.reason', { reason: row.admin_reason }) : t('admin.folder');
  let actions = null;
  if (row.action === 'update_vm') {
    actions = html`<${Button} k=${`act-${row.id}`} onClick=${() => openRecreate(row.vm)}>${t('action.update_vm')}<//>`;
  } else if (row.action) {
    actions = html`<${Button} k=${`act-${row.id}`} primary=${row.action !== 'repair'}
      onClick=${(e) => updateComponents(e, { ids: [row.id] })}>${t(`action.${row.action}`)}<//>`;
  }
  return html`<tr data-component=${row.id}>
    <td data-col=${t('components.col.component')}><strong>${name}</strong>${row.needs_admin
      ? html` <span class="lock" tabindex="0" title=${lockWords} aria-label=${lockWords}>${icon('lock')}</span>` : null}
      ${about ? html`<div class="note">${about}</div>` : null}
      ${row.action ? html`<${WhatChanges} notes=${row.notes} k=${`notes-${row.id}`} />` : null}</td>
    <td data-col=${t('components.col.installed')}><${Version} v=${row.installed} otherwise=${t('version.none')} /></td>
    <td data-col=${t('components.col.available')}><${Version} v=${row.available}
      otherwise=${key === 'installed' ? t('version.untracked') : t('version.not_checked')}
      why=${key === 'installed' ? t('version.untracked_why') : ''} /></td>
    <td data-col=${t('components.col.status')}>${updatingHere(row.id)
      ? html`<span class="chip info">${icon('loader', 'spin')}${t('components.updating')}</span>`
      : html`<${Chip} tone=${row.status?.tone || 'idle'}>${t(`state.${key}`)}<//>`}
      ${(row.state === 'missing' || row.state === 'broken') && row.message ? html`<p class="bad-text">${safeTaskDetail(row.message)}</p>` : null}
      ${row.action === 'update_vm' ? html`<p class="note">${t('components.update_vm_note')}</p>` : null}</td>
    <td class="actions">${actions}${row.can_rollback ? html`<${Button} k=${`rollback-${row.id}`} ghost
      onClick=${(e) => updateComponents(e, { ids: [row.id], rollback: true })}>${t('action.rollback')}<//>` : null}</td></tr>`;
}

function SessionNeed() {
  const last = Object.values(tasks.value).filter((x) => x.kind === 'components_update' && x.state !== 'running')
    .sort((a, b) => (b.ended || 0) - (a.ended || 0))[0];
  const need = last && needsSessionAction(last);
  if (need !== 'sign_out' && need !== 'reboot') return null;
  const command = need === 'sign_out' ? 'system_sign_out' : 'system_reboot';
  return html`<div class="banner warn" role="status"><span>${t(need === 'sign_out' ? 'session.sign_out_needed' : 'session.reboot_needed')}</span>
    <${Button} k=${`components-${need}`} primary onClick=${() => call(command, {})}>${t(need === 'sign_out' ? 'session.sign_out_now' : 'session.reboot_now')}<//></div>`;
}

/** The Components page. */
export function Components() {
  const [data, error, ask] = useAnswer(async (check) => {
    const listing = await componentsListing(true, Boolean(check));
    if (listing) setAttention('components', attention(listing), 'info');
    return listing;
  });
  useTaskEnd((task) => {
    if (task.kind === 'components_update' || task.kind === 'update') ask(false);
  });
  if (data === undefined) return html`<${Lead} k="components" /><${Skeleton} lines=${1} /><${Skeleton} lines=${5} />`;
  if (data === null) return html`<${Lead} k="components" /><${ErrorBox} error=${error} retry=${() => ask(false)} />`;
  const pending = Number(data.pending) || 0;
  const at = ui.components.value?.at;
  const checkNow = async (e) => {
    announce(t('components.checking'));
    await whileBusy(e, () => ask(true));
  };
  return html`<${Lead} k="components" /><${SessionNeed} />
    <section class="card toolbar"><div class="row">${pending > 0
      ? html`<${Button} k="update-all" primary ico="download" onClick=${(e) => updateComponents(e)}>${t('components.update', { n: pending })}<//>`
      : html`<${Chip} tone="ok" ico="check">${t('components.all_current')}<//>`}
      <${Button} k="check" ico="refresh" onClick=${checkNow}>${t('components.check')}<//></div>
      <p class="note">${at ? t('components.checked', { time: clock(new Date(at)) }) : ''}${data.checked_images
        ? ` · ${t('components.images_included')}` : ''}</p>
      <p>${data.channel ? t('components.channel', { channel: t(`channel.${data.channel}`) }) : t('channel.unknown')}
        <${Button} k="channel" ghost onClick=${() => show('settings')}>${t('components.change_channel')}<//></p></section>
    <section class="card"><table class="components"><thead><tr><th>${t('components.col.component')}</th>
      <th>${t('components.col.installed')}</th><th>${t('components.col.available')}</th><th>${t('components.col.status')}</th><th></th></tr></thead>
      <tbody>${(data.components || []).map((row) => html`<${Row} key=${row.id} row=${row} />`)}</tbody></table></section>`;
}
