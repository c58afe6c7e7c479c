// The Overview's status card: the line, then only what needs the person, each with its fix.
import { html, useEffect, useState } from './lib.js';
import { caps, endsOn, refresh, setAttention, skew, sources, t, ui } from './store.js';
import { Button, ErrorBox } from './kit.js';
import { icon } from './icons.js';
import { OpenAgain, RetrySignIn } from './activity.js';
import { failedBrowserAuth, startTask, waitingBrowser } from './tasks.js';
import { ConnectGitlab } from './gitlab-connect.js';
import { CheckRow, PRIMARY, primaryWords, runPrimary } from './overview-cards.js';
import { openRecreate } from './site-recreate.js';
import { LabItem, OverallItem, SiteItem, UpdatesItem, kBrowserWindow } from './overview-status.js';

const HERO_ICON = { gitlab: 'key', setup_left: 'wrench', netbird_down: 'globe', vpn_missing: 'globe', vpn_expired: 'key',
  session_expired: 'key', degraded: 'wrench', no_routes: 'alert', update_needed: 'download', unknown: 'help' };

/** The problems and the fine checks of the doctor's answer, in the order of its groups, with
 * how many of the fine ones passed: a skipped check is fine but did not pass. */
export function checksOf(status) {
  const groups = status && Array.isArray(status.groups) ? status.groups : [];
  const fine = groups.flatMap((g) => (Array.isArray(g.ok) ? g.ok : []));
  const passed = fine.filter((c) => c.state === 'ok').length;
  return {
    problems: groups.flatMap((g) => (Array.isArray(g.problems) ? g.problems : [])),
    fine,
    passed,
    skipped: fine.filter((c) => c.state === 'skip').length,
  };
}

function HeroRow({ hero }) {
  if (!hero || hero.key === 'connected' || hero.key === 'attention') return null;
  const s = skew();
  const text = hero.key === 'update_needed' ? t('banner.outdated', { cli: s?.cli || '', app: s?.app || '' }) : t(`hero.${hero.key}.sub`);
  let action = null;
  if (hero.primary === 'connect_gitlab') {
    action = html`<${ConnectGitlab} primary k="primary-connect_gitlab" onConnected=${() => refresh('status', 0)} />`;
  } else if (PRIMARY[hero.primary]) {
    action = html`<${Button} k=${`primary-${hero.primary}`} primary task=${PRIMARY[hero.primary].task} onClick=${(e) => runPrimary(hero.primary, e)}>${primaryWords(hero.primary)}<//>`;
  }
  return html`<li class=${`warning ${hero.tone || 'warn'}`} data-row="hero">${icon(HERO_ICON[hero.key] || 'help')}
    <div class="grow"><strong>${t(`hero.${hero.key}`)}</strong><p>${text}</p></div>${action}</li>`;
}

function VpnEndsRow({ at }) {
  const waiting = waitingBrowser(['renew'], kBrowserWindow);
  const failed = !waiting ? failedBrowserAuth(['renew'], kBrowserWindow) : null;
  const body = waiting ? t('task.needs_browser') : failed ? t('task.browser_failed') : t('tray-note-vpn-ends-body');
  const action = waiting ? html`<${OpenAgain} task=${waiting} /><${RetrySignIn} task=${waiting} />`
    : failed ? html`<${RetrySignIn} task=${failed} />`
      : html`<${Button} k="vpn-renew" primary task="renew" onClick=${(e) => startTask('renew', {}, { from: e })}>${t('tray-button-renew')}<//>`;
  return html`<li class="warning warn" data-row="vpn-ends">${icon('key')}<div class="grow"><strong>${t('tray-note-vpn-ends', { when: endsOn(at) })}</strong>
    <p>${body}</p></div>${action}</li>`;
}

function SiteImageRow() {
  const offer = ui.components.value?.data?.vm_update;
  if (!caps().components || !offer) return null;
  return html`<li class="warning info" data-row="site-image">${icon('download')}<div class="grow"><strong>${t('updates.site_image')}</strong></div>
    <${Button} k="updates-site" onClick=${() => openRecreate(offer.vm)}>${t('action.update_vm')}<//></li>`;
}

/** The status card. */
export function StatusCard({ hero, lab }) {
  const [showPassed, setShowPassed] = useState(false);
  const status = sources.status.data.value;
  const vpnError = sources.vpn.error.value;
  const { problems, fine, passed, skipped } = checksOf(status);
  useEffect(() => {
    if (status) setAttention('overview', problems.length ? String(problems.length) : '', 'warn');
  }, [status]);
  const c = caps();
  const endsAt = status?.needs?.vpn_ends_soon;
  return html`<section class="card status-card"><h2 class="sr">${t('overview.status.title')}</h2>
    <div class="status-line"><${OverallItem} hero=${hero} fine=${fine.length} passed=${passed} skipped=${skipped} showPassed=${showPassed}
      onToggle=${() => setShowPassed(!showPassed)} />${lab ? html`<${LabItem} lab=${lab} />` : null}
      ${c.vm ? html`<${SiteItem} />` : null}${c.components ? html`<${UpdatesItem} />` : null}</div>
    ${vpnError && status && sources.vpn.data.value ? html`<p class="note">${t('overview.refresh_failed')} <a href="#" onClick=${(e) => { e.preventDefault(); refresh('vpn', 0); }}>${t('common.retry')}</a></p>` : null}
    ${status === null ? html`<${ErrorBox} error=${sources.status.error.value} retry=${() => refresh('status', 0)} />` : null}
    <ul class="warnings" data-section="checks"><${HeroRow} hero=${hero} />${endsAt ? html`<${VpnEndsRow} at=${endsAt} />` : null}
      ${problems.map((p) => html`<${CheckRow} c=${p} onGitlab=${() => refresh('status', 0)} />`)}<${SiteImageRow} /></ul>
    <ul class="passed-checks" data-section="passed" hidden=${!showPassed}>${fine.map((p) => html`<${CheckRow} c=${p} />`)}</ul></section>`;
}
