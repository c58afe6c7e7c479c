// My site's tabs under the VM header, and the one model of the site they share: the VM, the
// newest builds of the lab's lines read for it, the person's choice per application and whether
// updating is possible now.
import { html, signal, useEffect, useRef, useState } from './lib.js';
import { call, caps, t } from './store.js';
import { Button } from './kit.js';
import { Tabs, TabBadge } from './tabs.js';
import { chosen, isDowngrade, pending } from './site-lines.js';
import { LastRun, vmRunningTask } from './site-runs.js';
import { AppList, appRows, updateCount } from './site-app-list.js';
import { WholeSite } from './site-users.js';
import { DbSummary } from './site-db.js';
import { Interrupted, Maintenance } from './site-maintenance.js';

/** The tab shown, kept while the app runs. */
export const siteTab = signal('apps');

function listsApps(vm) {
  return Array.isArray(vm.apps) && vm.apps.length > 0;
}

/** The model of one VM's body; dropped when the body is drawn anew after a task. */
export function useSiteModel(vm) {
  const [lines, setLines] = useState(listsApps(vm) ? undefined : null);
  const [choices, setChoices] = useState({});
  useEffect(() => {
    if (!listsApps(vm)) return undefined;
    let alive = true;
    call('site_lines', { name: vm.name }).then((answer) => {
      if (alive) setLines(answer && typeof answer === 'object' ? answer : null);
    });
    return () => {
      alive = false;
    };
  }, []);
  const known = vm.apps_known !== false;
  const readable = Boolean(lines) && lines.available === true;
  const can = Boolean(vm.running) && known && readable;
  let why;
  if (!can) {
    if (!vm.running) why = t('site.connect_off');
    else if (!known) why = t('site.apps_unknown_short');
    else why = t('site.lines_off_short');
  }
  const infos = {};
  if (readable && Array.isArray(lines.apps)) for (const info of lines.apps) if (info && info.app) infos[info.app] = info;
  const site = {
    vm, lines, known, readable, can, why, choices, infos,
    value: (a) => chosen(a, choices),
    due: (a, value) => pending(a, infos[a.id], value === undefined ? chosen(a, choices) : value),
    older: (a, value) => isDowngrade(infos[a.id], value === undefined ? chosen(a, choices) : value),
    choose: (ids, value) => setChoices((was) => {
      const next = { ...was };
      for (const id of ids) next[id] = value;
      return next;
    }),
  };
  return site;
}

function DataTab({ vm, onRestore, onDatabases }) {
  const busyVm = Boolean(vmRunningTask(vm));
  const off = !vm.running;
  return html`<div class="site-data">
    ${caps().vm_db ? html`<${DbSummary} vm=${vm} onOpen=${onDatabases} />` : null}
    ${caps().vm_restore ? html`<div class="row"><${Button} k="load-backups" ico="db" disabled=${off || busyVm}
        title=${off ? t('site.connect_off') : undefined} onClick=${onRestore}>${t('site.restore.button')}<//>
      <span class="muted">${t('site.restore.short')}</span></div>` : null}</div>`;
}

function AccessTab({ vm }) {
  const users = Array.isArray(vm.site_users) && vm.site_users.length > 0;
  return html`<div class="site-access">
    ${users ? html`<${WholeSite} vm=${vm} />` : html`<p class="note">${t('site.apps_when_started')}</p>`}
    ${listsApps(vm) ? html`<p class="note">${t('site.access_hint')}</p>` : null}</div>`;
}

/** The header and the four tabs of one VM. */
export function SiteApps({ vm, Head, open, onRestore, onRecreate, onRemove, onDevelop, onDatabases }) {
  const site = useSiteModel(vm);
  const [plan, setPlanState] = useState(undefined);
  const planFor = useRef(null);
  const rows = appRows(site);
  const n = updateCount(site, rows);
  const withData = Boolean(caps().vm_db || caps().vm_restore);
  const tabs = [
    { id: 'apps', label: t('site.tab.apps'), extra: listsApps(vm) ? html`<${TabBadge} n=${rows.length} words="" />` : null },
    ...(withData ? [{ id: 'data', label: t('site.tab.data') }] : []),
    { id: 'access', label: t('site.tab.access') },
    { id: 'maintenance', label: t('site.tab.maintenance'), extra: html`<${TabBadge} n=${n} cls="info" words=${t('site.tab.due', { n })} />` },
  ];
  const selected = tabs.some((x) => x.id === siteTab.value) ? siteTab.value : 'apps';
  // A review plan belongs to the very set of choices and the VM it was asked for.
  const setPlan = (value) => {
    planFor.current = { vm: vm.name, choices: site.choices };
    setPlanState(value);
  };
  const shownPlan = planFor.current && planFor.current.vm === vm.name && planFor.current.choices === site.choices ? plan : undefined;
  let panel;
  if (selected === 'apps') panel = html`<${AppList} site=${site} rows=${rows} onDevelop=${onDevelop} />`;
  else if (selected === 'data') panel = html`<${DataTab} vm=${vm} onRestore=${onRestore} onDatabases=${onDatabases} />`;
  else if (selected === 'access') panel = html`<${AccessTab} vm=${vm} />`;
  else {
    panel = html`<${Maintenance} site=${site} n=${n} plan=${shownPlan} setPlan=${setPlan}
      onRecreate=${onRecreate} onRemove=${onRemove} />`;
  }
  return html`<${Head} vm=${vm} open=${open} maintenance=${selected === 'maintenance'} />
    <${Interrupted} site=${site} /><${LastRun} vm=${vm} />
    <${Tabs} k=${`site-${vm.name}`} label=${t('site.tabs')} tabs=${tabs} selected=${selected}
      onSelect=${(id) => { siteTab.value = id; }}>${panel}<//>`;
}
