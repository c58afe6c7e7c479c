// The first card of the Develop page: whether development runs, prepares, waits or failed, its
// one main action, the checkout's folder, the editor links, and how the last run ended.
import { html, useState } from './lib.js';
import { call, t } from './store.js';
import { Button } from './kit.js';
import { shareSite } from './site-share.js';
import { taskProgress } from './site-dev-progress.js';
import { StartBlocked, canSupervise, checkBlocks } from './site-dev-checks.js';
import { RunOutcome } from './site-dev-outcome.js';

const kProgress = new WeakMap();

/** The run's progress, folded once per task record (each event brings a new record). */
export function runProgress(task) {
  if (!task || typeof task !== 'object') return taskProgress(task);
  if (!kProgress.has(task)) kProgress.set(task, taskProgress(task));
  return kProgress.get(task);
}

/** A folder shown by its last two parts. */
export function shortPath(dir) {
  if (typeof dir !== 'string') return '';
  const sep = dir.includes('\\') ? '\\' : '/';
  const parts = dir.split(/[\\/]/u).filter(Boolean);
  return parts.length > 2 ? `…${sep}${parts.slice(-2).join(sep)}` : dir;
}

// The editor links the program makes, never an extension's handler: a file of this computer (no
// other computer's share, plain or encoded), or a folder over the SSH entry the program writes for
// the site VM ("tavrel-vm-" and 16 hex digits), never a host a peer chose.
const EDITOR_LINK = /^(?:vscode|cursor):\/\/(?:file\/(?!\/|%2[fF])(?:(?!%5[cC])[^?#\\])+|vscode-remote\/ssh-remote\+tavrel-vm-[0-9a-f]{16}\/[^?#]+)$/u;

/** An editor link the page may open: VS Code's and Cursor's own schemes and handlers only. */
export function editorLink(uri, scheme) {
  return typeof uri === 'string' && uri.startsWith(scheme) && EDITOR_LINK.test(uri) && !/[\s\u0000-\u001f\u007f-\u009f]/u.test(uri) ? uri : null;
}

function Title({ state, detail }) {
  return html`<div class="dev-head-title"><span class=${`dev-dot ${state}`}></span>
    <h3 data-head=${state}>${t(`site.dev.head_${state}`)}</h3>${detail ? html`<p class="note">${detail}</p>` : null}</div>`;
}

function Folder({ h, disabled }) {
  const [editing, setEditing] = useState(false);
  const dir = h.dir || '';
  if (!dir && disabled) return null;
  const open = editing || !dir;
  return html`<div class="dev-section" data-folder>
    ${dir ? html`<p><span>${t('site.dev.folder')}</span>${' '}
      ${h.checkout?.commit ? html` <span title=${h.checkout.commit} data-commit>${h.checkout.branch || ''} · ${String(h.checkout.commit).slice(0, 10)}</span>` : null}
      <span title=${dir} data-dir>${shortPath(dir)}</span>${' '}
      <${Button} k="dev-folder-change" ghost disabled=${disabled} onClick=${() => setEditing(!editing)}>${t('site.dev.folder_change')}<//></p>` : null}
    ${open ? html`<div class="row wrap">
      <${Button} k="dev-pick-dir" disabled=${disabled} onClick=${(e) => { setEditing(true); h.onPickDir(e); }}>${t('site.dev.pick_dir')}<//>
      ${h.onBranch ? html`<${Button} k="dev-branch" ghost disabled=${disabled} onClick=${h.onBranch}>${t('site.dev.branch')}<//>` : null}
      <label>${t('site.dev.dir_label')} <input type="text" data-key="dev-dir" value=${dir} disabled=${disabled}
        placeholder=${t('site.dev.dir_placeholder')} onInput=${(e) => { setEditing(true); h.setDir(e.currentTarget.value); }} /></label></div>` : null}
    ${dir ? null : html`<p class="note">${t('site.dev.select_folder')}</p>`}</div>`;
}

/** The address a person opens: the selected application's service when it runs, else the first
 * running service that has one. */
export function urlOf(progress, app) {
  const own = progress.services[app];
  if (own?.state === 'running' && own.url) return own.url;
  return Object.values(progress.services).find((x) => x.state === 'running' && x.url)?.url || null;
}

/** The supervised header's state. */
export function supervisedState(task, progress, repaired) {
  if (!task) return 'stopped';
  if (task.state === 'running') {
    const serving = Object.values(progress.services).some((x) => x.state === 'running' && x.url);
    return progress.ready || serving ? 'running' : 'preparing';
  }
  if (task.state === 'failed' && repaired !== task.id) {
    return progress.reinstall || task.result?.state === 'checkout_required' ? 'question' : 'failed';
  }
  return 'stopped';
}

function Supervised({ h }) {
  const { task, repaired } = h;
  const progress = runProgress(task);
  const state = supervisedState(task, progress, repaired);
  const running = task?.state === 'running';
  const url = running ? urlOf(progress, h.app) : null;
  const question = task?.state === 'failed' && repaired !== task.id && Boolean(progress.reinstall);
  const offerStart = !running && !question;
  const allowed = canSupervise(h.doctor);
  return html`<${Title} state=${state} detail=${url} />
    <div class="row wrap">
      ${url ? html`<${Button} k="dev-open" primary ico="ext" onClick=${() => call('open_url', { url })}>${t('site.dev.open_app')}<//>` : null}
      ${running && progress.ready ? shareSite(task.args?.name) : null}
      ${running ? html`<${Button} k="dev-stop" disabled=${h.stopping} onClick=${h.onStop}>${t(h.stopping ? 'site.dev.stopping' : 'site.dev.stop')}<//>` : null}
      ${offerStart ? html`<${Button} k="dev-start" primary ico="play" disabled=${h.working || !allowed} onClick=${h.onStart}>${t('site.dev.start_supervised')}<//>` : null}</div>
    <${Folder} h=${h} disabled=${h.working} />
    <${RunOutcome} task=${task} progress=${progress} working=${h.working} repaired=${repaired} onReinstall=${h.onReinstall}
      onPickDir=${h.onPickDir} onRepair=${h.onRepair} onRetry=${h.onRetry} />
    ${repaired && repaired === task?.id ? html`<p class="note" role="status" data-released>${t('site.dev.released')}</p>` : null}
    ${offerStart && !allowed ? html`<${StartBlocked} doctor=${h.doctor} blocks=${checkBlocks} waiting=${h.waiting} />` : null}`;
}

// Over SSH every failing check blocks unless the doctor says it does not.
const failingBlocks = (doctor, check) => check.ok !== true && check.blocking !== false;

const kIisWords = ['preview', 'restored', 'inactive', 'build_failed', 'changed'];

// The project's actions in the VM: build there, test in IIS, put the site's DLL back, export.
function GuestProject({ h }) {
  const iisBusy = h.busy && (h.iis === 'preview' || h.iis === 'restore');
  let status = null;
  if (h.busy) status = t(iisBusy ? 'site.dev.iis_working' : 'site.dev.exporting');
  else if (kIisWords.includes(h.iis)) status = t(`site.dev.iis_${h.iis}`);
  const saved = !h.busy && h.saved && typeof h.saved === 'object' ? h.saved : null;
  let savedWords = null;
  if (saved) savedWords = t(!saved.baseline ? 'site.dev.sources_only' : saved.patches ? 'site.dev.patches_saved' : 'site.dev.unchanged');
  return html`<div class="dev-section" data-guest-project>
    <p>${t('site.dev.build_in_vm')}</p>
    <div class="row wrap">
      <${Button} k="dev-iis-preview" disabled=${h.busy} onClick=${(e) => h.onIis(e, 'preview')}>${t('site.dev.preview')}<//>
      <${Button} k="dev-iis-restore" disabled=${h.busy} onClick=${(e) => h.onIis(e, 'restore')}>${t('site.dev.restore_iis')}<//>
      <${Button} k="dev-export" disabled=${h.busy} onClick=${h.onExport}>${t('site.dev.export')}<//></div>
    ${status ? html`<p class="note" role="status" data-iis>${status}</p>` : null}
    ${savedWords ? html`<p class="note" data-saved>${savedWords} ${typeof saved.directory === 'string' ? html`<code>${saved.directory}</code>` : null}</p>` : null}</div>`;
}

function RemoteSsh({ h, ready }) {
  const session = h.session?.mode === 'remote_ssh' ? h.session : null;
  const project = !session && Boolean(h.doctor?.windows_solution);
  const off = !ready || h.busy;
  const vscode = session && editorLink(session.vscode_uri, 'vscode://');
  const cursor = session && editorLink(session.cursor_uri, 'cursor://');
  return html`<${Title} state=${session ? 'ready' : 'editor'} detail=${session ? session.host || session.vm : null} />
    <div class="row wrap">
      ${vscode ? html`<${Button} k="dev-open-vscode" primary onClick=${() => call('open_url', { url: vscode })}>${t('site.dev.open_vscode')}<//>` : null}
      ${cursor ? html`<${Button} k="dev-open-cursor" onClick=${() => call('open_url', { url: cursor })}>${t('site.dev.open_cursor')}<//>` : null}
      ${project ? html`<${Button} k="dev-project" primary disabled=${off} onClick=${h.onProject}>${t('site.dev.project')}<//>` : null}
      ${session ? null : html`<${Button} k="dev-connect" primary=${!project} disabled=${off} onClick=${h.onConnect}>${t(project ? 'site.dev.ssh_only' : 'site.dev.connect_ssh')}<//>`}</div>
    ${project && ready ? html`<p class="note">${t(h.busy ? 'site.dev.preparing' : 'site.dev.project_help')}</p>` : null}
    ${session?.guest_project ? html`<${GuestProject} h=${h} />` : null}
    ${!session && !ready && h.doctor ? html`<${StartBlocked} doctor=${h.doctor} blocks=${failingBlocks} waiting=${h.waiting} why=${false} />` : null}`;
}

function HostProxy({ h }) {
  const active = h.session?.mode === 'host_proxy' && h.session.action !== 'release';
  const url = active && typeof h.session.browse === 'string' && h.session.browse.startsWith('https://') ? h.session.browse : null;
  return html`<${Title} state=${active ? 'running' : 'stopped'} detail=${url} />
    ${active ? html`<div class="row wrap">
      ${url ? html`<${Button} k="dev-open" primary ico="ext" onClick=${() => call('open_url', { url })}>${t('site.dev.open_app')}<//>` : null}
      <${Button} k="dev-release" disabled=${h.busy} onClick=${h.onRelease}>${t('site.dev.stop_routing')}<//></div>` : null}
    <${Folder} h=${h} disabled=${h.working || active} />
    <p class="note">${t(active ? 'site.dev.active_route' : 'site.dev.supervisor_pending')}</p>`;
}

/** The status header of the Develop page. */
export function DevHead({ h, mode, supervised }) {
  const ready = Boolean(h.doctor?.ready);
  let body;
  if (mode === 'remote_ssh') body = html`<${RemoteSsh} h=${h} ready=${ready} />`;
  else if (supervised) body = html`<${Supervised} h=${h} />`;
  else body = html`<${HostProxy} h=${h} />`;
  const expired = (Array.isArray(h.doctor?.checks) ? h.doctor.checks : []).some((c) => c?.id === 'evaluation_expired' && c.ok !== true);
  return html`<section class="card dev-head" data-mode=${supervised && mode !== 'remote_ssh' ? 'supervised' : mode}>
    ${expired ? html`<div class="banner warn" role="alert" data-banner="evaluation-expired"><p>${t('site.dev.check_problem.evaluation_expired')}</p></div>` : null}
    ${h.released && mode !== 'remote_ssh' ? html`<p class="note" role="status" data-released>${t('site.dev.released')}</p>` : null}${body}</section>`;
}
