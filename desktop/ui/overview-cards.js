// The Overview's smaller cards and the pieces other cards share: the primary actions, the row of
// one check, things to finish, quick actions, the last setup result and the install card.
import { html } from './lib.js';
import { call, caps, t, tOr, ui, until } from './store.js';
import { Button, Chip } from './kit.js';
import { icon } from './icons.js';
import { startTask, titleArgs } from './tasks.js';
import { CheckDetail, ConnectGitlab, checkSummary, needsGitlab } from './gitlab-connect.js';
import { RestartPc, needsRestart } from './restart-pc.js';
import { openRecreate } from './site-recreate.js';
import { signInWords } from './session.js';

/** The primary actions: their words and the task that runs each (the wizard for `setup`). */
export const PRIMARY = {
  update: { words: 'action.update_tavrel', task: 'update' },
  vpn_on: { words: 'action.vpn_on', task: 'vpn_on' },
  sign_in: { words: 'action.sign_in', task: 'sign_in' },
  repair: { words: 'action.repair_all', task: 'repair' },
  setup: { words: 'action.setup', task: null },
  vpn_renew: { words: 'action.vpn_renew', task: 'renew' },
};

const CHECK_ACTIONS = { session: 'sign_in', netbird_connected: 'vpn_on', netbird_session: 'vpn_on', setup: 'setup' };

const DOT = { ok: 'ok', warn: 'warn', fail: 'bad' };

/** Opens the setup wizard in its own window. */
export function continueSetup() {
  return call('open_setup', {});
}

/** The words of a primary action. */
export function primaryWords(name) {
  return name === 'sign_in' ? signInWords() : t(PRIMARY[name].words);
}

/** Runs a primary action; the control that asked waits until its task ends. */
export function runPrimary(name, event) {
  const p = PRIMARY[name];
  if (!p) return null;
  if (!p.task) return continueSetup();
  return startTask(p.task, {}, { from: event });
}

/** One diagnostic check with the action that fixes it. */
export function CheckRow({ c, onGitlab }) {
  const id = c.id || c.key;
  const primary = c.state !== 'ok' ? CHECK_ACTIONS[id] : null;
  let control = null;
  if (needsGitlab(c)) control = html`<${ConnectGitlab} onConnected=${onGitlab} />`;
  else if (needsRestart(c)) control = html`<${RestartPc} k=${`check-${id}`} />`;
  else if (primary) control = html`<${Button} k=${`check-${id}`} task=${PRIMARY[primary]?.task} onClick=${(e) => runPrimary(primary, e)}>${primaryWords(primary)}<//>`;
  else if (id === 'site' && c.state === 'fail' && caps().vm) {
    control = html`<${Button} k="check-site-recreate" onClick=${() => openRecreate(null)}>${t('site.recreate')}<//>`;
  }
  const ends = c.expires_at && c.state !== 'fail' ? ` (${t('time.ends', { when: until(c.expires_at) })})` : '';
  const hint = c.state !== 'ok' && !control ? tOr(`check.hint.${id}`, '') : '';
  return html`<li class="check" data-check=${id}><span class=${`dot ${DOT[c.state] || 'idle'}`}
    title=${tOr(`check.state.${c.state}`, c.state)}></span><div class="grow"><strong>${tOr(`check.${id}`, id)}</strong>
    <p>${checkSummary(c)}${ends}</p>${hint ? html`<p class="note">${hint}</p>` : null}<${CheckDetail} check=${c} /></div>${control}</li>`;
}

const STEP_ICON = { needs_admin: 'lock', needs_browser: 'globe', needs_reboot: 'power' };

/** Things to finish on this PC, from the setup plan. */
export function FinishCard({ plan }) {
  if (!plan || plan.done || !Array.isArray(plan.left) || !plan.left.length) return null;
  return html`<section class="card finish"><header class="row"><h2>${t('finish.title')}</h2><${Chip} tone="info">${plan.left.length}<//>
    <${Button} k="finish-continue" onClick=${continueSetup}>${t('finish.continue')}<//></header>
    <ul>${plan.left.map((step) => {
      const parts = [tOr(`setup.state.${step.state}`, '')];
      if (typeof step.est_seconds === 'number') parts.push(t('finish.about', { n: Math.max(1, Math.round(step.est_seconds / 60)) }));
      return html`<li class="row">${icon(STEP_ICON[step.state] || 'wrench')}<div><strong>${tOr(`setup.step.${step.name}`, step.name)}</strong>
        <p class="note">${parts.filter(Boolean).join(' · ')}</p></div></li>`;
    })}</ul></section>`;
}

/** The quick actions. */
export function QuickCard({ r }) {
  const actions = r && Array.isArray(r.actions) ? r.actions : [];
  if (!actions.length) return null;
  return html`<section class="card quick"><h2>${t('quick.title')}</h2><div class="row wrap">${actions.map((a) => html`<${Button}
    k=${`quick-${a.kind}`} task=${a.kind} ico=${a.kind === 'site_copy' ? 'copy' : a.kind === 'ws_open' ? 'ws' : undefined}
    onClick=${(e) => startTask(a.kind, a.args || {}, { from: e })}>${t(`quick.${a.kind}`, titleArgs({ kind: a.kind, args: a.args }))}<//>`)}</div></section>`;
}

/** The result of the last setup run, until dismissed. */
export function SetupCard() {
  const r = ui.setupResult.value;
  if (!r) return null;
  const commands = Array.isArray(r.commands) ? r.commands : [];
  const admin = Array.isArray(r.admin) ? r.admin : [];
  return html`<section class=${`card setup ${r.ok ? 'ok' : 'warn'}`}><header class="row"><h2>${t(r.ok ? 'setup.done' : 'setup.needs_you')}</h2>
    <${Button} k="setup-dismiss" ghost onClick=${() => { ui.setupResult.value = null; }}>${t('common.dismiss')}<//></header>
    ${!r.ok ? html`<p class="lead">${commands.length ? t('setup.needs_terminal') : r.error || ''}</p>` : null}
    ${admin.length ? html`<h3>${t('setup.admin_steps')}</h3><ul>${admin.map((a) => html`<li><strong>${tOr(`setup.step.${a.id}`, a.id)}</strong>${a.reason
      ? ` — ${a.reason}` : ''}${a.done ? html` <${Chip} tone="ok">${t('setup.step_done')}<//>` : null}</li>`)}</ul>` : null}
    ${commands.length ? html`<p>${t('setup.run_these')}</p><${Button} k="setup-continue" primary onClick=${continueSetup}>${t('finish.continue')}<//>` : null}</section>`;
}

/** The card in place of the Overview while the command-line program is missing. */
export function InstallCard({ skew, onCheck }) {
  const portal = ui.portal.value;
  return html`<section class="card install"><h2>${t('install.title')}</h2><p>${t('install.explain')}</p>
    ${!portal ? html`<p>${t('install.no_portal')}</p>` : null}
    <div class="row">${portal ? html`<${Button} k="install-open" primary ico="ext" onClick=${() => call('open_url', { url: portal })}>${t('install.open')}<//>` : null}
    <${Button} k="install-check" ico="refresh" onClick=${onCheck}>${t('status.check_again')}<//></div>
    <p class="note">${t('install.why', { why: skew?.why || '' })}</p></section>`;
}
