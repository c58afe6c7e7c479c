// Every change of a server's life that is not an update, asked in one dialog: one question with
// the server's name in it, then its plan, then the request. What uninstalls or takes the server
// away asks in red with Cancel first; retiring and forgetting want the server's name typed.
import { html, useEffect, useLayoutEffect, useState } from './lib.js';
import { call, has, t } from './store.js';
import { Button, ErrorBox, Skeleton } from './kit.js';
import { listed, Modal, said } from './fleet-kit.js';
import { resolve, zoneOf } from './fleet-time.js';
import { PlanView, useAsk } from './fleet-plan.js';
import { firstChoice, ready, WhenPick } from './fleet-when.js';

const EDITABLE = ['add', 'remove', 'pause', 'resume', 'role'];
const DESTROYING = ['remove', 'retire', 'forget'];
const TYPED = ['retire', 'forget'];
const ALL_OK = ['pause', 'resume'];
const byCodeUnits = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
const uniqueSorted = (names) => [...new Set(names.filter(Boolean))].sort(byCodeUnits);

/** The names of a choice's applications: its list, then `application`. */
export function namesOf(choice) {
  const names = (choice.applications || []).map((a) => a.name);
  if (choice.application) names.push(choice.application);
  return names;
}

/** The servers in words: up to three by name, more by their count. */
export function serversWords(names) {
  const list = Array.isArray(names) ? names : [];
  return list.length > 3 ? t('fleet.ask.servers', { n: list.length }) : listed(list);
}

/** Whether any server of the plan uninstalls something. */
export function uninstalls(plan) {
  return Boolean(plan && (plan.servers || []).some((s) => (s.steps || []).some((x) => x && x.code === 'uninstall')));
}

/** What the choice may pick, for its kind: the servers and the applications offered. */
export function offered(choice, card, roles) {
  const all = (card && card.servers) || [];
  const allowed = all.filter((s) => Array.isArray(s.actions) && s.actions.includes(choice.kind));
  const chosen = allowed.filter((s) => choice.servers.includes(s.name));
  const appsOf = (s) => (s.applications || []).map((a) => a.name);
  if (choice.kind !== 'add') return { servers: allowed, applications: uniqueSorted(chosen.flatMap(appsOf)) };
  const everything = uniqueSorted([...(roles || []).flatMap((r) => r.packages || []), ...all.flatMap(appsOf)]);
  const lacks = (s, name) => !appsOf(s).includes(name);
  const picked = namesOf(choice);
  return {
    applications: everything.filter((name) => chosen.some((s) => lacks(s, name))),
    servers: allowed.filter((s) => choice.servers.includes(s.name) || picked.some((name) => lacks(s, name))),
  };
}

/** The dialog's question, with the server's name in it. */
export function question(choice, onChoice) {
  const names = namesOf(choice);
  const servers = serversWords(choice.servers);
  if (choice.kind === 'back') return t('fleet.back.title', { app: names[0] || '' });
  if (choice.kind === 'deploy') return t('fleet.ask.deploy', { application: String(choice.application ?? names[0] ?? ''), version: String(choice.version ?? '') });
  if (choice.kind === 'add' && onChoice) return t('fleet.ask.add_which', { servers });
  if (choice.kind === 'add' && choice.role) return t('fleet.ask.add_role', { role: String(choice.role), servers });
  if (ALL_OK.includes(choice.kind) && !names.length) return t(`fleet.ask.${choice.kind}_all`, { applications: '', servers });
  return t(`fleet.ask.${choice.kind}`, { applications: listed(names), servers });
}

function Pick({ choice, setChoice, card, roles }) {
  const { servers, applications } = offered(choice, card, roles);
  const picked = namesOf(choice);
  const toggleApp = (name, on) => setChoice((c) => ({ ...c, role: undefined, application: undefined,
    applications: on ? [...namesOf(c).filter((n) => n !== name), name].map((n) => ({ name: n })) : namesOf(c).filter((n) => n !== name).map((n) => ({ name: n })) }));
  const toggleServer = (name, on) => setChoice((c) => ({ ...c, servers: on ? [...c.servers.filter((n) => n !== name), name] : c.servers.filter((n) => n !== name) }));
  if (choice.kind === 'role') {
    if (roles === undefined) return html`<${Skeleton} lines=${2} />`;
    if (!roles) return html`<p>${t('fleet.pick.no_roles')}</p>`;
    const present = ((card.servers || []).find((s) => s.name === choice.servers[0]) || {}).role;
    return html`<fieldset><legend>${t('fleet.pick.roles')}</legend>${roles.map((r) => html`<label class="check">
      <input type="radio" name="kind-role" data-key=${`kind-role-${r.name}`} disabled=${r.name === present} checked=${choice.role === r.name}
        onChange=${() => setChoice((c) => ({ ...c, role: r.name }))} /> <strong>${r.name}</strong>
      ${r.name === present ? html` <span class="muted">${t('fleet.pick.current')}</span>` : null}
      ${r.description ? html` <span class="muted">${String(r.description)}</span>` : null}</label>`)}</fieldset>`;
  }
  return html`${applications.length ? html`<fieldset><legend>${t('fleet.pick.applications')}</legend>
      ${ALL_OK.includes(choice.kind) ? html`<p class="muted">${t('fleet.pick.all')}</p>` : null}
      ${applications.map((a) => html`<label class="check"><input type="checkbox" data-key=${`kind-app-${a}`} checked=${picked.includes(a)}
        onChange=${(e) => toggleApp(a, e.currentTarget.checked)} /> ${a}</label>`)}</fieldset>`
    : html`<p>${t(choice.kind === 'add' ? 'fleet.pick.none_add' : 'fleet.pick.none')}</p>`}
    ${choice.kind === 'add' && Array.isArray(roles) && roles.length ? html`<fieldset><legend>${t('fleet.pick.role')}</legend>
      ${roles.map((r) => html`<label class="check"><input type="radio" name="kind-add-role" data-key=${`kind-role-${r.name}`} checked=${choice.role === r.name}
        onChange=${() => setChoice((c) => ({ ...c, role: r.name, applications: [], application: undefined }))} /> ${r.name}</label>`)}</fieldset>` : null}
    ${servers.length > 1 ? html`<fieldset><legend>${t('fleet.deploy.servers')}</legend>${servers.map((s) => html`<label class="check">
      <input type="checkbox" data-key=${`kind-server-${s.name}`} checked=${choice.servers.includes(s.name)}
        onChange=${(e) => toggleServer(s.name, e.currentTarget.checked)} /> ${s.name}</label>`)}</fieldset>` : null}`;
}

/** The dialog of a server's life-cycle change, an undo or a change back. */
export function KindDialog({ env, card, preset, cal, onClose, onAsked }) {
  const [choice, setChoice] = useState({ ...preset, servers: preset.servers || [], applications: preset.applications || [] });
  const noApps = !(preset.applications || []).length && !preset.application;
  const [onChoice, setOnChoice] = useState((preset.kind === 'add' && noApps && !preset.role) || (preset.kind === 'role' && !preset.role));
  const [roles, setRoles] = useState(undefined);
  const [typed, setTyped] = useState('');
  const [start, setStart] = useState(firstChoice());
  const { plan, setPlan, refused, sending, run } = useAsk(env, choice, start, cal);
  const hasServers = Boolean(card && Array.isArray(card.servers) && card.servers.length);
  const zone = cal ? zoneOf(cal) : undefined;

  useEffect(() => {
    if (choice.kind === 'role' || (choice.kind === 'add' && hasServers)) {
      call('fleet_roles', { env }).then((a) => {
        const list = Array.isArray(a) ? a : a && a.ok !== false && Array.isArray(a.roles) ? a.roles : null;
        setRoles(list);
      });
    }
    if (!onChoice) run(true);
  }, []);

  const seePlan = () => {
    setOnChoice(false);
    run(true);
  };
  const kind = choice.kind;
  const destroys = DESTROYING.includes(kind) || uninstalls(plan);
  const consent = !TYPED.includes(kind) || typed.trim() === choice.servers[0];
  const blocked = Boolean(plan && (plan.blockers || []).length);
  const startBad = cal ? !ready(resolve(start, cal, kind)) : false;
  const canSee = choice.servers.length > 0 && (namesOf(choice).length > 0 || choice.role || ALL_OK.includes(kind)) && !sending;
  const servers = serversWords(choice.servers);
  const request = async () => {
    const answer = await run(false);
    if (answer && answer.ok) onAsked(answer);
  };
  // What destroys asks with Cancel first: focused when the dialog knows it destroys.
  useLayoutEffect(() => {
    if (destroys) document.querySelector('dialog[data-dialog="kind"] [data-key="kind-close"]')?.focus();
  }, [destroys, Boolean(plan)]);
  const label = has(`fleet.ask.${kind}_request`) ? t(`fleet.ask.${kind}_request`) : t('fleet.plan.request');

  let body;
  if (onChoice) body = html`<div class="fleet-choice"><${Pick} choice=${choice} setChoice=${setChoice} card=${card} roles=${roles} /></div>`;
  else if (plan) {
    body = html`<${PlanView} plan=${plan} zone=${zone} />
      ${cal ? html`<${WhenPick} cal=${cal} kind=${kind} choice=${start} setChoice=${setStart} />` : null}
      ${TYPED.includes(kind) ? html`<label class="typed">${t('fleet.ask.type_name', { servers })}
        <input type="text" data-key="kind-type" autocomplete="off" spellcheck="false" value=${typed} onInput=${(e) => setTyped(e.currentTarget.value)} /></label>` : null}`;
  } else if (!refused) body = html`<${Skeleton} lines=${2} />`;
  return html`<${Modal} name="kind" title=${question(choice, onChoice)} onClose=${onClose}>
    ${TYPED.includes(kind) ? html`<p class="lead">${t(`fleet.ask.${kind}_lead`, { servers })}</p>` : null}
    ${body}
    ${refused ? html`<${ErrorBox} message=${said(refused, zone)} />` : null}
    <div class="row end">
      <${Button} k="kind-close" ghost onClick=${onClose}>${t('common.cancel')}<//>
      ${onChoice ? html`<${Button} k="kind-see" primary disabled=${!canSee} onClick=${seePlan}>${t('fleet.plan.see')}<//>`
        : plan ? html`${EDITABLE.includes(kind) && hasServers ? html`<${Button} k="kind-edit" ghost onClick=${() => { setPlan(null); setOnChoice(true); }}>${t('fleet.plan.edit')}<//>` : null}
          <${Button} k="kind-request" primary=${!destroys} danger=${destroys} disabled=${blocked || sending || !consent || startBad}
            onClick=${request}>${label}<//>` : null}
    </div><//>`;
}
