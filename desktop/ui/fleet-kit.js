// What every fleet view shares: the environment's name for people, the portal's texts and
// refusals in the page's language, the chips of a change and of a server, and the lines that say
// when a change starts and why it waits. Which actions a view offers is the portal's answer for
// the person, never worked out here: the portal decides again on every request.
import { html, useLayoutEffect, useRef } from './lib.js';
import { caps, failure, has, t, ui } from './store.js';
import { Chip } from './kit.js';
import { icon } from './icons.js';
import { atWords } from './fleet-time.js';

/** Whether the fleet views are offered at all. */
export function canSee() {
  return Boolean(caps().fleet_changes);
}

/** The environment as people call it. */
export function envName(name, label) {
  if (typeof name === 'string' && name && has(`fleet.environment.${name}`)) return t(`fleet.environment.${name}`);
  if (typeof label === 'string' && label) return label;
  return typeof name === 'string' ? name : '';
}

/** Names joined as the page's language lists them, as a conjunction. */
export function listed(names) {
  const list = (Array.isArray(names) ? names : []).map((n) => String(n ?? ''));
  try {
    return new Intl.ListFormat(ui.lang.value || 'en', { style: 'long', type: 'conjunction' }).format(list);
  } catch {
    return list.join(', ');
  }
}

const kDated = /^\d{4}-/u;

/** A text object's params made ready for the words. */
export function wordsOf(params, zone) {
  const out = { ...(params && typeof params === 'object' ? params : {}) };
  if (out.environment != null || out.environment_label != null) out.environment = envName(out.environment, out.environment_label);
  if (Object.hasOwn(out, 'applications')) {
    const a = out.applications;
    if (a === 'all') out.applications = t('fleet.text.all');
    else if (Array.isArray(a)) out.applications = listed(a);
    else if (typeof a === 'string') out.applications = a.replace(/\(([\w-]+)\)/gu, (_, env) => `(${envName(env)})`);
  }
  if (typeof out.environments === 'string') {
    out.environments = listed(out.environments.split(', ').filter((p) => p !== '').map((p) => envName(p)));
  }
  if (typeof out.count === 'string' && /^\d+$/u.test(out.count)) out.count = Number(out.count);
  for (const name of ['next', 'until']) {
    const v = out[name];
    if (v === 'none') out[name] = t('fleet.when.none');
    else if (typeof v === 'string' && kDated.test(v)) out[name] = atWords(v, zone);
  }
  // Values reach the words as text or numbers only: a nested object is no word.
  for (const [k, v] of Object.entries(out)) {
    if (v != null && typeof v === 'object') out[k] = Array.isArray(v) ? listed(v) : '';
  }
  return out;
}

/** The page's words name an update "deploy". */
export function codeOf(code) {
  return code === 'update' ? 'deploy' : code;
}

// The words of a key when they fill completely: a variable left in place means the words needed
// a value the portal did not give, and those words are not the answer.
function filled(key, args) {
  if (!has(key)) return null;
  let text;
  try {
    text = t(key, args);
  } catch {
    return null;
  }
  if (typeof text !== 'string' || text.includes('{$') || text.includes('{ $')) return null;
  return text;
}

/** A text object of the portal in the page's language; `zone` writes the times it names. */
export function say(said, zone) {
  if (said == null) return '';
  if (typeof said !== 'object') return String(said);
  const code = typeof said.code === 'string' && said.code ? codeOf(said.code) : '';
  if (code) {
    const args = wordsOf(said.params, zone);
    for (const key of [`fleet.text.${code}`, `fleet.text.${code}-step`]) {
      const text = filled(key, args);
      if (text !== null) return text;
    }
  }
  return typeof said.text === 'string' ? said.text : '';
}

/** A refusal in plain words. */
export function said(r, zone) {
  const code = r && typeof r.code === 'string' ? r.code : '';
  if (code) {
    const text = filled(`fleet.error.${code}`, wordsOf(r.detail && r.detail.params, zone));
    if (text !== null) return text;
  }
  if (r && typeof r.error === 'string' && r.error) return r.error;
  return failure() || '';
}

const CHANGE_TONES = { awaiting_approval: 'warn', approved: 'info', running: 'info', done: 'ok', failed: 'bad', rejected: 'idle', cancelled: 'idle' };
const SERVER_TONES = { pending_approval: 'warn', unobserved: 'idle', unreachable: 'bad', failing: 'bad', retiring: 'info', retired: 'idle' };

/** The tone of a change's state. */
export function stateTone(state) {
  return CHANGE_TONES[state] || 'idle';
}

/** A change's state as a chip. */
export function StateChip({ state }) {
  const words = has(`fleet.state.${state}`) ? t(`fleet.state.${state}`) : String(state ?? '');
  return html`<${Chip} tone=${stateTone(state)}>${words}<//>`;
}

/** A server's state as a chip; nothing for a server that is fine. */
export function ServerState({ state }) {
  if (!state || state === 'ok') return null;
  const words = has(`fleet.server.${state}`) ? t(`fleet.server.${state}`) : String(state);
  return html`<${Chip} tone=${SERVER_TONES[state] || 'bad'}>${words}<//>`;
}

/** Whether the portal lets the person do that kind of action on the server. */
export function may(server, kind) {
  return Boolean(server && Array.isArray(server.actions) && server.actions.includes(kind));
}

/** A change's one sentence. */
export function sentence(change, zone) {
  if (!change) return '';
  return say(change.summary, zone) || say(change.plan && change.plan.summary, zone);
}

/** When a scheduled change starts. */
export function Schedule({ c, zone }) {
  const at = c && c.schedule && c.schedule.at;
  if (!at) return null;
  const how = c.schedule.how || 'at';
  const key = how === 'next_window' ? 'fleet.schedule.window' : 'fleet.schedule.at';
  return html`<p class="small" data-schedule=${how}>${t(key, { when: atWords(at, zone) })}</p>`;
}

/** Why a change waits. */
export function Waiting({ c, zone }) {
  if (!c || !c.waiting) return null;
  const code = typeof c.waiting === 'object' ? c.waiting.code || '' : '';
  return html`<p class="small warn-text" data-waiting=${code}>${say(c.waiting, zone)}</p>`;
}

/** The fleet files that could not be read, beside what could. */
export function FleetProblems({ problems }) {
  if (!Array.isArray(problems) || problems.length === 0) return null;
  return html`<details class="fleet-problems">
    <summary>${icon('alert')} ${t('fleet.problems.summary', { n: problems.length })}</summary>
    <ul>${problems.map((p) => html`<li><code>${p.line != null ? `${p.path}:${p.line}` : String(p.path ?? '')}</code>: ${String(p.message ?? '')}</li>`)}</ul>
  </details>`;
}

/** A modal dialog of the fleet views, shown at once; closing it by Escape closes it too. */
export function Modal({ name, title, onClose, children }) {
  const ref = useRef(null);
  useLayoutEffect(() => {
    const d = ref.current;
    if (d && !d.open && d.showModal) d.showModal();
  }, []);
  return html`<dialog ref=${ref} class="fleet-dialog" data-dialog=${name} aria-labelledby=${`${name}-title`}
      onCancel=${(e) => { e.preventDefault(); onClose(); }}>
    <h2 id=${`${name}-title`}>${title}</h2>${children}</dialog>`;
}
