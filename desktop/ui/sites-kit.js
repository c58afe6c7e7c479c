// What the Sites views share: a status's tone and words, a site's name, a zone's local time, the
// filters over the inventory, and the portal's onboarding refusals in the page's words.
import { html } from './lib.js';
import { failure, has, t, tOr } from './store.js';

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

/** A refusal of the onboarding commands in plain words. */
export function onboardWords(r) {
  const code = r && typeof r.code === 'string' ? r.code : '';
  if (code && has(`sites.onboard.error.${code}`)) return t(`sites.onboard.error.${code}`);
  if (r && typeof r.error === 'string' && r.error) return r.error;
  return failure() || '';
}

/** A link of an answer that may be opened: https only. */
export function httpsLink(url) {
  return typeof url === 'string' && /^https:\/\/[^\s]+$/iu.test(url);
}
