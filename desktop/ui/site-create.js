// Creating My site: what a site is and Create; a first press says what the creation takes (the
// image, the download, the disk, the time) and asks for a second, refused when the disk is short;
// while it runs or after its download was paused, its phases; after one that stopped for the
// person, what to do.
import { html, useState } from './lib.js';
import { call, caps, componentsListing, failure, t, ui } from './store.js';
import { Button, Chip, focusKey } from './kit.js';
import { icon } from './icons.js';
import { RestartPc, useRebootFirst } from './restart-pc.js';
import { VM_FIX_WORDS, fixVmThenRetry, localTask, needsSessionAction, startTask, tasks } from './tasks.js';
import { MakingCard, PausedCard, WhatYouGet, latestCreation, pausedCreation } from './site-making-view.js';

/** The download size when the listing does not give the image's, and the least disk need. */
export const kDefaultDownload = 28e9;
export const kLeastDisk = 45e9;

/** What a creation takes, from the components listing (null: the defaults). */
export function creationFacts(listing) {
  const image = (listing?.components || []).find((c) => String(c.id || '').startsWith('vm-image:')) || null;
  const pulled = image?.state === 'ok' || image?.state === 'outdated';
  const size = Number(image?.size_bytes) > 0 ? Number(image.size_bytes) : kDefaultDownload;
  const disk = Math.round(Math.max(kLeastDisk, size * 1.6));
  const free = typeof image?.free_bytes === 'number' ? image.free_bytes : null;
  return {
    variant: image ? String(image.id).slice('vm-image:'.length) : 'ws2025-core',
    line: listing?.channel ? t(`channel.${listing.channel}`) : t('site.create_line_released'),
    pulled,
    size,
    disk,
    free,
    low: free !== null && !pulled && free < disk,
  };
}

function gb0(bytes) {
  return new Intl.NumberFormat(ui.lang.value, { style: 'unit', unit: 'gigabyte', unitDisplay: 'short', maximumFractionDigits: 0 })
    .format((Number(bytes) || 0) / 1e9);
}

function Row({ label, children }) {
  return html`<div class="fact"><dt>${label}</dt><dd>${children}</dd></div>`;
}

function Question({ facts, onCancel }) {
  const [ask, gate] = useRebootFirst();
  const f = facts;
  const create = (e) => startTask('vm_create', {}, { from: e });
  return html`<section class="card" data-section="create-question"><h2>${t('site.create_title')}</h2><p>${t('site.create_lead')}</p>
    <dl class="create-facts">
      <${Row} label=${t('site.create_image')}>${f.variant} <${Chip} tone="info">${f.line}<//><//>
      <${Row} label=${t('site.create_download_label')}>${f.pulled ? t('site.create_on_pc') : t('site.create_about', { size: gb0(f.size) })}<//>
      ${f.pulled ? null : html`<${Row} label=${t('site.create_disk_label')}>${t('site.create_about', { size: gb0(f.disk) })}<//>`}
      ${f.free === null ? null : html`<${Row} label=${t('site.create_free_label')}>${gb0(f.free)}
        ${f.pulled ? null : f.low ? html`<${Chip} tone="bad" ico="alert">${t('site.create_free_low')}<//>`
    : html`<${Chip} tone="ok" ico="check">${t('site.create_free_ok')}<//>`}<//>`}
      <${Row} label=${t('site.create_time_label')}>${t(f.pulled ? 'site.create_time_local' : 'site.create_time_download')}<//></dl>
    ${f.low ? html`<div class="banner bad" role="alert" data-problem="low-disk"><p>${t('site.create_low', { free: gb0(f.free), size: gb0(f.disk) })}</p></div>` : null}
    ${gate || html`<div class="row"><${Button} k="create-yes" primary task="vm_create" focus=${!f.low} disabled=${f.low} onClick=${ask('create-yes', create)}>${t('site.create')}<//>
      <${Button} k="create-cancel" ghost focus=${f.low} onClick=${onCancel}>${t('common.cancel')}<//></div>`}</section>`;
}

function SessionBanner() {
  const last = latestCreation();
  if (!last || last.state === 'running') return null;
  const need = needsSessionAction(last);
  if (!need) return null;
  const run = (command) => async () => {
    if ((await call(command, {})) == null) localTask(t('task.did_not_work'), failure() || '', 'failed');
  };
  let text;
  let action = null;
  if (need === 'sign_out') {
    text = t('session.sign_out_needed');
    action = html`<${Button} k="create-sign-out" primary ico="power" onClick=${run('system_sign_out')}>${t('session.sign_out_now')}<//>`;
  } else if (need === 'not_booting_reboot') {
    text = t('site.not_booting_reboot');
    action = html`<${RestartPc} k="create-restart-pc" primary />`;
  } else if (need === 'not_booting') {
    text = t('site.not_booting');
  } else if (need === 'reboot') {
    text = t('session.reboot_needed');
    action = html`<${Button} k="create-reboot" primary ico="refresh" onClick=${run('system_reboot')}>${t('session.reboot_now')}<//>`;
  } else {
    const words = VM_FIX_WORDS[need];
    text = t(words.hint);
    action = html`<${Button} k=${need === 'not_member' ? 'create-grant-hyperv' : 'create-make-network'} primary ico="lock"
      onClick=${(e) => fixVmThenRetry(last, e)}>${t(words.button)}<//>`;
  }
  return html`<div class="banner warn" role="alert" data-banner=${need}><p>${text}</p>${action ? html`<div class="row">${action}</div>` : null}</div>`;
}

/** The creation page: drawn by My site when there is no VM or while a creation runs. */
export function NoSite({ task }) {
  const [facts, setFacts] = useState(null);
  tasks.value;
  const paused = task ? null : pausedCreation();
  if (task || paused) {
    return html`<div class="making-page"><div class="making-cols">${task ? html`<${MakingCard} task=${task} />`
      : html`<${PausedCard} task=${paused} />`}<${WhatYouGet} /></div></div>`;
  }
  const first = async () => {
    const listing = caps().components ? await componentsListing(false, false) : null;
    setFacts(creationFacts(listing));
  };
  const cancel = () => {
    setFacts(null);
    focusKey('create');
  };
  return html`<${SessionBanner} />${facts ? html`<${Question} facts=${facts} onCancel=${cancel} />`
    : html`<section class="card" data-section="no-site">${icon('site')}<h2>${t('site.no_vm')}</h2><p>${t('site.no_vm_why')}</p>
      <${Button} k="create" primary ico="plus" task="vm_create" onClick=${first}>${t('site.create')}<//></section>`}`;
}
