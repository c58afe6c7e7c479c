// The environment's calendar: its weekly windows, their openings and its freezes.
import { html, useState } from './lib.js';
import { call, caps, failure, t } from './store.js';
import { Button, Chip, ErrorBox, Skeleton, useAnswer } from './kit.js';
import { icon } from './icons.js';
import { sentence, StateChip, Waiting } from './fleet-kit.js';
import { dayOf, dayWords, hourWords, zoneOf } from './fleet-time.js';
import { windowWords, WindowsDialog, FreezeDialog, span, EndFreeze } from './fleet-windows.js';
export { windowWords, windowOk, WindowsDialog, FreezeDialog, EndFreeze } from './fleet-windows.js';

const kPeriodMs = 4 * 7 * 86400000;

/** [calendar, error, ask again]; the calendar is false when the program has no scheduling. */
export function useCalendar(env) {
  return useAnswer(async () => {
    if (!caps().fleet_schedule) return false;
    const to = new Date(Date.now() + kPeriodMs).toISOString().replace(/\.\d{3}Z$/u, 'Z');
    return call('fleet_calendar', { env, from: null, to });
  });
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

// A dialog's send: the answer, a failure counted as a refusal.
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
