// My profile: who the person is for the portal, what this PC is connected to, where the account
// is signed in, and signing out here or everywhere.
import { html, useEffect, useState } from './lib.js';
import { call, caps, failure, show, t, tOr, until, when } from './store.js';
import { AskFirst, Button, Chip, Lead, Skeleton, useAnswer, whileBusy } from './kit.js';
import { localTask } from './tasks.js';
import { initials, personName } from './shell.js';
import { SignInState } from './session.js';
import { ConnectGitlab } from './gitlab-connect.js';
import { Connection, SessionsCard, SignOutCard } from './profile-sessions.js';

export { Connection, SessionsCard, SignOutCard } from './profile-sessions.js';

const text = (v) => (typeof v === 'string' ? v : '');

function useConnection(which, on) {
  const [state, setState] = useState(on ? undefined : null);
  useEffect(() => {
    if (on) call('profile_connection', { which }).then((a) => setState(a || null));
  }, []);
  return state;
}

function Lazy({ state, title, children }) {
  if (state === null) return null;
  if (state === undefined) return html`<${Connection} title=${title} value=${t('status.loading')} />`;
  return children(state);
}

function vpnStateWords(v) {
  return v.state ? tOr(`vpn.state.${v.state}`, v.state) : '?';
}

function Connections({ person, ask, setAsk }) {
  const c = caps();
  const vpn = useConnection('vpn', Boolean(c.vpn));
  const gitlab = useConnection('gitlab', Boolean(c.gitlab));
  const lab = useConnection('lab', Boolean(c.labs));
  const disconnect = (e) => whileBusy(e, async () => {
    setAsk(null);
    if ((await call('gitlab_disconnect', {})) != null) {
      localTask(t('profile.gitlab_disconnected'));
      show('profile');
    } else localTask(t('task.did_not_work'), failure() || '', 'failed');
  });
  return html`<section class="card"><h2>${t('profile.connections')}</h2><ul class="connections">
    <${Connection} title=${t('profile.session')} tone="ok" value=${person.session_expires_at
      ? t('profile.session_ends', { when: until(person.session_expires_at) }) : t('profile.session_on')} detail=${person.portal} />
    <${Lazy} state=${vpn} title=${t('profile.vpn')}>${(v) => html`<${Connection} title=${t('profile.vpn')}
      tone=${v.state === 'connected' ? 'ok' : 'warn'} value=${vpnStateWords(v)}
      detail=${[v.expires_at ? t('vpn.ends', { when: until(v.expires_at) }) : '', v.device ? t('profile.vpn_device', { device: v.device }) : '',
        v.network ? t('profile.vpn_network', { network: v.network }) : ''].filter(Boolean).join(' · ')} />`}<//>
    <${Lazy} state=${gitlab} title=${t('profile.gitlab')}>${(g) => {
      const groups = Array.isArray(g.groups) && g.groups.length ? t('profile.gitlab_groups', { groups: g.groups.join(', ') }) : '';
      if (!g.configured) return html`<${Connection} title=${t('profile.gitlab')} tone="idle" value=${t('profile.gitlab_not_configured')} />`;
      if (g.connected) {
        return html`<${Connection} title=${t('profile.gitlab')} tone="ok" value=${t('profile.gitlab_connected', { user: g.username || '?' })}
          detail=${groups} actions=${html`<${Button} k="gitlab-disconnect" ghost onClick=${() => setAsk('gitlab')}>${t('profile.gitlab_disconnect')}<//>`} />`;
      }
      return html`<${Connection} title=${t('profile.gitlab')} tone="warn"
        value=${g.reconnect ? t('profile.gitlab_reconnect') : t('profile.gitlab_not_connected')} detail=${groups}
        actions=${html`<${ConnectGitlab} primary onConnected=${() => show('profile')} />`} />`;
    }}<//>
    <${Lazy} state=${lab} title=${t('profile.lab')}>${(l) => html`<${Connection} title=${t('profile.lab')}
      tone=${l.state === 'running' ? 'ok' : 'idle'} value=${t('profile.lab_state', { project: l.project || '?',
        state: l.state ? tOr(`profile.lab.${l.state}`, l.state) : '?' })} detail=${l.instance} />`}<//></ul>
    ${ask === 'gitlab' ? html`<${AskFirst} k="gitlab-disconnect-yes" question=${t('profile.gitlab_confirm')}
      yes=${t('profile.gitlab_disconnect')} onYes=${disconnect} onCancel=${() => setAsk(null)} />` : null}</section>`;
}

/** The My profile page. */
export function Profile() {
  const [person] = useAnswer(() => call('profile_person', {}));
  const [ask, setAsk] = useState(null);
  if (person === undefined) return html`<${Lead} k="profile" /><${Skeleton} lines=${3} /><${Skeleton} lines=${4} />`;
  if (!person || person.signed_in === false) return html`<${Lead} k="profile" /><${SignInState} />`;
  const roles = Array.isArray(person.roles) ? person.roles : [];
  const email = text(person.email);
  const c = caps();
  const fleet = c.sites && (roles.includes('admin') || roles.includes('operator'));
  return html`<${Lead} k="profile" />
    <section class="card person"><div class="row"><span class="avatar lg">${initials(personName(person))}</span>
      <div><h2>${personName(person)}</h2>${email ? html`<p class="note">${email}</p>` : null}</div>
      ${fleet ? html`<${Button} k="open-fleet" ico="layers" onClick=${() => show('today')}>${t('profile.open_fleet')}<//>` : null}</div>
      <dl class="facts"><dt>${t('profile.username')}</dt><dd>${text(person.username)}</dd>
        ${text(person.name) ? html`<dt>${t('profile.name')}</dt><dd>${person.name}</dd>` : null}
        ${email ? html`<dt>${t('profile.email')}</dt><dd>${email}</dd>` : null}
        <dt>${t('profile.roles')}</dt><dd>${roles.length ? roles.map((r) => html`<${Chip} tone=${r === 'admin' ? 'warn' : 'ok'}>${tOr(`role.${r}`, r)}<//>`)
          : t('profile.no_roles')}</dd></dl></section>
    <${Connections} person=${person} ask=${ask} setAsk=${setAsk} />
    ${c.sessions ? html`<${SessionsCard} ask=${ask} setAsk=${setAsk} />` : null}
    ${c.logout ? html`<${SignOutCard} ask=${ask} setAsk=${setAsk} />` : null}`;
}

