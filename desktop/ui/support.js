// Remote help: the session's last known state, a banner on every page while it is open, and the
// card of the Help page. The time left follows a clock that ticks only while a session is open
// and the window is shown.
import { html, signal, useState } from './lib.js';
import { call, caps, clock, t, tOr } from './store.js';
import { Button, Chip } from './kit.js';
import { icon } from './icons.js';
import { every } from './pace.js';
import { OutcomeBanner } from './outcome.js';
import { copyShown, failureReason, localTask, startTask, tasks, useTaskEnd, waitsFor, taskText } from './tasks.js';
import { sessionExpiredSeen, SignInButton, whenSignedIn } from './session.js';

/** The last `support_status` answer (none until asked). */
export const support = signal(null);
/** The support clock, Unix seconds. */
export const supportNow = signal(Math.floor(Date.now() / 1000));
const kFreshMs = 15000;
const kTickMs = 15000;
const kClamp = 140;
const kConnectPrefix = 'tavrel support connect from ';

let answeredAt = 0;
let inFlight = null;
let stopTick = null;
let ticks = 0;
let duration = '60';

/** Whether a session is open on the clock. */
export function isOpen(state) {
  if (!state || state.state !== 'open') return false;
  return !state.expires_at || state.expires_at > supportNow.value;
}

function follow() {
  const open = isOpen(support.peek());
  if (open && !stopTick) {
    ticks = 0;
    stopTick = every(kTickMs, () => {
      supportNow.value = Math.floor(Date.now() / 1000);
      ticks += 1;
      if (ticks % 4 === 0 || !isOpen(support.peek())) refreshSupport(true);
    });
  } else if (!open && stopTick) {
    stopTick();
    stopTick = null;
  }
}

/** Asks the remote help state (unforced: a fresh answer or the request in flight serves). */
export function refreshSupport(force) {
  if (!caps().support) return Promise.resolve(null);
  if (!force) {
    if (inFlight) return inFlight;
    if (support.peek() && Date.now() - answeredAt < kFreshMs) return Promise.resolve(support.peek());
  }
  const request = (async () => {
    const answer = await call('support_status', {});
    supportNow.value = Math.floor(Date.now() / 1000);
    if (answer && typeof answer === 'object') {
      support.value = answer;
      answeredAt = Date.now();
      if (answer.events_error === 'session_expired') sessionExpiredSeen();
    }
    follow();
    return answer;
  })();
  inFlight = request;
  request.finally(() => {
    if (inFlight === request) inFlight = null;
  });
  return request;
}

// A sign-in that ended well may make the session's log readable again: asked at once.
whenSignedIn(() => refreshSupport(true));

function minutesLeft(state) {
  return Math.max(1, Math.ceil((state.expires_at - supportNow.value) / 60));
}

/** The log as rows: a support connection's connected, command and disconnected become one. */
export function eventRows(events) {
  const list = Array.isArray(events) ? events : [];
  const rows = [];
  for (let i = 0; i < list.length; i += 1) {
    const e = list[i];
    const next = list[i + 1];
    const after = list[i + 2];
    if (e.kind === 'connected' && typeof e.detail === 'string' && e.detail.startsWith(kConnectPrefix)
      && next && next.kind === 'command' && after && after.kind === 'disconnected' && after.detail === e.detail) {
      rows.push({ ...next, at: e.at, by: e.detail.slice(kConnectPrefix.length) });
      i += 2;
    } else {
      rows.push(e);
    }
  }
  return rows;
}

/** The banner while a session is open. */
export function SupportBanner() {
  // The frame draws the banner on every page, so an opening or a closing that ends is followed
  // wherever it was asked from.
  useTaskEnd((task) => {
    if (task.kind === 'support_open' || task.kind === 'support_close') refreshSupport(true);
  });
  const state = support.value;
  if (!isOpen(state)) return null;
  const text = state.expires_at
    ? t('support.banner', { time: clock(new Date(state.expires_at * 1000)), left: t('support.left', { n: minutesLeft(state) }) })
    : t('support.banner_unlimited');
  return html`<div class="banner warn support-banner" role="status">${icon('shield')}<span>${text}</span>
    <${Button} k="support-stop-banner" ico="stop" task="support_close" onClick=${(e) => startTask('support_close', {}, { from: e })}>${t('support.stop')}<//></div>`;
}

function Detail({ text }) {
  const [open, setOpen] = useState(false);
  if (typeof text !== 'string' || text.length <= kClamp) return html`<span>${text || ''}</span>`;
  return html`<button type="button" class=${open ? 'clamp open' : 'clamp'} aria-expanded=${String(open)}
    onClick=${() => setOpen(!open)}>${text}</button>`;
}

function Events({ state }) {
  if (state.events_known === false) {
    if (state.events_error === 'session_expired') {
      return html`<p>${t('support.events_unknown')}</p><${SignInButton} k="support-sign-in" primary=${false} />`;
    }
    return html`<p>${t('support.events_unreachable')}</p>`;
  }
  const rows = eventRows(state.events);
  if (!rows.length) return html`<p>${t('support.no_events')}</p>`;
  return html`<table class="events"><tbody>${rows.map((r) => html`<tr>
    <td><time datetime=${new Date(r.at * 1000).toISOString()}>${clock(new Date(r.at * 1000))}</time></td>
    <td>${tOr(`support.event.${r.kind}`, r.kind)}${r.by ? html` · ${r.by}` : null}</td>
    <td><${Detail} text=${r.detail} /></td></tr>`)}</tbody></table>`;
}

function newestOpen() {
  return Object.values(tasks.value).filter((x) => x.kind === 'support_open')
    .sort((a, b) => (b.started || 0) - (a.started || 0))[0] || null;
}

/** The remote help card of the Help page. */
export function SupportCard() {
  const [chosen, setChosen] = useState(duration);
  const state = support.value;
  const open = isOpen(state);
  const latest = newestOpen();
  const opening = latest && latest.state === 'running' ? latest : null;
  const chip = open
    ? state.expires_at ? html`<${Chip} tone="ok">${t('support.left', { n: minutesLeft(state) })}<//>`
      : html`<${Chip} tone="warn">${t('support.unlimited_chip')}<//>`
    : null;
  const pick = (value) => {
    duration = value;
    setChosen(value);
  };
  let body;
  if (!open) {
    const choices = ['30', '60', '120', 'unlimited'];
    const waitingFor = opening && waitsFor(opening);
    body = html`<p class="lead">${t('support.lead')}</p>
      <fieldset class="choices" disabled=${Boolean(opening)}><legend>${t('support.duration')}</legend>
      ${choices.map((c) => html`<label><input type="radio" name="support-duration" value=${c} checked=${chosen === c}
        onChange=${() => pick(c)} />${c === 'unlimited' ? t('support.unlimited') : t(`support.minutes.${c}`)}</label>`)}</fieldset>
      ${chosen === 'unlimited' ? html`<p class="note">${t('support.unlimited_note')}</p>` : null}
      <p class="note">${t('support.elevation')}</p>
      ${latest && latest.state === 'failed' && !opening
        ? html`<${OutcomeBanner} k="support-failed" title=${t('support.failed')} reason=${failureReason(latest)} at=${latest.ended} />` : null}
      ${opening ? html`<p class="status" role="status">${icon('loader', 'spin')}${waitingFor
        ? t('task.waits_for', { what: taskText(waitingFor, 'running') }) : t('support.opening')}</p>` : null}
      <${Button} k="support-start" primary ico="help" task="support_open" disabled=${Boolean(opening)}
        onClick=${(e) => startTask('support_open', chosen === 'unlimited' ? { unlimited: true } : { minutes: Number(chosen) }, { from: e })}>${t('support.start')}<//>`;
  } else {
    const copy = async () => {
      if ((await copyShown(state.connect)) != null) localTask(t('support.copied'));
    };
    body = html`<p>${state.expires_at ? t('support.open_until', { time: clock(new Date(state.expires_at * 1000)) }) : t('support.open_unlimited')}</p>
      ${state.connect ? html`<p>${t('support.give_admin')}</p><code class="command">${state.connect}</code>
        <${Button} k="support-copy" ico="copy" onClick=${copy}>${t('support.copy')}<//>` : null}
      <div class="row"><${Button} k="support-stop" primary task="support_close" onClick=${(e) => startTask('support_close', {}, { from: e })}>${t('support.stop')}<//></div>
      <h3>${t('support.events_title')}</h3><${Events} state=${state} />
      <p class="note">${tOr(`support.audit.${state.audit_note_id}`, t('support.audit.ssh_log'))}</p>`;
  }
  return html`<section class="card support-card"><header class="row"><h2>${t('support.title')}</h2>${chip}</header>${body}</section>`;
}
