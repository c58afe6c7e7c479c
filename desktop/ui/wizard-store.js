// The wizard page's state: the plan, the run's rows and rail, the screen on show, the words and
// the commands of the wizard process.
import { batch, invoke, showsWhole, signal } from './lib.js';

export const GROUPS = ['vpn', 'cert', 'account', 'git', 'vmtools', 'site'];
export const SITE_GROUPS = ['vmtools', 'site'];

export const plan = signal(null);
export const vm = signal(false);
export const from = signal(null);
export const rail = signal({});
export const rows = signal([]);
export const log = signal([]);
export const signin = signal(null);
export const browser = signal(null);
export const pull = signal(null);
export const phase = signal(0);
export const site = signal(null);
export const disk = signal(null);
export const notice = signal(null);
export const live = signal('');
export const view = signal({ name: null, props: {}, seq: 0 });

/** The run going on ("setup", "site" or null) and a sign-in asked again; never drawn. */
export const run = { running: null, restart: false };

let focusInScreen = false;

/** Shows the screen `name` with its props, afresh even when it is the same. */
export function show(name, props = {}) {
  const area = document.querySelector('.screen');
  focusInScreen = !!(area && document.activeElement && area.contains(document.activeElement));
  view.value = { name, props, seq: view.peek().seq + 1 };
}

/** Whether the focus was inside the screen when the last one was asked for. */
export function focusWasInScreen() {
  return focusInScreen;
}

/** Says `text` in the page's polite live region. */
export function say(text) {
  live.value = text;
}

/** A wizard command; a failure is said, then passed on. */
export async function call(command, args = {}) {
  try {
    return await invoke(command, args);
  } catch (error) {
    say(String(error && error.message ? error.message : error));
    throw error;
  }
}

/** Copies a text (the program clears it again). */
export async function copy(text) {
  // What the page showed of it is what is copied, or nothing.
  if (!showsWhole(text)) {
    say(t('copy.hidden'));
    return;
  }
  try {
    await call('wizard_copy', { text });
    say(t('wizard.copied'));
  } catch {
    // said already
  }
}

/** Closes the window (during a run the program only hides it). */
export async function close() {
  try {
    await call('wizard_close');
  } catch {
    // said already
  }
}

let words = null;

/** Takes the loaded words. */
export function setWords(loaded) {
  words = loaded;
}

/** The text of `key`; the key itself before the words are there. */
export function t(key, args) {
  return words ? words.t(key, args) : String(key);
}

/** Whether the catalogue has `key`. */
export function has(key) {
  return !!words && words.has(key);
}

function lang() {
  return (words && words.lang) || 'en';
}

/** Whole minutes, at least 1. */
export function minutes(seconds) {
  const s = Number(seconds) > 0 ? Number(seconds) : 0;
  return Math.max(1, Math.ceil(s / 60));
}

/** `n` in the page's language with exactly `digits` fraction digits. */
export function number(n, digits) {
  return new Intl.NumberFormat(lang(), { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false })
    .format(Number(n) || 0);
}

/** Bytes as GB (10^9) with `digits` fraction digits. */
export function gb(bytes, digits = 1) {
  return number((Number(bytes) || 0) / 1e9, digits);
}

/** The groups on show: the site groups only when the site is included. */
export function groups() {
  return vm.value ? GROUPS : GROUPS.filter((g) => !SITE_GROUPS.includes(g));
}

export function setRail(id, state) {
  rail.value = { ...rail.peek(), [id]: state };
}

/** The rail as the plan has it. */
export function railFromPlan() {
  const next = {};
  for (const g of (plan.peek() && plan.peek().groups) || []) next[g.id] = g.state;
  rail.value = next;
}

/** A step of `group` in `state`: the groups before it are done (a failed one stays failed). */
export function railStep(group, state) {
  if (!group) return;
  const next = { ...rail.peek() };
  for (const g of groups()) {
    if (g === group) break;
    if (next[g] !== 'fail') next[g] = 'done';
  }
  next[group] = state === 'fail' ? 'fail' : 'now';
  rail.value = next;
}

/** Every group done, or those up to `upTo` in setup's order. */
export function railDone(upTo) {
  const next = { ...rail.peek() };
  const limit = upTo ? GROUPS.indexOf(upTo) : GROUPS.length;
  for (const g of groups()) if (GROUPS.indexOf(g) <= limit) next[g] = 'done';
  rail.value = next;
}

export function resetRun() {
  batch(() => {
    rows.value = [];
    log.value = [];
  });
}

/** A step's row, moved to the end with its new state. */
export function addRow(name, state) {
  rows.value = [...rows.peek().filter((r) => r.name !== name), { name, state }];
}

export function logLine(text) {
  if (text) log.value = [...log.peek(), String(text)];
}

/** The administrator items to approve: setup's, and the site's when it is included. */
export function adminItems() {
  const p = plan.peek() || {};
  return [...(p.admin || []), ...(vm.peek() ? p.vm_admin || [] : [])];
}

/** The command a terminal would run. */
export function command() {
  return vm.value ? 'tavrel setup --vm' : 'tavrel setup';
}

export function isWindows() {
  return !!plan.peek() && plan.peek().os === 'windows';
}
