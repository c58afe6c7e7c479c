// Asking for a change of a fleet environment: the choice, then always its plan before anything is
// asked, and the request. The portal decides again on the request; the page only shows its plan.
import { html, useEffect, useRef, useState } from './lib.js';
import { answerOf, t } from './store.js';
import { Button, ErrorBox } from './kit.js';
import { envName, Modal, said, say } from './fleet-kit.js';
import { resolve, whenOf, zoneOf } from './fleet-time.js';
import { firstChoice, ready, WhenPick } from './fleet-when.js';

const byCodeUnits = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

/** Every application name on any server of the card, each once, by code units. */
export function cardApplications(card) {
  const names = new Set();
  for (const s of (card && card.servers) || []) for (const a of s.applications || []) if (a && a.name) names.add(a.name);
  return [...names].sort(byCodeUnits);
}

/** The card's servers that run the application, in card order. */
export function serversOf(card, application) {
  return ((card && card.servers) || []).filter((s) => (s.applications || []).some((a) => a.name === application));
}

/** The asked change of a choice, in the form its kind takes. */
export function askOf(env, choice) {
  const servers = Array.isArray(choice.servers) ? [...choice.servers] : [];
  if (Array.isArray(choice.applications)) {
    const ask = { env, kind: choice.kind, applications: choice.applications.map((a) => ({ ...a })), servers };
    if (choice.application) ask.application = choice.application;
    if (choice.kind === 'deploy' && choice.version) ask.version = choice.version;
    if (choice.role) ask.role = choice.role;
    return ask;
  }
  return { env, kind: choice.kind, application: choice.application ?? null, version: choice.kind === 'deploy' ? choice.version ?? null : null, servers };
}

/** The plan and the request of a choice: `plan`, `setPlan`, `refused`, `sending` and `run(isPlan)`. */
export function useAsk(env, choice, start, cal) {
  const [plan, setPlan] = useState(null);
  const [refused, setRefused] = useState(null);
  const [sending, setSending] = useState(false);
  const run = async (isPlan) => {
    setSending(true);
    const ask = askOf(env, choice);
    if (!isPlan && cal) {
      const when = whenOf(start, cal);
      if (when !== 'now') ask.when = when;
    }
    const got = await answerOf(isPlan ? 'fleet_plan' : 'fleet_change_request', { ask });
    const answer = got.data || { ok: false, error: got.error || '' };
    setRefused(answer.ok ? null : answer);
    if (isPlan) setPlan(answer.ok ? answer : null);
    setSending(false);
    return answer;
  };
  return { plan, setPlan, refused, sending, run };
}

function arrow(server) {
  if (server.from == null && server.to == null) return null;
  return html` <code>${server.from || '—'}</code> → <code>${server.to || '—'}</code>`;
}

/** The plan: its sentence, blockers with their fixes, warnings, what each server goes through. */
export function PlanView({ plan, zone }) {
  const blockers = Array.isArray(plan.blockers) ? plan.blockers : [];
  const warnings = Array.isArray(plan.warnings) ? plan.warnings : [];
  const servers = Array.isArray(plan.servers) ? plan.servers : [];
  return html`<div class="plan" data-plan=${blockers.length ? 'blocked' : 'clear'}>
    <p><strong>${say(plan.summary, zone)}</strong></p>
    ${blockers.length ? html`<div class="plan-blockers" role="alert"><p>${t('fleet.plan.blockers', { n: blockers.length })}</p>
      <ul>${blockers.map((b) => html`<li>${say(b, zone)}${b.fix ? ` · ${say(b.fix, zone)}` : ''}</li>`)}</ul></div>` : null}
    ${warnings.length ? html`<ul class="plan-warnings">${warnings.map((w) => html`<li>${say(w, zone)}${w.detail
      ? html`<span class="muted"> · ${say(w.detail, zone)}</span>` : null}</li>`)}</ul>` : null}
    <ul class="plan-servers">${servers.map((s) => {
      const steps = (Array.isArray(s.steps) ? s.steps : []).map((x) => say(x, zone)).filter(Boolean);
      return html`<li data-plan-server=${s.name}><strong>${s.name}</strong>${arrow(s)}${steps.length ? ` · ${steps.join(' · ')}` : ''}</li>`;
    })}</ul>
    ${plan.needs_approvals ? html`<p class="muted">${t('fleet.plan.approval')}</p>` : null}
  </div>`;
}

function versionLabel(v) {
  const notes = [];
  const on = Array.isArray(v.current_on) ? v.current_on.length : 0;
  if (on > 0) notes.push(t('fleet.version.on', { n: on }));
  if (!v.published) notes.push(t('fleet.version.unpublished'));
  else if (!v.signed) notes.push(t('fleet.version.unsigned'));
  return [String(v.version ?? ''), ...notes].join(' · ');
}

const choosable = (v) => Boolean(v && v.published && v.signed);

/** The update dialog: application, version and servers, then the plan, then the request. */
export function ChangeDialog({ env, card, preset, cal, onClose, onAsked }) {
  const [choice, setChoice] = useState({ application: null, version: null, servers: [], ...preset, kind: 'deploy' });
  const [versions, setVersions] = useState({ for: null, list: undefined });
  const [start, setStart] = useState(firstChoice());
  const asked = useRef(null);
  // Every server that runs the application is the environment's own level, which names no
  // server: the program takes servers only for an exception, at `--level server` with a reason.
  const running = choice.application ? serversOf(card, choice.application).map((s) => s.name) : [];
  const everyServer = running.length > 0 && choice.servers.length === running.length && running.every((n) => choice.servers.includes(n));
  const { plan, setPlan, refused, sending, run } = useAsk(env, everyServer ? { ...choice, servers: [] } : choice, start, cal);
  const zone = cal ? zoneOf(cal) : undefined;

  const askVersions = async (application) => {
    asked.current = application;
    setVersions({ for: application, list: undefined });
    const { data: answer, error } = await answerOf('fleet_versions', { env, application });
    if (asked.current !== application) return;
    const list = answer && Array.isArray(answer.versions) ? answer.versions : answer && Array.isArray(answer) ? answer : null;
    setVersions({ for: application, list: list || null, error: list ? null : error });
    const first = (list || []).find(choosable);
    setChoice((c) => (c.application === application ? { ...c, version: first ? first.version : null } : c));
  };
  useEffect(() => {
    if (choice.application) askVersions(choice.application);
  }, []);

  const pickApplication = (application) => {
    setChoice((c) => ({ ...c, application: application || null, version: null, servers: serversOf(card, application).map((s) => s.name) }));
    if (application) askVersions(application);
    else asked.current = null;
  };
  const toggle = (name, on) => setChoice((c) => ({ ...c, servers: on ? [...c.servers.filter((n) => n !== name), name] : c.servers.filter((n) => n !== name) }));

  const apps = cardApplications(card);
  const servers = choice.application ? serversOf(card, choice.application) : [];
  const list = versions.for === choice.application ? versions.list : undefined;
  const canSee = Boolean(choice.application && choice.version && choice.servers.length) && !sending;
  const blocked = Boolean(plan && Array.isArray(plan.blockers) && plan.blockers.length);
  const startBad = cal ? !ready(resolve(start, cal, 'deploy')) : false;

  const request = async () => {
    const answer = await run(false);
    if (answer && answer.ok) onAsked(answer);
  };

  const title = t('fleet.deploy.title', { env: envName(env, card && typeof card.label === 'string' ? card.label : card?.label?.en) });
  return html`<${Modal} name="change" title=${title} onClose=${onClose}>
    ${plan ? html`<${PlanView} plan=${plan} zone=${zone} />${cal ? html`<${WhenPick} cal=${cal} kind="deploy" choice=${start} setChoice=${setStart} />` : null}` : html`<div class="fleet-choice">
      <label>${t('fleet.deploy.application')}
        <select data-key="deploy-application" value=${choice.application || ''} onChange=${(e) => pickApplication(e.currentTarget.value)}>
          <option value="" disabled>${t('sites.approve.pick')}</option>
          ${apps.map((a) => html`<option value=${a}>${a}</option>`)}</select></label>
      ${choice.application ? versions.for === choice.application && list === null
        ? html`<${ErrorBox} error=${versions.error} />`
        : html`<label>${t('fleet.deploy.version')}
          <select data-key="deploy-version" value=${choice.version || ''} onChange=${(e) => setChoice((c) => ({ ...c, version: e.currentTarget.value || null }))}>
            <option value="" disabled>${t(list === undefined ? 'fleet.version.asking' : 'sites.approve.pick')}</option>
            ${(list || []).map((v) => html`<option value=${v.version} disabled=${!choosable(v)}>${versionLabel(v)}</option>`)}</select></label>` : null}
      ${servers.length ? html`<fieldset><legend>${t('fleet.deploy.servers')}</legend>${servers.map((s) => html`<label class="check">
        <input type="checkbox" data-key=${`deploy-server-${s.name}`} checked=${choice.servers.includes(s.name)}
          onChange=${(e) => toggle(s.name, e.currentTarget.checked)} /> ${s.name}${s.site ? html` <span class="muted">${s.site}</span>` : null}</label>`)}</fieldset>` : null}
    </div>`}
    ${refused ? html`<${ErrorBox} message=${said(refused, zone)} />` : null}
    <div class="row end">
      <${Button} k="change-close" ghost onClick=${onClose}>${t('common.cancel')}<//>
      ${plan ? html`<${Button} k="plan-edit" ghost onClick=${() => setPlan(null)}>${t('fleet.plan.edit')}<//>
        <${Button} k="change-request" primary disabled=${blocked || sending || startBad} onClick=${request}>${t('fleet.plan.request')}<//>`
        : html`<${Button} k="plan-see" primary disabled=${!canSee} onClick=${() => run(true)}>${t('fleet.plan.see')}<//>`}
    </div><//>`;
}

