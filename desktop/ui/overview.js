// The Overview: what the person works on now and whether this PC works, one section per kept
// answer of the store, each drawn again alone when its answer changes.
import { html, useEffect } from './lib.js';
import { caps, clock, componentsListing, refresh, refreshSite, skew, sources, t } from './store.js';
import { Button } from './kit.js';
import { useTaskEnd, restartApp } from './tasks.js';
import { setHeroSignIn } from './session.js';
import { FinishCard, InstallCard, QuickCard, SetupCard } from './overview-cards.js';
import { CurrentSession } from './overview-session.js';
import { StatusCard } from './overview-warnings.js';
import { WorkspacesCard } from './overview-ws.js';

const RENEW = ['login_ended', 'session_expired', 'needs_login'];

/** Whether the VPN's newer word (not connected) overrides the doctor's "connected". */
export function vpnDown(vpn, status) {
  return Boolean(vpn && vpn.state && vpn.state !== 'connected' && status && status.vpn?.state === 'connected');
}

/** The hero: the doctor's, unless the VPN said otherwise since; else the VPN's early word. */
export function heroOf(vpn, status) {
  if (status && status.hero && !vpnDown(vpn, status)) return status.hero;
  if (!vpn || vpn.state === 'connected') return null;
  // As the tray says: without the VPN program there is nothing to turn on; the repair installs it.
  if (vpn.reason === 'not_installed') return { key: 'vpn_missing', tone: 'warn', primary: 'repair' };
  if (RENEW.includes(vpn.reason)) return { key: 'vpn_expired', tone: 'warn', primary: 'vpn_renew' };
  return { key: 'netbird_down', tone: 'warn', primary: 'vpn_on' };
}

/** What the lab item is given. */
export function labOf(vpn, status) {
  if (vpn) return { vpn, needs: { lab: status?.needs?.lab || 'unknown' } };
  return status || null;
}

function refreshAll(age) {
  const c = caps();
  if (c.components) componentsListing(age === 0, false);
  if (c.vpn) refresh('vpn', age);
  refresh('status', age);
  if (c.vm) refreshSite(age);
  if (c.ws) refresh('ws', age);
  if (c.setup_plan) refresh('setup_plan', age);
  refresh('quick', age === 0 ? 0 : 300);
}

/** Which sections a finished task changed. */
export function afterTask(kind, c) {
  const asks = [];
  if (kind === 'local' || kind === 'site_copy' || kind === 'ws_open' || kind === 'components_update') return asks;
  if (kind.startsWith('vm_')) return c.vm ? ['site', 'site_check'] : asks;
  if (kind === 'ws_start' && c.ws) asks.push('ws');
  if (kind === 'setup' && c.setup_plan) asks.push('setup_plan');
  if (c.vpn) asks.push('vpn');
  asks.push('status');
  return asks;
}

function currentHero() {
  return heroOf(sources.vpn.data.value, sources.status.data.value);
}
setHeroSignIn(() => currentHero()?.primary === 'sign_in');

function StatusSection() {
  const vpn = sources.vpn.data.value;
  const status = sources.status.data.value;
  return html`<${StatusCard} hero=${heroOf(vpn, status)} lab=${labOf(vpn, status)} />`;
}

function SessionSection() {
  const stale = sources.site.stale.value;
  return html`<div data-section="session" inert=${stale} aria-busy=${stale ? 'true' : 'false'}><${CurrentSession} /></div>`;
}

/** The Overview page. */
export function Overview() {
  const missing = skew()?.state === 'missing';
  useEffect(() => {
    if (!missing) refreshAll(undefined);
  }, []);
  useTaskEnd((task) => {
    if (missing) return;
    for (const name of afterTask(task.kind, caps())) refresh(name, 0);
  });
  if (missing) return html`<${InstallCard} skew=${skew()} onCheck=${() => restartApp()} />`;
  const c = caps();
  return html`<div class="overview">
    <div data-section="setup"><${SetupCard} /></div>
    ${c.vm ? html`<${SessionSection} />` : null}
    <div data-section="status"><${StatusSection} /></div>
    ${c.setup_plan ? html`<div data-section="finish"><${FinishCard} plan=${sources.setup_plan.data.value} /></div>` : null}
    ${c.ws ? html`<div data-section="workspaces"><${WorkspacesCard} /></div>` : null}
    <div data-section="quick"><${QuickCard} r=${sources.quick.data.value} /></div></div>`;
}

/** The Overview's top-bar extra: when the doctor answered, and Check again. */
export function OverviewExtra() {
  if (skew()?.state === 'missing' || !sources.status.data.value) return null;
  return html`<span class="note">${t('status.checked', { time: clock(new Date(sources.status.at.value)) })}</span>
    <${Button} k="check-again" ghost ico="refresh" label=${t('status.check_again')} title=${t('status.check_again')}
      onClick=${() => refreshAll(0)} />`;
}

