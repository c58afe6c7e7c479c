// Make my site again: the request other pages make, kept for My site, which is then shown;
// whether the last repair left the site broken, which offers it; and the page of My site that
// says what it does and what is lost, asks once, and follows the making with its phases.
import { html, signal, useEffect, useState } from './lib.js';
import { caps, componentsListing, show, t, ui } from './store.js';
import { Button, Confirm } from './kit.js';
import { OutcomeBanner } from './outcome.js';
import { WhatChanges } from './release-notes.js';
import { useRebootFirst } from './restart-pc.js';
import { failureReason, openDrawer, startTask, tasks } from './tasks.js';
import { MakingCard } from './site-making-view.js';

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

/** The button that opens Make my site again. */
export function RecreateButton({ disabled, primary, onOpen }) {
  return html`<${Button} k="recreate" ico="refresh" primary=${primary} disabled=${disabled} onClick=${onOpen}>${t('site.recreate')}<//>`;
}

function ofVm(name) {
  return Object.values(tasks.value).filter((x) => x.kind === 'vm_recreate' && x.args?.name === name)
    .sort((a, b) => (b.started || 0) - (a.started || 0));
}

function LastMaking({ task }) {
  if (!task || task.state === 'running') return null;
  if (task.state === 'done') {
    const site = task.result?.site || {};
    return site.ok === true
      ? html`<div class="banner info" role="status" data-outcome="recreate"><p>${t('site.recreate.works')}</p></div>`
      : html`<div class="banner warn" role="status" data-outcome="recreate"><p>${t('site.recreate.still', { why: site.message || '' })}</p></div>`;
  }
  return html`<${OutcomeBanner} k="recreate" title=${t('site.recreate.failed')} reason=${failureReason(task)} at=${task.ended}
    action=${html`<${Button} k="recreate-details" ghost onClick=${() => openDrawer(task.id)}>${t('task.view')}<//>`} />`;
}

/** Make my site again; \`busy\` while another task runs on the site. */
export function RecreatePage({ vm, busy, onBack }) {
  const [asking, setAsking] = useState(false);
  const [ask, gate] = useRebootFirst();
  useEffect(() => {
    if (caps().components) componentsListing(false, false);
  }, []);
  const [last] = ofVm(vm.name);
  const running = last && last.state === 'running' ? last : null;
  const offer = caps().components ? ui.components.value?.data?.vm_update : null;
  const notes = offer && offer.vm === vm.name ? offer.notes : null;
  const start = () => startTask('vm_recreate', { name: vm.name }, { from: 'recreate-start' });
  return html`<div class="subpage" data-subpage="recreate">
    <${Button} k="subpage-back" ghost ico="arrow-left" onClick=${onBack}>${t('site.back')}<//>
    <h2>${t('site.recreate.title', { name: vm.name })}</h2><p class="lead">${t('site.recreate.lead')}</p>
    <section class="card"><p><strong>${t('site.recreate.loses')}</strong></p><p>${t('site.recreate.keeps')}</p>
      ${notes ? html`<${WhatChanges} notes=${notes} k="recreate" />` : null}</section>
    ${running ? null : html`<${LastMaking} task=${last} />`}
    ${busy ? html`<div class="banner warn" role="status" data-problem="busy"><p>${t('site.recreate.busy')}</p></div>` : null}
    ${gate || html`<div class="row"><${Button} k="recreate-start" primary task="vm_recreate" disabled=${Boolean(running) || busy}
      onClick=${ask('recreate-start', () => setAsking(true))}>${t('site.recreate')}<//></div>`}
    ${running ? html`<${MakingCard} task=${running} />` : null}
    ${asking ? html`<${Confirm} k="recreate-ask" title=${t('site.recreate.confirm_title', { name: vm.name })} label=${t('site.recreate.confirm')}
      onYes=${start} onClose=${() => setAsking(false)}>${t('site.recreate.confirm_body')}<//>` : null}</div>`;
}
