// The Settings page's My VM section: the defaults of the person's local VM, asked for on its first
// opening.
import { html, useRef, useState } from './lib.js';
import { call, failure, refresh, sources, t } from './store.js';
import { Button, ErrorBox, Skeleton, whileBusy } from './kit.js';
import { localTask } from './tasks.js';
import { SettingRow, Switch, saveFlag } from './settings-controls.js';

/** The local VM's defaults, asked on the section's first opening. */
export function VmSection({ settings }) {
  const [opened, setOpened] = useState(false);
  const memory = useRef(null);
  const cpus = useRef(null);
  const variant = useRef(null);
  const source = sources.vm_defaults;
  const data = source.data.value;
  const toggle = (e) => {
    if (e.currentTarget.open && !opened) {
      setOpened(true);
      refresh('vm_defaults');
    }
  };
  let body = null;
  if (opened) {
    if (data === undefined) body = html`<${Skeleton} lines=${2} />`;
    else if (data === null) body = html`<${ErrorBox} error=${source.error.value} />`;
    else {
      const number = (ref) => (ref.current && ref.current.value !== '' ? Number(ref.current.value) : null);
      const save = (e) => whileBusy(e, async () => {
        const answer = await call('vm_defaults_set', { memoryGib: number(memory), cpus: number(cpus),
          variant: variant.current && variant.current.value ? variant.current.value : null });
        if (answer != null) localTask(t('settings.vm_saved'));
        else localTask(t('task.did_not_work'), failure() || '', 'failed');
      });
      const variants = Array.isArray(data.variants) ? data.variants : [];
      body = html`<p class="lead">${t('settings.vm_lead')}</p>
        <${SettingRow} label=${t('settings.memory')}><input ref=${memory} type="number" min="1" max="256" step="1"
          data-key="vm-memory" aria-label=${t('settings.memory')} value=${data.memory_gib ?? ''} /><//>
        <${SettingRow} label=${t('settings.cpus')}><input ref=${cpus} type="number" min="1" max="64" step="1"
          data-key="vm-cpus" aria-label=${t('settings.cpus')} value=${data.cpus ?? ''} /><//>
        ${variants.length ? html`<${SettingRow} label=${t('settings.variant')}><select ref=${variant} data-key="vm-variant"
          aria-label=${t('settings.variant')}><option value="" selected=${!data.variant}></option>${variants.map((v) => html`<option
            value=${v} selected=${v === data.variant}>${v}</option>`)}</select><//>` : null}
        <${Button} k="vm-save" primary onClick=${save}>${t('settings.vm_save')}<//>
        <${SettingRow} label=${t('settings.start_vm')}><${Switch} k="start-vm" label=${t('settings.start_vm')}
          checked=${settings.start_vm_on_open === true} onChange=${saveFlag('start_vm_on_open')} /><//>`;
    }
  }
  return html`<details class="card" onToggle=${toggle}><summary><h2>${t('settings.vm')}</h2></summary>${body}</details>`;
}
