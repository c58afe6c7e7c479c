// Asks first when a components update would restart the app while other tasks run.
import { html, signal } from './lib.js';
import { t } from './store.js';
import { Confirm, hold, refusedBy, release } from './kit.js';
import { startTask, taskText, tasks } from './tasks.js';

const question = signal(null);

/** Whether a components update may restart the app. */
export function updatesApp(args) {
  const ids = args && Array.isArray(args.ids) ? args.ids : null;
  return !ids || ids.length === 0 || ids.includes('desktop') || ids.includes('cli');
}

/** Starts a components update, asking first when it would end other tasks. */
export function startComponentsUpdate(args, from) {
  const running = Object.values(tasks.peek()).filter((x) => x.state === 'running' && x.kind !== 'components_update');
  // A task of another process of the session, which the door would let the update wait for: the
  // session's word, as this panel's own list holds only its tasks.
  const elsewhere = refusedBy('app_update');
  if (elsewhere && !running.some((x) => x.kind === elsewhere.kind)) running.push(elsewhere);
  if (updatesApp(args) && running.some((x) => x.kind !== 'site_dev')) {
    const key = hold(from);
    release(key);
    question.value = { args: args || {}, key, running };
    return Promise.resolve(null);
  }
  return startTask('components_update', args || {}, { from });
}

/** The question, drawn once by the frame. */
export function AppUpdateAsk() {
  const q = question.value;
  if (!q) return null;
  const dev = q.running.some((x) => x.kind === 'site_dev');
  const others = q.running.filter((x) => x.kind !== 'site_dev');
  return html`<${Confirm} k="app-update-ask" title=${t('app_update.ask_title')} label=${t('app_update.ask_yes')}
    onYes=${() => startTask('components_update', { ...q.args, confirmed: true }, { from: q.key })}
    onClose=${() => {
      question.value = null;
    }}><p>${t('app_update.ask_body')}</p><ul>${dev ? html`<li>${t('app_update.ask_dev')}</li>` : null}
    ${others.map((x) => html`<li>${t('app_update.ask_waits', { task: taskText(x, 'running') })}</li>`)}</ul><//>`;
}
