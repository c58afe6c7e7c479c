// The Sites tab: an explorer of the customer sites' topology and live status. Key figures, the
// fleet's environments, the machines waiting for approval, then the wave map or the application
// matrix of the sites that pass the filters; a site opens on its own page. What the Sites views
// share (a status's tone and words, a site's name, a zone's local time, the filters) lives here.
import { html, useEffect, useState } from './lib.js';
import { refresh, sources, t, tOr } from './store.js';
import { Button, Chip, EmptyState, ErrorBox, Lead, Skeleton, whileBusy } from './kit.js';
import { every } from './pace.js';
import { icon } from './icons.js';
import { canSee } from './fleet-kit.js';
import { EnvPage, EnvStrip } from './fleet.js';
import { SitesMap } from './sites-map.js';
import { SitesMatrix } from './sites-matrix.js';
import { SiteDetailPage } from './sites-detail.js';
import { PendingList } from './sites-approve.js';
import { ConnectMachine } from './sites-connect.js';

const TONES = {
  healthy: 'ok', ok: 'ok',
  attention: 'warn', outdated: 'warn', degraded: 'warn', pending: 'warn',
  failed: 'bad', error: 'bad', offline: 'bad',
  deploying: 'info',
};

/** The tone of a site's, host's or application's status. */
export function statusTone(status) {
  return Object.hasOwn(TONES, status) ? TONES[status] : 'idle';
}

/** A status in words: the catalogue's, else the status itself. */
export function statusWords(status) {
  return tOr(`sites.status.${status}`, String(status ?? ''));
}

/** A site as people call it: a machine waiting for approval by the environment it asked for. */
export function siteName(site) {
  if (!site) return '';
  if (typeof site.id === 'string' && site.id.startsWith('pending-')) return t('sites.pending.site', { env: String(site.env ?? '') });
  return String(site.name ?? '');
}

// One clock format per zone (null for a zone that is not valid): a map draws a card per site.
const clocks = new Map();

function clockOf(zone) {
  if (!clocks.has(zone)) {
    let format = null;
    try {
      format = new Intl.DateTimeFormat(undefined, { timeZone: zone, hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
    } catch {
      format = null;
    }
    clocks.set(zone, format);
  }
  return clocks.get(zone);
}

/** The current time in a zone as 24-hour hours and minutes; empty without a valid zone. */
export function formatLocalTime(timezone, now = Date.now()) {
  if (typeof timezone !== 'string' || !timezone) return '';
  const format = clockOf(timezone);
  return format ? format.format(now) : '';
}

const lower = (v) => String(v ?? '').toLowerCase();
const list = (v) => (Array.isArray(v) ? v : []);

function matches(site, query) {
  if (!query) return true;
  const q = query.toLowerCase();
  const hit = (v) => lower(v).includes(q);
  if ([site.id, site.name, site.country, site.country_code, site.env].some(hit)) return true;
  if (list(site.species).some(hit)) return true;
  return list(site.hosts).some((h) => hit(h && h.name) || hit(h && h.role)
    || list(h && h.applications).some((a) => hit(a && a.name)));
}

/** The filters a tab starts with. */
export const NO_FILTERS = Object.freeze({ env: 'all', profile: 'all', engine: 'all', query: '' });

/** The sites that pass the filters, in their order. */
export function filterSites(sites, filters) {
  const f = { ...NO_FILTERS, ...(filters || {}) };
  const query = String(f.query ?? '').trim();
  return list(sites).filter((s) => s && (f.env === 'all' || s.env === f.env)
    && (f.profile === 'all' || list(s.profiles).includes(f.profile))
    && (f.engine === 'all' || list(s.engines).includes(f.engine))
    && matches(s, query));
}

/** Whether any filter narrows the sites. */
export function filtering(filters) {
  return filters.env !== 'all' || filters.profile !== 'all' || filters.engine !== 'all' || String(filters.query ?? '').trim() !== '';
}

/** A status dot in its tone, titled with its words. */
export function StatusDot({ status }) {
  return html`<span class=${`status-dot ${statusTone(status)}`} title=${statusWords(status)} role="img" aria-label=${statusWords(status)}></span>`;
}

const GROUPS = [['env', ['all', 'prod', 'preprod', 'lab']], ['profile', ['all', 'prod', 'dev']], ['engine', ['all', 'ov', 'ansible']]];
const figure = (v, otherwise) => (typeof v === 'number' && Number.isFinite(v) ? v : otherwise);

/** The six key figures of an inventory: [name, value, tone]. */
export function keyFigures(data) {
  const s = (data && data.summary) || {};
  const attention = figure(s.attention, 0);
  return [
    ['sites', figure(s.sites, list(data && data.sites).length), ''],
    ['hosts', figure(s.hosts, 0), ''],
    ['healthy', figure(s.healthy, 0), 'ok'],
    ['attention', attention, attention > 0 ? 'warn' : ''],
    ['waves', figure(s.waves, list(data && data.waves).length), ''],
    ['planned', figure(s.planned, 0), 'idle'],
  ];
}

function Figures({ data }) {
  return html`<div class="kpis">${keyFigures(data).map(([name, value, tone]) => html`<div class=${`kpi ${tone}`.trim()} data-kpi=${name}>
    <span class="kpi-value">${value}</span><span class="kpi-label">${t(`sites.kpi.${name}`)}</span></div>`)}</div>`;
}

function Toolbar({ view, setView, filters, setFilters, shown, total }) {
  const put = (name, value) => setFilters((f) => ({ ...f, [name]: value }));
  const viewButton = (name, ico) => html`<button type="button" class="seg" data-key=${`sites-view-${name}`} aria-pressed=${String(view === name)}
    onClick=${() => setView(name)}>${icon(ico)}${t(`sites.view.${name}`)}</button>`;
  return html`<div class="sites-toolbar">
    <div class="row wrap"><div class="segmented" role="group">${viewButton('map', 'network')}${viewButton('matrix', 'table')}</div>
      <input type="search" data-key="sites-search" placeholder=${t('sites.search.placeholder')} aria-label=${t('sites.search.placeholder')}
        value=${filters.query} onInput=${(e) => put('query', e.currentTarget.value)} />
      ${filtering(filters) ? html`<span class="muted" data-showing>${t('sites.filter.showing', { shown, total })}</span>
        <${Button} k="sites-clear" ghost onClick=${() => setFilters({ ...NO_FILTERS })}>${t('sites.filter.clear')}<//>` : null}</div>
    <div class="row wrap">${GROUPS.map(([group, options]) => html`<div class="filter-group" role="group" aria-label=${t(`sites.filter.${group}`)}>
      <span class="muted">${t(`sites.filter.${group}`)}</span>
      ${options.map((o) => html`<button type="button" class="filter-chip" data-filter=${`${group}:${o}`} aria-pressed=${String(filters[group] === o)}
        onClick=${() => put(group, o)}>${t(`sites.${group}.${o}`)}</button>`)}</div>`)}</div>
  </div>`;
}

/** The Sites tab; `initialView` "matrix" opens it on the matrix; `tab` names the tab that shows it, whose lead it reads. */
export function Sites({ initialView, tab }) {
  const lead = tab || 'sites';
  const source = sources.sites;
  const data = source.data.value;
  const [view, setView] = useState(initialView === 'matrix' ? 'matrix' : 'map');
  const [filters, setFilters] = useState({ ...NO_FILTERS });
  const [open, setOpen] = useState(null);
  const [env, setEnv] = useState(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    refresh('sites');
    return every(60000, () => setTick((n) => n + 1));
  }, []);
  const all = list(data && data.sites);
  const site = open ? all.find((s) => s && s.id === open) : null;
  // A site the inventory does not hold is not kept open for a later answer that might.
  useEffect(() => {
    if (open && data && !site) setOpen(null);
  });
  if (env) return html`<${EnvPage} name=${env} onBack=${() => setEnv(null)} />`;
  if (data === undefined) return html`<${Lead} k=${lead} /><${Skeleton} lines=${4} />`;
  if (data === null) return html`<${Lead} k=${lead} /><${ErrorBox} error=${source.error.value} retry=${() => refresh('sites', 0)} />`;
  if (site) {
    return html`<${SiteDetailPage} site=${site} data=${data} onSelect=${setOpen} onBack=${() => setOpen(null)}
      onEnv=${canSee() ? (name) => { setOpen(null); setEnv(name); } : undefined} />`;
  }
  const shown = filterSites(all, filters);
  return html`<${Lead} k=${lead} /><${Figures} data=${data} />
    ${canSee() ? html`<${EnvStrip} onOpen=${setEnv} />` : null}
    <${PendingList} sites=${all} onSelect=${setOpen} />
    <${Toolbar} view=${view} setView=${setView} filters=${filters} setFilters=${setFilters} shown=${shown.length} total=${all.length} />
    ${shown.length === 0 ? html`<${EmptyState} title=${t('sites.empty.title')} text=${t('sites.empty.text')} />`
      : view === 'matrix' ? html`<${SitesMatrix} sites=${shown} onSelect=${setOpen} />`
        : html`<${SitesMap} data=${data} sites=${shown} tick=${tick} onSelect=${setOpen} />`}`;
}

/** The Applications tab: the Sites tab on its matrix. */
export function Applications({ tab }) {
  return html`<${Sites} initialView="matrix" tab=${tab} />`;
}

/** The Sites tab's top-bar extras: where the inventory comes from, Connect, Refresh. */
export function SitesExtra() {
  const data = sources.sites.data.value;
  const known = data != null && typeof data === 'object';
  return html`${known ? html`${data.fleet_source === 'live' ? html`<${Chip} tone="ok" ico="pulse">${t('sites.fleet.live')}<//>`
      : html`<${Chip} tone="idle" ico="info">${t('sites.fleet.static')}<//>`}<${ConnectMachine} data=${data} />` : null}
    <${Button} k="sites-refresh" ico="refresh" onClick=${() => whileBusy('sites-refresh', () => refresh('sites', 0))}>${t('common.refresh')}<//>`;
}
