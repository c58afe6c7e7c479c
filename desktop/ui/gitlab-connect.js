// A check said in the app's own words, the program's text behind a fold, and Connect GitLab on
// a check that asks for it.
import { html, useEffect, useRef, useState } from './lib.js';
import { call, failure, has, t } from './store.js';
import { Button, safeTaskDetail, whileBusy } from './kit.js';
import { localTask } from './tasks.js';
import { every } from './pace.js';

/** How often a waiting consent is checked, in milliseconds. */
export const kGitlabPollMs = 4000;
/** How long the portal keeps the consent page, in milliseconds. */
export const kGitlabGiveUpMs = 600000;

/** A check's line in the app's words. */
export function checkSummary(check) {
  if (!check) return '';
  if (check.action && has(`check.action.${check.action}`)) return t(`check.action.${check.action}`);
  const id = check.id || check.key;
  if (id) {
    if (check.cause && has(`check.msg.${id}.${check.cause}`)) return t(`check.msg.${id}.${check.cause}`);
    if (has(`check.msg.${id}.${check.state}`)) return t(`check.msg.${id}.${check.state}`);
    if (check.state === 'skip') return t('check.state.skip');
    if (check.state !== 'ok' && has(`check.msg.${id}.problem`)) return t(`check.msg.${id}.problem`);
  }
  // A check without words of its own reads as the program wrote it, less its command lines: the
  // fold below still holds them.
  return safeTaskDetail(check.summary || check.message || '');
}

/** The program's own text of a check, when it adds something to the line. */
export function checkDetail(check) {
  const text = String(check?.summary || check?.message || '').trim();
  // The line may be the same text with the program's blanks around it: that adds nothing.
  return text && text !== checkSummary(check).trim() ? text : '';
}

/** The fold with the program's text, or nothing. */
export function CheckDetail({ check }) {
  const text = checkDetail(check);
  if (!text) return null;
  return html`<details class="details"><summary>${t('check.detail')}</summary><code>${text}</code></details>`;
}

/** Whether a check asks to connect GitLab. */
export function needsGitlab(check) {
  return Boolean(check) && check.action === 'connect_gitlab' && check.state !== 'ok';
}

/** Connect GitLab: the consent in the browser, then checks until connected or given up. */
export function ConnectGitlab({ onConnected, primary, k = 'connect-gitlab' }) {
  const [state, setState] = useState('idle');
  const wait = useRef(null);
  const stopWait = () => {
    const w = wait.current;
    if (!w) return;
    w.stopTimer();
    window.removeEventListener('focus', w.check);
    document.removeEventListener('visibilitychange', w.onVisible);
    wait.current = null;
  };
  useEffect(() => stopWait, []);
  const finish = async (connected) => {
    stopWait();
    setState('idle');
    if (!connected) return;
    const identity = await call('profile_connection', { which: 'git_identity' });
    if (!identity) localTask(t('setup.step.git_identity'), failure() || '', 'failed');
    localTask(t('gitlab.connected'));
    if (onConnected) onConnected();
  };
  const startWaiting = () => {
    // A press while waiting opens the consent again and waits anew: one wait at a time.
    stopWait();
    const began = Date.now();
    const w = { over: false };
    w.check = async () => {
      // One question at a time: the period and the window coming back may ask together.
      if (w.over || w.asking) return;
      if (Date.now() - began > kGitlabGiveUpMs) {
        w.over = true;
        finish(false);
        return;
      }
      w.asking = true;
      const answer = await call('profile_connection', { which: 'gitlab' });
      w.asking = false;
      if (w.over || !answer || !answer.connected) return;
      w.over = true;
      finish(true);
    };
    w.onVisible = () => {
      if (document.visibilityState === 'visible') w.check();
    };
    // Like every timer of the page, the period runs only while the window can be seen.
    w.stopTimer = every(kGitlabPollMs, w.check);
    window.addEventListener('focus', w.check);
    document.addEventListener('visibilitychange', w.onVisible);
    wait.current = w;
  };
  const press = async () => {
    const answer = await call('gitlab_connect', {});
    if (answer) {
      setState('waiting');
      startWaiting();
    } else {
      localTask(t('gitlab.connect_failed'), failure() || '', 'failed');
      setState('failed');
    }
  };
  return html`<div class="gitlab-connect"><${Button} k=${k} ico="ext" primary=${primary}
      onClick=${(e) => whileBusy(e, press)}>${t('gitlab.connect')}<//>
    ${state === 'waiting' ? html`<p class="status" role="status" data-key=${`${k}-waiting`}>${t('gitlab.waiting')}</p>` : null}
    ${state === 'failed' ? html`<p class="alert" role="alert" data-key=${`${k}-failed`}>${t('gitlab.connect_failed')}</p>` : null}</div>`;
}
