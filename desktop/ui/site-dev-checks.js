// The Checks tab of the Develop page: the doctor's checks and the product's dependencies in the
// page's words, how many need the person, and which checks keep Start unavailable and why.
import { html } from './lib.js';
import { has, t } from './store.js';
import { Chip, safeTaskDetail } from './kit.js';
import { icon } from './icons.js';
import { RestartPc } from './restart-pc.js';
import { checkBlocks, canSupervise, devMode } from './site-dev-warmup.js';
import { FixButton, UNFINISHED, fixOf } from './site-dev-fix.js';

export { checkBlocks, canSupervise };

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const list = (v) => (Array.isArray(v) ? v.filter(isObject) : []);
const text = (v) => (typeof v === 'string' ? v : '');
const after = (id, prefix) => (typeof id === 'string' && id.startsWith(prefix) ? id.slice(prefix.length) : null);

/** The way of working the report names. */
export const modeOf = devMode;

/** A check's name in the page's words. */
export function devCheckLabel(id) {
  const tool = after(id, 'toolchain:');
  if (tool !== null) return t('site.dev.check.toolchain', { tool });
  const app = after(id, 'depends_on:');
  if (app !== null) return t('site.dev.check.depends_on', { app });
  const key = `site.dev.check.${text(id)}`;
  return text(id) && has(key) ? t(key) : text(id);
}

/** The state of a dependency: own_run, healthy, starting, down or unknown. */
export function depState(dep) {
  if (dep.own_run) return 'own_run';
  if (dep.healthy === true) return 'healthy';
  if (dep.starting) return 'starting';
  if (dep.healthy === false) return 'down';
  return 'unknown';
}

/** How many checks and dependencies need the person. */
export function attentionOf(doctor) {
  if (!isObject(doctor)) return 0;
  const checks = list(doctor.checks).filter((c) => c.ok !== true && c.automatic !== true).length;
  const deps = list(doctor.depends_on).filter((d) => !['own_run', 'healthy'].includes(depState(d))).length;
  return checks + deps;
}

/** What a check says of itself, or null. */
export function checkStatus(check) {
  const id = text(check.id);
  const tool = after(id, 'toolchain:');
  const dependency = after(id, 'depends_on:') !== null;
  if (check.own_run) return t('site.dev.check_own_run');
  if (check.ok === true) return t('site.dev.check_ok');
  if (check.starting) return t('site.dev.dep_starting');
  if (check.cause === 'reboot_pending') return t('site.dev.check_problem.reboot_cause');
  if (check.cause === UNFINISHED) return t(dependency ? 'site.dev.check_problem.depends_on_unfinished' : 'site.dev.check_problem.unfinished_routes');
  if (id === 'site_name') return safeTaskDetail(check.hint) || t('site.dev.check_problem.site_name');
  if (tool !== null) return t(check.automatic === true ? 'site.dev.check_automatic.toolchain' : 'site.dev.check_problem.toolchain', { tool });
  if (check.automatic === true && has(`site.dev.check_automatic.${id}`)) return t(`site.dev.check_automatic.${id}`);
  if (dependency) return t('site.dev.check_problem.depends_on');
  if (id && has(`site.dev.check_problem.${id}`)) return t(`site.dev.check_problem.${id}`);
  return null;
}

function look(check) {
  if (check.ok === true) return { tone: 'ok', ico: 'check' };
  if (check.automatic === true) return { tone: 'idle', ico: 'clock' };
  if (check.blocking === false) return { tone: 'warn', ico: 'alert' };
  return { tone: 'bad', ico: 'x' };
}

function CheckAction({ check, app, working }) {
  if (check.ok === true || check.cause === UNFINISHED) return null;
  if (isObject(check.fix) && check.fix.action === 'restart_pc') return html`<${RestartPc} k=${`dev-restart-${text(check.id)}`} />`;
  const action = fixOf(check);
  return action ? html`<${FixButton} app=${app} action=${action} disabled=${working} />` : null;
}

/** The Checks tab. */
export function DevChecks({ doctor, app, working }) {
  const n = attentionOf(doctor);
  const mode = modeOf(doctor);
  const checks = list(doctor?.checks);
  const deps = list(doctor?.depends_on);
  return html`<div class="dev-tabpanel" data-tab="checks">
    <p role="status" data-attention=${n}>${n > 0 ? t('site.dev.tech_attention', { n }) : t('site.dev.tech_ok')}</p>
    <div class="row wrap">
      ${mode === 'remote_ssh' ? html`<${Chip} tone="warn">${t('site.dev.mode_remote_ssh')}<//>` : html`<${Chip}>${t('site.dev.mode_host_proxy')}<//>`}
      ${text(doctor?.scope) ? html`<${Chip} tone="info">${doctor.scope}<//>` : null}
      ${text(doctor?.repository) ? html`<code class="dev-repo" title=${doctor.repository}>${doctor.repository}</code>` : null}</div>
    ${checks.length ? html`<section class="dev-section"><h4>${t('site.dev.checks')}</h4><ul class="dev-list">${checks.map((c) => {
      const { tone, ico } = look(c);
      const status = checkStatus(c);
      return html`<li class=${`dev-item ${tone}`} data-check=${text(c.id)} data-tone=${tone}>${icon(ico)}
        <strong>${devCheckLabel(c.id)}</strong>${status ? html` <span class="note" data-status>${status}</span>` : null}
        <${CheckAction} check=${c} app=${app} working=${working} /></li>`;
    })}</ul></section>` : null}
    ${deps.length ? html`<section class="dev-section"><h4>${t('site.dev.deps')}</h4><ul class="dev-list">${deps.map((d) => {
      const state = depState(d);
      const tone = { own_run: 'ok', healthy: 'ok', down: 'bad', unknown: 'warn' }[state];
      return html`<li class="dev-item" data-dep=${text(d.app)}><strong>${text(d.app)}</strong>
        <${Chip} tone=${tone}>${t(`site.dev.dep_${state}`)}<//></li>`;
    })}</ul></section>` : null}</div>`;
}

/** Why Start is unavailable: the checks that block it (by `blocks`), a recheck that is due, and,
 * with `why`, the doctor's own reasons. */
export function StartBlocked({ doctor, blocks, waiting, why = true }) {
  const labels = list(doctor?.checks).filter((c) => blocks(doctor, c)).map((c) => devCheckLabel(c.id));
  const reasons = why ? list(doctor?.blocking).map((b) => safeTaskDetail(b.reason)).filter(Boolean) : [];
  return html`<div class="dev-section dev-blocked" role="status" data-start-blocked>
    <p>${labels.length ? t('site.dev.start_blocked', { checks: labels.join(', ') }) : t('site.dev.checking')}</p>
    ${waiting ? html`<p class="note" data-checking-again>${t('site.dev.checking_again')}</p>` : null}
    ${reasons.length ? html`<p>${t('site.dev.blocked_by')}</p><ul>${reasons.map((r) => html`<li>${r}</li>`)}</ul>` : null}</div>`;
}
