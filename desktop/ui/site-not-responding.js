// The banner of a VM whose Windows stopped answering: nothing else about the site can be known,
// so it says only that and offers a restart, which asks first because it turns the VM off at once.
import { html, useState } from './lib.js';
import { t } from './store.js';
import { Button, focusKey } from './kit.js';
import { icon } from './icons.js';
import { startTask } from './tasks.js';

/** Whether the VM runs but does not answer. */
export function notResponding(vm) {
  return Boolean(vm) && vm.running === true && vm.responding === false;
}

/** The banner; `ask` is the restart-first gate's press handler maker (`useRebootFirst`), and
 * `gated` says that its warning is drawn, which then holds Restart's place. */
export function NotResponding({ vm, ask, gated }) {
  const [asking, setAsking] = useState(false);
  const restart = (e) => startTask('vm_start', { name: vm.name, restart: true }, { from: e });
  const cancel = () => {
    setAsking(false);
    focusKey('vm-restart');
  };
  return html`<div class="banner warn" role="alert" data-problem="not-responding">${icon('alert')}
    <strong>${t('site.not_responding')}</strong><p>${t('site.not_responding_why')}</p>
    ${asking ? html`<div class="askfirst" role="group"><span>${t('site.restart_confirm')}</span>
        <${Button} k="vm-restart-yes" primary focus task="vm_start" onClick=${restart}>${t('site.restart_yes')}<//>
        <${Button} k="vm-restart-no" ghost onClick=${cancel}>${t('common.cancel')}<//></div>`
    : gated ? null : html`<${Button} k="vm-restart" primary ico="refresh" onClick=${ask('vm-restart', () => setAsking(true))}>${t('site.restart')}<//>`}</div>`;
}
