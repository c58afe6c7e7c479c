// What the tasks look like: one toast per task over the page and the Activity drawer, with each
// task's steps, Stop, what a waiting task needs of the person, and the technical details.
import { html, useLayoutEffect, useRef } from './lib.js';
import { call, clock, show, t } from './store.js';
import { Bar, Button, Chip, hold } from './kit.js';
import { When } from './outcome.js';
import { icon } from './icons.js';
import { RestartPc } from './restart-pc.js';
import { paced, phasesOf, readiness } from './site-making.js';
import {
  STATE_LOOK, VM_FIX_WORDS, closeDrawer, dismissToast, drawer, fixVmThenRetry, isBrowserAuthRetryable, isQuestion,
  needsSessionAction, openDrawer, percent, safeTaskDetail, shownSteps, siteNotReady, startTask, stateOf, taskSub,
  taskText, tasks, toastHere, toastTitle, toasts,
} from './tasks.js';

const kStaleSeconds = 900;
const isRunning = (task) => task.state === 'running';
const waits = (task) => stateOf(task) === 'needs_you' || stateOf(task) === 'partial';

let openDevelop = () => show('site');
/** Sets how a development run's page is opened (the Develop page sets it). */
export function onOpenDevelop(fn) {
  openDevelop = fn;
}

/** A running task's bar. */
export function TaskBar({ task }) {
  if (!task.long || !isRunning(task)) return null;
  return html`<${Bar} percent=${percent(task)} label=${toastTitle(task)} />`;
}

/** "Open the page again", for a sign-in whose page waits in the browser. */
export function OpenAgain({ task }) {
  const url = task.result?.url;
  if (!url || !(isRunning(task) || task.state === 'needs_you')) return null;
  return html`<${Button} k=${`view-${task.id}`} ghost ico="ext" onClick=${() => call('open_url', { url })}>${t('task.open_again')}<//>`;
}

/** "Try again", for a browser sign-in that may be tried again. */
export function RetrySignIn({ task }) {
  if (!isBrowserAuthRetryable(task)) return null;
  return html`<${Button} k=${`retry-${task.id}`} primary=${task.state === 'failed'} ico="refresh" task=${task.kind}
    onClick=${(e) => startTask(task.kind, task.args || {}, { from: e })}>${t('task.try_again')}<//>`;
}

/** A task's steps with their states. */
export function Steps({ task }) {
  const steps = shownSteps(task);
  if (!steps.length) return null;
  return html`<ol class="steps">${steps.map((s) => html`<li class=${`step ${s.state}`}>${s.label}
    <span class="sr">${t(`step.state.${s.state}`)}</span></li>`)}</ol>`;
}

/** What a task offers the person, first match wins. */
export function Offers({ task }) {
  if (task.kind === 'site_dev' && isQuestion(task)) {
    return html`<${Button} k=${`answer-${task.id}`} primary onClick=${() => {
      closeDrawer();
      // The question is the services', so the page opens on them whatever tab was kept.
      openDevelop(task, 'services');
    }}>${t('task.answer')}<//>`;
  }
  const session = isRunning(task) ? null : needsSessionAction(task);
  if (session === 'sign_out') {
    return html`<${Button} k=${`sign-out-now-${task.id}`} primary onClick=${() => call('system_sign_out', {})}>${t('session.sign_out_now')}<//>`;
  }
  if (session === 'reboot') {
    return html`<${Button} k=${`reboot-now-${task.id}`} primary onClick=${() => call('system_reboot', {})}>${t('session.reboot_now')}<//>`;
  }
  if (session === 'not_booting_reboot') return html`<${RestartPc} k=${`restart-pc-${task.id}`} primary />`;
  if (session === 'not_booting') {
    return html`<${Button} k=${`again-${task.id}`} primary task=${task.kind} onClick=${(e) => startTask(task.kind, task.args || {}, { from: e })}>${t('task.try_again')}<//>`;
  }
  if (session === 'not_member' || session === 'no_network') {
    const prefix = session === 'not_member' ? 'grant-hyperv-' : 'make-network-';
    return html`<${Button} k=${`${prefix}${task.id}`} primary ico="lock"
      onClick=${(e) => fixVmThenRetry(task, e)}>${t(VM_FIX_WORDS[session].button)}<//>`;
  }
  if (task.kind === 'db_open' && task.state === 'needs_you' && task.result?.code === 'dbdelve_missing') {
    return html`<${Button} k=${`install-${task.id}`} primary ico="download" task="components_update"
      onClick=${(e) => startTask('components_update', { ids: ['dbdelve'] }, { from: e })}>${t('db.install')}<//>`;
  }
  if (siteNotReady(task)) {
    const name = task.result?.name || task.args?.name;
    return html`<${Button} k=${`site-repair-${task.id}`} primary ico="wrench" task="site_repair"
      onClick=${(e) => startTask('site_repair', name ? { name } : {}, { from: e })}>${t('site.repair')}<//>`;
  }
  const again = html`<${OpenAgain} task=${task} />`;
  const retry = html`<${RetrySignIn} task=${task} />`;
  return html`${again}${retry}`;
}

function Details({ task }) {
  const lines = Array.isArray(task.detail) ? task.detail.join('\n') : String(task.detail || '');
  const text = safeTaskDetail(lines);
  if (!text) return null;
  return html`<details class="details"><summary>${t('task.details')}</summary><pre>${text}</pre></details>`;
}

function StateChip({ task }) {
  const state = stateOf(task);
  const [tone, ico] = STATE_LOOK[state] || STATE_LOOK.stopped;
  return html`<${Chip} tone=${tone} ico=${state === 'done' ? 'check' : ico}>${t(`task.state.${state}`)}<//>`;
}

/** One toast. */
function Toast({ task }) {
  const state = stateOf(task);
  const [tone, ico] = STATE_LOOK[state] || STATE_LOOK.stopped;
  const view = task.long && task.kind !== 'local' && task.state !== 'done';
  return html`<div class=${`toast ${state === 'partial' ? 'needs_you' : state} ${tone}`} data-toast=${task.id} role="status">
    ${icon(ico, isRunning(task) ? 'spin' : '')}
    <div class="toast-body"><strong>${toastTitle(task)}</strong>
      ${taskSub(task) ? html`<p>${taskSub(task)}</p>` : null}<${TaskBar} task=${task} />
      <div class="row"><${Offers} task=${task} />
      ${view ? html`<${Button} k=${`view-${task.id}`} ghost onClick=${() => {
        if (task.kind === 'site_dev') openDevelop(task);
        else openDrawer(task.id);
      }}>${t('task.view')}<//>` : null}</div></div>
    <button type="button" class="close" aria-label=${t('common.dismiss')} title=${t('common.dismiss')}
      onClick=${() => dismissToast(task.id)}>${icon('x')}</button></div>`;
}

/** The toasts over the page. The page keeps room beneath its content as tall as they are
 * (`--toasts-room`), so that a notice that stays up never hides a control it covers: the page
 * scrolls the control out from under it. */
export function Toasts() {
  const all = tasks.value;
  const shown = toasts.value.map((id) => all[id]).filter((task) => task && toastHere(task));
  const ref = useRef(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    const room = () => document.body.style.setProperty('--toasts-room',
      el.offsetHeight ? `calc(${el.offsetHeight}px + 2 * var(--s4))` : '0px');
    room();
    const watch = new ResizeObserver(room);
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  return html`<div id="toasts" class="toasts" ref=${ref}>${shown.map((task) => html`<${Toast} key=${task.id} task=${task} />`)}</div>`;
}

function sameEntry(a, b) {
  if (isRunning(a) || isRunning(b) || waits(a) || waits(b)) return false;
  return stateOf(a) === stateOf(b) && toastTitle(a) === toastTitle(b) && taskSub(a) === taskSub(b);
}

/** The drawer's rows: newest first, equal consecutive ended rows as one with a count. */
export function drawerRows(list) {
  const sorted = [...list].sort((a, b) => (b.ended || b.started || 0) - (a.ended || a.started || 0)
    || (b.started || 0) - (a.started || 0));
  const rows = [];
  for (const task of sorted) {
    const last = rows[rows.length - 1];
    if (last && sameEntry(last.task, task)) last.count += 1;
    else rows.push({ task, count: 1 });
  }
  return rows;
}

function RowTime({ task, count, lastAt }) {
  if (isRunning(task)) {
    const n = Math.max(0, Math.round((Date.now() / 1000 - (task.started || 0)) / 60));
    return html`<span class="time">${t('task.minutes', { n })}</span>`;
  }
  const at = lastAt || task.ended || task.started;
  if (!at) return null;
  const time = clock(new Date(at * 1000));
  return html`<span class="time">${count > 1 ? t('drawer.repeated', { n: count, time }) : time}</span>`;
}

// A site being made in phases: where it is and when it will be ready, and the way to its page,
// which tells the rest.
function MakingRow({ task }) {
  const ready = readiness(task, Date.now() / 1000);
  return html`<li class="drow running" data-row=${task.id} tabindex="-1">
    <div class="row"><${StateChip} task=${task} /><strong>${taskText(task, 'running')}</strong>
      <${RowTime} task=${task} /></div>
    ${taskSub(task) ? html`<p>${taskSub(task)}</p>` : null}
    <p class=${ready.over ? 'note over' : 'note'}>${ready.text}</p>
    <div class="row"><${Button} k=${`making-page-${task.id}`} ghost onClick=${() => {
      closeDrawer();
      show('site');
    }}>${t('site.making.see_page')}<//></div></li>`;
}

function Row({ row }) {
  const { task, count } = row;
  if (isRunning(task) && paced(task) && phasesOf(task).length) return html`<${MakingRow} task=${task} />`;
  const state = stateOf(task);
  const stale = (state === 'failed' || waits(task)) && task.ended && Date.now() / 1000 - task.ended > kStaleSeconds;
  const sub = isRunning(task) ? (task.waits_for ? taskSub(task) : '') : taskSub(task);
  return html`<li class=${`drow ${state}`} data-row=${task.id} tabindex="-1">
    <div class="row"><${StateChip} task=${task} /><strong>${task.state === 'done' ? toastTitle(task) : taskText(task)}</strong>
      <${RowTime} task=${task} count=${count} lastAt=${task.ended} />
      ${stale ? html`<span class="ago"><${When} at=${task.ended} /></span>` : null}</div>
    ${sub ? html`<p>${sub}</p>` : null}
    ${task.state !== 'done' ? html`<${Steps} task=${task} />` : null}
    <${TaskBar} task=${task} />
    <div class="row">${task.can_stop && isRunning(task)
      ? html`<${Button} k=${`stop-${task.id}`} ghost ico="stop" onClick=${(e) => {
        hold(e);
        call('task_stop', { id: task.id });
      }}>${t('task.stop')}<//>` : null}<${Offers} task=${task} /></div>
    <${Details} task=${task} /></li>`;
}

/** The Activity drawer. */
export function Drawer() {
  const { open, focus } = drawer.value;
  const ref = useRef(null);
  const rows = drawerRows(Object.values(tasks.value));
  useLayoutEffect(() => {
    document.body.classList.toggle('drawer-open', open);
    if (!open) return;
    const row = focus && ref.current && ref.current.querySelector(`[data-row="${CSS.escape(focus)}"]`);
    (row || document.getElementById('drawer-close'))?.focus();
  }, [open, focus]);
  const close = () => {
    closeDrawer();
    setTimeout(() => document.getElementById('activity-button')?.focus(), 0);
  };
  return html`<aside id="drawer" class="drawer" hidden=${!open} aria-labelledby="drawer-title"
    onKeyDown=${(e) => { if (e.key === 'Escape') close(); }}>
    <header><h2 id="drawer-title">${t('drawer.title')}</h2>
    <button type="button" id="drawer-close" class="close" aria-label=${t('drawer.close')} title=${t('drawer.close')}
      onClick=${close}>${icon('x')}</button></header>
    <ul id="drawer-list" ref=${ref}>${rows.length ? rows.map((row) => html`<${Row} key=${row.task.id} row=${row} />`)
      : html`<li class="empty">${t('drawer.empty')}</li>`}</ul>
    <p id="drawer-keeps" class="note">${t('drawer.keeps')}</p></aside>`;
}

/** The top bar's Activity button: the count of tasks running or waiting. */
export function ActivityButton() {
  const list = Object.values(tasks.value);
  const running = list.filter(isRunning).length;
  const waiting = list.filter((task) => !isRunning(task) && waits(task)).length;
  const count = running + waiting;
  const open = drawer.value.open;
  return html`<button type="button" id="activity-button" class="btn ghost" aria-expanded=${String(open)}
    onClick=${() => (open ? closeDrawer() : openDrawer())}>${icon('activity')}${t('drawer.title')}
    <span id="activity-count" class=${waiting ? 'count warn' : 'count'} hidden=${count === 0}>${count}</span></button>`;
}
