// Whether the person's portal session is there: who is signed in, or that it expired or that
// nobody signed in on this PC. While it is lost one banner says so on every page.
import { html, useEffect } from './lib.js';
import { announce, call, onLoginNeeded, show, ui, usable, t } from './store.js';
import { Button, EmptyState } from './kit.js';
import { icon } from './icons.js';
import { runningTask, startTask, useTaskEnd } from './tasks.js';

/** The pages whose content comes from the portal. */
export const PORTAL_TABS = ['today', 'environments', 'apps', 'profiles', 'changes', 'fleet_settings', 'sites', 'profile'];

const afterSignIn = new Set();
let inFlight = null;

/** Whether the session expired or nobody signed in. */
export function sessionLost() {
  const s = ui.session.value;
  return s === 'expired' || s === 'signed_out';
}

/** Asks who is signed in; callers share the one question. */
export function checkSession() {
  if (!usable()) return Promise.resolve(null);
  if (inFlight) return inFlight;
  inFlight = (async () => {
    const answer = await call('profile_person', {});
    if (!answer || typeof answer !== 'object') return null;
    const lost = answer.signed_in === false;
    const state = lost ? (answer.session === 'signed_out' ? 'signed_out' : 'expired') : 'ok';
    if (lost && ui.session.peek() !== state) announce(t(`session.banner.${state}`));
    ui.session.value = state;
    ui.person.value = lost ? null : answer;
    return answer;
  })().finally(() => {
    inFlight = null;
  });
  return inFlight;
}

/** A portal answer said the session expired: ask again unless it is known to be lost. */
export function sessionExpiredSeen() {
  const s = ui.session.peek();
  if (s === 'expired' || s === 'signed_out') return;
  checkSession();
}

/** Runs `fn` after each sign-in that ended well. */
export function whenSignedIn(fn) {
  afterSignIn.add(fn);
  return () => afterSignIn.delete(fn);
}

/** Starts the sign-in, the control that asked waiting until it ends. */
export function signIn(event) {
  return startTask('sign_in', {}, { from: event });
}

/** The sign-in's words. */
export function signInWords() {
  return t('action.sign_in');
}

/** Sign in, or while a sign-in runs the line that says to confirm it in the browser. */
export function SignInButton({ k, primary = true }) {
  if (runningTask('sign_in')) {
    return html`<p class="status" role="status" data-key="session-signing-in">${icon('loader', 'spin')}${t('session.signing_in')}</p>`;
  }
  return html`<${Button} k=${k} primary=${primary} ico="login" onClick=${signIn}>${signInWords()}<//>`;
}

/** The state of a portal page while the session is lost. */
export function SignInState() {
  const title = ui.session.value === 'signed_out' ? t('session.page.signed_out') : t('session.page.expired');
  return html`<${EmptyState} title=${title}><${SignInButton} k="session-page-sign-in" /><//>`;
}

let heroOffersSignIn = () => false;
/** Tells the banner whether the Overview's hero already offers the sign-in. */
export function setHeroSignIn(fn) {
  heroOffersSignIn = fn;
}

/** The banner of a lost session, on every page that does not say it already. */
export function SessionBanner() {
  const context = ui.context.value;
  useEffect(() => {
    onLoginNeeded(sessionExpiredSeen);
  }, []);
  useEffect(() => {
    checkSession();
  }, [context]);
  useTaskEnd(async (task) => {
    if (task.kind !== 'sign_in' || task.state !== 'done') return;
    await checkSession();
    for (const fn of Array.from(afterSignIn)) fn();
    show(ui.tab.peek());
  });
  if (!sessionLost() || !usable()) return null;
  const tab = ui.tab.value;
  if (PORTAL_TABS.includes(tab) || (tab === 'overview' && heroOffersSignIn())) return null;
  const state = ui.session.value;
  return html`<div class="banner info session-banner" role="status">${icon('login')}
    <span>${t(`session.banner.${state}`)}</span><${SignInButton} k="session-sign-in" /></div>`;
}
