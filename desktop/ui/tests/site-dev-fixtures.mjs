// The Develop page tests' fixtures: a VM with the next-generation product, the doctor's report,
// a supervised run's task, and the page opened on that VM.
import { SITE, usable } from './fixtures.mjs';

export const at = Date.UTC(2027, 0, 15, 9) / 1000;
export const NG = { ...SITE.vms[0], products: [{ id: 'ng', name: 'Tavrel NG', members: ['ng', 'api'] }] };
export const doctor = (over = {}) => ({ vm: 'dev-ada', ready: true, dev_mode: 'tavrelng', checks: [{ id: 'git', ok: true }], depends_on: [], blocking: [], ...over });
/** The run's typed events once its services answer. */
export const readyEvents = (url) => ({ events: [{ key: 'dev.ready', args: { services: [{ service: 'ng', url }], test_users: ['ada.test'] } }], logs: [] });
export const run = (over = {}) => ({ id: 'd1', kind: 'site_dev', state: 'running', started: at - 120, args: { name: 'dev-ada', dir: 'C:\\src\\ng' }, steps: [], ...over });
/** The fixture table of My site with that VM; `over`: vm, tasks, doctor, dir, more. */
export const page = (over = {}, lang = 'en') => usable({
  site_state: { vms: [over.vm || NG] },
  tasks: { answer: over.tasks || [] },
  task_start: { id: 'n1' },
  site_dev_doctor: over.doctor === undefined ? doctor() : over.doctor,
  site_dev_default_dir: { dir: over.dir === undefined ? 'C:\\Users\\ada\\src\\tavrelng' : over.dir },
  site_dev_release: { released: true },
  ...(over.more || {}),
}, lang, { tab: 'site' });

/** Opens the panel and the Develop page of `name` (on a tab, when given). */
export function developer(openPanel) {
  return async (fixtures, opts = {}) => {
    const opened = await openPanel(fixtures, { clock: at * 1000, ...opts });
    await opened.page.waitForSelector('.vm-head');
    await opened.page.evaluate(async ([n, tab]) => (await import('/site-dev-run.js')).openDevelop(n, tab), [opts.name || 'dev-ada', opts.tab || null]);
    await opened.page.waitForSelector('[data-subpage="develop"]');
    return opened;
  };
}
