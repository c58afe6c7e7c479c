// Delete my site: what goes and what stays, refused while anything runs on the VM (saying what,
// with a way to stop it), asked once, then the removal with its steps.
import { html, useEffect, useState } from './lib.js';
import { call, caps, componentsListing, t, ui } from './store.js';
import { Bar, Button, Confirm, whileBusy } from './kit.js';
import { OutcomeBanner } from './outcome.js';
import { failureReason, openDrawer, percent, startTask, stepLine, taskText, tasks } from './tasks.js';
import { vmRunningTask } from './site-runs.js';
import { gb } from './site-making.js';

const GOES = ['vm', 'data', 'users', 'cert', 'lab'];
const STAYS = ['code', 'image'];

/** What refuses the deletion: the VM's development run, else the task running on it; none when
 * that is the removal itself. */
export function removeBlocker(vm) {
  const dev = Object.values(tasks.value).find((x) => x.state === 'running' && x.kind === 'site_dev' && x.args?.name === vm.name);
  if (dev) return dev;
  const task = vmRunningTask(vm);
  return task && task.kind !== 'vm_remove' ? task : null;
}

function imageSize(vm) {
  const rows = ui.components.value?.data?.components;
  if (!Array.isArray(rows)) return undefined;
  const row = vm.variant ? rows.find((r) => r.id === `vm-image:${vm.variant}`)
    : rows.find((r) => typeof r.id === 'string' && r.id.startsWith('vm-image:'));
  if (!row || !(row.state === 'ok' || row.state === 'outdated')) return undefined;
  return typeof row.size_bytes === 'number' ? row.size_bytes : undefined;
}

function removals(name) {
  return Object.values(tasks.value).filter((x) => x.kind === 'vm_remove' && x.args?.name === name)
    .sort((a, b) => (b.started || 0) - (a.started || 0));
}

function List({ which, items }) {
  return html`<section class="card" data-list=${which}><h3>${t(`site.remove.${which}`)}</h3>
    <ul>${items.map((item) => html`<li>${t(`site.remove.${which}_${item}`)}</li>`)}</ul></section>`;
}

/** The page. */
export function RemovePage({ vm, onBack }) {
  const [asking, setAsking] = useState(false);
  const [image, setImage] = useState(false);
  const prune = Boolean(caps().vm_prune);
  useEffect(() => {
    if (caps().components) componentsListing(false, false);
  }, []);
  const [last] = removals(vm.name);
  const running = last && last.state === 'running' ? last : null;
  const blocker = running ? null : removeBlocker(vm);
  const size = imageSize(vm);
  const freeImage = prune && image;
  const start = () => {
    const args = { name: vm.name, image: freeImage };
    if (vm.variant) args.variant = vm.variant;
    startTask('vm_remove', args, { from: 'remove-start' });
  };
  let run = null;
  if (running) {
    run = html`<div class="run" data-run="remove"><p class="note">${stepLine(running, taskText(running, 'running'))}</p>
      <${Bar} percent=${percent(running)} label=${taskText(running, 'running')} /></div>`;
  } else if (last && (last.state === 'failed' || last.state === 'needs_you')) {
    run = html`<${OutcomeBanner} k="remove" title=${t('site.remove.failed')} reason=${failureReason(last)} at=${last.ended}
      action=${html`<${Button} k="remove-details" ghost onClick=${() => openDrawer(last.id)}>${t('task.view')}<//>`} />`;
  }
  let busy = null;
  if (blocker) {
    const what = taskText(blocker, 'running');
    busy = blocker.can_stop
      ? html`<div class="banner warn" role="status" data-problem="busy"><p>${t('site.remove.busy', { what })}</p>
          <${Button} k="remove-stop-blocker" onClick=${(e) => whileBusy(e, () => call('task_stop', { id: blocker.id }))}>${t('site.remove.stop')}<//></div>`
      : html`<div class="banner warn" role="status" data-problem="busy"><p>${t('site.remove.busy_wait', { what })}</p>
          <${Button} k="remove-view-blocker" ghost onClick=${() => openDrawer(blocker.id)}>${t('task.view')}<//></div>`;
  }
  return html`<div class="subpage" data-subpage="remove">
    <${Button} k="subpage-back" ghost ico="arrow-left" onClick=${onBack}>${t('site.back')}<//>
    <h2>${t('site.remove.title', { name: vm.name })}</h2><p class="lead">${t('site.remove.page_lead')}</p>
    <div class="remove-lists"><${List} which="goes" items=${GOES} /><${List} which="stays" items=${STAYS} /></div>
    ${prune ? html`<label class="check"><input type="checkbox" data-key="remove-image" checked=${image} disabled=${Boolean(running)}
        onChange=${(e) => setImage(e.currentTarget.checked)} />
        ${size === undefined ? t('site.remove.image_nosize') : t('site.remove.image', { size: gb(size) })}</label>
      <p class="note">${t('site.remove.image_hint')}</p>` : null}
    ${run}${busy}
    <div class="row"><${Button} k="remove-start" danger task="vm_remove" disabled=${Boolean(running) || Boolean(blocker)}
      onClick=${() => setAsking(true)}>${t('site.remove')}<//></div>
    ${asking ? html`<${Confirm} k="remove-ask" danger title=${t('site.remove.confirm_title', { name: vm.name })}
      label=${t('site.remove.confirm')} onYes=${start} onClose=${() => setAsking(false)}>
      <p>${t('site.remove.confirm_body')}</p>${freeImage ? html`<p>${t('site.remove.confirm_image')}</p>` : null}<//>` : null}</div>`;
}
