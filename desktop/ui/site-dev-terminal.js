// The agent session launcher: a terminal with a coding agent in a worktree of a Git project on
// this PC, or in the VM under the person's own Windows login. The worktree belongs to the
// terminal, never to the site's running processes.
import { html, useEffect, useRef, useState } from './lib.js';
import { call, t } from './store.js';
import { Button, whileBusy } from './kit.js';
import { startTask } from './tasks.js';
import { AGENT_KINDS, agentName } from './site-dev-agents.js';
import { shortPath } from './site-dev-header.js';

/** Milliseconds after the folder was set before its worktrees are asked. */
export const kTargetsAskMs = 350;

/** Whether a typed Windows login may open a session in the VM. */
export function validLogin(name) {
  return /^[a-z0-9_][a-z0-9_.-]*$/iu.test(name) && name.toLowerCase() !== 'administrator';
}

const vmNameOf = (vm) => (typeof vm === 'string' ? vm : String(vm?.name ?? ''));
const vmRuns = (vm) => (typeof vm === 'string' ? true : vm?.running !== false);

function AgentChoice({ k, kinds, value, onChange }) {
  return html`<label>${t('site.dev.terminal_agent')}
    <select data-key=${k} value=${value} onChange=${(e) => onChange(e.currentTarget.value)}>
      <option value="">${t('site.dev.terminal_choose')}</option>
      ${kinds.map((kind) => html`<option value=${kind}>${agentName(kind)}</option>`)}</select></label>`;
}

function treeText(tree) {
  return `${typeof tree.branch === 'string' && tree.branch ? tree.branch : 'HEAD'} · ${tree.path}`;
}

/** This PC: a worktree of the folder's project and an installed agent. */
function OnThisPc({ dir, busy }) {
  const [folder, setFolder] = useState(typeof dir === 'string' ? dir : '');
  const [targets, setTargets] = useState(null);
  const [tree, setTree] = useState('');
  const [kind, setKind] = useState('');
  const [status, setStatus] = useState(null);
  const [opening, setOpening] = useState(false);
  const shown = useRef(folder);
  const path = folder.trim();
  useEffect(() => {
    setFolder(typeof dir === 'string' ? dir : '');
  }, [dir]);
  useEffect(() => {
    shown.current = path;
    setTargets(null);
    if (!path) return undefined;
    const timer = setTimeout(async () => {
      const answer = await call('site_dev_targets', { dir: path, vm: null });
      if (shown.current !== path) return;
      const trees = (Array.isArray(answer?.trees) ? answer.trees : []).filter((x) => x && typeof x.path === 'string' && x.path);
      const tools = answer?.tools && typeof answer.tools === 'object' ? answer.tools : {};
      setTargets({ path, trees, kinds: AGENT_KINDS.map(([k]) => k).filter((k) => tools[k] === true) });
      setTree((trees.find((x) => x.current === true) || trees[0])?.path || '');
      setKind('');
      setStatus(null);
    }, kTargetsAskMs);
    return () => clearTimeout(timer);
  }, [path]);
  useEffect(() => () => {
    shown.current = null;
  }, []);
  const [pickFailed, setPickFailed] = useState(false);
  const pick = async (e) => {
    const answer = await whileBusy(e, () => call('site_dev_pick_dir', {}));
    setPickFailed(answer == null);
    if (typeof answer?.dir === 'string' && answer.dir) setFolder(answer.dir);
  };
  const open = async (e) => {
    setOpening(true);
    const answer = await whileBusy(e, () => call('site_dev_terminal', { dir: tree, kind }));
    setOpening(false);
    if (answer?.opened) setStatus('site.dev.terminal_opened');
    else if (answer?.busy) setStatus('site.dev.terminal_busy');
    else setStatus('site.dev.terminal_error');
  };
  let body = null;
  if (!path) body = html`<p class="note" data-term="folder">${t('site.dev.terminal_folder')}</p>`;
  else if (!targets) body = html`<p class="note" role="status" data-term="checking">${t('site.dev.checking')}</p>`;
  else if (targets.trees.length === 0) body = html`<p class="note" data-term="folder">${t('site.dev.terminal_folder')}</p>`;
  else if (targets.kinds.length === 0) body = html`<p class="note" data-term="no-agents">${t('site.dev.agents_none')}</p>`;
  else {
    body = html`<div class="dev-form"><label>${t('site.dev.terminal_worktree')}
        <select data-key="dev-term-tree" value=${tree} onChange=${(e) => setTree(e.currentTarget.value)}>
          ${targets.trees.map((x) => html`<option value=${x.path}>${treeText(x)}</option>`)}</select></label>
      <${AgentChoice} k="dev-term-agent" kinds=${targets.kinds} value=${kind} onChange=${setKind} />
      <${Button} k="dev-term-open" primary ico="terminal" disabled=${!tree || !kind || busy || opening}
        onClick=${open}>${t('site.dev.terminal_open')}<//></div>
      <p class="note" role="status" data-term="status">${t(status || 'site.dev.terminal_isolated')}</p>`;
  }
  return html`<div class="row wrap"><${Button} k="dev-term-pick" ico="search" disabled=${busy} onClick=${pick}>${t('site.dev.pick_dir')}<//>
    ${path ? html`<span class="muted" data-term="dir" title=${path}>${shortPath(path)}</span>` : null}</div>
    ${pickFailed ? html`<p class="note" role="alert" data-term="pick-failed">${t('site.dev.operation_failed')}</p>` : null}${body}`;
}

/** The VM: the agents found on its system PATH and the person's own Windows login. */
function InTheVm({ vm, busy }) {
  const name = vmNameOf(vm);
  const [guest, setGuest] = useState(null);
  const [user, setUser] = useState('');
  const [kind, setKind] = useState('');
  const [status, setStatus] = useState(null);
  const [working, setWorking] = useState(false);
  const alive = useRef(true);
  useEffect(() => () => {
    alive.current = false;
  }, []);
  if (!vmRuns(vm)) return html`<p class="note" data-term="offline">${t('site.dev.terminal_offline')}</p>`;
  const inspect = async (e) => {
    setWorking(true);
    const answer = await whileBusy(e, () => call('site_dev_targets', { dir: null, vm: name }));
    if (!alive.current) return;
    setWorking(false);
    const g = answer?.guest && typeof answer.guest === 'object' ? answer.guest : {};
    const tools = g.system_tools && typeof g.system_tools === 'object' ? g.system_tools : {};
    setGuest({ checked: g.inspection === 'checked', kinds: AGENT_KINDS.map(([k]) => k).filter((k) => tools[k] === true) });
  };
  const login = user.trim();
  const valid = validLogin(login);
  const kinds = guest?.checked && guest.kinds.length ? guest.kinds : AGENT_KINDS.map(([k]) => k);
  const open = async (e) => {
    if (!valid || !kind) return;
    setWorking(true);
    const answer = await whileBusy(e, () => call('site_dev_terminal', { vm: name, user: login, kind }));
    if (!alive.current) return;
    setWorking(false);
    setStatus(answer?.opened ? 'site.dev.terminal_opened' : 'site.dev.terminal_ssh_error');
  };
  let found = null;
  if (guest && !guest.checked) found = t('site.dev.terminal_failed');
  else if (guest) found = guest.kinds.length ? t('site.dev.terminal_found', { tools: guest.kinds.map(agentName).join(', ') }) : t('site.dev.terminal_missing');
  return html`<p class="note">${t('site.dev.terminal_guest')}</p>
    <div class="row wrap"><${Button} k="dev-term-inspect" ico="search" disabled=${busy || working} onClick=${inspect}>${t('site.dev.terminal_inspect')}<//>
      <${Button} k="dev-term-rdp" ghost ico="ext" task="vm_rdp" disabled=${busy} onClick=${(e) => startTask('vm_rdp', { name }, { from: e })}>${t('site.rdp')}<//></div>
    ${found ? html`<p class="note" role="status" data-term="found">${found}</p>` : null}
    <div class="dev-form"><label>${t('site.dev.terminal_login')} <input type="text" data-key="dev-term-user" autocapitalize="off" autocomplete="off"
      spellcheck=${false} value=${user} onInput=${(e) => setUser(e.currentTarget.value)} /></label>
    <${AgentChoice} k="dev-term-vm-agent" kinds=${kinds} value=${kind} onChange=${setKind} />
    <${Button} k="dev-term-vm-open" primary ico="terminal" disabled=${!valid || !kind || busy || working}
      onClick=${open}>${t('site.dev.terminal_open')}<//></div>
    ${login && !valid ? html`<p class="note" role="alert" data-term="invalid">${t('site.dev.terminal_invalid')}</p>` : null}
    ${kind ? html`<p class="note" data-term="command">${t('site.dev.terminal_command')} <code>${`tavrel work session --agent ${kind} --pick --launch`}</code></p>` : null}
    ${status ? html`<p class="note" role="status" data-term="status">${t(status)}</p>` : null}`;
}

/** The launcher of an agent session. */
export function Terminal({ dir, vm, busy, preferVm }) {
  const [where, setWhere] = useState(preferVm ? 'vm' : 'pc');
  const name = vmNameOf(vm);
  const choice = (value, words) => html`<label class="choice"><input type="radio" name="dev-term-machine" data-key=${`dev-term-on-${value}`}
    value=${value} checked=${where === value} onChange=${() => setWhere(value)} /> ${words}</label>`;
  return html`<section class="card dev-section" data-term-on=${where}><h3>${t('site.dev.terminal_title')}</h3>
    <fieldset class="dev-form"><legend>${t('site.dev.terminal_machine')}</legend>
      ${choice('pc', t('site.dev.terminal_pc'))}${choice('vm', t('site.dev.terminal_vm', { name }))}</fieldset>
    ${where === 'vm' ? html`<${InTheVm} key=${name} vm=${vm} busy=${Boolean(busy)} />` : html`<${OnThisPc} dir=${dir} busy=${Boolean(busy)} />`}</section>`;
}
