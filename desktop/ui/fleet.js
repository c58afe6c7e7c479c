// The fleet's environments and one environment's page: what waits and runs, the servers by site
// with what each runs, and the actions the portal allows on each. Healthy is quiet: a server
// shows its state only when it is not ok, an environment its last result only when it failed.
import { html, useEffect, useState } from './lib.js';
import { call, show, t, tOr, ui, when } from './store.js';
import { Button, Chip, EmptyState, ErrorBox, Lead, Skeleton, useAnswer } from './kit.js';
import { MoreMenu } from './menu.js';
import { icon } from './icons.js';
import { every } from './pace.js';
import { envName, FleetProblems, Schedule, sentence, ServerState, StateChip, Waiting, may } from './fleet-kit.js';
import { hourWords, zoneOf } from './fleet-time.js';
import { ChangeDialog } from './fleet-plan.js';
import { KindDialog } from './fleet-server.js';
import { ChangePage } from './fleet-change.js';
import { Agenda, useCalendar } from './fleet-agenda.js';
import { countryName, EditPlace, PlacePage, PlacesSection, validZone } from './fleet-place.js';

const WAITING = ['awaiting_approval', 'approved', 'running'];
const ENDED = ['done', 'failed', 'rejected', 'cancelled', 'expired'];
const RISK_TONES = { low: 'ok', medium: 'warn', high: 'bad' };

/** A label given by language: the page's, else English, else `otherwise`. */
export function labelOf(label, otherwise) {
  if (typeof label === 'string' && label) return label;
  if (label && typeof label === 'object') {
    const mine = label[ui.lang.value];
    if (typeof mine === 'string' && mine) return mine;
    if (typeof label.en === 'string' && label.en) return label.en;
  }
  return otherwise ?? '';
}

/** Environments by `order`, those without one last, ties by name in the page's collation. */
export function sortEnvs(envs) {
  const collator = new Intl.Collator(ui.lang.value || 'en');
  const rank = (e) => (typeof e.order === 'number' ? e.order : Infinity);
  return [...(Array.isArray(envs) ? envs : [])].sort((a, b) => {
    const ra = rank(a);
    const rb = rank(b);
    if (ra !== rb) return ra < rb ? -1 : 1;
    return collator.compare(String(a.name ?? ''), String(b.name ?? ''));
  });
}

/** An environment row's state: its words, tone and whether its last result failed. */
export function envState(env) {
  if (env.connected === false) return { words: t('fleet.defined.status'), tone: 'idle' };
  const last = env.last_result;
  if (last && last.ok === false) return { words: `${t('fleet.envs.state.failed')} · ${when(last.at)}`, tone: 'bad', failed: true };
  if (!last || last.ok !== true) return { words: t('fleet.envs.state.no_change'), tone: 'idle' };
  return { words: t('fleet.envs.state.up_to_date'), tone: 'ok' };
}

function approvalLine(env) {
  return env.needs_approvals ? t('fleet.env.approval') : t('fleet.env.no_approval');
}

function RiskLabel({ risk }) {
  if (!risk) return null;
  return html`<span class=${`risk ${RISK_TONES[risk] || 'idle'}`}>${tOr(`fleet.envs.risk.${risk}`, String(risk))}</span>`;
}

function EnvRow({ env, onOpen }) {
  const state = envState(env);
  const pending = Number(env.pending_changes) || 0;
  const tint = env.last_result && env.last_result.ok === false ? 'bad' : pending > 0 ? 'warn' : '';
  const counts = env.servers ? t('fleet.env.counts', { servers: Number(env.servers), applications: Number(env.applications) || 0 })
    : t('fleet.envs.state.no_servers');
  return html`<button type="button" class=${`env-row ${tint}`.trim()} data-env=${env.name} data-risk=${env.risk}
      data-key=${`env-${env.name}`} onClick=${() => onOpen(env.name)}>
    <strong class="env-name">${labelOf(env.label, env.name)}</strong>
    <${RiskLabel} risk=${env.risk} />
    <span class="env-counts">${counts}</span>
    <span class="env-approval">${approvalLine(env)}</span>
    <span class=${`env-state ${state.tone}`} data-env-last=${state.failed ? 'failed' : undefined}>${state.words}</span>
    ${pending > 0 ? html`<${Chip} tone="warn">${t('fleet.env.pending', { n: pending })}<//>` : null}
  </button>`;
}

function EnvRows({ envs, onOpen }) {
  return html`<div class="env-rows">${sortEnvs(envs).map((e) => html`<${EnvRow} key=${e.name} env=${e} onOpen=${onOpen} />`)}</div>`;
}

/** The strip of environments on the Sites tab. */
export function EnvStrip({ onOpen }) {
  const [data, error, ask] = useAnswer(() => call('fleet_envs', {}));
  if (data === undefined) return html`<${Skeleton} lines=${1} />`;
  if (data === null) return html`<${ErrorBox} error=${error} retry=${() => ask()} />`;
  const envs = Array.isArray(data.environments) ? data.environments : [];
  const problems = Array.isArray(data.problems) ? data.problems : [];
  if (!envs.length && !problems.length) return null;
  return html`<section data-section="fleet-envs"><h2>${t('fleet.envs.title')}</h2>
    <${FleetProblems} problems=${problems} /><${EnvRows} envs=${envs} onOpen=${onOpen} /></section>`;
}

/** The Environments tab, and the Changes tab that shows it under its own lead. */
export function Environments({ tab }) {
  const lead = tab || 'environments';
  const [open, setOpen] = useState(null);
  const [place, setPlace] = useState(null);
  const [data, error, ask] = useAnswer(() => call('fleet_envs', {}));
  if (place) {
    const id = typeof place === 'string' ? place : place.id;
    return html`<${PlacePage} id=${id} place=${typeof place === 'object' ? place : null} onBack=${() => setPlace(null)} />`;
  }
  if (open) return html`<${EnvPage} name=${open} onBack=${() => { setOpen(null); ask(); }} />`;
  if (data === undefined) return html`<${Lead} k=${lead} /><${Skeleton} lines=${3} />`;
  if (data === null) return html`<${Lead} k=${lead} /><${ErrorBox} message=${error || t('fleet.envs.error.next')} />`;
  const envs = Array.isArray(data.environments) ? data.environments : [];
  return html`<${Lead} k=${lead} /><${FleetProblems} problems=${data.problems} />
    ${envs.length ? html`<${EnvRows} envs=${envs} onOpen=${setOpen} />`
      : html`<${EmptyState} title=${t('fleet.envs.none')} text=${t('fleet.envs.none_next')}>
          <${Button} k="envs-retry" ico="refresh" onClick=${() => ask()}>${t('fleet.envs.retry')}<//><//>`}
    <${PlacesSection} onOpen=${setPlace} />`;
}

function Soon({ words }) {
  return html`<${Lead} k=${words} /><${EmptyState} title=${t(`${words}.soon.title`)} text=${t(`${words}.soon.body`)}>
    <${Button} k="go-environments" onClick=${() => show('environments')}>${t('operate.go_environments')}<//><//>`;
}

/** The Profiles tab, until profiles come. */
export function Profiles() {
  return html`<${Soon} words="profiles" />`;
}

/** The Fleet settings tab, until its settings come. */
export function FleetSettings() {
  return html`<${Soon} words="fleet_settings" />`;
}

/** Whether every application of a server has its updates paused (and it has some). */
export function inMaintenance(server) {
  const apps = Array.isArray(server.applications) ? server.applications : [];
  const paused = Array.isArray(server.paused) ? server.paused : [];
  return apps.length > 0 && apps.every((a) => paused.includes(a.name));
}

const leaving = (server) => server.state === 'retiring' || server.state === 'retired';

/** What an application's menu offers, each item only when the server's `actions` allow it. */
export function appItems(server, app) {
  const s = server.name;
  const a = app.name;
  const paused = Array.isArray(server.paused) && server.paused.includes(a);
  const servers = [s];
  const items = [];
  if (may(server, 'deploy')) items.push({ label: t('fleet.app.deploy'), k: `deploy-${s}-${a}`, preset: { kind: 'deploy', application: a, servers } });
  if (may(server, 'back')) items.push({ label: t('fleet.back.button'), k: `back-${s}-${a}`, preset: { kind: 'back', application: a, servers } });
  if (paused && may(server, 'resume')) items.push({ label: t('fleet.app.resume'), k: `resume-${s}-${a}`, preset: { kind: 'resume', applications: [{ name: a }], servers } });
  if (!paused && may(server, 'pause')) items.push({ label: t('fleet.app.pause'), k: `pause-${s}-${a}`, preset: { kind: 'pause', applications: [{ name: a }], servers } });
  if (may(server, 'remove')) items.push({ label: t('fleet.app.remove'), k: `remove-${s}-${a}`, danger: true, preset: { kind: 'remove', applications: [{ name: a }], servers } });
  return items;
}

/** The card's buttons, its menu and its leaving block, each only when the `actions` allow it. */
export function serverItems(server) {
  const s = server.name;
  const servers = [s];
  const maint = inMaintenance(server);
  const some = Array.isArray(server.applications) && server.applications.length > 0;
  const card = [];
  const menu = [];
  const leave = [];
  if (leaving(server)) {
    if (may(server, 'unretire')) leave.push({ label: t('fleet.server.unretire'), k: `unretire-${s}`, preset: { kind: 'unretire', servers } });
    if (may(server, 'forget')) leave.push({ label: t('fleet.server.forget'), k: `forget-${s}`, primary: true, preset: { kind: 'forget', servers } });
    return { card, menu, leave };
  }
  if (may(server, 'add')) card.push({ label: t('fleet.server.add'), k: `add-${s}`, ico: 'plus', preset: { kind: 'add', applications: [], servers } });
  if (may(server, 'pause') && !maint && some) card.push({ label: t('fleet.server.maintenance'), k: `maintenance-${s}`, preset: { kind: 'pause', applications: [], servers } });
  if (may(server, 'resume') && maint) card.push({ label: t('fleet.server.resume'), k: `resume-${s}`, preset: { kind: 'resume', applications: [], servers } });
  if (may(server, 'role')) menu.push({ label: t('fleet.server.change_role'), k: `role-${s}`, preset: { kind: 'role', applications: [], servers } });
  if (may(server, 'retire')) menu.push({ label: t('fleet.server.retire'), k: `retire-${s}`, danger: true, preset: { kind: 'retire', servers } });
  return { card, menu, leave };
}

const withAsk = (items, onAsk) => items.map((i) => ({ ...i, onClick: () => onAsk(i.preset) }));

function AppLine({ server, app, maint, onAsk }) {
  const gone = app.desired_version != null && app.desired_version !== '' && app.desired_version !== app.version;
  const unseen = !app.version && (server.state === 'unobserved' || server.state === 'unreachable');
  const paused = Array.isArray(server.paused) && server.paused.includes(app.name);
  const items = appItems(server, app);
  return html`<li class="app-line" data-app=${app.name}><span>${app.name}</span> <code>${app.version || '—'}</code>
    ${gone ? html`<${Chip} tone="warn">${t(unseen ? 'fleet.app.desired' : 'fleet.app.going', { version: String(app.desired_version) })}<//>` : null}
    ${paused && !maint ? html`<${Chip} tone="idle">${t('fleet.server.paused')}<//>` : null}
    ${items.length ? html`<${MoreMenu} k=${`app-more-${server.name}-${app.name}`} label=${t('fleet.app.more', { app: app.name })} items=${withAsk(items, onAsk)} />` : null}
  </li>`;
}

function ServerCard({ server, onAsk }) {
  const maint = inMaintenance(server);
  const apps = Array.isArray(server.applications) ? server.applications : [];
  const { card, menu, leave } = serverItems(server);
  const out = leaving(server);
  return html`<div class="card server" data-server=${server.name}>
    <div class="server-head">${icon('server')}<strong>${server.name}</strong><${ServerState} state=${server.state} />
      ${server.role ? html`<span class="muted">${t('fleet.server.role', { role: String(server.role) })}</span>` : null}
      ${maint ? html`<${Chip} tone="info">${t('fleet.server.in_maintenance')}<//>` : null}
      ${server.reboot_pending ? html`<${Chip} tone="warn">${t('fleet.server.reboot_pending')}<//>` : null}
      ${!out && menu.length ? html`<${MoreMenu} k=${`server-more-${server.name}`} label=${t('fleet.server.more', { server: server.name })} items=${withAsk(menu, onAsk)} />` : null}
    </div>
    ${out ? null : apps.length ? html`<ul class="apps">${apps.map((a) => html`<${AppLine} key=${a.name} server=${server} app=${a} maint=${maint} onAsk=${onAsk} />`)}</ul>`
      : html`<p class="muted" data-nothing>${t('fleet.server.nothing')}</p>`}
    ${out ? html`<div class="leaving" data-leaving=${server.state}><p>${t(server.state === 'retired' ? 'fleet.server.retired_lead' : 'fleet.server.retiring_lead')}</p>
        ${leave.map((i) => html`<${Button} k=${i.k} primary=${i.primary} onClick=${() => onAsk(i.preset)}>${i.label}<//>`)}</div>`
      : card.length ? html`<div class="row server-actions">${card.map((i) => html`<${Button} k=${i.k} ico=${i.ico} onClick=${() => onAsk(i.preset)}>${i.label}<//>`)}</div>` : null}
  </div>`;
}

/** Servers grouped by a key, groups in the order their first server comes. */
export function groupBy(servers, keyOf) {
  const groups = new Map();
  for (const s of Array.isArray(servers) ? servers : []) {
    const k = keyOf(s) ?? '';
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(s);
  }
  return [...groups.entries()];
}

function ChangeRow({ c, zone, onOpen }) {
  const by = t('fleet.change.by', { who: String(c.requested_by ?? ''), when: when(c.requested_at) });
  return html`<li class="change-row" data-change=${c.id}><${StateChip} state=${c.state} /> <span>${sentence(c, zone)} · ${by}</span>
    ${c.schedule || c.waiting ? html`<div class="change-when"><${Schedule} c=${c} zone=${zone} /><${Waiting} c=${c} zone=${zone} /></div>` : null}
    <${Button} k=${`change-open-${c.id}`} ghost onClick=${() => onOpen(c.id)}>${t('fleet.change.see')}<//></li>`;
}

function DefinedEnv({ card, now, onPlace }) {
  const servers = Array.isArray(card.servers) ? card.servers : [];
  const placeIds = new Set(servers.map((s) => s.place && s.place.id).filter(Boolean));
  const nServers = servers.length;
  const summary = t('fleet.defined.summary', {
    servers: t(nServers === 1 ? 'fleet.defined.one_server' : 'fleet.defined.many_servers', { n: nServers }),
    places: t(placeIds.size === 1 ? 'fleet.defined.one_place' : 'fleet.defined.many_places', { n: placeIds.size }),
  });
  const groups = groupBy(servers, (s) => (s.place && s.place.id) || '');
  const ordered = [...groups.filter(([k]) => k), ...groups.filter(([k]) => !k)];
  return html`<div class="env-head"><h2>${envName(card.name, labelOf(card.label, card.name))}</h2><${RiskLabel} risk=${card.risk} />
      <${Button} k="defined-connect" primary onClick=${() => show('sites')}>${t('fleet.defined.connect')}<//></div>
    <p>${summary}</p><p class="muted">${t(card.needs_approvals ? 'fleet.defined.approval' : 'fleet.defined.no_approval')}</p>
    <${FleetProblems} problems=${card.problems} />
    <h3>${t('fleet.defined.servers')}</h3>
    ${ordered.map(([id, list]) => {
      const place = id ? list[0].place : null;
      const zone = place && validZone(place.time_zone) ? place.time_zone : '';
      const bits = [];
      if (place && place.country) bits.push(countryName(place.country));
      if (zone) bits.push(hourWords(now, zone), zone);
      bits.push(String(list.length));
      return html`<section class="defined-group" data-place=${id || undefined}>
        <h4>${place ? labelOf(place.label, id) : t('fleet.defined.no_place')}<span class="muted">${bits.map((b) => ` · ${b}`).join('')}</span>
          ${id ? html` <${EditPlace} id=${id} placeName=${labelOf(place.label, id)} onOpen=${onPlace} />` : null}</h4>
        <ul class="defined-list">${list.map((s) => html`<${DefinedServer} server=${s} />`)}</ul></section>`;
    })}`;
}

function DefinedServer({ server }) {
  const seconds = server.second_instance && typeof server.second_instance === 'object' ? server.second_instance : {};
  const names = [];
  for (const a of Array.isArray(server.applications) ? server.applications : []) if (a && a.name && !names.includes(a.name)) names.push(a.name);
  for (const n of Object.keys(seconds)) if (!names.includes(n)) names.push(n);
  const label = typeof server.label === 'string' && server.label && server.label !== server.name ? server.label : '';
  return html`<li data-server=${server.name}><strong>${server.name}</strong>${label ? ` · ${label}` : ''}
    ${server.role ? html`<span class="chip idle" title=${t('fleet.defined.role')}>${icon('layers')}${String(server.role)}</span>` : null}
    ${server.mirrors ? html`<span class="muted">${t('fleet.defined.copy_of', { place: labelOf(server.mirrors.label, server.mirrors.id) })}</span>` : null}
    ${names.map((n) => html`<${Chip} tone="idle">${seconds[n] ? `${n} · ${seconds[n]}` : n}<//>`)}</li>`;
}

/** One environment's page. */
export function EnvPage({ name, onBack }) {
  const [card, error, askCard] = useAnswer(() => call('fleet_env', { env: name }));
  const [calendar, calError, askCal] = useCalendar(name);
  const cal = calendar || false;
  const ask = () => { askCard(); askCal(); };
  const [now, setNow] = useState(Date.now());
  const [asked, setAsked] = useState(null);
  const [change, setChange] = useState(null);
  const [placeId, setPlace] = useState(null);
  useEffect(() => every(60000, () => setNow(Date.now())), []);
  const bar = html`<div class="subpage-bar"><${Button} k="subpage-back" ghost onClick=${onBack}>${t('sites.back')}<//></div>`;
  if (change != null) {
    const label = card ? envName(card.name, labelOf(card.label, card.name)) : name;
    return html`<${ChangePage} key=${change} env=${name} id=${change} label=${label} cal=${cal} onOpen=${setChange}
      onBack=${() => { setChange(null); ask(); }} />`;
  }
  if (placeId != null) {
    const back = t('fleet.back_to', { env: card ? envName(card.name, labelOf(card.label, card.name)) : name });
    return html`<${PlacePage} id=${placeId} backLabel=${back} onBack=${() => { setPlace(null); ask(); }} />`;
  }
  if (card === undefined) return html`${bar}<${Skeleton} lines=${4} />`;
  if (card === null) return html`${bar}<${ErrorBox} error=${error} retry=${() => ask()} />`;
  if (card.connected === false) return html`${bar}<${DefinedEnv} card=${card} now=${now} onPlace=${setPlace} />`;
  const changes = Array.isArray(card.changes) ? card.changes : [];
  const waiting = changes.filter((c) => WAITING.includes(c.state));
  const ended = changes.filter((c) => ENDED.includes(c.state));
  const zone = cal ? zoneOf(cal) : undefined;
  const onAsk = (preset) => setAsked(preset);
  const onOpen = (id) => setChange(id);
  return html`${bar}<div class="env-head"><h2>${envName(card.name, labelOf(card.label, card.name))}</h2>
      ${card.can_request ? html`<${Button} k="env-deploy" primary ico="play" onClick=${() => onAsk({ kind: 'deploy' })}>${t('fleet.deploy.button')}<//>` : null}
      <span class="muted">${approvalLine(card)}</span></div>
    <${FleetProblems} problems=${card.problems} />
    ${waiting.length ? html`<section data-section="fleet-waiting"><h3>${t('fleet.waiting.title', { n: waiting.length })}</h3>
      <ul class="changes">${waiting.map((c) => html`<${ChangeRow} key=${c.id} c=${c} zone=${zone} onOpen=${onOpen} />`)}</ul></section>` : null}
    <${Agenda} env=${name} cal=${calendar} error=${calError} retry=${() => askCal()} onOpen=${onOpen} onChanged=${ask} />
    ${groupBy(card.servers, (s) => s.site || '').map(([site, list]) => html`<section class="site-group" data-site=${site || undefined}>
      <h3>${site || t('fleet.site.none')}</h3>${list.map((s) => html`<${ServerCard} key=${s.name} server=${s} onAsk=${onAsk} />`)}</section>`)}
    ${ended.length ? html`<section data-section="fleet-recent"><h3>${t('fleet.recent.title')}</h3>
      <ul class="changes">${ended.map((c) => html`<${ChangeRow} key=${c.id} c=${c} onOpen=${onOpen} />`)}</ul></section>` : null}
    ${asked ? html`<${asked.kind === 'deploy' ? ChangeDialog : KindDialog} env=${name} card=${card} preset=${asked} cal=${cal}
      onClose=${() => setAsked(null)} onAsked=${(c) => { setAsked(null); if (c && c.id != null) setChange(c.id); else ask(); }} />` : null}`;
}
