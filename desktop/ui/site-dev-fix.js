// The doctor's own fixes of a failed check: the button that starts one, the line while it runs,
// what its end says, and the banner of a run that did not finish.
import { html, useEffect } from './lib.js';
import { has, t } from './store.js';
import { Button } from './kit.js';
import { startTask, tasks, useTaskEnd } from './tasks.js';

/** The fixes the page offers. */
export const FIXES = ['install_mise', 'release_leftovers'];
/** The cause of a check left failing by a run that did not finish. */
export const UNFINISHED = 'unfinished_run';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/** The fix a failing check offers, or null. */
export function fixOf(check) {
  if (!isObject(check) || check.ok === true) return null;
  const action = isObject(check.fix) ? check.fix.action : null;
  return FIXES.includes(action) && has(`site.dev.fix.${action}`) ? action : null;
}

/** What a fix's failure says. */
export function fixFailed(action) {
  const own = `site.dev.fix_failed.${action}`;
  return FIXES.includes(action) && has(own) ? t(own) : t('site.dev.fix_failed');
}

/** The newest fix of the application. */
export function fixTask(app) {
  return Object.values(tasks.value).filter((x) => x.kind === 'dev_fix' && x.args?.app === app)
    .sort((a, b) => (b.started || 0) - (a.started || 0))[0] || null;
}

/** The fix's button, or its line while it runs. */
export function FixButton({ app, action, disabled }) {
  if (!FIXES.includes(action)) return null;
  const task = fixTask(app);
  if (task?.state === 'running' && task.args?.action === action) {
    return html`<p class="note" role="status" data-fixing=${action}>${t(`site.dev.fixing.${action}`)}</p>`;
  }
  return html`<${Button} k=${`dev-fix-${action}`} task="dev_fix" disabled=${disabled}
    onClick=${(e) => startTask('dev_fix', { app, action }, { from: e })}>${t(`site.dev.fix.${action}`)}<//>`;
}

/** The first check a run that did not finish left failing, with a fix the page knows. */
export function unfinishedCheck(doctor) {
  const checks = isObject(doctor) && Array.isArray(doctor.checks) ? doctor.checks : [];
  return checks.find((c) => isObject(c) && c.ok !== true && c.cause === UNFINISHED && fixOf(c)) || null;
}

/** The banner of a run that did not finish, with its fix. */
export function UnfinishedBanner({ doctor, app, disabled }) {
  const check = unfinishedCheck(doctor);
  if (!check) return null;
  const product = isObject(doctor.unfinished) && typeof doctor.unfinished.product === 'string' ? doctor.unfinished.product : '';
  return html`<div class="banner warn" role="status" data-banner="unfinished"><p>${t('site.dev.unfinished', { product })}</p>
    <${FixButton} app=${app} action=${fixOf(check)} disabled=${disabled} /></div>`;
}

/** A fix's end: its report replaces the shown one, or what failed is said. */
export function useFixEnd(app, setDoctor, setError) {
  useTaskEnd((task) => {
    if (task.kind !== 'dev_fix' || task.args?.app !== app) return;
    if (task.state === 'done' && isObject(task.result?.doctor)) {
      setDoctor(task.result.doctor);
      setError(null);
    } else setError(fixFailed(task.args?.action));
  });
}

const kRepairsAsked = new Set();

/** Starts the fix of a run that did not finish by itself, once per application and product. */
export function useUnfinishedRepair(app, doctor, busy) {
  const check = unfinishedCheck(doctor);
  const product = isObject(doctor?.unfinished) ? String(doctor.unfinished.product || '') : '';
  const key = `${app}\n${product}`;
  const fixing = fixTask(app)?.state === 'running';
  useEffect(() => {
    if (!check || busy || fixing || kRepairsAsked.has(key) || fixOf(check) !== 'release_leftovers') return;
    kRepairsAsked.add(key);
    startTask('dev_fix', { app, action: 'release_leftovers' });
  }, [Boolean(check), busy, fixing, key]);
}
