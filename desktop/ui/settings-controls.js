// The Settings page's controls: a row with its label and explanation, a switch that says whether
// its change was saved, and saving one change at a time.
import { html, useState } from './lib.js';
import { call, failure, t } from './store.js';
import { localTask } from './tasks.js';

/** A row: its label, an optional explanation and its control. */
export function SettingRow({ label, explain, children }) {
  return html`<div class="setting-row"><div><div class="label">${label}</div>${explain
    ? html`<div class="note">${explain}</div>` : null}</div><div class="control">${children}</div></div>`;
}

/** Saves one change; whether it was saved (a toast says so or why not). */
export async function saveSetting(changes, control) {
  if (control) control.disabled = true;
  const answer = await call('settings_set', { changes });
  if (control) control.disabled = false;
  if (answer != null) localTask(t('settings.saved'));
  else localTask(t('task.did_not_work'), failure() || '', 'failed');
  return answer != null;
}

/** A switch that shows its new value at once and goes back when the save failed. */
export function Switch({ label, checked, onChange, k }) {
  const [on, setOn] = useState(Boolean(checked));
  const change = async (e) => {
    const next = e.currentTarget.checked;
    setOn(next);
    const saved = await onChange(next, e.currentTarget);
    if (!saved) setOn(!next);
  };
  return html`<label class="switch"><input type="checkbox" role="switch" data-key=${k} checked=${on}
    aria-label=${label} onChange=${change} /><span class="track"></span></label>`;
}

/** Saving a flag: the value kept is the new one when saved, else the old one. */
export function saveFlag(key, after) {
  return async (value, control) => {
    const saved = await saveSetting({ [key]: value }, control);
    if (after) after(saved ? value : !value);
    return saved;
  };
}
