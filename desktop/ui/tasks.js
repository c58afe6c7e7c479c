// The tasks the tray runs, as one signal, and their words: titles, the line under them, their
// state and steps. Starting a task, following its end and the page's own local tasks.
import { signal, batch, showsWhole, useEffect, useRef } from './lib.js';
import { announce, call, componentsChanged, failure, has, listen, quietCall, t, tOr, ui } from './store.js';
import { hold, refused, release, safeTaskDetail } from './kit.js';
import { paced, phaseLine } from './site-making.js';
import { taskProgress } from './site-dev-progress.js';

/** The tasks by id. */
export const tasks = signal({});
/** The ids of the toasts shown, oldest first. */
export const toasts = signal([]);
/** Whether the drawer is open and what gets the focus there. */
export const drawer = signal({ open: false, focus: null });

/** How long a finished task's toast stays, in milliseconds. */
export const kToastMs = 6000;
const kToastMax = 4;
const kBrowserKinds = ['vpn_on', 'renew', 'sign_in'];
const kCopyKinds = ['site_copy', 'site_db_copy', 'site_db_open'];

/** Tone and icon of each shown state. */
export const STATE_LOOK = {
  running: ['info', 'loader'],
  done: ['ok', 'check'],
  needs_you: ['warn', 'alert'],
  failed: ['bad', 'x-circle'],
  stopped: ['idle', 'square'],
  partial: ['warn', 'alert'],
};

const held = new Map();
const endHooks = new Map();
const waiters = new Map();
const endCallbacks = new Set();
const toastTimers = new Map();
let restart = () => {};
let localCount = 0;

const isRunning = (task) => task && task.state === 'running';

const kDevProgress = new WeakMap();

/** A development run that goes on and whose services answer, as its own events tell (folded once
 * per task record: each report brings a new one). */
export function devReady(task) {
  if (!task || task.kind !== 'site_dev' || !isRunning(task)) return false;
  if (!kDevProgress.has(task)) kDevProgress.set(task, taskProgress(task).ready);
  return kDevProgress.get(task);
}

function editorName(how) {
  if (how === 'terminal') return t('ws.terminal');
  if (how === 'vscode') return 'VS Code';
  if (how === 'cursor') return 'Cursor';
  return how || '';
}

/** The arguments of a task's title. */
export function titleArgs(task) {
  const a = task.args || {};
  return {
    name: a.name || '',
    login: a.login || '',
    database: a.database || '',
    how: editorName(a.how),
    n: Array.isArray(a.ids) ? a.ids.length : 0,
  };
}

function kindOf(task) {
  if (task.kind === 'dev_fix' && task.args && task.args.action && has(`task.dev_fix_${task.args.action}`)) {
    return `dev_fix_${task.args.action}`;
  }
  return task.kind;
}

/** The title of a task (`which`: "running", "done" or none). */
export function taskText(task, which) {
  if (task.kind === 'local') return task.text || '';
  const base = `task.${kindOf(task)}`;
  return t(which ? `${base}.${which}` : base, titleArgs(task));
}

/** A component's name and its about. */
export function componentName(id) {
  const key = `component.${id}`;
  if (has(`${key}.name`)) return { name: t(`${key}.name`), about: has(`${key}.about`) ? t(`${key}.about`) : '' };
  if (String(id).startsWith('vm-image:')) return { name: t('component.vm-image.name'), about: String(id).slice(9) };
  return { name: String(id), about: '' };
}

/** A failed task that asks the person a question. */
export function isQuestion(task) {
  return task.state === 'failed' && /^[a-z_]+_required$/u.test(task.result?.state || '');
}

/** A site that was made but is not ready. */
export function siteNotReady(task) {
  if (task.kind !== 'vm_create' || task.state !== 'done') return false;
  const r = task.result || {};
  const site = r.site || {};
  return r.enrolled === false || site.enrolled === false || site.trusted === false || Boolean(r.site_warning)
    || Boolean(site.warning);
}

function notReadyLine(task) {
  const r = task.result || {};
  const site = r.site || {};
  const enrolled = r.enrolled !== false && site.enrolled !== false;
  return enrolled && site.trusted === false ? t('site.cert_untrusted') : t('site.enrollment_warning');
}

/** What a task needs of the person's session, or none. */
export function needsSessionAction(task) {
  const r = task.result || {};
  if (r.sign_out === true || r.state === 'added_sign_out') return 'sign_out';
  if (r.reboot === true) return 'reboot';
  if (r.state === 'not_member' || r.state === 'no_network') return r.state;
  if (r.state === 'vm_not_booting') return r.reboot_pending === true ? 'not_booting_reboot' : 'not_booting';
  return null;
}

/** The state shown. */
export function stateOf(task) {
  if (siteNotReady(task) || isQuestion(task)) return 'needs_you';
  if ((task.state === 'failed' || task.state === 'needs_you') && task.partial) return 'partial';
  return task.state;
}

/** A browser sign-in that may be tried again. */
export function isBrowserAuthRetryable(task) {
  if (!kBrowserKinds.includes(task.kind)) return false;
  return (task.state === 'needs_you' && Boolean(task.result?.needs_browser)) || task.state === 'failed';
}

/** The task this one waits for, or null. */
export function waitsFor(task) {
  return task.waits_for || null;
}

export { safeTaskDetail };

/** Why a task failed, in one line. */
export function failureReason(task) {
  const r = task.result || {};
  let text = '';
  if (r.state === 'dependencies_reinstall_required') text = t('site.dev.reinstall_description', { service: r.service || '' });
  else if (r.state === 'checkout_required') text = t('site.dev.checkout_required');
  else {
    text = [r.error, r.reason].filter((x) => typeof x === 'string' && x).join(' — ');
    if (!text) {
      const lines = Array.isArray(task.detail) ? task.detail : String(task.detail || '').split('\n');
      text = lines.filter((l) => String(l).trim()).slice(-1)[0] || '';
    }
  }
  return safeTaskDetail(text).split('\n')[0].slice(0, 300);
}

function stepLabel(task, step) {
  if (step.key === 'component') return componentName(step.args?.id ?? step.args?.name ?? '').name;
  const key = `step.${step.key}`;
  return has(key) ? t(key, step.args || {}) : null;
}

function finished(task) {
  return !isRunning(task) && !(task.state === 'needs_you' && task.result?.needs_browser);
}

/** The task's steps that have words, with the state shown. */
export function shownSteps(task) {
  const out = [];
  for (const step of task.steps || []) {
    const label = stepLabel(task, step);
    if (label === null) continue;
    let state = step.state;
    if (finished(task) && state === 'now') state = task.state === 'done' ? 'done' : 'failed';
    out.push({ key: step.key, label, state });
  }
  return out;
}

function currentStep(steps) {
  let at = steps.findIndex((s) => s.state === 'now');
  if (at < 0) {
    for (let i = steps.length - 1; i >= 0; i -= 1) {
      if (steps[i].state === 'done') {
        at = i;
        break;
      }
    }
  }
  return at;
}

function minutesSince(started) {
  return Math.max(0, Math.round((Date.now() / 1000 - Number(started)) / 60));
}

/** The running line of a task. */
export function stepLine(task, otherwise) {
  const steps = shownSteps(task);
  const at = currentStep(steps);
  if (at < 0) return otherwise;
  if (task.kind === 'site_repair') {
    const line = steps[at].label;
    return task.started ? `${line} · ${t('task.minutes', { n: minutesSince(task.started) })}` : line;
  }
  return t('task.step_of', { step: steps[at].label, n: at + 1, of: steps.length });
}

/** The task's percentage, or none while it cannot be counted. */
export function percent(task) {
  const p = task.progress;
  if (!p || !p.total || !(p.done > 0)) return undefined;
  return Math.min(100, Math.round((p.done / p.total) * 100));
}

/** A repair's summary: title, line and whether it waits. */
export function repairSummary(result) {
  const steps = Array.isArray(result?.steps) ? result.steps : [];
  const label = (s) => tOr(`repair.step.${s.name}`, s.name);
  const fixed = steps.filter((s) => s.state === 'fixed');
  const waiting = steps.filter((s) => s.state === 'needs_you');
  if (!fixed.length && !waiting.length) return { title: t('repair.nothing'), sub: t('repair.nothing_sub'), waits: false };
  if (waiting.length === 1 && waiting[0].name === 'site_choice' && !fixed.length) {
    return { title: t('repair.choose_title'), sub: t('repair.choose_vm'), waits: true };
  }
  const title = t('repair.fixed', { what: fixed.length ? fixed.map(label).join(', ') : t('repair.none_fixed') });
  let sub = '';
  if (waiting.length) {
    const parts = waiting.map((s) => (s.name === 'site_choice' ? t('repair.choose_vm')
      : `${label(s)}: ${s.message || t('repair.no_auto')}`));
    sub = t('repair.pending', { what: parts.join(' · ') });
  }
  return { title, sub, waits: waiting.length > 0 };
}

function isRepairSummary(task) {
  return task.kind === 'repair' && (task.state === 'done' || task.state === 'needs_you')
    && Array.isArray(task.result?.steps);
}

/** Copies a text the page shows, when it shows whole (`showsWhole`): else nothing is copied and
 * the page says why. The command's answer, or null when nothing was copied. */
export function copyShown(text) {
  if (!showsWhole(text)) {
    localTask(t('copy.hidden'), '', 'failed');
    return Promise.resolve(null);
  }
  return call('copy_text', { text });
}

/** The task the session's door names as busy ({kind, args}), in the page's words: a task that
 * ended as refused, or a command of the page the door refused ({ok: false, busy}). Null when the
 * answer names none. */
export function busyText(answer) {
  const other = answer && typeof answer === 'object' ? answer.busy : null;
  if (!other || typeof other !== 'object' || typeof other.kind !== 'string') return null;
  const what = has(`task.${kindOf(other)}.running`) ? taskText(other, 'running') : t('task.other.running');
  return t('task.busy', { what });
}

function busyWords(task) {
  return busyText(task.result);
}

/** The title of a task's toast. */
export function toastTitle(task) {
  if (isRepairSummary(task)) return repairSummary(task.result).title;
  if (task.kind === 'local') return task.text || '';
  if (devReady(task)) return t('task.site_dev.ready');
  if (isRunning(task)) return taskText(task, 'running');
  if (siteNotReady(task)) return t('task.vm_create.warning');
  if (task.state === 'done') return taskText(task, 'done');
  const what = taskText(task);
  const busyText = task.state === 'failed' ? busyWords(task) : null;
  if (busyText) return busyText;
  if (isQuestion(task)) return t('task.question', { what });
  if (task.state === 'failed' || (task.state === 'needs_you' && task.partial)) {
    return task.partial ? t('task.partial', { what }) : t('task.failed', { what });
  }
  if (task.state === 'stopped') return t('task.stopped', { what });
  return what;
}

const SESSION_WORDS = {
  sign_out: 'session.sign_out_needed',
  reboot: 'session.reboot_needed',
  not_member: 'site.not_member_hint',
  no_network: 'site.no_network_hint',
  not_booting: 'site.not_booting',
  not_booting_reboot: 'site.not_booting_reboot',
};

function detailLines(task) {
  if (Array.isArray(task.detail)) return task.detail.map(String);
  return String(task.detail || '').split('\n');
}

/** The line under a task's title. */
export function taskSub(task) {
  if (isRepairSummary(task)) return repairSummary(task.result).sub;
  if (task.kind === 'local') return task.sub || '';
  if (devReady(task)) return '';
  if (isRunning(task)) {
    const other = waitsFor(task);
    if (other) return t('task.waits_for', { what: taskText(other, 'running') });
    return (paced(task) && phaseLine(task)) || stepLine(task, t('task.working'));
  }
  const session = needsSessionAction(task);
  if (session) return t(SESSION_WORDS[session]);
  if (siteNotReady(task)) return notReadyLine(task);
  const r = task.result || {};
  if (kCopyKinds.includes(task.kind)) {
    if (task.state === 'done') {
      if (task.kind === 'site_db_open') {
        return t(r.copied === 'password' ? 'toast.paste_clears' : 'toast.clears', { s: Number(r.clears_in) || 180 });
      }
      return t('toast.clears', { s: Number(r.clears_in) || 45 });
    }
    if (task.state === 'failed' && detailLines(task).some((l) => l.startsWith('clipboard_refused'))) {
      return t('task.copy_refused');
    }
  }
  if (task.state === 'needs_you') {
    if (r.needs_browser) return t('task.needs_browser');
    if (task.kind === 'setup') return t('setup.needs_terminal');
    if (task.kind === 'db_open' && r.code && has(`db.open.${r.code}`)) return t(`db.open.${r.code}`);
    return t('task.needs_you_more');
  }
  if (task.state === 'failed') {
    const busyText = busyWords(task);
    if (busyText) return busyText;
    if (kBrowserKinds.includes(task.kind)) return t('task.browser_failed');
    return failureReason(task) || t('task.see_details');
  }
  return '';
}

/** The running task of a kind (for a site name when given). */
export function runningTask(kind, name) {
  return Object.values(tasks.value).find((x) => x.kind === kind && isRunning(x) && (!name || x.args?.name === name))
    || null;
}

function newestOf(kinds) {
  return Object.values(tasks.value).filter((x) => kinds.includes(x.kind))
    .sort((a, b) => (b.started || 0) - (a.started || 0))[0] || null;
}

/** The newest browser sign-in that waits for the person in the browser. */
export function waitingBrowser(kinds, maxAge) {
  const task = newestOf(kinds);
  if (!task) return null;
  if (isRunning(task) && task.result?.needs_browser) return task;
  if (task.state === 'needs_you' && Date.now() / 1000 - (task.ended || 0) < maxAge) return task;
  return null;
}

/** The newest browser sign-in that failed a short while ago. */
export function failedBrowserAuth(kinds, maxAge) {
  const task = newestOf(kinds);
  return task && task.state === 'failed' && Date.now() / 1000 - (task.ended || 0) < maxAge ? task : null;
}

/** The words of the fix-and-retry of a VM that lacks its access or its network. */
export const VM_FIX_WORDS = {
  not_member: { hint: 'site.not_member_hint', button: 'site.grant_hyperv_retry' },
  no_network: { hint: 'site.no_network_hint', button: 'site.no_network_retry' },
};

/** Makes the VM's access and network with one approval, then starts the task again. */
export async function fixVmThenRetry(task, from) {
  await startTask('components_update', { ids: ['hostonly-network'], rollback: false }, {
    from,
    onEnd: (fix) => {
      if (fix.state === 'done' && !needsSessionAction(fix)) startTask(task.kind, task.args || {});
    },
  });
}

function sameNews(a, b) {
  if (a.kind !== b.kind) return false;
  if (a.kind === 'local') return a.text === b.text;
  return (a.args?.name || '') === (b.args?.name || '');
}

/** Whether a task's toast is shown here: My site tells of its own making (running, stopped, or
 * done and ready), so only the making's failures and questions show there. */
export function toastHere(task) {
  if (task.kind !== 'vm_create' || ui.tab.value !== 'site') return true;
  if (isRunning(task) || task.state === 'stopped') return false;
  return !(task.state === 'done' && !siteNotReady(task));
}

/** Takes a toast away. */
export function dismissToast(id) {
  clearTimeout(toastTimers.get(id));
  toastTimers.delete(id);
  toasts.value = toasts.peek().filter((x) => x !== id);
}

function armToastTimer(id, ms) {
  clearTimeout(toastTimers.get(id));
  toastTimers.set(id, setTimeout(() => {
    const el = document.querySelector(`[data-toast="${CSS.escape(id)}"]`);
    if (el && (el.matches(':hover') || el.contains(document.activeElement))) armToastTimer(id, 2000);
    else dismissToast(id);
  }, ms));
}

const fadedReady = new Set();

function showToast(task, wasRunning) {
  if (task.kind === 'site_dev' && (task.state === 'done' || task.state === 'stopped')) {
    dismissToast(task.id);
    return;
  }
  const readyNow = devReady(task);
  if (readyNow && fadedReady.has(task.id)) return;
  const all = tasks.peek();
  const list = toasts.peek().filter((id) => id !== task.id && !(all[id] && sameNews(all[id], task)));
  for (const id of toasts.peek()) if (!list.includes(id) && id !== task.id) clearTimeout(toastTimers.get(id));
  list.push(task.id);
  const kept = list.slice(-kToastMax);
  toasts.value = kept;
  const leaves = ((task.state === 'done' || task.state === 'stopped') && !needsSessionAction(task) && !siteNotReady(task))
    || (readyNow && wasRunning !== 'ready');
  if (leaves) {
    if (readyNow) fadedReady.add(task.id);
    armToastTimer(task.id, kToastMs);
  }
}

/** Removes the failure and question toasts of a site (of the given kinds, or all). */
export function dismissSiteFailures(name, kinds) {
  const all = tasks.peek();
  toasts.value = toasts.peek().filter((id) => {
    const x = all[id];
    if (!x || (x.args?.name || '') !== name) return true;
    if (kinds && !kinds.includes(x.kind)) return true;
    return !(x.state === 'failed' || x.state === 'needs_you');
  });
}

/** Opens the drawer, on a task's row when given. */
export function openDrawer(id) {
  drawer.value = { open: true, focus: id || null };
}

/** Closes the drawer. */
export function closeDrawer() {
  drawer.value = { open: false, focus: null };
}

function ended(task) {
  release(held.get(task.id));
  release(`stop-${task.id}`);
  held.delete(task.id);
  if (['update', 'components_update', 'vm_create'].includes(task.kind)) componentsChanged();
  if (task.kind === 'setup' && task.result) ui.setupResult.value = task.result;
  announce(toastTitle(task));
  if (task.state === 'done' && (task.kind.startsWith('vm_') || task.kind === 'site_repair') && task.args?.name) {
    dismissSiteFailures(task.args.name, task.kind === 'vm_rollback' ? ['site_repair', 'vm_update'] : ['site_repair']);
  }
  const hook = endHooks.get(task.id);
  endHooks.delete(task.id);
  if (hook) hook(task);
  for (const resolve of waiters.get(task.id) || []) resolve(task);
  waiters.delete(task.id);
  if (task.kind === 'update' && task.state === 'done') {
    restartApp();
    return;
  }
  for (const fn of Array.from(endCallbacks)) fn(task);
}

function takeRefusals(map) {
  refused.value = map && typeof map === 'object' && !Array.isArray(map) ? map : {};
}

let refusalsAsked = null;

/** Asks what the session's running tasks refuse now (one question at a time); a command that
 * fails leaves what was known, and no failure of its own for the page to show. */
export function askRefusals() {
  if (refusalsAsked) return refusalsAsked;
  refusalsAsked = quietCall('task_refusals', {}).then((map) => {
    refusalsAsked = null;
    if (map !== null) takeRefusals(map);
  });
  return refusalsAsked;
}

/** Takes a task report in. */
export function taskChanged(task, quiet) {
  if (!task || typeof task.id !== 'string') return;
  const before = tasks.peek()[task.id];
  tasks.value = { ...tasks.peek(), [task.id]: task };
  // A task of this panel started or ended: what the session refuses changed with it.
  if (!before || before.state !== task.state) askRefusals();
  if (quiet) return;
  const wasReady = devReady(before) ? 'ready' : null;
  showToast(task, wasReady);
  if (isRunning(task) && !before) announce(toastTitle(task));
  if (!isRunning(task) && (!before || isRunning(before))) ended(task);
}

/** Follows the tray's tasks: the "task" event, then the list taken in quietly. */
export async function startTasks(listenIt = true) {
  if (listenIt) {
    await listen('task', (event) => taskChanged(event.payload, false));
    // Every process's tasks: the panel tells each change.
    await listen('refusals', (event) => takeRefusals(event.payload));
  }
  askRefusals();
  const list = await call('tasks', {});
  if (Array.isArray(list)) batch(() => list.forEach((task) => taskChanged(task, true)));
}

/** Asks the tray's tasks again: what ended while the window was away ends here. */
export async function refreshTasks() {
  const list = await call('tasks', {});
  if (!Array.isArray(list)) return;
  for (const task of list) {
    const before = tasks.peek()[task.id];
    if (before && before.state === task.state) continue;
    taskChanged(task, !(before && isRunning(before)));
  }
}

/** A promise of the task once it ended. */
export function whenEnded(id) {
  const task = tasks.peek()[id];
  if (task && !isRunning(task)) return Promise.resolve(task);
  return new Promise((resolve) => {
    if (!waiters.has(id)) waiters.set(id, []);
    waiters.get(id).push(resolve);
  });
}

/** While a panel is drawn, `fn` runs with every task that ends. */
export function useTaskEnd(fn) {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    const callback = (task) => ref.current(task);
    endCallbacks.add(callback);
    return () => endCallbacks.delete(callback);
  }, []);
}

/** Sets what runs after the command-line program itself was updated. */
export function onRestart(fn) {
  restart = typeof fn === 'function' ? fn : () => {};
}

/** Starts the page again with a fresh context. */
export function restartApp() {
  restart();
}

/** A task of the page's own, already over. */
export function localTask(text, sub, state = 'done') {
  localCount += 1;
  const now = Math.floor(Date.now() / 1000);
  const clean = safeTaskDetail(sub || '');
  const task = { id: `local-${localCount}`, kind: 'local', text, sub: clean, state, started: now, ended: now,
    args: {}, steps: [], detail: state === 'failed' && clean ? [clean] : [] };
  taskChanged(task, false);
  return task;
}

/** Starts a task of the tray; its id, or null when the tray refused. */
export async function startTask(kind, args, opts = {}) {
  const key = opts.from ? hold(opts.from) : null;
  const answer = await call('task_start', { kind, args: args || {} });
  const id = answer && typeof answer.id === 'string' ? answer.id : null;
  if (!id) {
    release(key);
    localTask(t('task.failed', { what: taskText({ kind, args: args || {} }) }), failure() || '', 'failed');
    return null;
  }
  const task = tasks.peek()[id];
  if (task && !isRunning(task)) {
    release(key);
    if (opts.onEnd) opts.onEnd(task);
    return id;
  }
  if (key) held.set(id, key);
  if (opts.onEnd) endHooks.set(id, opts.onEnd);
  return id;
}

/** A plain command with its control held: a local task says how it went; the answer or null. */
export async function runCommand(from, doneText, command, args) {
  const key = hold(from);
  const answer = await call(command, args || {});
  release(key);
  if (answer != null) localTask(doneText, '', 'done');
  else localTask(t('task.did_not_work'), failure() || '', 'failed');
  return answer;
}
