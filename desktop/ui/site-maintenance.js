// The Maintenance tab: what concerns the whole VM rather than one application: Update all, Roll
// back, Review changes with its plan, the Platform, Make my site again and Delete my site; and the
// notice of an update that did not finish, shown above the tabs.
import { html, useState } from './lib.js';
import { answerOf, call, caps, t, when } from './store.js';
import { AskFirst, Button, Confirm, ErrorBox, focusKey, whileBusy } from './kit.js';
import { useRebootFirst } from './restart-pc.js';
import { startTask } from './tasks.js';
import { Newest, Running, Selector, memberValue } from './site-versions.js';
import { platformApps, siteMutating } from './site-app-list.js';
import { RecreateButton } from './site-recreate.js';
import { WhatChanges } from './release-notes.js';

/** The plans Apply carries out, and those of them that make the VM again from its image. */
const APPLIES = ['create', 'recreate', 'needs_pull'];
const REMAKES = ['recreate', 'needs_pull'];

const enrolment = (text) => /enrol/iu.test(String(text ?? ''));
const side = (v) => (v == null || v === '' ? t('site.off') : String(v));

function choicePairs(site) {
  return Object.entries(site.choices);
}

/** The notice of an update that did not finish, with Continue. */
export function Interrupted({ site }) {
  if (!site.readable || site.lines.rollback?.interrupted !== true) return null;
  const off = !site.vm.running;
  return html`<div class="banner warn" role="status" data-notice="interrupted"><p>${t('site.update_interrupted')}</p>
    <${Button} k="update-continue" primary task="vm_update" disabled=${off} title=${off ? t('site.connect_off') : undefined}
      onClick=${(e) => startTask('vm_update', { name: site.vm.name, continue: true }, { from: e })}>${t('site.update_continue')}<//></div>`;
}

function rollbackReady(site) {
  const { vm } = site;
  if (vm.running) return true;
  return site.known && site.lines?.enrolled === true && ['Off', 'shut off', 'paused'].includes(vm.state);
}

function RollBack({ site }) {
  const [asking, setAsking] = useState(false);
  const facts = site.readable ? site.lines.rollback || {} : {};
  const ready = site.readable && rollbackReady(site);
  const possible = ready && facts.possible === true;
  let title;
  if (!ready) title = t('site.connect_off');
  else if (!possible) title = facts.why ? String(facts.why) : undefined;
  const taken = typeof facts.taken_at === 'number' ? when(facts.taken_at) : '';
  const apps = Array.isArray(facts.apps) ? facts.apps : [];
  return html`<${Button} k="rollback" task="vm_rollback" disabled=${!possible} title=${title} onClick=${() => setAsking(true)}>${t('site.rollback')}<//>
    ${asking ? html`<${Confirm} k="rollback-ask" danger title=${t('site.rollback_title', { name: site.vm.name })} label=${t('site.rollback')}
      onYes=${() => startTask('vm_rollback', { name: site.vm.name }, { from: 'rollback' })} onClose=${() => setAsking(false)}>
      <p>${t('site.rollback_taken', { when: taken })}</p>
      <ul>${apps.map((a) => html`<li>${a.app}: ${side(a.from)} → ${side(a.to)}</li>`)}</ul>
      <p><strong>${t('site.rollback_loses')}</strong></p><//>` : null}`;
}

function older(change) {
  return change.downgrade === true || change.kind === 'downgrade';
}

function PlanBox({ site, plan, onClose }) {
  const [question, setQuestion] = useState(null);
  const [ask, gate] = useRebootFirst();
  const changing = (Array.isArray(plan.apps) ? plan.apps : []).filter((a) => a.changes !== false);
  const inPlace = plan.action === 'update_in_place';
  const remakes = REMAKES.includes(plan.action);
  const isOlder = inPlace && changing.some(older);
  const why = plan.in_place?.why;
  const update = () => startTask('vm_update', { name: site.vm.name, choices: choicePairs(site), apps: changing.map((a) => a.app) },
    { from: 'plan-update' });
  const apply = () => startTask('vm_apply', { name: site.vm.name, choices: choicePairs(site) }, { from: 'apply' });
  const back = (k) => () => {
    setQuestion(null);
    focusKey(k);
  };
  let actions;
  if (gate) actions = gate;
  else if (question === 'older') {
    actions = html`<${AskFirst} k="plan-update-yes" question=${t('site.confirm_older')} yes=${t('site.install_older')}
      onYes=${() => { setQuestion(null); update(); }} onCancel=${back('plan-update')} />`;
  } else if (question === 'recreate') {
    actions = html`<${AskFirst} k="apply-yes" question=${t('site.confirm_recreate')} yes=${t('site.apply')}
      onYes=${() => { setQuestion(null); apply(); }} onCancel=${back('apply')} />`;
  } else {
    actions = html`<div class="row">
      ${inPlace ? html`<${Button} k="plan-update" primary task="vm_update" onClick=${() => (isOlder ? setQuestion('older') : update())}>${t(isOlder ? 'site.install_older' : 'site.update')}<//>` : null}
      ${APPLIES.includes(plan.action) ? html`<${Button} k="apply" primary task="vm_apply"
        onClick=${ask('apply', () => (remakes ? setQuestion('recreate') : apply()))}>${t('site.apply')}<//>` : null}
      <${Button} k="plan-cancel" ghost onClick=${onClose}>${t('common.cancel')}<//></div>`;
  }
  return html`<section class="card plan" data-plan=${plan.action}>
    <p><strong>${inPlace ? t('site.plan_in_place') : t('site.plan', { action: t(`site.action.${plan.action}`) })}</strong></p>
    ${changing.length ? html`<${WhatChanges} notes=${changing} k="plan" line=${(a) => `${a.app}: ${side(a.from)} → ${side(a.to)}`} />` : null}
    ${inPlace ? html`<p>${t('site.keeps_in_place')}</p>` : null}
    ${remakes ? html`<div class="banner bad" role="alert"><p><strong>${t('site.recreate_loses')}</strong></p>
      ${plan.in_place?.possible === false && why ? html`<p>${t('site.recreate_why', { why: String(why) })}</p>` : null}
      ${plan.in_place?.possible === false && enrolment(why) ? html`<p>${t('site.not_enrolled')}</p>` : null}</div>` : null}
    ${plan.apps_known === false ? html`<p class="note">${t('site.apps_unknown')}</p>` : null}
    ${plan.needs_image ? html`<p class="note">${enrolment(why) ? t('site.not_enrolled') : t('site.needs_image')}</p>` : null}
    ${actions}</section>`;
}

function PlatformLine({ site, app }) {
  const value = memberValue(site, site.value(app), app);
  const info = site.infos[app.id];
  const due = site.due(app, value);
  const enabled = site.can && due && !siteMutating(site.vm.name);
  return html`<li data-app=${app.id}><strong>${app.name || app.id}</strong> <${Running} app=${app} info=${info} value=${value} />
    <${Selector} site=${site} apps=${[app]} k=${`version-${app.id}`} name=${app.name || app.id} />
    ${site.older(app, value) ? html`<span class="chip warn">${t('site.older_build')}</span>` : html`<${Newest} info=${info} value=${value} />`}
    <${Button} k=${`update-${app.id}`} ico="download" task="vm_update" disabled=${!enabled} title=${site.can ? undefined : site.why}
      onClick=${(e) => startTask('vm_update', { name: site.vm.name, choices: [[app.id, value]], apps: [app.id] }, { from: e })}>${t('site.update')}<//></li>`;
}

function allChoices(site) {
  const apps = Array.isArray(site.vm.apps) ? site.vm.apps : [];
  return apps.filter((a) => a.current).map((a) => [a.id, site.value(a)])
    .filter(([id, value]) => value !== 'off' && !site.older(apps.find((a) => a.id === id), value));
}

/** The tab. */
export function Maintenance({ site, n, plan, setPlan, onRecreate, onRemove }) {
  const { vm } = site;
  const lists = Array.isArray(vm.apps) && vm.apps.length > 0;
  const platform = platformApps(vm);
  const [planError, setPlanError] = useState(null);
  const review = (e) => whileBusy(e, async () => {
    const { data: answer, error } = await answerOf('site_plan', { name: vm.name, choices: choicePairs(site) });
    const ok = answer && typeof answer === 'object';
    setPlanError(ok ? null : error);
    setPlan(ok ? answer : null);
  });
  const closePlan = () => {
    setPlan(undefined);
    focusKey('review');
  };
  return html`<div class="site-maintenance">
    ${lists ? html`<div class="row">
      <${Button} k="update-all" task="vm_update" primary=${plan === undefined && site.can && n > 0} disabled=${!site.can || n === 0}
        title=${site.can ? undefined : site.why}
        onClick=${(e) => startTask('vm_update', { name: vm.name, all: true, choices: allChoices(site) }, { from: e })}>${t('site.update_all_n', { n })}<//>
      <${RollBack} site=${site} />
      <${Button} k="review" onClick=${review}>${t('site.review')}<//></div>` : null}
    ${plan === null ? html`<${ErrorBox} error=${planError} />` : null}
    ${plan ? html`<${PlanBox} site=${site} plan=${plan} onClose=${closePlan} />` : null}
    ${platform.length ? html`<section class="card platform"><h3>${t('site.platform')}</h3><p class="note">${t('site.platform_hint')}</p>
      <ul>${platform.map((a) => html`<${PlatformLine} key=${a.id} site=${site} app=${a} />`)}</ul></section>` : null}
    <section class="card"><h3>${t('site.recreate')}</h3><p>${t('site.recreate.lead')}</p><${RecreateButton} onOpen=${onRecreate} /></section>
    ${caps().vm_rm ? html`<section class="card"><h3>${t('site.remove')}</h3><p>${t('site.remove.lead')}</p>
      <${Button} k="remove" danger onClick=${onRemove}>${t('site.remove')}<//></section>` : null}</div>`;
}
