// The cards of a site being made: its five phases while it runs, the paused download, what the
// person will get, and "Your site is ready" for an hour after it.
import { html, signal, useEffect, useState } from './lib.js';
import { call, caps, failure, t, ui } from './store.js';
import { Bar, Button, Chip, hold, release } from './kit.js';
import { icon } from './icons.js';
import { every } from './pace.js';
import { Steps } from './activity.js';
import { busyText, localTask, percent, safeTaskDetail, siteNotReady, startTask, taskText, tasks, whenEnded } from './tasks.js';
import { download, gb, phasesOf, phaseWhy, downloadLine, readiness } from './site-making.js';

const kRedrawMs = 30000;
const kReadySeconds = 3600;
const TONE = { done: 'ok', now: 'info', todo: 'idle', stopped: 'idle', failed: 'bad', skipped: 'ok' };

/** The creations whose download was cancelled, and the ready cards closed, by task id. */
const discarded = signal(new Set());
const closed = signal(new Set());

function remember(set, id) {
  const next = new Set(set.peek());
  next.add(id);
  set.value = next;
}

function useRedraw() {
  const [, setTick] = useState(0);
  useEffect(() => every(kRedrawMs, () => setTick((n) => n + 1)), []);
}

function newest(kinds) {
  return Object.values(tasks.value).filter((x) => kinds.includes(x.kind))
    .sort((a, b) => (b.started || 0) - (a.started || 0))[0] || null;
}

/** The newest creation, or null. */
export function latestCreation() {
  return newest(['vm_create']);
}

/** The newest creation when it is a paused download still kept on this PC, else null. */
export function pausedCreation() {
  const task = latestCreation();
  if (!task || task.state !== 'stopped' || !task.progress?.bytes || discarded.value.has(task.id)) return null;
  return task;
}

// Stops the task first and waits for its end, so that no file is still open when the partial
// image is deleted.
async function cancelCreation(task) {
  const key = hold('making-cancel-yes');
  try {
    if (tasks.peek()[task.id]?.state === 'running') {
      await call('task_stop', { id: task.id });
      await whenEnded(task.id);
    }
    const answer = await call('vm_image_discard', {});
    if (busyText(answer)) {
      localTask(busyText(answer), '', 'failed');
      return;
    }
    remember(discarded, task.id);
    if (answer == null) localTask(t('task.did_not_work'), failure() || '', 'failed');
    else localTask(t('site.making.cancelled', { size: gb(answer.freed_bytes) }), '', 'done');
  } finally {
    release(key);
  }
}

function Cancel({ task, paused }) {
  const [asking, setAsking] = useState(false);
  if (!caps().vm_prune) return null;
  if (!asking) {
    return html`<${Button} k="making-cancel" ghost onClick=${() => setAsking(true)}>${t(paused ? 'site.making.cancel_download' : 'site.making.cancel')}<//>`;
  }
  const size = gb(download(task)?.done || 0);
  return html`<div class="askfirst making-ask" role="group"><span>${t('site.making.cancel_ask', { size })}</span>
    <${Button} k="making-cancel-yes" ico="x" onClick=${() => cancelCreation(task)}>${t('site.making.cancel_yes')}<//>
    <${Button} k="making-cancel-no" primary focus onClick=${() => setAsking(false)}>${t('site.making.cancel_no')}<//></div>`;
}

function Pause({ task }) {
  const pause = async (e) => {
    const key = hold(e);
    await call('task_stop', { id: task.id });
    release(key);
  };
  return html`<${Button} k="making-pause" onClick=${pause}>${t('site.making.pause')}<//>`;
}

function Phase({ task, phase, index }) {
  const now = phase.state === 'now';
  let under;
  if (phase.key === 'download' && now && download(task)) under = downloadLine(task);
  else if (phase.state === 'skipped') under = t('site.making.already');
  else under = phaseWhy(task, phase.key);
  const chip = phase.state === 'skipped' ? 'done' : phase.state;
  return html`<li class=${`phase ${phase.state}`} data-phase=${phase.key} aria-current=${now ? 'step' : undefined}>
    <span class="mark">${phase.state === 'done' || phase.state === 'skipped' ? icon('check') : String(index + 1)}</span>
    <div class="grow"><div class="row"><strong>${t(`site.making.phase.${phase.key}`)}</strong>
      <${Chip} tone=${TONE[phase.state]}>${t(`site.making.state.${chip}`)}<//></div>
      <p class="note" data-line="phase">${under}</p>
      ${now ? html`<${Bar} percent=${phase.key === 'download' ? percent(task) : undefined} label=${t(`site.making.phase.${phase.key}`)} />` : null}
      ${now && phase.key === 'download' ? html`<p class="note">${t('site.making.resumes')}</p>` : null}</div></li>`;
}

/** The phases card of the task that runs. */
export function MakingCard({ task }) {
  useRedraw();
  const phases = phasesOf(task);
  const ready = readiness(task, Date.now() / 1000);
  const downloading = phases.some((p) => p.key === 'download' && p.state === 'now');
  const lines = safeTaskDetail(Array.isArray(task.detail) ? task.detail.join('\n') : task.detail || '');
  return html`<section class="card making" data-card="making"><h2>${taskText(task, 'running')}</h2>
    <p><strong class=${ready.over ? 'over' : ''} data-line="ready">${ready.text}</strong></p>
    <p class="note">${t('site.making.estimate')} ${t(task.kind === 'vm_create' ? 'site.making.pc_free' : 'site.making.goes_on')}</p>
    <ol class="phases">${phases.map((p, i) => html`<${Phase} task=${task} phase=${p} index=${i} />`)}</ol>
    ${downloading && task.can_stop ? html`<div class="row wrap"><${Pause} task=${task} /><${Cancel} task=${task} /></div>
      <p class="note">${t('site.making.pause_hint')}</p>` : null}
    <details class="fold"><summary>${t('task.details')}</summary><${Steps} task=${task} />
      ${lines ? html`<pre class="detail">${lines}</pre>` : null}</details></section>`;
}

/** The card of a paused download. */
export function PausedCard({ task }) {
  const d = download(task) || { done: 0, total: 0 };
  return html`<section class="card making" data-card="paused"><h2>${t('site.making.paused_title')}</h2>
    <p>${t('site.making.paused', { done: gb(d.done), total: gb(d.total) })}</p>
    <${Bar} percent=${percent(task)} label=${t('site.making.paused_title')} />
    <div class="row wrap"><${Button} k="making-resume" primary ico="play" task="vm_create"
      onClick=${(e) => startTask('vm_create', {}, { from: e })}>${t('site.making.resume')}<//><${Cancel} task=${task} paused /></div></section>`;
}

async function openGuide(e) {
  const key = hold(e);
  const list = await call('tools_list', {});
  release(key);
  const tools = (list?.groups || []).flatMap((g) => (Array.isArray(g.tools) ? g.tools : []));
  const docs = tools.find((x) => x.id === 'docs');
  if (!docs || typeof docs.url !== 'string' || !docs.url) {
    localTask(t('task.did_not_work'), t('site.making.no_guide'), 'failed');
    return;
  }
  const lang = ui.lang.peek();
  const url = `${docs.url.replace(/\/+$/u, '')}/${lang && lang !== 'en' ? `${lang}/` : ''}runbooks/dev-vm/`;
  await call('open_url', { url });
}

/** What the person will get. */
export function WhatYouGet() {
  return html`<section class="card get" data-card="get"><h2>${t('site.making.get_title')}</h2>
    <ul><li>${t('site.making.get_apps')}</li><li>${t('site.making.get_users')}</li><li>${t('site.making.get_address')}</li></ul>
    <${Button} k="making-guide" ghost ico="ext" onClick=${openGuide}>${t('site.making.guide')}<//></section>`;
}

function worked(task) {
  if (task.kind === 'vm_create') return !siteNotReady(task);
  return task.result?.site?.ok === true;
}

/** "Your site is ready" for an hour after a making that worked, until closed. */
export function ReadyCard({ vm }) {
  useRedraw();
  const done = Object.values(tasks.value).filter((x) => (x.kind === 'vm_create' || x.kind === 'vm_recreate') && x.state === 'done')
    .sort((a, b) => (b.ended || 0) - (a.ended || 0))[0];
  if (!done) return null;
  if (Date.now() / 1000 - (done.ended || 0) >= kReadySeconds || !worked(done) || closed.value.has(done.id)) return null;
  return html`<section class="card ready" data-card="ready" role="status"><header>${icon('check')}<h2>${taskText(done, 'done')}</h2>
      <${Button} k="making-ready-close" ghost ico="x" label=${t('common.dismiss')} onClick=${() => remember(closed, done.id)} /></header>
    <p>${t('site.making.ready_text', { user: vm?.sign_in || 'operator' })}</p>
    ${vm?.url ? html`<${Button} k="making-open" primary ico="ext" onClick=${() => call('open_url', { url: vm.url })}>${t('site.open')}<//>` : null}</section>`;
}
