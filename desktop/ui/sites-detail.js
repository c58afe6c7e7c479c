// One site of the inventory on its own page: where it is and when, whom it replicates with, and
// every server with what it runs and the fleet environments it belongs to.
import { html } from './lib.js';
import { t } from './store.js';
import { Button, Chip } from './kit.js';
import { icon } from './icons.js';
import { envName } from './fleet-kit.js';
import { validZone } from './fleet-place.js';
import { formatLocalTime, siteName, StatusDot, statusTone, statusWords } from './sites.js';
import { ApproveButton, Waiting } from './sites-approve.js';

const list = (v) => (Array.isArray(v) ? v : []);
const orDash = (v) => (v != null && v !== '' ? String(v) : '—');

function Links({ title, links, data, onSelect, arrow }) {
  if (!links.length) return null;
  const byId = new Map(list(data && data.sites).map((s) => [s.id, s]));
  return html`<div class="rep-group"><h3>${title}</h3><ul>${links.map(({ other, edge }) => {
    const site = byId.get(other);
    return html`<li><button type="button" class="linkish" data-jump=${other} onClick=${() => onSelect(other)}>${arrow} ${site ? siteName(site) : String(other ?? '')}</button>
      ${edge.kind ? html` <span class="muted">${String(edge.kind)}</span>` : null}
      ${list(edge.databases).map((d) => html` <code class="pill">${String(d)}</code>`)}</li>`;
  })}</ul></div>`;
}

function HostCard({ host, site, onEnv }) {
  const apps = list(host.applications);
  const envs = onEnv ? list(host.environments).filter((e) => typeof e === 'string' && e) : [];
  return html`<div class="card host-card" data-detail-host=${host.name}>
    <div class="row wrap">${icon('server')}<strong>${String(host.name ?? '')}</strong>
      ${host.role ? html`<span class="tag">${String(host.role)}</span>` : null}
      <${Chip} tone=${statusTone(host.status)}>${statusWords(host.status)}<//>
      ${host.in_fleet ? html`<${Chip} tone="info">${t('sites.detail.in_fleet')}<//>` : null}
      ${host.ipv4 ? html`<code>${String(host.ipv4)}</code>` : null}
      ${envs.map((e) => html`<${Button} k=${`host-env-${host.name}-${e}`} ghost onClick=${() => onEnv(e)}>${t('fleet.env.see', { env: envName(e) })}<//>`)}
      ${host.lifecycle === 'pending' ? html`<${ApproveButton} host=${host} site=${site} />` : null}</div>
    ${host.lifecycle === 'pending' ? html`<${Waiting} host=${host} chip=${false} />` : null}
    ${apps.length ? html`<table class="detail-apps"><thead><tr>
        <th scope="col">${t('sites.detail.col.app')}</th><th scope="col">${t('sites.detail.col.engine')}</th>
        <th scope="col">${t('sites.detail.col.installed')}</th><th scope="col">${t('sites.detail.col.wanted')}</th>
        <th scope="col">${t('sites.detail.col.status')}</th></tr></thead>
      <tbody>${apps.map((a) => html`<tr data-app=${a.name}><td><strong>${String(a.name ?? '')}</strong></td>
        <td><span class="mini-pill">${String(a.engine ?? '')}</span></td><td><code>${orDash(a.installed)}</code></td>
        <td><code>${orDash(a.wanted)}</code></td><td><${Chip} tone=${statusTone(a.status)}>${statusWords(a.status)}<//></td></tr>`)}</tbody></table>`
      : html`<p class="muted">${t('sites.detail.no_apps')}</p>`}
  </div>`;
}

/** A site's own page. */
export function SiteDetailPage({ site, data, onSelect, onBack, onEnv }) {
  const replication = list(data && data.replication);
  const upstream = replication.filter((e) => e && e.to === site.id).map((edge) => ({ other: edge.from, edge }));
  const downstream = replication.filter((e) => e && e.from === site.id).map((edge) => ({ other: edge.to, edge }));
  const wave = list(data && data.waves).find((w) => w.id === site.wave);
  const hosts = list(site.hosts);
  const species = list(site.species);
  const where = [];
  if (site.country || site.country_code) where.push(`${String(site.country ?? '')}${site.country_code ? ` (${String(site.country_code)})` : ''}`.trim());
  if (validZone(site.timezone)) where.push(html`${icon('clock')} ${formatLocalTime(site.timezone)} · ${String(site.timezone)}`);
  if (species.length) where.push(`${t('sites.detail.species')}: ${species.map(String).join(', ')}`);
  return html`<div class="subpage-bar"><${Button} k="subpage-back" ghost ico="arrow-left" onClick=${onBack}>${t('sites.back')}<//></div>
    <div class="site-detail" data-detail=${site.id}>
      <div class="env-head"><${StatusDot} status=${site.status} /><h2>${siteName(site)}</h2>
        <span class=${`tag env-${site.env}`}>${String(site.env ?? '')}</span>
        ${site.model ? html`<span class="tag">${String(site.model)}</span>` : null}
        ${wave ? html`<span class="tag" data-wave-tag>${String(wave.label ?? '')}</span>` : null}</div>
      <p class="muted small">${where.map((part, n) => html`${n > 0 ? ' · ' : ''}${part}`)}</p>
      ${upstream.length || downstream.length ? html`<section class="rep" data-section="replication">
        <${Links} title=${t('sites.rep.upstream')} links=${upstream} data=${data} onSelect=${onSelect} arrow="←" />
        <${Links} title=${t('sites.rep.downstream')} links=${downstream} data=${data} onSelect=${onSelect} arrow="→" /></section>` : null}
      <h3>${t('sites.detail.hosts', { n: hosts.length })}</h3>
      ${hosts.map((h) => html`<${HostCard} key=${h.name} host=${h} site=${site} onEnv=${onEnv} />`)}
      <p class="muted small site-future">${icon('info')} ${t('sites.detail.future_deployments')}</p>
    </div>`;
}
