// The Sites map: one column per update wave holding a card per site, and under the columns the
// drawing of the database replication between sites. Hovering or focusing a card shows its blast
// radius: who publishes to it, who subscribes to it; everything else dims.
import { html, useEffect, useLayoutEffect, useRef, useState } from './lib.js';
import { t } from './store.js';
import { formatLocalTime, siteName, statusTone, statusWords, StatusDot } from './sites.js';

const SHORT = { all: 'All', core: 'Core', cloud: 'Cld', preprod: 'Pre', lab: 'Lab', finance: 'Fin', logistics: 'Log', retail: 'Ret' };

/** A host's role in three or four letters for its pill. */
export function shortRole(host) {
  const role = host && typeof host.role === 'string' ? host.role : '';
  if (Object.hasOwn(SHORT, role)) return SHORT[role];
  if (role && role !== 'unassigned') return role.slice(0, 3);
  return String(host && host.name ? host.name : '').slice(0, 6);
}

/** The edges whose two ends are both shown, with each site's upstream and downstream counts. */
export function visibleEdges(replication, ids) {
  const edges = (Array.isArray(replication) ? replication : []).filter((e) => e && ids.has(e.from) && ids.has(e.to));
  const up = new Map();
  const down = new Map();
  for (const e of edges) {
    down.set(e.from, (down.get(e.from) || 0) + 1);
    up.set(e.to, (up.get(e.to) || 0) + 1);
  }
  return { edges, up, down };
}

/** The line from publisher card `a` to subscriber card `b`, as the `d` of a cubic path. */
export function curve(a, b) {
  const ya = a.top + a.height / 2;
  const yb = b.top + b.height / 2;
  if (Math.abs(a.left - b.left) < 40) {
    const x = Math.max(a.right, b.right);
    return `M ${x} ${ya} C ${x + 36} ${ya}, ${x + 36} ${yb}, ${x} ${yb}`;
  }
  const forward = a.left < b.left;
  const x1 = forward ? a.right : a.left;
  const x2 = forward ? b.left : b.right;
  const reach = Math.max(32, 0.45 * Math.abs(x2 - x1));
  const c1 = forward ? x1 + reach : x1 - reach;
  const c2 = forward ? x2 - reach : x2 + reach;
  return `M ${x1} ${ya} C ${c1} ${ya}, ${c2} ${yb}, ${x2} ${yb}`;
}

// Who stands out around the focused site.
function around(edges, focus) {
  const ups = new Set();
  const downs = new Set();
  if (focus) {
    for (const e of edges) {
      if (e.to === focus) ups.add(e.from);
      if (e.from === focus) downs.add(e.to);
    }
  }
  return { ups, downs };
}

function relationOf(id, focus, ring) {
  if (!focus) return 'none';
  if (id === focus) return 'focus';
  if (ring.ups.has(id)) return 'upstream';
  if (ring.downs.has(id)) return 'downstream';
  return 'dim';
}

function edgeKind(e, focus) {
  if (!focus) return 'idle';
  if (e.to === focus) return 'upstream';
  if (e.from === focus) return 'downstream';
  return 'dim';
}

const pill = (text) => html`<span class="mini-pill">${text}</span>`;

function SiteCard({ site, rel, up, down, onSelect, onFocus, onBlur }) {
  const hosts = Array.isArray(site.hosts) ? site.hosts : [];
  const list = (v) => (Array.isArray(v) ? v : []);
  return html`<button type="button" class=${`site-card ${statusTone(site.status)} rel-${rel}`} data-site=${site.id} data-rel=${rel}
      onClick=${() => onSelect(site.id)} onMouseEnter=${() => onFocus(site.id)} onMouseLeave=${() => onBlur(site.id)}
      onFocus=${() => onFocus(site.id)} onBlur=${() => onBlur(site.id)}>
    <span class="site-head"><${StatusDot} status=${site.status} /><strong class="site-name">${siteName(site)}</strong>
      <span class="muted">${String(site.country_code ?? '')}</span><span class="muted site-time">${formatLocalTime(site.timezone)}</span></span>
    <span class="site-tags"><span class=${`tag env-${site.env}`}>${String(site.env ?? '')}</span>
      ${site.model ? html`<span class="tag">${String(site.model)}</span>` : null}
      ${up > 0 ? html`<span class="tag rep-up" title=${t('sites.rep.upstream')}>↑${up}</span>` : null}
      ${down > 0 ? html`<span class="tag rep-down" title=${t('sites.rep.downstream')}>↓${down}</span>` : null}</span>
    <span class="host-pills">${hosts.map((h) => html`<span class=${`host-pill ${statusTone(h.status)}`}
        title=${[h.name, h.role, statusWords(h.status)].filter((p) => p != null && p !== '').join(' · ')}><span class="dot"></span>${shortRole(h)}</span>`)}</span>
    <span class="site-foot">${list(site.profiles).map((p) => pill(String(p).toUpperCase()))}${list(site.engines).map((e) => pill(String(e)))}${list(site.species).map((s) => pill(String(s)))}</span>
  </button>`;
}

function measure(canvas) {
  const origin = canvas.getBoundingClientRect();
  const boxes = {};
  for (const el of canvas.querySelectorAll('[data-site]')) {
    const r = el.getBoundingClientRect();
    const left = r.left - origin.left + canvas.scrollLeft;
    const top = r.top - origin.top + canvas.scrollTop;
    boxes[el.dataset.site] = { left, right: left + r.width, top, height: r.height };
  }
  return { boxes, width: canvas.scrollWidth, height: canvas.scrollHeight };
}

/** The map view of the filtered sites. */
export function SitesMap({ data, sites, tick, onSelect }) {
  const [focused, setFocused] = useState(null);
  const [layout, setLayout] = useState({ boxes: {}, width: 0, height: 0 });
  const [size, setSize] = useState(0);
  const canvas = useRef(null);
  const ids = new Set(sites.map((s) => s.id));
  const { edges, up, down } = visibleEdges(data && data.replication, ids);
  const focus = focused && ids.has(focused) ? focused : null;
  useEffect(() => {
    if (focused && !ids.has(focused)) setFocused(null);
  });
  const waves = (Array.isArray(data && data.waves) ? data.waves : [])
    .map((w) => ({ wave: w, sites: sites.filter((s) => s.wave === w.id) }))
    .filter((c) => c.sites.length > 0);
  const shownKey = waves.map((c) => c.sites.map((s) => s.id).join(',')).join('|');
  useEffect(() => {
    const el = canvas.current;
    if (!el || typeof ResizeObserver !== 'function') return undefined;
    const observer = new ResizeObserver(() => setSize((n) => n + 1));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  useLayoutEffect(() => {
    if (canvas.current) setLayout(measure(canvas.current));
  }, [shownKey, edges.length, size]);
  const onFocus = (id) => setFocused(id);
  const onBlur = (id) => setFocused((now) => (now === id ? null : now));
  const ring = around(edges, focus);
  const focusSite = focus ? sites.find((s) => s.id === focus) : null;
  return html`<div class="sites-map" data-tick=${tick}>
    <div class="map-legend"><span class="legend-line up"></span>${t('sites.legend.upstream')}
      <span class="legend-line down"></span>${t('sites.legend.downstream')}
      <span class="map-readout" aria-live="polite">${focusSite
        ? t('sites.legend.blast', { name: siteName(focusSite), up: up.get(focus) || 0, down: down.get(focus) || 0 }) : t('sites.legend.hint')}</span></div>
    <div class="map-canvas" ref=${canvas}>
      <svg class="map-lines" aria-hidden="true" width=${layout.width} height=${layout.height}>
        ${edges.map((e) => {
          const a = layout.boxes[e.from];
          const b = layout.boxes[e.to];
          if (!a || !b) return null;
          const kind = edgeKind(e, focus);
          return html`<path class=${`edge ${kind}`} data-edge=${`${e.from}>${e.to}`} data-kind=${kind} d=${curve(a, b)} />`;
        })}
      </svg>
      ${waves.map(({ wave, sites: inWave }) => html`<section class="wave" data-wave=${wave.key}>
        <h3 class="wave-head">${String(wave.label ?? '')} <span class="muted">${inWave.length}</span></h3>
        ${inWave.map((s) => html`<${SiteCard} key=${s.id} site=${s} rel=${relationOf(s.id, focus, ring)} up=${up.get(s.id) || 0}
          down=${down.get(s.id) || 0} onSelect=${onSelect} onFocus=${onFocus} onBlur=${onBlur} />`)}
      </section>`)}
    </div>
  </div>`;
}
