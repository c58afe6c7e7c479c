// Making the site told in the person's words: the task's steps in five phases, the download's
// sizes, speed and time left, and when the site will be ready, estimated from this PC's last runs.
import { clock, has, t, ui } from './store.js';

/** The phases, in order. */
export const PHASES = ['download', 'prepare', 'windows', 'fleet', 'install'];
/** The tasks told in phases. */
export const PACED = ['vm_start', 'vm_create', 'vm_apply', 'vm_recreate'];
const kPulling = 'vm.pulling';
const kDefaultEstimate = 30;

/** Whether the task is told in phases. */
export function paced(task) {
  return Boolean(task) && PACED.includes(task.kind);
}

/** A step's phase; a step kept from before phases were given is the download's or the preparation's. */
export function phaseOf(step) {
  if (PHASES.includes(step.phase)) return step.phase;
  return step.key === kPulling ? 'download' : 'prepare';
}

/** The phases shown, each {key, state}: `done`, `now`, `todo`, `stopped`, `failed` or `skipped`. */
export function phasesOf(task) {
  const steps = Array.isArray(task?.steps) ? task.steps : [];
  const shown = PHASES.filter((p) => steps.some((s) => phaseOf(s) === p));
  if (!shown.length) return [];
  let reached;
  const now = steps.find((s) => s.state === 'now');
  const lastDone = steps.filter((s) => s.state === 'done').at(-1);
  if (task.state === 'done') reached = shown.at(-1);
  else if (now) reached = phaseOf(now);
  else if (lastDone) reached = phaseOf(lastDone);
  else reached = shown[0];
  const at = shown.indexOf(reached);
  const here = { done: 'done', stopped: 'stopped', running: 'now' }[task.state] || 'failed';
  const pulled = steps.some((s) => s.key === kPulling && s.state !== 'todo');
  return shown.map((key, i) => {
    let state = i < at ? 'done' : i > at ? 'todo' : here;
    if (key === 'download' && i < at && !pulled) state = 'skipped';
    return { key, state };
  });
}

/** The download's counts while bytes are counted: {done, total, rate, unpacking}, else null. */
export function download(task) {
  const p = task?.progress;
  if (!p || !p.bytes || !(Number(p.total) > 0)) return null;
  return { done: Number(p.done) || 0, total: Number(p.total), rate: Number(p.rate) || 0, unpacking: p.bytes === 'decoding' };
}

function unit(value, name, small) {
  return new Intl.NumberFormat(ui.lang.value, { style: 'unit', unit: name, unitDisplay: 'short',
    maximumFractionDigits: small ? 1 : 0, minimumFractionDigits: small ? 1 : 0 }).format(value);
}

/** Bytes as gigabytes: one decimal under 10 GB. */
export function gb(bytes) {
  const n = Number(bytes) || 0;
  return unit(n / 1e9, 'gigabyte', n < 1e10);
}

/** Bytes per second as megabytes per second: one decimal under 10 MB/s. */
export function speed(rate) {
  const n = Number(rate) || 0;
  return unit(n / 1e6, 'megabyte-per-second', n < 1e7);
}

/** Seconds in words: whole minutes (at least 1), or hours and the minutes left. */
export function duration(seconds) {
  const minutes = Math.max(1, Math.round((Number(seconds) || 0) / 60));
  if (minutes < 60) return t('site.making.minutes', { n: minutes });
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest ? t('site.making.hours_minutes', { h: hours, m: rest }) : t('site.making.hours', { h: hours });
}

/** The download's seconds left, or null while it has no speed. */
export function downloadLeft(d) {
  if (!d || !(d.rate > 0)) return null;
  return Math.max(0, (d.total - d.done) / d.rate);
}

/** Seconds until the site is ready at `now` (Unix seconds): {left, over}, or null when unknown. */
export function timeLeft(task, now) {
  const steps = Array.isArray(task?.steps) ? task.steps : [];
  const step = steps.find((s) => s.state === 'now');
  let current;
  if (!step) current = steps.some((s) => s.key === kPulling && s.state === 'todo') ? null : 0;
  else if (step.key === kPulling) current = downloadLeft(download(task));
  else {
    const estimate = Number.isFinite(step.estimate) ? step.estimate : kDefaultEstimate;
    current = estimate - (step.since ? now - step.since : 0);
  }
  if (current === null) return null;
  const rest = steps.filter((s) => s.state === 'todo' && s.key !== kPulling)
    .reduce((sum, s) => sum + (Number.isFinite(s.estimate) ? s.estimate : kDefaultEstimate), 0);
  return current < 0 ? { left: rest, over: true } : { left: current + rest, over: false };
}

/** When the site will be ready, in words: {text, over}. */
export function readiness(task, now) {
  const left = timeLeft(task, now);
  if (!left) return { text: t('site.making.ready_unknown'), over: false };
  if (!left.over) return { text: t('site.making.ready_at', { time: clock(new Date((now + left.left) * 1000)) }), over: false };
  if (left.left < 60) return { text: t('site.making.longer_last'), over: true };
  return { text: t('site.making.longer', { time: duration(left.left) }), over: true };
}

/** What a phase waits for: the step going on's own words when it has them, else the phase's. */
export function phaseWhy(task, phase) {
  const step = (task?.steps || []).find((s) => s.state === 'now' && phaseOf(s) === phase);
  if (step && has(`site.making.why.${step.key}`)) return t(`site.making.why.${step.key}`);
  return t(`site.making.what.${phase}`);
}

/** The download's line: done of total (or unpacking), the speed, the time left. */
export function downloadLine(task) {
  const d = download(task);
  if (!d) return '';
  const parts = [t(d.unpacking ? 'site.making.decoding' : 'site.making.of', { done: gb(d.done), total: gb(d.total) })];
  if (d.rate > 0) parts.push(speed(d.rate));
  const left = downloadLeft(d);
  if (left !== null && left > 0) parts.push(t('site.making.left', { time: duration(left) }));
  return parts.join(' · ');
}

/** The one line of a paced task: the phase going on, with the download's line during it. */
export function phaseLine(task) {
  const now = phasesOf(task).find((p) => p.state === 'now');
  if (!now) return '';
  const line = t(`site.making.phase.${now.key}`);
  const more = now.key === 'download' ? downloadLine(task) : '';
  return more ? `${line} · ${more}` : line;
}
