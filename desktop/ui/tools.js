// The Tools page: every tool of the platform the person may use, as the portal lists them, and
// the tools on this computer.
import { html } from './lib.js';
import { call, caps, componentsListing, t, tOr, ui } from './store.js';
import { Button, EmptyState, ErrorBox, Lead, Skeleton, useAnswer } from './kit.js';
import { startTask } from './tasks.js';
import { updateComponents } from './components.js';

const MARKS = { gitlab: 'GL', board: 'Bd', fleet: 'Fl', ruriva: 'Hb', grafana: 'Gf', errors: 'Er', vault: 'Vt',
  netbird: 'Nb', sso: 'ID' };

/** A tool's letter mark: its fixed one, else the first two letters or digits of its name or id. */
export function markOf(id, name) {
  const mark = MARKS[id] || (Array.from(String(name || '').matchAll(/[\p{L}\p{N}]/gu)).slice(0, 2).map((m) => m[0]).join('')
    || Array.from(String(id || '').matchAll(/[\p{L}\p{N}]/gu)).slice(0, 2).map((m) => m[0]).join(''));
  const chars = Array.from(mark);
  return chars.length ? chars[0].toUpperCase() + chars.slice(1).join('').toLowerCase() : '';
}

/** Who may use a tool, in words; empty when the portal gave no audience. */
export function audienceText(audience) {
  if (!Array.isArray(audience)) return '';
  if (!audience.length) return t('tools.who.everyone');
  const words = audience.map((r) => tOr(`tools.who.${r}`, r));
  const text = new Intl.ListFormat(ui.lang.value, { type: 'conjunction' }).format(words);
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function ToolCard({ tool, group }) {
  const name = tOr(`tools.${tool.id}.name`, tool.name || tool.id);
  const what = tOr(`tools.${tool.id}.what`, tool.description || '');
  const who = audienceText(tool.audience);
  return html`<div class="card tool" data-tool=${tool.id}><span class=${`mark g-${group}`}>${markOf(tool.id, name)}</span>
    <div><strong>${name}</strong>${what ? html`<p>${what}</p>` : null}${who ? html`<p class="note" title=${t('tools.who')}>${who}</p>` : null}</div>
    <${Button} k=${`open-${tool.id}`} ico="ext" onClick=${() => call('open_url', { url: tool.url })}>${t('tools.open')}<//></div>`;
}

function LocalTools() {
  const listing = ui.components.value;
  if (caps().components && !listing) componentsListing(false, false);
  const row = listing?.data?.components?.find((c) => c.id === 'dbdelve');
  if (!row) return null;
  const fix = row.action === 'install' || row.action === 'repair';
  return html`<section><h2>${t('tools.group.desktop')}</h2><div class="card tool" data-tool="dbdelve"><span class="mark g-desktop">Db</span>
    <div><strong>${t('component.dbdelve.name')}</strong><p>${t('tools.dbdelve.what')}</p></div>
    ${fix ? html`<${Button} k="dbdelve-fix" primary ico="download" onClick=${(e) => updateComponents(e, { ids: ['dbdelve'] })}>${t(`action.${row.action}`)}<//>`
      : html`<${Button} k="dbdelve-open" task="db_open" onClick=${(e) => startTask('db_open', {}, { from: e })}>${t('tools.open')}<//>`}</div></section>`;
}

/** The Tools page. */
export function Tools() {
  const [data, , ask] = useAnswer(() => call('tools_list', {}));
  if (data === undefined) return html`<${Lead} k="tools" /><${Skeleton} lines=${2} /><${Skeleton} lines=${2} />`;
  if (data === null) return html`<${ErrorBox} message=${t('tools.unavailable')} retry=${() => ask()} /><${LocalTools} />`;
  const groups = Array.isArray(data.groups) ? data.groups.filter((g) => Array.isArray(g.tools) && g.tools.length) : [];
  if (!groups.length) return html`<${EmptyState} title=${t('tools.none')} /><${LocalTools} />`;
  return html`<${Lead} k="tools" />${groups.map((g) => html`<section data-group=${g.id}><h2>${tOr(`tools.group.${g.id}`, g.id)}</h2>
    <div class="tools">${g.tools.map((tool) => html`<${ToolCard} tool=${tool} group=${g.id} />`)}</div></section>`)}<${LocalTools} />`;
}

