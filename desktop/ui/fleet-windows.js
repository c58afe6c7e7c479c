// The environment's maintenance windows and freezes: a window in words, the dialogs that edit the
// weekly windows, add a freeze and end one.
import { html, useState } from './lib.js';
import { answerOf, t } from './store.js';
import { Button, ErrorBox } from './kit.js';
import { Modal, said } from './fleet-kit.js';
import { atWords, DAYS, localOf, toInstant, weekday, zoneOf } from './fleet-time.js';

/** A weekly window in words: its short days, its start and end. */
export function windowWords(w) {
  return `${(w.days || []).map(weekday).join(', ')} ${w.start}–${w.end}`;
}

const kHourMinute = /^\d{2}:\d{2}$/u;

/** Whether a window may be saved: a day at least, and a start and end that are times and differ. */
export function windowOk(w) {
  return Array.isArray(w.days) && w.days.length > 0 && kHourMinute.test(w.start) && kHourMinute.test(w.end) && w.start !== w.end;
}

function useSend(zone) {
  const [sending, setSending] = useState(false);
  const [refused, setRefused] = useState(null);
  const send = async (cmd, args, done) => {
    setSending(true);
    const got = await answerOf(cmd, args);
    const answer = got.data || { ok: false, error: got.error || '' };
    setSending(false);
    if (answer.ok === false) setRefused(answer);
    else done(answer);
  };
  const shown = refused ? html`<${ErrorBox} message=${said(refused, zone)} />` : null;
  return { sending, send, shown };
}

function Actions({ k, label, disabled, onYes, onClose, danger }) {
  return html`<div class="row end"><${Button} k=${`${k}-close`} ghost onClick=${onClose}>${t('common.cancel')}<//>
    <${Button} k=${`${k}-yes`} primary=${!danger} danger=${danger} disabled=${disabled} onClick=${onYes}>${label}<//></div>`;
}

/** Replaces the environment's weekly windows all at once. */
export function WindowsDialog({ env, cal, onDone, onClose }) {
  const [windows, setWindows] = useState(() => (cal.windows || []).map((w) => ({ days: [...(w.days || [])], start: w.start, end: w.end })));
  const [zone, setZone] = useState(zoneOf(cal));
  const { sending, send, shown } = useSend(zoneOf(cal));
  const edit = (i, change) => setWindows((ws) => ws.map((w, j) => (j === i ? change(w) : w)));
  const tick = (i, day, on) => edit(i, (w) => ({ ...w, days: DAYS.filter((d) => (d === day ? on : w.days.includes(d))) }));
  const ok = !sending && zone.trim() !== '' && windows.every(windowOk);
  return html`<${Modal} name="windows" title=${t('fleet.windows.title')} onClose=${onClose}>
    <p class="lead">${t('fleet.windows.lead')}</p>
    ${windows.length ? windows.map((w, i) => html`<fieldset class="window-row"><legend>${t('fleet.windows.one', { n: i + 1 })}</legend>
      <div class="row">${DAYS.map((d) => html`<label class="check"><input type="checkbox" data-key=${`window-${i}-${d}`} checked=${w.days.includes(d)}
        onChange=${(e) => tick(i, d, e.currentTarget.checked)} /> ${weekday(d)}</label>`)}</div>
      <div class="row"><label>${t('fleet.windows.start')} <input type="time" data-key=${`window-${i}-start`} value=${w.start}
        onInput=${(e) => { const v = e.currentTarget.value; edit(i, (x) => ({ ...x, start: v })); }} /></label>
      <label>${t('fleet.windows.end')} <input type="time" data-key=${`window-${i}-end`} value=${w.end}
        onInput=${(e) => { const v = e.currentTarget.value; edit(i, (x) => ({ ...x, end: v })); }} /></label>
      <${Button} k=${`window-${i}-remove`} ghost onClick=${() => setWindows((ws) => ws.filter((_, j) => j !== i))}>${t('fleet.windows.remove')}<//></div>
    </fieldset>`) : html`<p class="muted">${t('fleet.windows.none')}</p>`}
    <${Button} k="window-add" ghost ico="plus" onClick=${() => setWindows((ws) => [...ws, { days: ['sat'], start: '02:00', end: '06:00' }])}>${t('fleet.windows.add')}<//>
    <label>${t('fleet.windows.zone')} <input type="text" data-key="windows-zone" required value=${zone} onInput=${(e) => setZone(e.currentTarget.value)} /></label>
    ${shown}
    <${Actions} k="windows" label=${t('fleet.windows.save')} disabled=${!ok}
      onYes=${() => send('fleet_windows_set', { env, timeZone: zone.trim(), windows }, onDone)} onClose=${onClose} /><//>`;
}

/** Adds a freeze: no change but going back starts meanwhile. */
export function FreezeDialog({ env, cal, onDone, onClose }) {
  const zone = zoneOf(cal);
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [reason, setReason] = useState('');
  const { sending, send, shown } = useSend(zone);
  const now = localOf(Date.now(), zone);
  const ok = !sending && to !== '' && reason.trim() !== '';
  return html`<${Modal} name="freeze" title=${t('fleet.freeze.title')} onClose=${onClose}>
    <p class="lead">${t('fleet.freeze.lead')}</p><p class="muted">${t('fleet.when.zone', { zone })}</p>
    <div class="fleet-choice">
      <label>${t('fleet.freeze.from')}<input type="datetime-local" data-key="freeze-since" min=${now} value=${from} onInput=${(e) => setFrom(e.currentTarget.value)} /></label>
      <label>${t('fleet.freeze.to')}<input type="datetime-local" data-key="freeze-to" required min=${from || now} value=${to} onInput=${(e) => setTo(e.currentTarget.value)} /></label>
      <label>${t('fleet.freeze.reason')}<textarea data-key="freeze-reason" required maxlength="500" value=${reason} onInput=${(e) => setReason(e.currentTarget.value)}></textarea></label>
    </div>
    ${shown}
    <${Actions} k="freeze" label=${t('fleet.freeze.add')} disabled=${!ok} onClose=${onClose}
      onYes=${() => send('fleet_freeze', { env, id: null, from: from ? toInstant(from, zone) : null, to: toInstant(to, zone), reason: reason.trim() }, onDone)} /><//>`;
}

/** A freeze's span in words, in the environment's zone. */
export function span(f, zone) {
  return t('fleet.freeze.span', { from: atWords(f.starts_at, zone), until: atWords(f.ends_at, zone) });
}

/** Ends a freeze; the question stays open until the portal answers. */
export function EndFreeze({ env, freeze, zone, onDone, onClose }) {
  const { sending, send, shown } = useSend(zone);
  return html`<${Modal} name="freeze-end" title=${t('fleet.freeze.end_title')} onClose=${onClose}>
    <p>${span(freeze, zone)}${freeze.reason ? html`<span class="muted"> · ${String(freeze.reason)}</span>` : null}</p>
    ${shown}
    <${Actions} k="freeze-end" danger label=${t('fleet.freeze.end')} disabled=${sending} onClose=${onClose}
      onYes=${() => send('fleet_freeze', { env, id: freeze.id }, onDone)} /><//>`;
}
