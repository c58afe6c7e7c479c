// The first card of the Develop page: whether development runs, prepares, waits or failed, its
// one main action, the checkout's folder, the editor links, and how the last run ended.
import { html, useState } from './lib.js';
import { call, t } from './store.js';
import { Button } from './kit.js';
import { OutcomeBanner } from './outcome.js';
import { failureReason } from './tasks.js';
import { shareSite } from './site-share.js';
import { needsRepair } from './develop-run.js';
import { canSupervise } from './develop-doctor.js';

/** A folder shown by its last two parts. */
export function shortPath(dir) {
  if (typeof dir !== 'string') return '';
  const sep = dir.includes('\\') ? '\\' : '/';
  const parts = dir.split(/[\\/]/u).filter(Boolean);
  return parts.length > 2 ? `…${sep}${parts.slice(-2).join(sep)}` : dir;
}

/** An editor link the page may open: VS Code's and Cursor's own schemes only. */
export function editorLink(uri, scheme) {
  return typeof uri === 'string' && uri.startsWith(scheme) && !/[\s\u0000-\u001f]/u.test(uri) ? uri : null;
}

const kCloneStates = ['clone_failed', 'clone_auth_failed', 'clone_repository_not_found', 'clone_network_failed',
  'clone_destination_conflict', 'clone_unavailable'];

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
    ${dir ? html`<p><span>${t('site.dev.folder')}</span>
      ${h.checkout?.commit ? html` <span title=${h.checkout.commit} data-commit>${h.checkout.branch || ''} · ${String(h.checkout.commit).slice(0, 10)}</span>` : null}
      <span title=${dir} data-dir>${shortPath(dir)}</span>
      <${Button} k="dev-folder-change" ghost disabled=${disabled} onClick=${() => setEditing(!editing)}>${t('site.dev.folder_change')}<//></p>` : null}
    ${open ? html`<div class="row wrap">
      <${Button} k="dev-pick-dir" disabled=${disabled} onClick=${(e) => { setEditing(true); h.onPickDir(e); }}>${t('site.dev.pick_dir')}<//>
      ${h.onBranch ? html`<${Button} k="dev-branch" ghost disabled=${disabled} onClick=${h.onBranch}>${t('site.dev.branch')}<//>` : null}
      <label>${t('site.dev.dir_label')} <input type="text" data-key="dev-dir" value=${dir} disabled=${disabled}
        placeholder=${t('site.dev.dir_placeholder')} onInput=${(e) => h.setDir(e.currentTarget.value)} /></label></div>` : null}
    ${dir ? null : html`<p class="note">${t('site.dev.select_folder')}</p>`}</div>`;
}

/** How the last supervised run ended, when it failed and was not put right. */
export function RunOutcome({ task, working, repaired, onRepair, onPickDir, onRetry }) {
  if (!task || task.state !== 'failed' || repaired === task.id) return null;
  const state = task.result?.state;
  const at = task.ended;
  if (state === 'checkout_required') {
    return html`<${OutcomeBanner} k="dev-checkout" question title=${t('site.dev.checkout_question')} reason=${t('site.dev.checkout_required')} at=${at}
      action=${html`<${Button} k="dev-outcome-pick" primary disabled=${working} onClick=${onPickDir}>${t('site.dev.pick_dir')}<//>`} />`;
  }
  const title = t(task.args?.resumed ? 'site.dev.resume_failed' : 'site.dev.failed');
  if (needsRepair(task)) {
    return html`<${OutcomeBanner} k="dev-run" title=${title} reason=${t('site.dev.cleanup_failed')} at=${at}
      action=${html`<${Button} k="dev-repair-routes" primary onClick=${onRepair}>${t('site.dev.repair_routes')}<//>`} />`;
  }
  const reason = kCloneStates.includes(state) ? t(`site.dev.${state}`) : failureReason(task) || t('site.dev.failure_unknown');
  return html`<${OutcomeBanner} k="dev-run" title=${title} reason=${reason} at=${at}
    action=${task.args?.resumed ? html`<${Button} k="dev-resume-retry" disabled=${working} onClick=${onRetry}>${t('site.dev.resume_retry')}<//>` : null} />`;
}

function supervisedState(task, repaired) {
  if (!task) return 'stopped';
  if (task.state === 'running') return task.result?.ready ? 'running' : 'preparing';
  if (task.state === 'failed' && repaired !== task.id) {
    return task.result?.state === 'checkout_required' || task.result?.state === 'dependencies_reinstall_required' ? 'question' : 'failed';
  }
  return 'stopped';
}

function Supervised({ h, ready }) {
  const { task, repaired } = h;
  const state = supervisedState(task, repaired);
  const running = task?.state === 'running';
  const url = running && typeof task.result?.url === 'string' && task.result.url.startsWith('https://') ? task.result.url : null;
  const question = task?.state === 'failed' && task.result?.state === 'dependencies_reinstall_required' && repaired !== task.id;
  const offerStart = !running && !question;
  return html`<${Title} state=${state} detail=${url} />
    <div class="row wrap">
      ${url ? html`<${Button} k="dev-open" primary ico="ext" onClick=${() => call('open_url', { url })}>${t('site.dev.open_app')}<//>` : null}
      ${running && task.result?.ready ? shareSite(task.args?.name) : null}
      ${running ? html`<${Button} k="dev-stop" disabled=${h.stopping} onClick=${h.onStop}>${t(h.stopping ? 'site.dev.stopping' : 'site.dev.stop')}<//>` : null}
      ${offerStart ? html`<${Button} k="dev-start" primary ico="play" disabled=${h.working || !ready} onClick=${h.onStart}>${t('site.dev.start_supervised')}<//>` : null}</div>
    <${Folder} h=${h} disabled=${h.working} />
    <${RunOutcome} task=${task} working=${h.working} repaired=${repaired} onRepair=${h.onRepair} onPickDir=${h.onPickDir} onRetry=${h.onRetry} />
    ${repaired && repaired === task?.id ? html`<p class="note" role="status" data-released>${t('site.dev.released')}</p>` : null}`;
}

function RemoteSsh({ h, ready }) {
  const session = h.session?.mode === 'remote_ssh' ? h.session : null;
  const project = !session && Boolean(h.doctor?.windows_solution);
  const off = !ready || h.busy;
  const vscode = session && editorLink(session.vscode_uri, 'vscode://');
  const cursor = session && editorLink(session.cursor_uri, 'cursor:');
  return html`<${Title} state=${session ? 'ready' : 'editor'} detail=${session ? session.host || session.vm : null} />
    <div class="row wrap">
      ${vscode ? html`<${Button} k="dev-open-vscode" primary onClick=${() => call('open_url', { url: vscode })}>${t('site.dev.open_vscode')}<//>` : null}
      ${cursor ? html`<${Button} k="dev-open-cursor" onClick=${() => call('open_url', { url: cursor })}>${t('site.dev.open_cursor')}<//>` : null}
      ${project ? html`<${Button} k="dev-project" primary disabled=${off} onClick=${h.onProject}>${t('site.dev.project')}<//>` : null}
      ${session ? null : html`<${Button} k="dev-connect" primary=${!project} disabled=${off} onClick=${h.onConnect}>${t(project ? 'site.dev.ssh_only' : 'site.dev.connect_ssh')}<//>`}</div>
    ${project && ready ? html`<p class="note">${t(h.busy ? 'site.dev.preparing' : 'site.dev.project_help')}</p>` : null}`;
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
  else if (supervised) body = html`<${Supervised} h=${h} ready=${canSupervise(h.doctor)} />`;
  else body = html`<${HostProxy} h=${h} />`;
  return html`<section class="card dev-head" data-mode=${supervised && mode !== 'remote_ssh' ? 'supervised' : mode}>
    ${h.released && mode !== 'remote_ssh' ? html`<p class="note" role="status" data-released>${t('site.dev.released')}</p>` : null}${body}</section>`;
}
