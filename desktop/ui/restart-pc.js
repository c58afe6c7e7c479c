// Restart this PC, which asks first, and the warning before a VM starts while Windows waits for a
// restart.
import { html, useState } from './lib.js';
import { call, failure, sources, t } from './store.js';
import { Button, focusKey, whileBusy } from './kit.js';
import { localTask } from './tasks.js';

/** Whether a check asks for a restart of this PC. */
export function needsRestart(check) {
  return Boolean(check) && check.action === 'restart_pc' && check.state !== 'ok';
}

/** Whether the site listing says a restart is pending. */
export function rebootPending() {
  return sources.site.data.value?.reboot_pending === true;
}

function RestartQuestion({ onCancel }) {
  // Restart now waits, disabled, while the restart is asked for.
  const yes = (e) => whileBusy(e, async () => {
    const answer = await call('system_reboot', {});
    if (answer == null) localTask(t('restart_pc.failed'), failure() || '', 'failed');
  });
  return html`<div class="askfirst" role="group"><span>${t('restart_pc.confirm')}</span>
    <${Button} k="restart-pc-yes" primary focus onClick=${yes}>${t('restart_pc.yes')}<//>
    <${Button} k="restart-pc-no" ghost onClick=${onCancel}>${t('common.cancel')}<//></div>`;
}

/** The Restart this PC control. */
export function RestartPc({ k = 'restart-pc', primary }) {
  const [asking, setAsking] = useState(false);
  if (asking) {
    return html`<${RestartQuestion} onCancel=${() => {
      setAsking(false);
      focusKey(k);
    }} />`;
  }
  return html`<${Button} k=${k} ico="refresh" primary=${primary} onClick=${() => setAsking(true)}>${t('restart_pc.button')}<//>`;
}

/** The warning before a VM starts while a restart is pending. */
export function RebootFirst({ k, onAnyway, onCancel }) {
  const [asking, setAsking] = useState(false);
  return html`<div class="banner warn" role="alert"><strong>${t('reboot_first.title')}</strong>
    <p>${t('reboot_first.why')}</p>${asking
      ? html`<${RestartQuestion} onCancel=${() => {
        setAsking(false);
        focusKey(`${k}-reboot-first`);
      }} />`
      : html`<div class="row"><${Button} k=${`${k}-reboot-first`} primary focus ico="refresh"
          onClick=${() => setAsking(true)}>${t('reboot_first.restart')}<//>
        <${Button} k=${`${k}-anyway`} onClick=${onAnyway}>${t('reboot_first.anyway')}<//>
        <${Button} k=${`${k}-reboot-cancel`} ghost onClick=${onCancel}>${t('common.cancel')}<//></div>`}</div>`;
}

/** [ask, gate]: `ask(k, start)` is the press handler of the button `k`; `gate` the warning. */
export function useRebootFirst() {
  const [kept, setKept] = useState(null);
  const ask = (k, start) => (event) => {
    if (!rebootPending()) {
      start(event);
      return;
    }
    setKept({ k, start });
  };
  const gate = kept
    ? html`<${RebootFirst} k=${kept.k}
        onAnyway=${() => {
          setKept(null);
          kept.start(kept.k);
        }}
        onCancel=${() => {
          setKept(null);
          focusKey(kept.k);
        }} />`
    : null;
  return [ask, gate];
}
