// The Settings page: the desktop program's own settings, saved one change at a time, the
// components' channel, the local VM's defaults and the paths in use.
import { html, useEffect, useState } from './lib.js';
import { answerOf, call, caps, componentsListing, failure, loadStrings, show, t, usable } from './store.js';
import { AskFirst, Button, ErrorBox, Lead, Skeleton } from './kit.js';
import { localTask } from './tasks.js';
import { updateComponents } from './components.js';
import { SettingRow, saveSetting, Switch, saveFlag } from './settings-controls.js';
import { VmSection } from './settings-vm.js';
export { VmSection } from './settings-vm.js';
export { SettingRow, saveSetting, Switch, saveFlag } from './settings-controls.js';

/** The crash reports row, when the portal takes them. */
export function ErrorReportsRow() {
  const [state, setState] = useState(null);
  useEffect(() => {
    call('error_reports_get', {}).then(setState);
  }, []);
  if (!state || !state.available) return null;
  const change = async (on, control) => {
    control.disabled = true;
    const answer = await call('error_reports_set', { on });
    control.disabled = false;
    if (answer != null) localTask(t('settings.saved'));
    else localTask(t('task.did_not_work'), failure() || '', 'failed');
    return answer != null;
  };
  return html`<${SettingRow} label=${t('settings.error_reports')} explain=${t('settings.error_reports_explain')}>
    <${Switch} k="error-reports" label=${t('settings.error_reports')} checked=${Boolean(state.setting)} onChange=${change} /><//>`;
}

function Choice({ k, label, value, options, disabled, onChange }) {
  return html`<select data-key=${k} aria-label=${label} disabled=${disabled} value=${value}
    onChange=${(e) => onChange(e.currentTarget.value, e.currentTarget)}>${options.map(([v, words]) => html`<option
      value=${v} selected=${String(v) === String(value)}>${words}</option>`)}</select>`;
}

function ChannelCard({ listing }) {
  const [pick, setPick] = useState(null);
  const current = listing.channel;
  const noStable = listing.stable && listing.stable.available === false;
  return html`<section class="card"><h2>${t('channel.title')}</h2><div class="segments" role="group">${['stable', 'beta'].map((c) => html`<button
      type="button" class="seg" data-key=${`channel-${c}`} aria-pressed=${String(current === c)}
      disabled=${current === c || (c === 'stable' && noStable)} title=${c === 'stable' && noStable ? t('channel.no_stable') : undefined}
      onClick=${() => setPick(c)}>${t(`channel.${c}`)}</button>`)}</div>
    <p class="note">${t('channel.explain')}</p>${noStable ? html`<p class="note">${t('channel.no_stable')}</p>` : null}
    ${!current ? html`<p class="note">${t('channel.unknown')}</p>` : null}
    ${pick ? html`<${AskFirst} k="channel-switch" question=${t('channel.confirm', { channel: t(`channel.${pick}`) })}
      yes=${t('channel.switch')} onYes=${(e) => {
        setPick(null);
        updateComponents(e, { channel: pick });
      }} onCancel=${() => setPick(null)} />` : null}</section>`;
}

/** The Settings page. */
export function Settings() {
  const [answers, setAnswers] = useState(undefined);
  const [listing, setListing] = useState(null);
  const [autoCheck, setAutoCheck] = useState(true);
  const [hours, setHours] = useState(24);
  const ask = async () => {
    setAnswers(undefined);
    // Its own reason: the page's other questions run at the same time.
    const [{ data: got, error: why }, about] = await Promise.all([answerOf('settings_get', {}), call('about', {})]);
    if (got) {
      setAutoCheck(got.settings?.auto_check !== false);
      setHours(got.settings?.check_every_hours || 24);
    }
    setAnswers(got ? { got, about } : { why });
  };
  useEffect(() => {
    ask();
    if (usable() && caps().components) componentsListing(false, false).then((l) => l && setListing(l));
  }, []);
  if (answers === undefined) return html`<${Lead} k="settings" /><${Skeleton} lines=${4} /><${Skeleton} lines=${3} />`;
  if (!answers.got) return html`<${Lead} k="settings" /><${ErrorBox} error=${answers.why} retry=${ask} />`;
  const { got, about } = answers;
  const s = got.settings || {};
  const paces = Array.isArray(got.check_every) ? got.check_every : [1, 6, 24];
  const language = async (value, control) => {
    if (await saveSetting({ language: value }, control)) {
      await loadStrings();
      show('settings');
    } else control.value = s.language || 'system';
  };
  // Kept only when saved: a refused pace shows the one in force again.
  const pace = async (value, control) => {
    if (await saveSetting({ check_every_hours: Number(value) }, control)) setHours(Number(value));
    else control.value = String(hours);
  };
  return html`<${Lead} k="settings" />
    <section class="card"><h2>${t('settings.general')}</h2>
      <${SettingRow} label=${t('settings.language')}><${Choice} k="language" label=${t('settings.language')}
        value=${s.language || 'system'} options=${['system', 'es', 'fr', 'en'].map((c) => [c, t(`lang.${c}`)])} onChange=${language} /><//>
      <${SettingRow} label=${t('settings.autostart')} explain=${t('settings.autostart_explain')}>
        <${Switch} k="autostart" label=${t('settings.autostart')} checked=${got.autostart} onChange=${saveFlag('autostart')} /><//>
      <${ErrorReportsRow} />
      <h3>${t('settings.notifications')}</h3>
      <${SettingRow} label=${t('settings.notify_vpn_expiry')}><${Switch} k="notify-vpn" label=${t('settings.notify_vpn_expiry')}
        checked=${s.notify_vpn_expiry !== false} onChange=${saveFlag('notify_vpn_expiry')} /><//>
      <${SettingRow} label=${t('settings.notify_vm_stopped')}><${Switch} k="notify-vm" label=${t('settings.notify_vm_stopped')}
        checked=${s.notify_vm_stopped !== false} onChange=${saveFlag('notify_vm_stopped')} /><//></section>
    <section class="card"><h2>${t('settings.updates')}</h2>
      <${SettingRow} label=${t('settings.auto_check')}><${Switch} k="auto-check" label=${t('settings.auto_check')}
        checked=${autoCheck} onChange=${saveFlag('auto_check', setAutoCheck)} /><//>
      <${SettingRow} label=${t('settings.check_every')}><${Choice} k="check-every" label=${t('settings.check_every')}
        disabled=${!autoCheck} value=${hours} options=${paces.map((h) => [h, t(`settings.every.${h}`)])} onChange=${pace} /><//>
      <${SettingRow} label=${t('settings.auto_update')}><${Switch} k="auto-update" label=${t('settings.auto_update')}
        checked=${s.auto_update !== false} onChange=${saveFlag('auto_update')} /><//>
      ${listing ? html`<${ChannelCard} listing=${listing} />` : null}</section>
    ${usable() && caps().vm_config ? html`<${VmSection} settings=${s} />` : null}
    ${about ? html`<section class="card"><h2>${t('settings.advanced')}</h2>
      <${SettingRow} label=${t('settings.cli_path')}><code>${about.cli || ''}</code><//>
      <${SettingRow} label=${t('settings.logs')}><code>${about.logs || ''}</code><//>
      <${SettingRow} label=${t('settings.settings_file')}><code>${about.settings || ''}</code><//>
      <div class="row"><${Button} k="logs" onClick=${() => call('open_logs', {})}>${t('settings.open_logs')}<//>
      ${usable() && caps().report ? html`<${Button} k="export" onClick=${() => show('diagnostic')}>${t('settings.export')}<//>` : null}</div></section>` : null}`;
}

