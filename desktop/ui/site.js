// My site: the person's local site VM, with its state in plain words, its one main action and the
// problems that need the person. Tasks on the VM are the tray's: the page follows them and asks the
// listing again when one ends.
import { html, useEffect, useState } from './lib.js';
import { call, checkedVm, refreshSite, sources, t } from './store.js';
import { Bar, Button, ErrorBox, Skeleton, refusedBy } from './kit.js';
import { MoreMenu } from './menu.js';
import { dismissSiteFailures, openDrawer, percent, startTask, stepLine, taskText, useTaskEnd } from './tasks.js';
import { useRebootFirst } from './restart-pc.js';
import { every } from './pace.js';
import { NotResponding, notResponding } from './site-not-responding.js';
import { RecreateButton, RecreatePage, recreateAsked, repairFailed } from './site-recreate.js';
import { developAsked, developOf } from './site-dev-run.js';
import { DevelopPage } from './site-dev.js';
import { vmRunningTask } from './site-runs.js';
import { paced, phaseLine } from './site-making.js';
import { MakingCard, ReadyCard } from './site-making-view.js';
import { NoSite } from './site-create.js';
import { SiteApps } from './site-apps.js';
import { RemovePage } from './site-remove.js';
import { RestorePage } from './site-restore.js';
import { SiteDbPage, SiteDbsPage } from './site-db.js';

const kRedrawMs = 30000;

/** The VM's state in words; `starting` while a start or a creation brings it up. */
export function stateWord(vm, starting) {
  if (starting) return t('site.state.starting');
  if (notResponding(vm)) return t('site.state.not_responding');
  if (vm.running) return t('vm.running');
  const word = vm.state == null ? '' : String(vm.state);
  if (word === '' || /^(?:stopped|shut ?off|off)$/iu.test(word)) return t('vm.stopped');
  return word;
}

/** The VM's size: processors and memory in whole gibibytes. */
export function sizeText(vm) {
  const cpus = Number.isFinite(vm.cpus) ? vm.cpus : '?';
  return t('site.size', { cpus, gib: Math.round((Number(vm.memory_mib) || 0) / 1024) });
}

// The program's advice names commands the person cannot run from here: each is said in words.
const WARNING_WORDS = [
  [/wait\s+a\s+minute\s+and\s+run\s+tavrel\s+doctor\s+again[^.;]*;\s*if\s+it\s+stays\s+so,\s*tavrel\s+vm\s+up/giu, 'site.warning_check_again'],
  [/\bAdd-LocalGroupMember\b[^\r\n.;]*/giu, 'site.warning_hyperv_access'],
  [/run\s+logoff|\blogoff\b/giu, 'site.warning_sign_out'],
  [/\btavrel\s+(?:doctor|vm\s+up|setup\s+--vm|setup)\b/giu, 'site.warning_restart_site'],
];

/** A site warning with its command lines said in words. */
export function cleanSiteWarning(text) {
  return WARNING_WORDS.reduce((out, [pattern, key]) => out.replace(pattern, () => t(key)), String(text ?? ''));
}

function dotOf(vm, starting) {
  if (vm.running) return vm.enrolled === false || vm.site_warning || notResponding(vm) ? 'warn' : 'ok';
  return starting ? 'info' : null;
}

function repair(vm) {
  return (e) => startTask('site_repair', { name: vm.name }, { from: e });
}

function Warning({ name, text, extra, children }) {
  return html`<div class="banner warn" role="alert" data-problem=${name}><p>${text}</p>${extra ? html`<p>${extra}</p>` : null}
    ${children ? html`<div class="row">${children}</div>` : null}</div>`;
}

/** The first problem of a running site that needs the person, or nothing. */
function Problems({ vm, ask, gated, open }) {
  if (!vm.running) return null;
  if (notResponding(vm)) return html`<${NotResponding} vm=${vm} ask=${ask} gated=${gated} />`;
  const repairButton = (primary) => html`<${Button} k="site-repair" primary=${primary} ico="wrench" task="site_repair"
    onClick=${repair(vm)}>${t('site.repair')}<//>`;
  if (vm.site_trusted === false) {
    return html`<${Warning} name="cert" text=${t('site.cert_untrusted')}>${repairButton(true)}<//>`;
  }
  const failed = repairFailed(vm.name);
  if (vm.site_warning) {
    const fix = Array.isArray(vm.site_fix) && vm.site_fix.length > 0;
    return html`<${Warning} name="warning" text=${t('site.name_problem', { detail: cleanSiteWarning(vm.site_warning) })}
      extra=${failed ? t('site.recreate.offer') : null}>${fix ? repairButton(!failed) : null}
      ${failed ? html`<${RecreateButton} primary onOpen=${() => open('recreate')} />` : null}<//>`;
  }
  if (failed) {
    return html`<${Warning} name="repair-failed" text=${t('site.recreate.offer')}><${RecreateButton} primary onOpen=${() => open('recreate')} /><//>`;
  }
  if (vm.enrolled === false) return html`<${Warning} name="enrollment" text=${t('site.enrollment_warning')} />`;
  return null;
}

function MainAction({ vm, task, ask, gated, maintenance }) {
  if (task) return html`<${Button} k="view" ghost onClick=${() => openDrawer(task.id)}>${t('task.view')}<//>`;
  if (!vm.running) {
    // The restart-first warning under the line holds Start's place while it asks.
    if (gated) return null;
    return html`<${Button} k="start" primary ico="play" task="vm_start"
      onClick=${ask('start', (e) => startTask('vm_start', { name: vm.name }, { from: e }))}>${t('site.start')}<//>`;
  }
  if (vm.url && !notResponding(vm)) {
    return html`<${Button} k="open-site" primary=${!maintenance} ico="ext" onClick=${() => call('open_url', { url: vm.url })}>${t('site.open')}<//>`;
  }
  return null;
}

function menuItems(vm, open) {
  const off = !vm.running;
  const connect = (kind) => (e) => startTask(kind, { name: vm.name }, { from: e });
  const items = [
    { k: 'rdp', ico: 'ext', label: t('site.rdp'), disabled: off, title: off ? t('site.connect_off') : undefined, onClick: connect('vm_rdp') },
    { k: 'powershell', ico: 'terminal', label: t('site.powershell'), disabled: off, title: off ? t('site.connect_off') : undefined,
      onClick: connect('vm_powershell') },
  ];
  items.push({ k: 'menu-recreate', ico: 'refresh', label: t('site.recreate'), onClick: () => open('recreate') });
  if (vm.running) {
    items.push({ k: 'stop', ico: 'power', label: t('site.stop'), disabled: Boolean(refusedBy('vm_stop')), onClick: connect('vm_stop') });
  }
  return items;
}

/** The VM's header: its line with the main action, then what runs on it or what needs the person. */
export function VmHead({ vm, open, maintenance }) {
  const [ask, gate] = useRebootFirst();
  const [, setTick] = useState(0);
  const task = vmRunningTask(vm);
  const repairing = task?.kind === 'site_repair';
  useEffect(() => (repairing ? every(kRedrawMs, () => setTick((n) => n + 1)) : undefined), [repairing]);
  const starting = !vm.running && (task?.kind === 'vm_start' || task?.kind === 'vm_create');
  const dot = dotOf(vm, starting);
  let under;
  if (task) {
    under = paced(task) ? html`<p class="note" data-line="task">${phaseLine(task) || taskText(task, 'running')}</p>`
      : html`<p class="note" data-line="task">${stepLine(task, taskText(task, 'running'))}</p>
        <${Bar} percent=${percent(task)} label=${taskText(task, 'running')} />`;
  } else {
    under = html`${gate}<${Problems} vm=${vm} ask=${ask} gated=${Boolean(gate)} open=${open} />`;
  }
  return html`<header class="vm-head" data-vm=${vm.name}><div class="vm-line">
      ${dot ? html`<span class=${`dot ${dot}`}></span>` : null}<strong>${vm.name}</strong>
      <span data-line="state">${[stateWord(vm, starting), sizeText(vm)].join(' · ')}</span>
      <span class="grow"></span><${MainAction} vm=${vm} task=${task} ask=${ask} gated=${Boolean(gate)} maintenance=${maintenance} />
      ${task ? null : html`<${MoreMenu} k="vm-more" label=${t('site.more')} items=${menuItems(vm, open)} />`}</div>
    <div class="vm-under">${under}</div></header>`;
}

function Lead() {
  return html`<p class="lead">${t('site.lead')}</p>`;
}

/** The panel of the tab `site`. */
export function Site() {
  const [round, setRound] = useState(0);
  // A request of another page is read once, at this show of the tab.
  const [subpage, setSubpage] = useState(() => {
    const asked = recreateAsked.peek();
    const develop = developAsked.peek();
    recreateAsked.value = undefined;
    developAsked.value = null;
    if (develop) return { kind: 'develop', vmName: develop.name };
    return asked === undefined ? null : { kind: 'recreate', vmName: asked };
  });
  const listing = sources.site.data.value;
  const check = sources.site_check.data.value;
  useEffect(() => {
    refreshSite();
  }, []);
  useTaskEnd((task) => {
    if (!(task.kind.startsWith('vm_') || task.kind === 'site_repair')) return;
    if (task.kind === 'vm_remove' && task.state === 'done') setSubpage(null);
    setRound((n) => n + 1);
    refreshSite(0);
  });
  const vms = Array.isArray(listing?.vms) ? listing.vms.map(checkedVm) : [];
  useEffect(() => {
    for (const vm of vms) {
      if (vm.running && vm.site_checked !== false && !vm.site_warning) dismissSiteFailures(vm.name, ['site_repair']);
    }
  }, [listing, check]);
  if (listing === undefined) return html`<${Lead} /><${Skeleton} lines=${2} /><${Skeleton} lines=${4} />`;
  if (listing === null) return html`<${Lead} /><${ErrorBox} error=${sources.site.error.value} retry=${() => refreshSite(0)} />`;
  const stale = sources.site.stale.value;
  if (subpage && vms.length && !stale) {
    const vm = vms.find((v) => v.name === subpage.vmName) || vms[0];
    const back = () => setSubpage(subpage.back || null);
    const running = vmRunningTask(vm);
    const to = (kind, extra) => setSubpage({ kind, vmName: vm.name, back: subpage, ...extra });
    if (subpage.kind === 'dbs') {
      return html`<${SiteDbsPage} key=${`${vm.name}-dbs`} vm=${vm} onBack=${back}
        onDatabase=${(database) => to('db', { database })} onRestore=${() => to('restore')} />`;
    }
    if (subpage.kind === 'db') {
      return html`<${SiteDbPage} key=${`${vm.name}-db-${subpage.database}`} vm=${vm.name} database=${subpage.database} onBack=${back} />`;
    }
    if (subpage.kind === 'restore') {
      return html`<${RestorePage} key=${`${vm.name}-restore`} vm=${vm} back=${subpage.back?.kind === 'dbs' ? t('db.mine.back') : undefined} onBack=${back} />`;
    }
    if (subpage.kind === 'remove') return html`<${RemovePage} key=${`${vm.name}-remove`} vm=${vm} onBack=${back} />`;
    if (subpage.kind === 'develop') {
      const dev = developOf(vm, subpage.product, subpage.apps);
      if (!dev) return html`<${Lead} /><${ErrorBox} message=${t('site.dev.operation_failed')} />`;
      return html`<${DevelopPage} key=${`${vm.name}-develop-${dev.product.id}`} vm=${vm} product=${dev.product} apps=${dev.apps} onBack=${back} />`;
    }
    return html`<${RecreatePage} key=${`${vm.name}-recreate`} vm=${vm} busy=${Boolean(running) && running.kind !== 'vm_recreate'} onBack=${back} />`;
  }
  const open = (vmName) => (kind) => setSubpage({ kind, vmName });
  // A row's Develop opens the page of that product, with the applications of its row.
  const develop = (vm) => (id, apps) => setSubpage({ kind: 'develop', vmName: vm.name,
    product: (Array.isArray(vm.products) ? vm.products : []).find((p) => p?.id === id), apps: apps.map((a) => ({ id: a, name: a })) });
  // No VM, or a creation running (even beside a listed VM): the creation page.
  const creation = vmRunningTask(null);
  return html`<${Lead} /><div class="site-body" inert=${stale} aria-busy=${stale ? 'true' : 'false'}>
    ${vms.length === 0 || creation ? html`<${NoSite} task=${creation} />`
    : html`<${ReadyCard} vm=${vms[0]} />${paced(vmRunningTask(vms[0])) ? html`<${MakingCard} task=${vmRunningTask(vms[0])} />` : null}
      ${vms.map((vm) => html`<section class="card vm" key=${`${vm.name}-${round}`}><${SiteApps} vm=${vm}
        Head=${VmHead} open=${open(vm.name)}
        onRecreate=${() => open(vm.name)('recreate')} onRemove=${() => open(vm.name)('remove')}
        onRestore=${() => open(vm.name)('restore')} onDatabases=${() => open(vm.name)('dbs')} onDevelop=${develop(vm)} /></section>`)}`}</div>`;
}
