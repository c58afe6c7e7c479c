// The times of the fleet's scheduling, always in the environment's own zone: the web view's zone
// is the person's, not the servers', and the portal reads every wall time in the environment's.
import { ui } from './store.js';

/** The week as the fleet's windows name it, Monday first. */
export const DAYS = Object.freeze(['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun']);
export const kDefaultZone = 'Europe/Paris';
const kMinute = 60000;
const kDay = 86400000;
const kAheadMs = 90 * kDay;
const kGraceMs = 2 * kMinute;
const kWindowTries = 20;

/** The calendar's zone, else the fleet's default. */
export function zoneOf(cal) {
  return cal && typeof cal.time_zone === 'string' && cal.time_zone ? cal.time_zone : kDefaultZone;
}

function dateOf(at) {
  const d = at instanceof Date ? at : new Date(at);
  return Number.isNaN(d.getTime()) ? null : d;
}

function format(at, zone, opts) {
  const d = dateOf(at);
  if (!d) return '';
  try {
    return new Intl.DateTimeFormat(ui.lang.value || 'en', { timeZone: zone || kDefaultZone, ...opts }).format(d);
  } catch {
    return '';
  }
}

/** The instant in the zone in words: weekday, day, month, hour and minutes. */
export function atWords(iso, zone) {
  return format(iso, zone, { weekday: 'long', day: 'numeric', month: 'long', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
}

/** Hour and minutes of the instant in the zone. */
export function hourWords(iso, zone) {
  return format(iso, zone, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
}

/** Weekday, day and month of the instant in the zone. */
export function dayWords(iso, zone) {
  return format(iso, zone, { weekday: 'long', day: 'numeric', month: 'long' });
}

/** A day of `DAYS` as the page's language shortens it. */
export function weekday(day) {
  const i = DAYS.indexOf(day);
  if (i < 0) return String(day ?? '');
  return format(Date.UTC(2024, 0, 1 + i, 12), 'UTC', { weekday: 'short' });
}

const partsCache = new Map();
function partsFormat(zone) {
  let f = partsCache.get(zone);
  if (!f) {
    f = new Intl.DateTimeFormat('en-US', {
      timeZone: zone, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
    });
    partsCache.set(zone, f);
  }
  return f;
}

/** The wall time of an instant in the zone, "YYYY-MM-DDTHH:MM"; empty when either is invalid. */
export function localOf(at, zone) {
  const d = dateOf(at);
  if (!d) return '';
  let parts;
  try {
    parts = partsFormat(zone || kDefaultZone).formatToParts(d);
  } catch {
    return '';
  }
  const p = Object.fromEntries(parts.map((x) => [x.type, x.value]));
  const year = String(p.year).padStart(4, '0');
  return `${year}-${p.month}-${p.day}T${p.hour}:${p.minute}`;
}

/** The day of an instant in the zone, "YYYY-MM-DD". */
export function dayOf(at, zone) {
  return localOf(at, zone).slice(0, 10);
}

const kLocal = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/u;

function asUtc(local) {
  const m = kLocal.exec(local);
  return m ? Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]) : NaN;
}

function offsetAt(ms, zone) {
  return asUtc(localOf(ms, zone)) - ms;
}

function iso(ms) {
  return new Date(ms).toISOString().replace(/\.\d{3}Z$/u, 'Z');
}

/** The instant of a wall time in the zone, RFC 3339 in UTC without milliseconds; null when the
 * text is not "YYYY-MM-DDTHH:MM". A repeated wall time is its earlier instant; a skipped one is
 * read one hour later, as the portal reads them. */
export function toInstant(local, zone) {
  if (typeof local !== 'string' || !kLocal.test(local)) return null;
  const wall = asUtc(local);
  if (Number.isNaN(wall) || localOf(wall, 'UTC') !== local) return null;
  const z = zone || kDefaultZone;
  try {
    partsFormat(z);
  } catch {
    return null;
  }
  // The offsets the zone may have around that wall time: those a day either side, and now.
  const offsets = new Set([offsetAt(wall - kDay, z), offsetAt(wall, z), offsetAt(wall + kDay, z)]);
  const found = [...offsets].map((o) => wall - o).filter((t) => offsetAt(t, z) === wall - t).sort((a, b) => a - b);
  if (found.length) return iso(found[0]);
  // Skipped: the same wall time an hour later has an instant.
  const later = wall + 3600000;
  const again = [...offsets].map((o) => later - o).filter((t) => offsetAt(t, z) === later - t).sort((a, b) => a - b);
  if (again.length) return iso(again[0]);
  // A gap other than an hour: the offset from before the gap, moved forward past it.
  return iso(wall - offsetAt(wall - kDay, z));
}

/** Whether the calendar has at least one weekly window. */
export function hasWindows(cal) {
  return Boolean(cal && Array.isArray(cal.windows) && cal.windows.length > 0);
}

const ms = (text) => (typeof text === 'string' ? Date.parse(text) : NaN);

function freezeAt(cal, t, kind) {
  if (kind === 'back' || kind === 'pause') return null;
  return (cal.freezes || []).find((f) => ms(f.starts_at) <= t && t < ms(f.ends_at)) || null;
}

function openingAt(cal, t) {
  return (cal.openings || []).find((o) => ms(o.starts_at) <= t && t < ms(o.ends_at)) || null;
}

function nextOpening(cal, t) {
  return (cal.openings || []).find((o) => ms(o.starts_at) > t) || null;
}

function nextWindow(cal, from, kind) {
  let t = from;
  for (let i = 0; i < kWindowTries; i += 1) {
    const open = openingAt(cal, t);
    const next = open ? null : nextOpening(cal, t);
    if (!open && !next) return null;
    const candidate = open ? t : ms(next.starts_at);
    const freeze = freezeAt(cal, candidate, kind);
    if (!freeze) return iso(candidate);
    t = ms(freeze.ends_at);
  }
  return null;
}

function frozen(freeze) {
  return { problem: { code: 'frozen', params: { until: freeze.ends_at, reason: freeze.reason ?? '' } } };
}

/** What a choice of start comes to for a change of `kind` at `now`, before anything is asked. */
export function resolve(choice, cal, kind, now = Date.now()) {
  if (!cal) return { soon: true };
  const nowMs = now instanceof Date ? now.getTime() : Number(now);
  const how = choice && choice.how;
  if (how === 'at') {
    const start = toInstant(choice.local, zoneOf(cal));
    if (!start) return { incomplete: true };
    const t = ms(start);
    if (t < nowMs - kGraceMs || t > nowMs + kAheadMs) return { problem: { code: 'bad_time', params: {} } };
    const freeze = freezeAt(cal, t, kind);
    if (freeze) return frozen(freeze);
    const judged = kind !== 'back' && kind !== 'pause' && hasWindows(cal);
    const known = !cal.to || t < ms(cal.to);
    if (judged && known && !openingAt(cal, t)) {
      const next = nextOpening(cal, t);
      return { problem: { code: 'outside_window', params: { next: next ? next.starts_at : 'none' } } };
    }
    return { start };
  }
  if (how === 'next_window') {
    if (!hasWindows(cal)) return { problem: { code: 'no_windows', params: {} } };
    return { window: true, start: nextWindow(cal, nowMs, kind) };
  }
  if (kind === 'back' || kind === 'pause') return { soon: true };
  const freeze = freezeAt(cal, nowMs, kind);
  if (freeze) return frozen(freeze);
  if (!hasWindows(cal) || openingAt(cal, nowMs)) return { soon: true };
  return { window: true, start: nextWindow(cal, nowMs, kind) };
}

/** The choice as the commands' `when`. */
export function whenOf(choice, cal) {
  if (choice && choice.how === 'next_window') return 'next_window';
  if (choice && choice.how === 'at') return { at: toInstant(choice.local, zoneOf(cal)) };
  return 'now';
}
