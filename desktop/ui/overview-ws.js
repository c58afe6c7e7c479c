// My workspaces on the Overview.
import { html } from './lib.js';
import { sources, t } from './store.js';
import { Button } from './kit.js';
import { startTask } from './tasks.js';

const EDITORS = { vscode: 'VS Code', cursor: 'Cursor' };

/** The My workspaces card; nothing while it loads, when empty or when the command failed. */
export function WorkspacesCard() {
  const answer = sources.ws.data.value;
  const list = answer && Array.isArray(answer.workspaces) ? answer.workspaces : [];
  if (!list.length) return null;
  const opens = Array.isArray(answer.opens) ? answer.opens : [];
  return html`<section class="card workspaces"><h2>${t('overview.workspaces')}</h2><ul>${list.map((w) => html`<li class="row" data-ws=${w.name}>
    <span class=${`dot ${w.state === 'running' ? 'ok' : 'idle'}`}></span><div class="grow"><strong>${w.name}</strong>
    <p class="note">${[w.state || '', w.template || ''].join(' · ')}</p></div>
    ${w.state !== 'running' ? html`<${Button} k=${`${w.name}-start`} task="ws_start" onClick=${(e) => startTask('ws_start', { name: w.name }, { from: e })}>${t('site.start')}<//>` : null}
    ${['terminal', ...opens].map((how) => html`<${Button} k=${`${w.name}-${how}`} ghost task="ws_open" ico=${how === 'terminal' ? 'terminal' : 'ws'}
      onClick=${(e) => startTask('ws_open', { name: w.name, how }, { from: e })}>${how === 'terminal' ? t('ws.terminal') : EDITORS[how] || how}<//>`)}</li>`)}</ul></section>`;
}
