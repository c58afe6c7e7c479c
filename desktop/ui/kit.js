// The small components every panel uses, and the busy set that keeps a control disabled while
// the work it started runs.
import { html, signal, useEffect, useLayoutEffect, useRef, useState } from './lib.js';
import { failure, failureOf, has, t } from './store.js';
import { icon } from './icons.js';

/** The `data-key` values of the controls that wait for what they started. */
export const busy = signal(new Set());

/** What a task of each kind would meet now in the session, from every process of it: kind →
 * the running task ({kind, args}) that would refuse it. A control that starts such a task is off. */
export const refused = signal({});

/** The running task that keeps a kind's controls off now, or null. */
export function refusedBy(kind) {
  return (kind && refused.value[kind]) || null;
}

function keyOf(from) {
  if (typeof from === 'string') return from || null;
  if (!from) return null;
  const start = from.currentTarget || from.target;
  const el = start && start.closest ? start.closest('[data-key]') : null;
  return el ? el.getAttribute('data-key') : null;
}

/** Holds the control of a click (or a key text); its key, or null when it has none. */
export function hold(from) {
  const key = keyOf(from);
  if (key === null) return null;
  const next = new Set(busy.peek());
  next.add(key);
  busy.value = next;
  return key;
}

/** Focuses the enabled control with that key on the next turn (only when the focus was lost). */
export function focusKey(key, ifLost) {
  setTimeout(() => {
    const active = document.activeElement;
    if (ifLost && active && active !== document.body) return;
    const el = Array.from(document.querySelectorAll('[data-key]')).find(
      (e) => e.getAttribute('data-key') === key && !e.disabled,
    );
    if (el) el.focus();
  }, 0);
}

/** Releases a held key and gives the focus back to its control when the page lost it. */
export function release(key) {
  if (key == null || !busy.peek().has(key)) return;
  const next = new Set(busy.peek());
  next.delete(key);
  busy.value = next;
  focusKey(key, true);
}

/** Holds the control while `work` runs; what `work` answered. */
export async function whileBusy(from, work) {
  const key = hold(from);
  try {
    return await work();
  } finally {
    release(key);
  }
}

/** Whether the key's control waits. */
export function isBusy(key) {
  return busy.value.has(key);
}

/** A command's answer for the life of a panel: [data, error, ask]; asked once when drawn. */
export function useAnswer(get) {
  const [state, setState] = useState({ data: undefined, error: null });
  const alive = useRef(true);
  const ask = async (...args) => {
    setState({ data: undefined, error: null });
    // A command's own reason where `get` gives its call: another question may fail meanwhile.
    const request = get(...args);
    const data = await request;
    if (!alive.current) return data;
    setState(data == null ? { data: null, error: failureOf(request) ?? failure() } : { data, error: null });
    return data;
  };
  useEffect(() => {
    alive.current = true;
    ask();
    return () => {
      alive.current = false;
    };
  }, []);
  return [state.data, state.error, ask];
}

/** The command lines taken out of a text, line by line. */
// The desktop runner's own failure texts: words about the program, not a command line. What
// follows "could not be started: " is the system's reason, itself held to the command rule.
const RUNNER_FAILURE = /^\s*tavrel (?:did not answer in time\s*$|ended without a result \(exit (?:Some\(-?\d+\)|None)\)\s*$|could not be started: )/u;

export function safeTaskDetail(text) {
  const hint = /\s*\(?\s*next:\s*(?:ssh|tavrel|powershell(?:\.exe)?|cmd(?:\.exe)?|sudo)\s.*$/iu;
  const command = /(?:^|[\s`:(])(?:(?:ssh|tavrel|sudo)\s|(?:powershell|cmd)(?:\.exe\s|\s+[-/]))/iu;
  const holdsCommand = (line) => {
    const runner = RUNNER_FAILURE.exec(line);
    return command.test(runner ? line.slice(runner[0].length) : line);
  };
  return String(text ?? '')
    .split(/\r?\n/u)
    .map((line) => line.replace(hint, ''))
    .filter((line) => line.trim() !== '' && !holdsCommand(line))
    .join('\n');
}

/** A button; disabled and marked busy while its key is held, and off while a running task of the
 * session would refuse the kind it starts (`task`). */
export function Button(props) {
  const { onClick, primary, ghost, danger, lg, ico, k, disabled, title, id, hidden, expanded, focus, label, task } = props;
  const ref = useRef(null);
  const waiting = k ? busy.value.has(k) : false;
  const held = refusedBy(task);
  // Before the browser paints, so that no key pressed as the button appears reaches another one.
  // A dialog around it opens in its own effect, after this one: the button is focused once the
  // dialog shows, still before the paint.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!focus || !el) return;
    const dialog = el.closest('dialog');
    if (!dialog || dialog.open) el.focus();
    else queueMicrotask(() => el.isConnected && el.focus());
  }, []);
  const cls = ['btn', primary && 'primary', ghost && 'ghost', danger && 'danger', lg && 'lg', waiting && 'busy']
    .filter(Boolean).join(' ');
  return html`<button ref=${ref} type="button" class=${cls} data-key=${k} id=${id} title=${title}
    hidden=${hidden} aria-label=${label} aria-expanded=${expanded === undefined ? undefined : String(Boolean(expanded))}
    data-refused=${held ? held.kind : undefined} disabled=${Boolean(disabled) || waiting || Boolean(held)} onClick=${onClick}>${ico ? icon(waiting ? 'loader' : ico, waiting ? 'spin' : '') : null}${props.children}</button>`;
}

/** A tone chip with an optional icon. */
export function Chip({ tone, ico, children }) {
  return html`<span class=${`chip ${tone || 'idle'}`}>${ico ? icon(ico) : null}${children}</span>`;
}

/** A loading card. */
export function Skeleton({ lines = 3 }) {
  const bars = [];
  for (let i = 0; i < lines; i += 1) bars.push(html`<div class=${i % 2 ? 'sk-line short' : 'sk-line'}></div>`);
  // Busy while it stands: a page that still waits for an answer says so.
  return html`<div class="card skeleton" aria-hidden="true" aria-busy="true"><div class="sk-title"></div>${bars}</div>`;
}

/** An alert saying what could not be loaded, with Retry when given: `message` in the page's words,
 * else `error` (a failure's text, else the store's last one) cleaned of command lines. */
export function ErrorBox({ message, error, retry }) {
  const text = message || safeTaskDetail(error || failure() || '');
  return html`<div class="errorbox" role="alert">${icon('alert')}<div><strong>${t('error.title')}</strong>
    <p class="err-text">${text}</p>
    ${retry ? html`<${Button} k="retry" ico="refresh" onClick=${retry}>${t('common.retry')}<//>` : null}</div></div>`;
}

/** A title, an optional text and children, for a panel with nothing to show. */
export function EmptyState({ title, text, children }) {
  return html`<div class="empty"><h3>${title}</h3>${text ? html`<p>${text}</p>` : null}${children}</div>`;
}

/** The panel's lead line, when the catalogue has one. */
export function Lead({ k }) {
  return has(`${k}.lead`) ? html`<p class="lead">${t(`${k}.lead`)}</p>` : null;
}

/** A progress bar; without a percent it moves without a count. */
export function Bar({ percent, label }) {
  const known = typeof percent === 'number' && percent >= 0;
  const value = known ? Math.min(100, Math.round(percent)) : undefined;
  return html`<div class=${known ? 'bar' : 'bar moving'} role="progressbar" aria-label=${label}
    aria-valuemin="0" aria-valuemax="100" aria-valuenow=${value}><span style=${known ? `width:${value}%` : ''}></span></div>`;
}

/** An "are you sure?" row. */
export function AskFirst({ question, yes, k, onYes, onCancel }) {
  return html`<div class="askfirst" role="group"><span>${question}</span>
    <${Button} k=${k} primary focus onClick=${onYes}>${yes}<//>
    <${Button} k=${k ? `${k}-no` : undefined} ghost onClick=${onCancel}>${t('common.cancel')}<//></div>`;
}

/** A modal confirmation of an action that cannot be undone; Cancel has the focus. */
export function Confirm({ k, title, label, danger, onYes, onClose, children }) {
  const ref = useRef(null);
  const opener = useRef(null);
  const closed = useRef(false);
  const yes = useRef(false);
  useLayoutEffect(() => {
    const dialog = ref.current;
    opener.current = document.activeElement;
    if (dialog && !dialog.open && dialog.showModal) dialog.showModal();
    const cancel = dialog && dialog.querySelector(`[data-key="${k}-cancel"]`);
    if (cancel) cancel.focus();
  }, []);
  const onDialogClose = () => {
    if (closed.current) return;
    closed.current = true;
    const back = opener.current;
    if (back && back.isConnected && back.focus) back.focus();
    if (yes.current && onYes) onYes();
    if (onClose) onClose();
  };
  const close = (run) => {
    yes.current = run;
    if (ref.current && ref.current.open) ref.current.close();
    else onDialogClose();
  };
  return html`<dialog ref=${ref} class="confirm" aria-labelledby=${`${k}-title`} onClose=${onDialogClose}>
    <h2 id=${`${k}-title`}>${title}</h2><div class="confirm-text">${children}</div>
    <div class="row end"><${Button} k=${`${k}-cancel`} ghost onClick=${() => close(false)}>${t('common.cancel')}<//>
    <${Button} k=${`${k}-yes`} primary=${!danger} danger=${danger} onClick=${() => close(true)}>${label}<//></div></dialog>`;
}
