// The Develop page's five tabs under its header, each with a badge when what it holds needs the
// person, and the tab kept per VM and application for the page's life.
import { html, useEffect, useState } from './lib.js';
import { t } from './store.js';
import { Button } from './kit.js';
import { TabBadge, Tabs } from './tabs.js';
import { initialDevProgress } from './site-dev-progress.js';
import { runProgress } from './site-dev-header.js';
import { DevProgress, failedServices } from './site-dev-progress-view.js';
import { DefenderBanner, defenderAsks } from './site-dev-defender.js';
import { DevUsers } from './site-users.js';
import { AgentNotices, DevAgents, agentNoticeCount } from './site-dev-agents.js';
import { Terminal } from './site-dev-terminal.js';
import { devTabAsked } from './site-dev-run.js';
import { DevChecks, attentionOf } from './site-dev-checks.js';
import { DevTasks } from './site-dev-tasks.js';

/** The tabs, in their order. */
export const DEV_TABS = ['services', 'database', 'agents', 'access', 'checks'];

const kept = new Map();

/** Whether what a service's migrations view last read needs the person. */
export function migrationsNeedYou(state) {
  if (!state || typeof state !== 'object') return false;
  return state.ok === false || state.current_known === false || (Array.isArray(state.pending) && state.pending.length > 0);
}

function badge(n) {
  return html`<${TabBadge} n=${n} cls="warn" words=${t('site.dev.tab_attention', { n })} />`;
}

/** The tabs of the Develop page; `p` is the page's state. */
export function DevTabs({ p }) {
  const { vm, product, app, doctor, task } = p;
  const local = p.mode !== 'remote_ssh';
  const dir = typeof p.dir === 'string' ? p.dir.trim() : '';
  const key = `${vm.name}\n${app}`;
  const [seen, setSeen] = useState({});
  const [, redraw] = useState(0);
  const asked = devTabAsked.value;
  useEffect(() => {
    if (asked === null) return;
    if (DEV_TABS.includes(asked)) kept.set(key, asked);
    devTabAsked.value = null;
    redraw((n) => n + 1);
  }, [asked, key]);
  useEffect(() => setSeen({}), [key]);
  const chosen = (DEV_TABS.includes(asked) ? asked : null) || kept.get(key) || 'services';
  const selected = !local && chosen === 'services' ? 'checks' : chosen;
  const progress = task ? runProgress(task) : initialDevProgress();
  const tasks = local && Array.isArray(doctor?.tasks) ? doctor.tasks.filter((x) => x && typeof x.name === 'string') : [];
  const nServices = task ? failedServices(progress) + (defenderAsks(progress, dir) ? 1 : 0) : 0;
  const nDatabase = Object.values(seen).filter(migrationsNeedYou).length;
  const onMigrations = (service, state) => setSeen((s) => (s[service] === state ? s : { ...s, [service]: state }));
  const tabs = [
    ...(local ? [{ id: 'services', label: t('site.dev.tab.services'), extra: badge(nServices) }] : []),
    { id: 'database', label: t('site.dev.tab.database'), extra: badge(nDatabase) },
    { id: 'agents', label: t('site.dev.tab.agents'), extra: badge(agentNoticeCount(progress)) },
    { id: 'access', label: t('site.dev.tab.access') },
    { id: 'checks', label: t('site.dev.tab.checks'), extra: badge(attentionOf(doctor)) },
  ];
  const panels = {
    services: task ? html`<${DefenderBanner} progress=${progress} dir=${dir} /><${DevProgress} progress=${progress} />`
      : html`<p class="note" data-note="services-none">${t('site.dev.services_none')}</p>`,
    database: html`<div class="dev-tabpanel" data-tab="database">
      ${tasks.length ? html`<${DevTasks} key=${app} vm=${vm.name} app=${app} dir=${dir} tasks=${tasks} busy=${p.working} onMigrations=${onMigrations} />` : null}
      <div class="row"><${Button} k="dev-regenerate-open" ico="refresh" onClick=${() => (p.onRegenerate || (() => {}))()}>${t('site.dev.regenerate_open')}<//></div></div>`,
    agents: html`<div class="dev-tabpanel" data-tab="agents"><${AgentNotices} progress=${progress} />
      ${selected === 'agents' ? html`<${Terminal} key=${`${vm.name}\n${Boolean(vm.running)}\n${dir}\n${local}`} dir=${dir} vm=${vm}
        busy=${p.working || p.runBusy} preferVm=${!local} />` : null}
      <${DevAgents} dir=${dir} running=${p.running} busy=${p.working || p.runBusy} /></div>`,
    access: html`<div class="dev-tabpanel" data-tab="access"><${DevUsers} p=${product} vm=${vm} /></div>`,
    checks: doctor ? html`<${DevChecks} doctor=${doctor} app=${app} working=${p.working} />`
      : html`<p class="note" role="status">${t('site.dev.checking')}</p>`,
  };
  return html`<section class="dev-tabs" data-dev-tabs=${selected}>
    <${Tabs} k=${`dev-${vm.name}`} label=${t('site.dev.tabs')} tabs=${tabs} selected=${selected} panels=${panels}
      onSelect=${(id) => { kept.set(key, id); redraw((n) => n + 1); }} /></section>`;
}
