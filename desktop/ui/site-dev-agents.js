// The AI agents tab's notices from the last development run, and the coding agents installed on
// this PC with what this system knows of each, and the removal of what it added to one.
import { html, useEffect, useRef, useState } from './lib.js';
import { call, t } from './store.js';
import { Button, Chip, whileBusy } from './kit.js';

/** The agent kinds a session can run, with their names. */
export const AGENT_KINDS = [
  ['hermes', 'Hermes'], ['codex', 'Codex'], ['claude', 'Claude Code'], ['opencode', 'OpenCode'], ['pi', 'Pi'],
  ['agy', 'Gemini 4 Neon Medium (agy)'],
];

/** An agent kind's name for people. */
export function agentName(kind) {
  return (AGENT_KINDS.find(([k]) => k === kind) || [kind, kind])[1];
}

const listed = (names) => names.join(', ');

/** How many of the run's notices about agents need the person (the tab's badge). */
export function agentNoticeCount(progress) {
  if (!progress) return 0;
  return (progress.unsupportedAgents?.length ? 1 : 0) + (progress.agentConflicts?.length ? 1 : 0);
}

/** What the last run said about the person's agents. */
export function AgentNotices({ progress }) {
  if (!progress) return null;
  const unsupported = progress.unsupportedAgents || [];
  const conflicts = progress.agentConflicts || [];
  const hints = [progress.codexTrust && 'site.dev.agent_codex_trust', progress.claudeApproval && 'site.dev.agent_claude_approval'].filter(Boolean);
  return html`<div class="dev-notices">${unsupported.length ? html`<div class="banner warn" role="status" data-notice="unsupported">
      <p>${t('site.dev.agent_unsupported', { agents: listed(unsupported) })}</p></div>` : null}
    ${conflicts.length ? html`<div class="banner warn" role="status" data-notice="conflicts">
      <p>${t('site.dev.agent_conflicts', { files: listed(conflicts) })}</p></div>` : null}
    ${progress.agentsNotes ? html`<div class="banner info" data-notice="notes"><p>${t('site.dev.agents_md_kept', { file: progress.agentsNotes })}</p></div>` : null}
    ${hints.map((key) => html`<p class="note" data-notice=${key.slice('site.dev.'.length)}>${t(key)}</p>`)}</div>`;
}

/** A fact of an agent: a yes in an ok chip with a check mark, a no as a warning. */
function Fact({ yes, words }) {
  return yes ? html`<${Chip} tone="ok" ico="check">${words}<//>` : html`<${Chip} tone="warn" ico="alert">${words}<//>`;
}

function facts(agent) {
  const out = [html`<${Fact} yes=${true} words=${t('site.dev.agents_installed')} />`];
  if (typeof agent.signed_in === 'boolean') {
    out.push(html`<${Fact} yes=${agent.signed_in} words=${t(agent.signed_in ? 'site.dev.agents_signed_in' : 'site.dev.agents_signed_out')} />`);
  }
  if (typeof agent.connected === 'boolean') {
    out.push(html`<${Fact} yes=${agent.connected} words=${t(agent.connected ? 'site.dev.agents_connected' : 'site.dev.agents_not_connected')} />`);
  }
  const project = agent.project;
  if (project && typeof project === 'object') {
    const ready = project.ready === true;
    out.push(html`<${Fact} yes=${ready} words=${ready ? t('site.dev.agents_project', { slug: String(project.slug ?? '') }) : t('site.dev.agents_no_project')} />`);
  }
  return out;
}

/** The removal's result line from its answer. */
export function unlinkWords(answer) {
  const items = Array.isArray(answer?.items) ? answer.items : [];
  if (!answer || answer.ok !== true || items.some((x) => x?.outcome === 'failed')) return 'site.dev.agents_unlink_failed';
  if (items.some((x) => x?.outcome === 'kept')) return 'site.dev.agents_unlink_kept';
  return 'site.dev.agents_unlink_done';
}

/** Milliseconds after the folder stopped changing before the list is asked again. */
export const kAgentsAskMs = 400;

/** The agents installed on this PC. */
export function DevAgents({ dir, running, busy }) {
  const [agents, setAgents] = useState(undefined);
  const [asking, setAsking] = useState(null);
  const [said, setSaid] = useState(null);
  const [round, setRound] = useState(0);
  const seq = useRef(0);
  const asked = useRef(false);
  const wasRunning = useRef(running);
  const lastRound = useRef(round);
  const folder = typeof dir === 'string' ? dir.trim() : '';
  useEffect(() => {
    const ended = wasRunning.current && !running;
    wasRunning.current = running;
    if (running) return undefined;
    const ask = () => {
      asked.current = true;
      seq.current += 1;
      const mine = seq.current;
      call('site_dev_agents', { dir: folder || null }).then((answer) => {
        if (mine === seq.current) setAgents(Array.isArray(answer?.agents) ? answer.agents.filter((a) => a && typeof a === 'object') : []);
      });
    };
    const again = lastRound.current !== round;
    lastRound.current = round;
    if (!asked.current || ended || again) {
      ask();
      return undefined;
    }
    const timer = setTimeout(ask, kAgentsAskMs);
    return () => clearTimeout(timer);
  }, [folder, running, round]);
  useEffect(() => () => {
    seq.current += 1;
  }, []);
  const unlink = async (e, kind) => {
    const answer = await whileBusy(e, () => call('site_dev_agents_unlink', { kind }));
    setAsking(null);
    setSaid({ kind, key: unlinkWords(answer) });
    setRound((n) => n + 1);
  };
  if (agents === undefined) return null;
  const result = said ? html`<p class="note" role="status" data-unlinked=${said.kind}>${t(said.key)}</p>` : null;
  if (agents.length === 0) return html`<p class="note" data-agents="none">${t('site.dev.agents_none')}</p>${result}`;
  const off = Boolean(busy) || Boolean(running);
  return html`<section class="card dev-section" data-agents="list"><h3>${t('site.dev.agents_title')}</h3>
    <ul class="dev-list">${agents.map((a) => {
      const kind = String(a.kind ?? '');
      return html`<li class="dev-entry dev-agent" key=${kind} data-agent=${kind}>
        <strong>${typeof a.name === 'string' && a.name ? a.name : kind}</strong>
        <span class="row wrap">${facts(a)}</span>
        ${a.removable === true && asking !== kind ? html`<${Button} k=${`dev-agent-unlink-${kind}`} ghost disabled=${off}
          onClick=${() => { setSaid(null); setAsking(kind); }}>${t('site.dev.agents_unlink')}<//>` : null}
        ${asking === kind ? html`<div class="askfirst" role="group" data-ask="unlink"><span>${t('site.dev.agents_unlink_explain')}</span>
          <${Button} k=${`dev-agent-unlink-yes-${kind}`} danger disabled=${off} onClick=${(e) => unlink(e, kind)}>${t('site.dev.agents_unlink_confirm')}<//>
          <${Button} k=${`dev-agent-unlink-no-${kind}`} ghost focus onClick=${() => setAsking(null)}>${t('site.dev.agents_unlink_cancel')}<//></div>` : null}
</li>`;
    })}</ul>
    ${result}</section>`;
}
