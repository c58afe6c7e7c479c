// The items of the status line: the PC as a whole, the lab with the VPN switch, the site and the
// updates.
import { html, useEffect, useState } from './lib.js';
import { checkedVm, componentsListing, refresh, setAttention, show, sources, t, tOr, ui } from './store.js';
import { Button, busy, refusedBy } from './kit.js';
import { icon } from './icons.js';
import { OpenAgain, RetrySignIn } from './activity.js';
import { failedBrowserAuth, runningTask, startTask, taskText, waitingBrowser } from './tasks.js';
import { attention as componentsAttention } from './components.js';
import { siteTask } from './overview-session.js';

/** How long a browser sign-in of the VPN counts as waiting or just failed, in seconds. */
export const kBrowserWindow = 600;
const RENEW_REASONS = ['login_ended', 'session_expired', 'needs_login'];
const HERO_TONE = { ok: 'ok', warn: 'warn', info: 'warn', bad: 'bad' };

function Item({ name, tone, label, value, extra, link, control }) {
  return html`<div class="item" data-item=${name}>${tone === 'busy' ? icon('loader', 'spin') : html`<span class=${`dot ${tone}`}></span>`}
    ${label ? html`<span class="label">${label}</span>` : null}<strong>${value}</strong>${extra || null}
    ${link ? html`<a href="#" class="link" data-key=${`status-${name}`} onClick=${(e) => { e.preventDefault(); show(link); }}>${t('task.view')}</a>` : null}
    ${control || null}</div>`;
}

/** The whole PC: the hero's word, the fine checks (those passed, those skipped) and the refresh state. */
export function OverallItem({ hero, fine, passed, skipped, showPassed, onToggle }) {
  const status = sources.status;
  const refreshing = status.checking.value && status.data.value;
  const failedRefresh = status.error.value && status.data.value;
  const beside = html`${refreshing ? html`<span class="note">${t('overview.refreshing')}</span>` : null}
    ${failedRefresh ? html`<span class="note">${t('overview.refresh_failed')} <a href="#" onClick=${(e) => { e.preventDefault(); refresh('status', 0); }}>${t('common.retry')}</a></span>` : null}`;
  if (!hero) {
    if (status.data.value === null) return null;
    return html`<${Item} name="overall" tone="busy" value=${t('overview.checking')} />`;
  }
  return html`<${Item} name="overall" tone=${HERO_TONE[hero.tone] || 'idle'} value=${t(`hero.${hero.key}`)} extra=${html`
    ${fine > 0 ? html`<span class="passed">${icon('check')}${[passed ? t('checks.passed', { n: passed }) : '',
      skipped ? t('checks.skipped', { n: skipped }) : ''].filter(Boolean).join(' · ')}
      <a href="#" class="link" data-key="checks-toggle" aria-expanded=${String(showPassed)}
        onClick=${(e) => { e.preventDefault(); onToggle(); }}>${showPassed ? t('overview.status.hide') : t('task.view')}</a></span>` : null}${beside}`} />`;
}

/** The VPN switch: what the VPN is, never what was asked. */
function VpnSwitch({ vpn }) {
  const on = vpn.state === 'connected';
  const disabled = Boolean(runningTask('vpn_on') || runningTask('vpn_off')) || busy.value.has('vpn-switch');
  if (!on) {
    const renew = RENEW_REASONS.includes(vpn.reason);
    return html`<${Button} k="vpn-switch" primary disabled=${disabled} task=${renew ? 'renew' : 'vpn_on'}
      onClick=${(e) => startTask(renew ? 'renew' : 'vpn_on', {}, { from: e })}>${t(renew ? 'action.vpn_renew' : 'action.vpn_on')}<//>`;
  }
  return html`<label class="switch"><input type="checkbox" role="switch" data-key="vpn-switch" checked aria-label=${t('vpn.switch')}
    disabled=${disabled || Boolean(refusedBy('vpn_off'))} onChange=${(e) => startTask('vpn_off', {}, { from: e })} /><span class="track"></span></label>`;
}

/** The lab: reachable or not, with the VPN switch. */
export function LabItem({ lab }) {
  const vpn = lab.vpn || null;
  const needsLab = lab.needs?.lab || 'unknown';
  const on = vpn?.state === 'connected';
  const waiting = !on ? waitingBrowser(['vpn_on', 'renew'], kBrowserWindow) : null;
  const failed = !on && !waiting ? failedBrowserAuth(['vpn_on', 'renew'], kBrowserWindow) : null;
  let value;
  if (waiting) value = t('vpn.waiting');
  else if (vpn && (!on || needsLab === 'unknown')) value = tOr(`vpn.state.${vpn.state}`, vpn.state);
  else value = t(`lab.${needsLab}`);
  let detail = null;
  if (waiting) detail = t('task.needs_browser');
  else if (failed) detail = t('task.browser_failed');
  else if (needsLab === 'unknown' && vpn && !on) detail = t('lab.unknown_why');
  let tone = 'idle';
  if (needsLab === 'unreachable') tone = 'bad';
  else if (on) tone = 'ok';
  else if (vpn) tone = 'warn';
  else if (needsLab === 'reachable') tone = 'ok';
  let control = null;
  if (waiting) control = html`<${OpenAgain} task=${waiting} /><${RetrySignIn} task=${waiting} />`;
  else if (failed) control = html`<${RetrySignIn} task=${failed} />`;
  else if (vpn) control = html`<${VpnSwitch} vpn=${vpn} />`;
  return html`<${Item} name="lab" tone=${tone} label=${t('overview.status.lab')} value=${value}
    extra=${detail ? html`<span class="note">${detail}</span>` : null} control=${control} />`;
}

/** The person's site. */
export function SiteItem() {
  const listing = sources.site.data.value;
  if (!listing) return null;
  const vm = Array.isArray(listing.vms) ? listing.vms[0] : null;
  let tone;
  let value;
  if (vm) {
    const task = siteTask(vm);
    const v = checkedVm(vm);
    if (task) [tone, value] = ['busy', taskText(task, 'running')];
    else if (!v.running) [tone, value] = ['idle', t('vm.stopped')];
    else if (v.enrolled === false || v.site_warning) [tone, value] = ['warn', t('site.needs_attention')];
    else [tone, value] = ['ok', t('vm.running')];
  } else if (runningTask('vm_create')) [tone, value] = ['busy', t('task.vm_create.running')];
  else [tone, value] = ['idle', t('vm.none')];
  return html`<${Item} name="site" tone=${tone} label=${t('vm.title')} value=${value} link="site" />`;
}

/** Whether updates wait. */
export function UpdatesItem() {
  const [failed, setFailed] = useState(false);
  const listing = ui.components.value;
  useEffect(() => {
    if (!listing) componentsListing(false, false).then((l) => setFailed(l == null));
  }, []);
  useEffect(() => {
    if (listing) setAttention('components', componentsAttention(listing.data), 'info');
  }, [listing]);
  let tone;
  let value;
  if (!listing) [tone, value] = failed ? ['warn', t('updates.error')] : ['busy', t('updates.checking')];
  else if ((Number(listing.data?.pending) || 0) > 0) [tone, value] = ['info', t('updates.ready', { n: Number(listing.data.pending) })];
  else [tone, value] = ['ok', t('updates.none')];
  return html`<${Item} name="updates" tone=${tone} label=${t('updates.title')} value=${value} link="components" />`;
}

