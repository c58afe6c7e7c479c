// The Develop page of one product of a VM: the doctor's readiness, the component to work on,
// and the way of working the doctor names (the supervised run, an editor over SSH, a route).
import { html, useEffect, useState } from './lib.js';
import { call, t } from './store.js';
import { Button, ErrorBox, refusedBy, whileBusy } from './kit.js';
import { busyText } from './tasks.js';
import { SUPERVISED, needsRepair, useSupervisedRun } from './site-dev-run.js';
import { devMode, withRecentRun } from './site-dev-warmup.js';
import { useDoctor, withOwnRun } from './site-dev-session.js';
import { UnfinishedBanner, useUnfinishedRepair, useFixEnd } from './site-dev-fix.js';
import { DevHead } from './site-dev-header.js';
import { BranchPage, useBranchPage } from './site-dev-branch.js';
import { RegeneratePage } from './site-dev-regenerate.js';
import { DevTabs } from './site-dev-tabs.js';

// The checkout of each VM, for the page's life.
const checkouts = new Map();
const defaultAsked = new Set();

/** The members of a product: the applications on its card, else its member ids. */
export function membersOf(product, apps) {
  if (Array.isArray(apps) && apps.length) return apps;
  return (Array.isArray(product?.members) ? product.members : []).map((id) => ({ id, name: id }));
}

/** The Develop page; the Database tab opens Regenerate my environment as a page of its own. */
export function DevelopPage({ vm, product, apps, onBack }) {
  const members = membersOf(product, apps);
  const supervised = product?.id === 'ng';
  const [app, setApp] = useState(members[0]?.id || product?.id || '');
  const [checkout, setCheckout] = useState(() => checkouts.get(vm.name) || { dir: '' });
  const [sess, setSess] = useState({ session: null, iis: null, saved: null, released: false, working: false });
  const [error, setError] = useState(null);
  const [regenerating, setRegenerating] = useState(false);
  // A key of the page's words, or the door's refusal already in words.
  const fail = (key, text = null) => setError(text || t(key));
  const run = useSupervisedRun(vm, fail);
  const running = run.task?.state === 'running';
  const doc = useDoctor(app, vm.name, running, () => {
    setSess({ session: null, iis: null, saved: null, released: false, working: false });
  });
  const keep = (next) => {
    checkouts.set(vm.name, next);
    setCheckout(next);
  };
  useEffect(() => {
    if (!supervised || checkout.dir || defaultAsked.has(vm.name)) return;
    defaultAsked.add(vm.name);
    call('site_dev_default_dir', { product: SUPERVISED }).then((answer) => {
      if (typeof answer?.dir === 'string' && answer.dir && !checkouts.get(vm.name)?.dir) keep({ dir: answer.dir });
    });
  }, [vm.name]);
  const offeredRepair = needsRepair(run.task) && run.repaired !== run.task?.id;
  // Off while a task of the session, in whichever process, holds the site's VM: the door's word.
  const mutating = Boolean(refusedBy('site_dev_task'));
  const busy = sess.working || run.busy || running || offeredRepair || mutating;
  useFixEnd(app, doc.setDoctor, setError);
  useUnfinishedRepair(app, doc.doctor, busy);
  const nowS = Date.now() / 1000;
  const shown = doc.doctor && withRecentRun(withOwnRun(doc.doctor, running, members), run.task, members, nowS);
  const mode = devMode(shown);

  const session = async (e, command, args, then) => {
    setError(null);
    setSess((s) => ({ ...s, saved: null, iis: args.action || null, working: true }));
    const answer = await whileBusy(e, () => call(command, { vm: vm.name, app, ...args }));
    const refused = busyText(answer);
    setSess((s) => ({ ...s, working: false, ...(answer == null || refused ? { iis: null } : then(answer)) }));
    if (refused) setError(refused);
    else if (answer == null) fail('site.dev.operation_failed');
  };
  const pickDir = async (e) => {
    const answer = await whileBusy(e, () => call('site_dev_pick_dir', {}));
    if (answer == null) fail('site.dev.operation_failed');
    else if (typeof answer.dir === 'string' && answer.dir) keep({ dir: answer.dir });
  };
  const branch = useBranchPage(vm.name);
  const h = {
    app,
    doctor: shown,
    dir: checkout.dir,
    setDir: (dir) => keep({ dir }),
    onPickDir: pickDir,
    checkout,
    onBranch: supervised ? () => branch.open() : null,
    waiting: doc.waiting,
    busy: sess.working,
    working: sess.working || run.busy || running,
    task: supervised ? run.task : null,
    stopping: run.stopping,
    repaired: run.repaired,
    ...sess,
    onConnect: (e) => session(e, 'site_dev_start', { dir: checkout.dir.trim() || null }, (s) => ({ session: s, released: false })),
    onProject: (e) => session(e, 'site_dev_start', { project: true, dir: null }, (s) => ({ session: s })),
    onRelease: (e) => session(e, 'site_dev_release', {}, () => ({ session: null, released: true })),
    onExport: (e) => session(e, 'site_dev_export', {}, (saved) => ({ saved })),
    onIis: (e, action) => session(e, 'site_dev_iis', { action }, (a) => ({ iis: a.iis ?? null })),
    onStart: (e) => run.start(checkout.dir, false, e),
    onReinstall: (e) => run.start(checkout.dir, true, e),
    onRetry: (e) => run.resume(e),
    onStop: (e) => run.stop(e),
    onRepair: (e) => run.repair(e, () => doc.recheck()),
  };
  // The Database tab opens Regenerate my environment through the tabs' state (`onRegenerate`).
  const onRegenerate = () => setRegenerating(true);
  // The page's state the tabs read.
  const p = {
    vm,
    product,
    app,
    doctor: shown,
    dir: checkout.dir,
    mode,
    task: supervised ? run.task : null,
    running,
    working: sess.working || mutating,
    runBusy: run.busy || running,
    onRegenerate,
  };
  if (regenerating) {
    return html`<${RegeneratePage} vm=${vm.name} busy=${sess.working || run.busy || running || mutating}
      onBack=${() => setRegenerating(false)} />`;
  }
  if (supervised && branch.shown && !running) {
    return html`<${BranchPage} onBack=${branch.close} disabled=${h.working}
      onReady=${(answer) => { keep(answer); branch.close(); }} />`;
  }
  const err = error || (doc.error ? t(doc.error) : null);
  const resumed = running && run.task.args?.resumed === true;
  return html`<div class="subpage" data-subpage="develop" data-vm=${vm.name}>
    <${Button} k="subpage-back" ghost ico="arrow-left" onClick=${onBack}>${t('site.back')}<//>
    <h2>${t('site.dev.title', { name: product?.name || '' })}</h2><p class="lead">${t('site.dev.lead', { name: vm.name })}</p>
    ${members.length >= 2 ? html`<label class="field">${t('site.dev.component')}
      <select data-key="dev-component" disabled=${sess.working} value=${app} onChange=${(e) => setApp(e.currentTarget.value)}>
        ${members.map((m) => html`<option value=${m.id}>${m.name}</option>`)}</select></label>` : null}
    ${doc.loading ? html`<p class="note" role="status" data-checking>${t('site.dev.checking')}</p>` : null}
    ${err ? html`<${ErrorBox} message=${err} />` : null}
    ${shown && !running && !offeredRepair ? html`<${UnfinishedBanner} doctor=${shown} app=${app} disabled=${busy} />` : null}
    ${resumed ? html`<div class="banner info" role="status" data-banner="resumed"><p>${t('site.dev.resumed')}</p></div>` : null}
    ${shown || (supervised && running) ? html`<${DevHead} h=${h} mode=${mode} supervised=${supervised} />
      <${DevTabs} p=${p} />` : null}</div>`;
}
