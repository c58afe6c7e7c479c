// Approving a machine that asked to join the fleet: the person picks its site and role, types the
// end of the fingerprint that the machine shows on its own screen, reads what the role installs,
// and only then asks for the merge request that adds the machine to the fleet repository.
import { html, useEffect, useState } from './lib.js';
import { answerOf, call, refresh, t, when } from './store.js';
import { Button, Chip, ErrorBox, Skeleton } from './kit.js';
import { envName, Modal } from './fleet-kit.js';
import { canOnboard, httpsLink, onboardWords } from './sites-connect.js';
import { statusWords } from './sites.js';

const list = (v) => (Array.isArray(v) ? v : []);

/** The environment a waiting machine asked to join. */
export function envOf(host, site) {
  if (site && typeof site.id === 'string' && site.id.startsWith('pending-') && site.env) return String(site.env);
  const first = list(host && host.environments)[0];
  if (typeof first === 'string' && first) return first;
  return site && site.env ? String(site.env) : '';
}

const bare = (text) => String(text ?? '').replace(/[\s:-]/gu, '').toUpperCase();

/** Whether the typed text is the fingerprint's last six characters, separators and case aside. */
export function endsLike(fingerprint, typed) {
  const whole = bare(fingerprint);
  return whole.length >= 6 && bare(typed) === whole.slice(-6);
}

/** Since when a machine waits, and the domain it named. */
export function Waiting({ host, chip = true }) {
  return html`<span class="waiting-line">${chip ? html`<${Chip} tone="warn">${statusWords('pending')}<//>` : null}
    ${host.requested_at ? html`<span class="muted">${t('sites.pending.asked', { when: when(host.requested_at) })}</span>` : null}
    ${host.domain ? html`<code>${String(host.domain)}</code>` : null}</span>`;
}

/** The Approve button of a waiting machine, for those who may. */
export function ApproveButton({ host, site }) {
  const [open, setOpen] = useState(false);
  if (!host || !host.fingerprint || !canOnboard()) return null;
  return html`<${Button} k=${`approve-${host.name}`} primary ico="check" onClick=${() => setOpen(true)}>${t('sites.approve.button')}<//>
    ${open ? html`<${ApproveDialog} host=${host} site=${site} onClose=${() => setOpen(false)} />` : null}`;
}

function RolePlan({ role }) {
  const pins = list(role.pins);
  const skipped = list(role.skipped);
  return html`<div class="approve-plan" data-plan-role=${role.name}><h3>${t('sites.approve.plan')}</h3>
    ${pins.length ? html`<ul>${pins.map((p) => html`<li><strong>${String(p.app ?? '')}</strong> <code>${String(p.version ?? '')}</code></li>`)}</ul>`
      : html`<p class="muted">${t('sites.approve.nothing')}</p>`}
    ${skipped.length ? html`<p>${t('sites.approve.skipped')}</p>
      <ul class="plan-warnings">${skipped.map((s) => html`<li>${`${String(s.app ?? '')}: ${String(s.reason ?? '')}`}</li>`)}</ul>` : null}</div>`;
}

function Done({ answer }) {
  const state = ['opened', 'existing', 'preview'].includes(answer.state) ? answer.state : 'opened';
  const url = answer.mr_url;
  return html`<div class="approve-done" data-done=${state}><p><strong>${t(`sites.approve.${state}`)}</strong></p>
    ${state !== 'preview' ? html`<p>${t('sites.approve.waiting_review')}</p>` : null}
    ${httpsLink(url) ? html`<${Button} k="approve-mr" ico="ext" onClick=${() => call('open_url', { url })}>${t('sites.approve.open_mr', { iid: String(answer.iid ?? '') })}<//>` : null}</div>`;
}

/** The approval dialog of a waiting machine. */
export function ApproveDialog({ host, site, onClose }) {
  const env = envOf(host, site);
  const [roles, setRoles] = useState(undefined);
  const [choice, setChoice] = useState({ site: '', role: '', tail: '' });
  const [sending, setSending] = useState(false);
  const [refused, setRefused] = useState(null);
  const [done, setDone] = useState(null);
  useEffect(() => {
    let alive = true;
    setRoles(undefined);
    answerOf('fleet_roles', { env }).then(({ data: got, error }) => {
      if (alive) setRoles(got == null ? { ok: false, error } : got);
    });
    return () => {
      alive = false;
    };
  }, [env]);
  const set = (name) => (e) => {
    const value = e.currentTarget.value;
    setChoice((c) => ({ ...c, [name]: value }));
  };
  const matched = endsLike(host.fingerprint, choice.tail);
  const wrong = !matched && bare(choice.tail).length >= 6;
  const role = roles && list(roles.roles).find((r) => r.name === choice.role);
  const approve = async () => {
    setSending(true);
    setRefused(null);
    const { data: got, error } = await answerOf('fleet_adopt', { host: host.name, env, site: choice.site, role: choice.role, fingerprint: host.fingerprint });
    const answer = got == null ? { ok: false, error } : got;
    setSending(false);
    if (answer.ok === false) {
      setRefused(answer);
      return;
    }
    setDone(answer);
    refresh('sites', 0);
  };
  let body;
  if (done) body = html`<${Done} answer=${done} />`;
  else if (roles === undefined) body = html`<${Skeleton} lines=${2} />`;
  else if (roles.ok === false) body = html`<${ErrorBox} message=${onboardWords(roles)} />`;
  else {
    body = html`<div class="fleet-choice">
      <label>${t('sites.approve.site')}<select data-key="approve-site" value=${choice.site} onChange=${set('site')}>
        <option value="" disabled>${t('sites.approve.pick')}</option>
        ${list(roles.sites).map((s) => html`<option value=${s.id}>${String(s.name || s.id)}</option>`)}</select></label>
      <label>${t('sites.approve.role')}<select data-key="approve-role" value=${choice.role} onChange=${set('role')}>
        <option value="" disabled>${t('sites.approve.pick')}</option>
        ${list(roles.roles).map((r) => html`<option value=${r.name}>${r.description ? `${r.name} · ${r.description}` : String(r.name)}</option>`)}</select></label>
      <label>${t('sites.approve.tail')}<input type="text" data-key="approve-tail" autocomplete="off" spellcheck="false"
          aria-describedby="approve-tail-hint" aria-invalid=${wrong ? 'true' : 'false'} value=${choice.tail} onInput=${set('tail')} /></label>
      <p id="approve-tail-hint" class="small muted">${t('sites.approve.tail_hint')}</p>
      ${matched ? html`<p class="small">${'\u2713'} <code data-fingerprint>${String(host.fingerprint)}</code></p>` : null}
      ${wrong ? html`<p class="small bad-text" role="alert" data-tail-wrong>${t('sites.approve.tail_wrong')}</p>` : null}
      ${role ? html`<${RolePlan} role=${role} />` : null}
      ${refused ? html`<${ErrorBox} message=${onboardWords(refused)} />` : null}
    </div>`;
  }
  return html`<${Modal} name="approve" title=${t('sites.approve.title', { host: String(host.name ?? '') })} onClose=${onClose}>
    <p class="lead">${t('sites.approve.lead', { env: envName(env), domain: String(host.domain || host.name || '') })}</p>
    ${body}
    <div class="row end"><${Button} k="approve-close" ghost focus onClick=${onClose}>${t(done ? 'common.close' : 'common.cancel')}<//>
      ${done ? null : html`<${Button} k="approve-yes" primary disabled=${!(choice.site && choice.role && matched) || sending || !roles || roles.ok === false}
        onClick=${approve}>${t('sites.approve.confirm')}<//>`}</div>
  <//>`;
}

/** Every machine waiting for approval, at the top of the Sites tab. */
export function PendingList({ sites, onSelect }) {
  const rows = [];
  for (const site of list(sites)) {
    for (const host of list(site && site.hosts)) if (host && host.lifecycle === 'pending') rows.push({ site, host });
  }
  if (!rows.length) return null;
  return html`<section data-section="sites-pending" class="card"><h2>${t('sites.pending.title', { n: rows.length })}</h2>
    <ul class="pending-rows">${rows.map(({ site, host }) => html`<li class="pending-row" data-pending-host=${host.name}>
      <strong>${String(host.name ?? '')}</strong> <span class="tag">${envName(envOf(host, site))}</span>
      <${Waiting} host=${host} />
      <${Button} k=${`pending-open-${host.name}`} ghost onClick=${() => onSelect(site.id)}>${t('sites.pending.see')}<//>
      <${ApproveButton} host=${host} site=${site} /></li>`)}</ul></section>`;
}
