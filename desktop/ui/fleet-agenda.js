// The environment's calendar: its weekly windows, their openings and its freezes.
import { html, useState } from './lib.js';
import { call, caps, failure, t } from './store.js';
import { Button, Chip, ErrorBox, Skeleton, useAnswer } from './kit.js';
import { icon } from './icons.js';
import { Modal, said, sentence, StateChip, Waiting } from './fleet-kit.js';
import { atWords, DAYS, dayOf, dayWords, hourWords, localOf, toInstant, weekday, zoneOf } from './fleet-time.js';

const kPeriodMs = 4 * 7 * 86400000;

/** [calendar, error, ask again]; the calendar is false when the program has no scheduling. */
export function useCalendar(env) {
  return useAnswer(async () => {
    if (!caps().fleet_schedule) return false;
    const to = new Date(Date.now() + kPeriodMs).toISOString().replace(/\.\d{3}Z$/u, 'Z');
    return call('fleet_calendar', { env, from: null, to });
  });
}

/** A weekly window in words: its short days, its start and end. */
export function windowWords(w) {
  return `${(w.days || []).map(weekday).join(', ')} ${w.start}–${w.end}`;
}

/** The agenda's days: openings and scheduled changes by their day in the zone, frozen days marked. */
export function agendaDays(cal) {
  const zone = zoneOf(cal);
  const items = [
    ...(cal.openings || []).map((o) => ({ type: 'opening', at: o.starts_at, o })),
    ...(cal.changes || []).filter((c) => c.schedule && c.schedule.at).map((c) => ({ type: 'change', at: c.schedule.at, c })),
  ];
  const days = new Map();
  for (const item of items) {
    const day = dayOf(item.at, zone);
    if (!day) continue;
    if (!days.has(day)) days.set(day, []);
    days.get(day).push(item);
  }
  const spans = (cal.freezes || []).map((f) => [dayOf(f.starts_at, zone), dayOf(f.ends_at, zone)]);
  return [...days.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([day, list]) => {
    list.sort((a, b) => (a.at < b.at ? -1 : a.at > b.at ? 1 : 0));
    return { day, first: list[0].at, items: list, frozen: spans.some(([from, to]) => from <= day && day <= to) };
  });
}

const kHourMinute = /^\d{2}:\d{2}$/u;

/** Whether a window may be saved: a day at least, and a start and end that are times and differ. */
export function windowOk(w) {
  return Array.isArray(w.days) && w.days.length > 0 && kHourMinute.test(w.start) && kHourMinute.test(w.end) && w.start !== w.end;
}

// A dialog's send: the answer, a failure counted as a refusal.
function useSend(zone) {
  const [sending, setSending] = useState(false);
  const [refused, setRefused] = useState(null);
  const send = async (cmd, args, done) => {
    setSending(true);
    const answer = (await call(cmd, args)) || { ok: false, error: failure() || '' };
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

function span(f, zone) {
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

/** The next weeks of an environment: windows, scheduled changes, frozen days, and their editing. */
export function Agenda({ env, cal, error, retry, onOpen, onChanged }) {
  const [open, setOpen] = useState(null);
  if (cal === false) return null;
  if (cal === undefined) return html`<${Skeleton} lines=${2} />`;
  if (cal === null) return html`<${ErrorBox} error=${error} retry=${retry} />`;
  const zone = zoneOf(cal);
  const windows = Array.isArray(cal.windows) ? cal.windows : [];
  const days = agendaDays(cal);
  const done = () => {
    setOpen(null);
    onChanged();
  };
  return html`<section data-section="env-agenda">
    <div class="env-head"><h3>${t('fleet.agenda.title', { weeks: 4 })}</h3>
      ${cal.can_edit ? html`<${Button} k="windows-edit" ghost ico="clock" onClick=${() => setOpen({ kind: 'windows' })}>${t('fleet.windows.edit')}<//>
        <${Button} k="freeze-add" ghost ico="lock" onClick=${() => setOpen({ kind: 'freeze' })}>${t('fleet.freeze.add')}<//>` : null}</div>
    <p class="muted" data-windows=${windows.length}>${windows.length
      ? t('fleet.windows.some', { windows: windows.map(windowWords).join(' · '), zone }) : t('fleet.windows.none')}</p>
    ${(cal.freezes || []).map((f) => html`<p class="freeze" data-freeze=${f.id}><${Chip} tone="warn">${t('fleet.freeze.chip')}<//> ${span(f, zone)}
      ${f.reason ? html`<span class="muted"> · ${String(f.reason)}</span>` : null}
      ${cal.can_edit ? html`<${Button} k=${`freeze-end-${f.id}`} ghost onClick=${() => setOpen({ kind: 'end', f })}>${t('fleet.freeze.end')}<//>` : null}</p>`)}
    ${days.length ? html`<ul class="agenda-days">${days.map((d) => html`<li data-day=${d.day} data-frozen=${d.frozen ? 'true' : undefined}>
      <strong>${dayWords(d.first, zone)}</strong>${d.frozen ? html` <${Chip} tone="warn">${t('fleet.freeze.chip')}<//>` : null}
      <ul>${d.items.map((item) => (item.type === 'opening'
        ? html`<li data-item="opening">${icon('clock')} ${t('fleet.agenda.window', { start: hourWords(item.o.starts_at, zone), end: hourWords(item.o.ends_at, zone) })}</li>`
        : html`<li data-item="change" data-change=${item.c.id}><strong>${hourWords(item.at, zone)}</strong> <${StateChip} state=${item.c.state} /> ${sentence(item.c, zone)}
            <${Waiting} c=${item.c} zone=${zone} /><${Button} k=${`agenda-open-${item.c.id}`} ghost onClick=${() => onOpen(item.c.id)}>${t('fleet.change.see')}<//></li>`))}</ul></li>`)}</ul>`
      : html`<p class="muted">${t('fleet.agenda.empty')}</p>`}
    ${open && open.kind === 'windows' ? html`<${WindowsDialog} env=${env} cal=${cal} onDone=${done} onClose=${() => setOpen(null)} />` : null}
    ${open && open.kind === 'freeze' ? html`<${FreezeDialog} env=${env} cal=${cal} onDone=${done} onClose=${() => setOpen(null)} />` : null}
    ${open && open.kind === 'end' ? html`<${EndFreeze} env=${env} freeze=${open.f} zone=${zone} onDone=${done} onClose=${() => setOpen(null)} />` : null}
  </section>`;
}
