// The site's test users: in an application's details those with a role there, on the Access tab
// those authorized on every application. Copy password is a task: the password goes to the
// clipboard on the program's side and never reaches the page.
import { html, useEffect, useRef, useState } from './lib.js';
import { call, t } from './store.js';
import { Button, Chip } from './kit.js';
import { startTask } from './tasks.js';

function parts(path) {
  return String(path ?? '').split('/').filter((p) => p !== '' && !/^\d+$/u.test(p));
}

function sharedLead(paths) {
  const split = paths.map(parts);
  let lead = 0;
  if (split.length < 2) return 0;
  const shortest = Math.min(...split.map((p) => p.length));
  while (lead < shortest - 1 && split.every((p) => p[lead] === split[0][lead])) lead += 1;
  return lead;
}

/** The readable scope of instance paths, grouped by their first part, with the lead that all of
 * `among` share left out. */
export function scopeText(paths, among = paths) {
  const split = paths.map(parts);
  const lead = sharedLead(among);
  const groups = new Map();
  for (const p of split) {
    const rest = p.slice(lead);
    const head = rest.length ? rest[0] : '/';
    if (!groups.has(head)) groups.set(head, []);
    if (rest.length > 1) groups.get(head).push(rest.slice(1).join(' / '));
  }
  return Array.from(groups, ([head, tails]) => (tails.length ? `${head} (${tails.join(', ')})` : head)).join(', ');
}

/** A user's roles: "no access" for a negative-test user, one role alone, else each role with
 * its scope. */
export function Roles({ user }) {
  if (user.no_access) return html`<${Chip} tone="warn">${t('site.no_access')}<//>`;
  const roles = Array.isArray(user.roles) ? user.roles : [];
  if (roles.length === 1) return html`<span class="role" title=${roles[0].instance || ''}>${roles[0].role}</span>`;
  const names = [];
  for (const r of roles) if (!names.includes(r.role)) names.push(r.role);
  const all = roles.map((r) => r.instance).filter((x) => typeof x === 'string');
  return html`<span class="roles" title=${all.join('\n')}>${names.map((name, i) => {
    const mine = roles.filter((r) => r.role === name).map((r) => r.instance).filter((x) => typeof x === 'string');
    return html`${i ? ', ' : ''}<strong>${name}</strong>${mine.length ? ` · ${scopeText(mine, all)}` : ''}`;
  })}</span>`;
}

/** Copy password: a task that puts the password on the clipboard. */
export function CopyPassword({ vm, login, k }) {
  return html`<${Button} k=${k} ghost ico="copy" task="site_copy" label=${t('site.copy_password_of', { login })}
    onClick=${(e) => startTask('site_copy', { name: vm.name, login }, { from: e })}>${t('site.copy_password')}<//>`;
}

/** The users authorized on every application of the site; `Reveal` adds Show password. */
export function WholeSite({ vm, Reveal }) {
  const users = Array.isArray(vm.site_users) ? vm.site_users : [];
  if (users.length === 0) return null;
  return html`<section class="card whole-site" data-users="site"><h3>${t('site.whole_site')}</h3>
    ${vm.sign_in ? html`<p>${t('site.sign_in_as', { who: vm.sign_in })}</p>` : null}
    <ul class="users">${users.map((u) => {
      const roles = Array.isArray(u.roles) ? u.roles : [];
      return html`<li data-login=${u.login}><strong>${u.login}</strong>${' '}<span>${roles.length ? t('site.role_everywhere', { roles: roles.join(', ') }) : t('site.no_role')}</span>
        ${Reveal ? html`<${Reveal} vm=${vm} login=${u.login} />` : null}
        <${CopyPassword} vm=${vm} login=${u.login} k=${`copy-${u.login}`} /></li>`;
    })}</ul></section>`;
}

/** A product's users in a fold (drawn open in a row's details), or why it has none. */
export function CardUsers({ p, vm, open = false, Reveal }) {
  const users = Array.isArray(p.users) ? p.users : [];
  if (users.length === 0) {
    let why = 'site.no_test_users';
    if (p.sign_in === 'keycloak') why = 'site.sign_in_keycloak';
    else if (p.sign_in === 'device') why = 'site.sign_in_device';
    return html`<p class="note" data-users=${p.id}>${t(why)}</p>`;
  }
  return html`<details class="users" open=${open} data-users=${p.id}><summary>${t('site.test_users', { n: users.length })}</summary>
    <ul>${users.map((u) => html`<li data-login=${u.login}><code>${u.login}</code> <${Roles} user=${u} />
      ${Reveal ? html`<${Reveal} vm=${vm} login=${u.login} />` : null}
      <${CopyPassword} vm=${vm} login=${u.login} k=${`copy-${p.id}-${u.login}`} /></li>`)}</ul></details>`;
}

/** How long a shown password stays, in milliseconds. */
export const kShowMs = 30000;

/** Show password: one password shown for 30 seconds at most, held only in this component and
 * forgotten on Hide, on leaving and when the time is up. */
export function Reveal({ vm, login }) {
  const [shown, setShown] = useState(null);
  const [loading, setLoading] = useState(false);
  const [unavailable, setUnavailable] = useState(false);
  const asked = useRef(0);
  const timer = useRef(null);
  const forget = () => {
    asked.current += 1;
    clearTimeout(timer.current);
    timer.current = null;
    setShown(null);
    setLoading(false);
  };
  useEffect(() => forget, []);
  const show = async () => {
    asked.current += 1;
    const mine = asked.current;
    setLoading(true);
    setUnavailable(false);
    let answer = null;
    try {
      answer = await call('site_dev_reveal_password', { vm: vm.name, login });
    } finally {
      if (mine === asked.current) setLoading(false);
    }
    if (mine !== asked.current) return;
    if (!answer || typeof answer.password !== 'string') {
      setUnavailable(true);
      return;
    }
    setShown(answer.password);
    // A plain timeout: it must fire while the window is hidden too.
    timer.current = setTimeout(forget, kShowMs);
  };
  const open = shown !== null;
  return html`<span class="reveal" data-reveal=${login}>
    <${Button} k=${`reveal-${login}`} ghost disabled=${loading}
      label=${t(open ? 'site.dev.hide_password_of' : 'site.dev.show_password_of', { login })}
      onClick=${open ? forget : show}>${t(open ? 'site.dev.hide_password' : 'site.dev.show_password')}<//>
    ${open ? html`<code class="secret">${shown}</code>` : null}
    ${unavailable ? html`<span role="alert" class="note">${t('site.dev.password_unavailable')}</span>` : null}</span>`;
}

/** The Develop page's Access tab: the product's users and the whole site's, with Show password. */
export function DevUsers({ p, vm }) {
  const logins = new Set([...(Array.isArray(p.users) ? p.users : []), ...(Array.isArray(vm.site_users) ? vm.site_users : [])].map((u) => u.login));
  return html`<div class="dev-users"><p>${t('site.dev.users_count', { n: logins.size })}</p>
    <${CardUsers} p=${p} vm=${vm} open Reveal=${Reveal} />
    <${WholeSite} vm=${vm} Reveal=${Reveal} /></div>`;
}
