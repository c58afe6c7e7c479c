// The Sites matrix: a row per site (expandable into its servers) and a column per application,
// each cell in the colour of the most urgent state of that application there.
import { html, useState } from './lib.js';
import { t, tOr } from './store.js';
import { siteName, StatusDot, statusWords } from './sites.js';
import { icon } from './icons.js';

const URGENCY = { failed: 5, deploying: 4, outdated: 3, ok: 2, ansible: 1, planned: 0 };
const LEGEND = ['ok', 'outdated', 'deploying', 'failed', 'ansible', 'planned'];
const list = (v) => (Array.isArray(v) ? v : []);

/** The key of an application instance's cell. */
export function cellKey(app) {
  return app.status === 'planned' && app.engine === 'ansible' ? 'ansible' : String(app.status ?? '');
}

const urgency = (key) => (Object.hasOwn(URGENCY, key) ? URGENCY[key] : -1);

/** Every application of the sites' hosts, once each, in code-unit order. */
export function columnsOf(sites) {
  const names = new Set();
  for (const s of list(sites)) for (const h of list(s.hosts)) for (const a of list(h.applications)) if (a && a.name != null) names.add(String(a.name));
  return [...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

function instancesOf(hosts, app) {
  const out = [];
  for (const h of hosts) for (const a of list(h.applications)) if (a && String(a.name) === app) out.push({ host: h.name, ...a });
  return out;
}

/** The cell of instances (each with its `host`): the most urgent one's key and label, every one in
 * the tip; null without any. */
export function cellOf(instances) {
  if (!instances.length) return null;
  let best = instances[0];
  for (const i of instances.slice(1)) if (urgency(cellKey(i)) > urgency(cellKey(best))) best = i;
  const tip = instances.map((i) => `${String(i.host ?? '')} (${String(i.engine ?? '')}): ${i.installed ? String(i.installed) : '—'}`
    + `${i.wanted ? ` → ${String(i.wanted)}` : ''} [${String(i.status ?? '')}]`).join('\n');
  return { key: cellKey(best), label: best.installed ? String(best.installed) : String(best.status ?? ''), tip };
}

function Cell({ hosts, app }) {
  const cell = cellOf(instancesOf(hosts, app));
  if (!cell) return html`<td class="mx-cell empty" data-app=${app}>—</td>`;
  return html`<td class="mx-cell" data-app=${app} title=${cell.tip}><span class=${`mx-pill mx-${cell.key}`} data-cell=${cell.key}>${cell.label}</span></td>`;
}

/** The matrix view of the filtered sites. */
export function SitesMatrix({ sites, onSelect }) {
  const [expanded, setExpanded] = useState(() => new Set());
  const columns = columnsOf(sites);
  const toggle = (id) => setExpanded((now) => {
    const next = new Set(now);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    return next;
  });
  const rows = [];
  for (const s of sites) {
    const hosts = list(s.hosts);
    const open = expanded.has(s.id);
    rows.push(html`<tr data-matrix-site=${s.id}>
      <th scope="row" class="mx-sticky"><button type="button" class="mx-expand" data-expand=${s.id} aria-expanded=${String(open)}
          title=${t('sites.matrix.expand')} aria-label=${t('sites.matrix.expand')} onClick=${() => toggle(s.id)}>${icon('chevron', open ? 'open' : '')}</button>
        <${StatusDot} status=${s.status} /><button type="button" class="linkish" onClick=${() => onSelect(s.id)}>${siteName(s)}</button>
        <span class="muted">${hosts.length}</span></th>
      ${columns.map((c) => html`<${Cell} hosts=${hosts} app=${c} />`)}</tr>`);
    if (open) {
      for (const h of hosts) {
        rows.push(html`<tr class="mx-host" data-host-row=${h.name}>
          <th scope="row" class="mx-sticky"><${StatusDot} status=${h.status} /><code>${String(h.name ?? '')}</code>
            ${h.lifecycle === 'pending' ? html`<span class="chip warn">${statusWords('pending')}</span>` : html`<span class="muted">${String(h.role ?? '')}</span>`}</th>
          ${columns.map((c) => html`<${Cell} hosts=${[h]} app=${c} />`)}</tr>`);
      }
    }
  }
  return html`<div class="sites-matrix">
    <p class="mx-legend">${LEGEND.map((k) => html`<span class=${`mx-pill mx-${k}`}>${tOr(`sites.cell.${k}`, k)}</span>`)}</p>
    <div class="mx-scroll"><table class="mx-table">
      <thead><tr><th scope="col" class="mx-sticky">${t('sites.matrix.site')}</th>${columns.map((c) => html`<th scope="col">${c}</th>`)}</tr></thead>
      <tbody>${rows}</tbody></table></div></div>`;
}
