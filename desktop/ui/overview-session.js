// The Overview's first card: the development run that goes on, else the person's site in one of
// five states with its main action.
import { html, useEffect } from './lib.js';
import { call, caps, checkedVm, refreshSite, setAttention, show, sources, t } from './store.js';
import { Button, ErrorBox, Skeleton, whileBusy } from './kit.js';
import { icon } from './icons.js';
import { TaskBar } from './activity.js';
import { devReady, openDrawer, startTask, stepLine, taskSub, taskText, tasks } from './tasks.js';
import { useRebootFirst } from './restart-pc.js';
import { shareSite } from './site-share.js';
import { openDevelop } from './site-dev-run.js';

const SITE_KINDS = ['vm_start', 'vm_stop', 'vm_apply', 'vm_update', 'vm_rollback', 'vm_recreate', 'vm_remove'];
const kDevProduct = 'ng';

const running = () => Object.values(tasks.value).filter((x) => x.state === 'running');

/** The task that changes a VM's site: a creation of any VM, else the first running kind above. */
export function siteTask(vm) {
  const list = running();
  const create = list.find((x) => x.kind === 'vm_create');
  if (create) return create;
  for (const kind of SITE_KINDS) {
    const found = list.find((x) => x.kind === kind && vm && x.args?.name === vm.name);
    if (found) return found;
  }
  return null;
}

function Frame({ dev, label, title, tone, state, extra, actions }) {
  return html`<section class=${dev ? 'card session dev' : 'card session'}><div class="what">
    <p class="label">${icon(dev ? 'ws' : 'site')}${label}</p><h2>${title}</h2>
    <p class="state"><span class=${`dot ${tone}`}></span>${state}</p>${extra || null}</div>
    <div class="row wrap actions">${actions}</div></section>`;
}

function DevCard({ task, vms }) {
  const vm = vms.find((v) => v.name === task.args?.name);
  const product = vm && (vm.products || []).find((p) => p.id === kDevProduct);
  const name = product?.name || t('site.open_ng');
  const url = product?.url || vm?.url || null;
  const ready = devReady(task);
  return html`<${Frame} dev label=${t('overview.session.dev')} title=${name} tone=${ready ? 'ok' : 'warn'}
    state=${ready ? t('task.site_dev.ready') : taskSub(task) || t('task.site_dev.running')}
    extra=${url ? html`<p class="note">${url}</p>` : null}
    actions=${html`${url ? html`<${Button} k="session-open" primary ico="ext" onClick=${() => call('open_url', { url })}>${t('site.open_app')}<//>` : null}
      ${ready ? shareSite(vm?.name) : null}
      <${Button} k="session-stop" onClick=${(e) => whileBusy(e, () => call('task_stop', { id: task.id }))}>${t('site.stop')}<//>
      <${Button} k="session-develop" ghost onClick=${() => openDevelop(task.args?.name ?? null)}>${t('site.dev.button')}<//>`} />`;
}

function SiteCard({ vm }) {
  const [ask, gate] = useRebootFirst();
  const task = siteTask(vm);
  if (task) {
    return html`<${Frame} label=${t('vm.title')} title=${taskText(task, 'running')} tone="info"
      state=${stepLine(task, t('task.working'))} extra=${html`<${TaskBar} task=${{ ...task, long: true }} />`}
      actions=${html`<${Button} k="site-view" ghost onClick=${() => openDrawer(task.id)}>${t('task.view')}<//>`} />`;
  }
  const v = checkedVm(vm);
  if (!v.running) {
    return html`<${Frame} label=${t('vm.title')} title=${v.name} tone="idle" state=${t('vm.stopped')}
      actions=${gate || html`<${Button} k="site-start" primary ico="play" task="vm_start"
        onClick=${ask('site-start', (e) => startTask('vm_start', { name: v.name }, { from: e }))}>${t('site.start')}<//>`} />`;
  }
  const attention = v.enrolled === false || Boolean(v.site_warning);
  const product = (v.products || []).find((p) => p.id === kDevProduct);
  const develop = Boolean(caps().dev_site) && Boolean(product) && !attention;
  const apps = Array.isArray(v.apps) ? v.apps.filter((a) => a.current).length : null;
  const state = attention ? t('site.needs_attention') : html`${t('vm.running')}${apps !== null
    ? html` · <a href="#" data-key="site-apps" onClick=${(e) => { e.preventDefault(); show('site'); }}>${t('vm.apps', { n: apps })}</a>` : null}`;
  const start = (kind) => (e) => startTask(kind, { name: v.name }, { from: e });
  return html`<${Frame} label=${t('vm.title')} title=${v.name} tone=${attention ? 'warn' : 'ok'} state=${state}
    actions=${html`${develop ? html`<${Button} k="site-develop" primary ico="terminal" onClick=${() => openDevelop(v.name)}>${t('site.dev.title', { name: product.name || '' })}<//>` : null}
      ${v.url ? (develop ? html`<${Button} k="site-open" onClick=${() => call('open_url', { url: v.url })}>${t('site.open_app')}<//>`
        : html`<${Button} k="site-open" primary ico="ext" onClick=${() => call('open_url', { url: v.url })}>${t('site.open')}<//>`) : null}
      ${develop ? shareSite(v.name) : null}
      <${Button} k="site-stop" ghost task="vm_stop" onClick=${start('vm_stop')}>${t('site.stop')}<//>`} />`;
}

function NoSite() {
  const create = running().find((x) => x.kind === 'vm_create');
  if (create) {
    return html`<${Frame} label=${t('vm.title')} title=${t('task.vm_create.running')} tone="info" state=${taskSub(create)}
      actions=${html`<${Button} k="site-making" onClick=${() => show('site')}>${t('site.making.see_page')}<//>`} />`;
  }
  if (sources.setup_plan.data.value?.dev_site === true) {
    return html`<${Frame} label=${t('vm.title')} title=${t('vm.none')} tone="idle" state=${t('vm.none_prepare')}
      actions=${html`<${Button} k="site-prepare" primary ico="play" onClick=${() => call('open_setup', { site: true })}>${t('site.prepare')}<//>`} />`;
  }
  return html`<${Frame} label=${t('vm.title')} title=${t('vm.none')} tone="idle" state=${t('vm.none_why')}
    actions=${html`<${Button} k="site-create" primary onClick=${() => show('site')}>${t('site.create')}<//>`} />`;
}

/** The current session card. */
export function CurrentSession() {
  const listing = sources.site.data.value;
  const vms = listing && Array.isArray(listing.vms) ? listing.vms : [];
  const dev = running().filter((x) => x.kind === 'site_dev').sort((a, b) => (b.started || 0) - (a.started || 0))[0];
  const vm = vms[0];
  const busy = vm ? siteTask(vm) : null;
  // Once the listing answered: a site that left it (removed while its task ran) keeps no pill.
  useEffect(() => {
    if (listing !== undefined) setAttention('site', vm && busy ? '…' : '', 'info');
  });
  if (dev) return html`<${DevCard} task=${dev} vms=${vms} />`;
  if (listing === undefined) return html`<${Skeleton} lines=${2} />`;
  if (listing === null) return html`<${ErrorBox} error=${sources.site.error.value} retry=${() => refreshSite(0)} />`;
  if (!vm) return html`<${NoSite} />`;
  return html`<${SiteCard} vm=${vm} />`;
}
