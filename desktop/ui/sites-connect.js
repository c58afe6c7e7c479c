// Connecting a new machine to a fleet environment: the portal gives one line to paste on the
// machine. The line holds a single-use ticket, so it lives only in the dialog's own state: never a
// toast, the activity drawer, a log or a setting, and it is gone when the dialog closes.
import { html, showsWhole, useEffect, useState } from './lib.js';
import { answerOf, caps, failure, has, t, ui } from './store.js';
import { Button, Chip, ErrorBox } from './kit.js';
import { every } from './pace.js';
import { copyShown, localTask } from './tasks.js';
import { envName, Modal } from './fleet-kit.js';

/** A refusal of the onboarding commands in plain words. */
export function onboardWords(r) {
  const code = r && typeof r.code === 'string' ? r.code : '';
  if (code && has(`sites.onboard.error.${code}`)) return t(`sites.onboard.error.${code}`);
  if (r && typeof r.error === 'string' && r.error) return r.error;
  return failure() || '';
}

/** A link of an answer that may be opened: https only. */
export function httpsLink(url) {
  return typeof url === 'string' && /^https:\/\/[^\s]+$/iu.test(url);
}

/** Whether the person may connect and approve machines; the portal still decides each request. */
export function canOnboard() {
  const person = ui.context.value?.person;
  return Boolean(caps().fleet_connect && person && (person.operator || person.admin));
}

/** The environments a machine can be connected to, from the inventory. */
export function fleetEnvs(data) {
  const names = new Set();
  for (const site of Array.isArray(data && data.sites) ? data.sites : []) {
    if (!site) continue;
    if (typeof site.id === 'string' && site.id.startsWith('pending-') && typeof site.env === 'string') names.add(site.env);
    for (const host of Array.isArray(site.hosts) ? site.hosts : []) {
      for (const env of Array.isArray(host && host.environments) ? host.environments : []) if (typeof env === 'string') names.add(env);
    }
  }
  names.delete('');
  return [...names].sort();
}

/** The time left as m:ss, never below 0:00. */
export function timeLeft(expiresAt, now) {
  // A part of a second still left counts as one: 0:00 shows only once the line has expired.
  const left = Math.max(0, Math.ceil(Number(expiresAt) - Number(now)) || 0);
  return `${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}`;
}

const nowSeconds = () => Date.now() / 1000;

/** The dialog that asks for the line and shows it until it is closed. */
export function ConnectDialog({ envs, onClose }) {
  const [env, setEnv] = useState(envs[0] || '');
  const [asking, setAsking] = useState(false);
  const [answer, setAnswer] = useState(null);
  const [now, setNow] = useState(nowSeconds);
  const line = answer && answer.ok !== false && typeof answer.command === 'string' && answer.command ? answer : null;
  useEffect(() => (line ? every(1000, () => setNow(nowSeconds())) : undefined), [line]);
  const get = async () => {
    setAsking(true);
    const { data: got, error } = await answerOf('fleet_enroll_command', { env });
    setNow(nowSeconds());
    setAnswer(got == null ? { ok: false, error } : got);
    setAsking(false);
  };
  const copy = async () => {
    if (!showsWhole(line.command)) return void copyShown(line.command);
    const done = await copyShown(line.command);
    if (done != null) localTask(t('sites.connect.copied'));
    // A failure's text may repeat what it was given: the line is taken out of it.
    else localTask(t('task.did_not_work'), String(failure() || '').split(line.command).join(''), 'failed');
  };
  const expired = line ? Number(line.expires_at) <= now : false;
  return html`<${Modal} name="connect" title=${t('sites.connect.title')} onClose=${onClose}>
    <p class="lead">${t('sites.connect.lead')}</p>
    ${envs.length > 1 && !line ? html`<label class="field">${t('sites.connect.env')}
      <select data-key="connect-env" value=${env} onChange=${(e) => setEnv(e.currentTarget.value)}>
        ${envs.map((e) => html`<option value=${e}>${envName(e)}</option>`)}</select></label>` : null}
    ${answer && !line ? html`<${ErrorBox} message=${onboardWords(answer)} />` : null}
    ${line ? html`<div class="connect-line"><p>${t('sites.connect.paste')}</p><pre><code data-line>${line.command}</code></pre>
      <div class="row"><${Button} k="connect-copy" ico="copy" disabled=${expired} onClick=${copy}>${t('sites.connect.copy')}<//>
        ${expired ? html`<${Chip} tone="bad">${t('sites.connect.expired')}<//>
          <${Button} k="connect-again" ico="refresh" disabled=${asking} onClick=${get}>${t('sites.connect.again')}<//>`
          : html`<span class="muted" data-left>${t('sites.connect.expires_in', { left: timeLeft(line.expires_at, now) })}</span>`}</div>
      ${line.single_use ? html`<p class="small">${t('sites.connect.single_use')}</p>` : null}</div>`
      : html`<${Button} k="connect-get" primary focus disabled=${asking || !env} onClick=${get}>${t('sites.connect.get')}<//>`}
    <div class="row end"><${Button} k="connect-close" ghost onClick=${onClose}>${t('common.close')}<//></div>
  <//>`;
}

/** The tab's "Connect a machine" button and its dialog. */
export function ConnectMachine({ data }) {
  const [open, setOpen] = useState(false);
  const envs = fleetEnvs(data);
  if (!canOnboard() || envs.length === 0) return null;
  return html`<${Button} k="sites-connect" ico="plus" onClick=${() => setOpen(true)}>${t('sites.connect.button')}<//>
    ${open ? html`<${ConnectDialog} envs=${envs} onClose=${() => setOpen(false)} />` : null}`;
}
