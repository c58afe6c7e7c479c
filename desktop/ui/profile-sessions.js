// My profile's rows: one connection with its state as a dot, every place where the account is
// signed in, and signing out here or everywhere.
import { html } from './lib.js';
import { call, failure, readContext, show, t, tOr, when } from './store.js';
import { AskFirst, Button, Chip, useAnswer, whileBusy } from './kit.js';
import { localTask } from './tasks.js';
import { checkSession } from './session.js';

/** One row of the connections list with its state as a dot. */
export function Connection({ title, tone, value, detail, actions }) {
  return html`<li class="connection"><span class=${`dot ${tone || 'idle'}`}></span><div><strong>${title}</strong>
    <div>${value}</div>${detail ? html`<div class="note">${detail}</div>` : null}</div>${actions || null}</li>`;
}

async function signOut(e, everywhere) {
  await whileBusy(e, async () => {
    const answer = await call(everywhere ? 'sign_out_everywhere' : 'sign_out', {});
    if (answer == null) {
      localTask(t('task.did_not_work'), failure() || '', 'failed');
      return;
    }
    localTask(t(everywhere ? 'profile.signed_out_everywhere' : 'profile.signed_out'));
    await readContext(true);
    await checkSession();
    show('profile');
  });
}

/** Every place where the account is signed in, each revocable. */
export function SessionsCard({ ask, setAsk }) {
  const [data, , again] = useAnswer(() => call('profile_sessions', {}));
  const revoke = (id) => (e) => whileBusy(e, async () => {
    setAsk(null);
    if ((await call('session_revoke', { id })) != null) {
      localTask(t('profile.session_revoked'));
      again();
    } else localTask(t('task.did_not_work'), failure() || '', 'failed');
  });
  const list = data && Array.isArray(data.sessions) ? data.sessions : [];
  let body;
  if (data === undefined) body = html`<p>${t('status.loading')}</p>`;
  else if (data === null) body = html`<p>${t('profile.sessions_error')}</p>`;
  else if (!list.length) body = html`<p>${t('profile.sessions_none')}</p>`;
  else {
    body = html`<ul class="connections">${list.map((s) => {
      const clients = Array.isArray(s.clients) && s.clients.length
        ? s.clients.map((c) => tOr(`profile.client.${c}`, c)).join(', ') : t('profile.sessions_unknown');
      const used = s.last_access ? t('profile.session_used', { when: when(new Date(s.last_access).toISOString()) }) : '';
      return html`<${Connection} title=${clients} tone=${s.offline ? 'idle' : 'ok'}
        value=${s.offline ? t('profile.session_offline') : t('profile.session_online')}
        detail=${[s.ip, used].filter(Boolean).join(' · ')}
        actions=${s.current ? html`<${Chip} tone="info">${t('profile.session_this')}<//>`
          : html`<${Button} k=${`revoke-${s.id}`} ghost onClick=${() => setAsk(`revoke:${s.id}`)}>${t('profile.session_revoke')}<//>`} />`;
    })}</ul>`;
  }
  const revoking = typeof ask === 'string' && ask.startsWith('revoke:') ? ask.slice(7) : null;
  return html`<section class="card"><h2>${t('profile.sessions')}</h2><p class="note">${t('profile.sessions_explain')}</p>
    <${Button} k="sign-out-everywhere" danger onClick=${() => setAsk('everywhere')}>${t('profile.sign_out_everywhere')}<//>
    ${body}${revoking ? html`<${AskFirst} k="session-revoke-yes" question=${t('profile.session_revoke_confirm')}
      yes=${t('profile.session_revoke')} onYes=${revoke(revoking)} onCancel=${() => setAsk(null)} />` : null}
    ${ask === 'everywhere' ? html`<${AskFirst} k="sign-out-everywhere-yes" question=${t('profile.sign_out_everywhere_confirm')}
      yes=${t('profile.sign_out_everywhere')} onYes=${(e) => signOut(e, true)} onCancel=${() => setAsk(null)} />` : null}</section>`;
}

/** Signing out on this PC. */
export function SignOutCard({ ask, setAsk }) {
  return html`<section class="card"><h2>${t('profile.sign_out')}</h2><p>${t('profile.sign_out_explain')}</p>
    <${Button} k="sign-out" onClick=${() => setAsk('sign_out')}>${t('profile.sign_out')}<//>
    ${ask === 'sign_out' ? html`<${AskFirst} k="sign-out-yes" question=${t('profile.sign_out_confirm')}
      yes=${t('profile.sign_out')} onYes=${(e) => signOut(e, false)} onCancel=${() => setAsk(null)} />` : null}</section>`;
}
