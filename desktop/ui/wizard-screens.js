// The wizard's screens before and after a run: loading, no plan, the lab's address, workspace,
// welcome, terminal, the administrator's approval, no space, paused, failure, restart and done.
import { html, useEffect, useRef, useState } from './lib.js';
import { Btn, Callout, Chip, Foot, Frame, Grow, Icon, Need, Technical } from './wizard-ui.js';
import {
  adminItems, call, close, command, copy, disk, from, gb, groups, has, isWindows, minutes, plan, say, SITE_GROUPS, site,
  t, vm,
} from './wizard-store.js';
import { begin, replan, setFrom, showDone, showDownload, startClicked } from './wizard-flow.js';
import { show } from './wizard-store.js';

const GROUP_ICON = { vpn: 'vpn', cert: 'cert', account: 'user', git: 'git', vmtools: 'site', site: 'site' };
const ADMIN_ICON = { lab_ca: 'cert', netbird: 'vpn' };

export const Loading = ({ title }) => html`<${Frame} title=${title} lead=${t('wizard.loading')} />`;

export const NoPlan = ({ error }) => html`<${Frame} title=${t('wizard.noplan.title')} lead=${t('wizard.noplan.body')}>
  <${Technical} lines=${[error]} />
  <${Foot}><${Btn} label=${t('wizard.terminal')} onClick=${() => show('terminal', {})} /><${Grow} />
    <${Btn} kind="primary" label=${t('wizard.retry')} onClick=${replan} dataKey="retry" /></${Foot}></${Frame}>`;

/** Whether `text` parses as an address whose scheme is https (as the URL parser gives it, so
 * "HTTPS://" too); the program itself then says whether it takes that lab. */
export function httpsAddressOk(text) {
  try {
    return new URL(text).protocol === 'https:';
  } catch {
    return false;
  }
}

export const Lab = ({ error, details }) => {
  const p = plan.value || {};
  const [value, setValue] = useState(from.peek() || p.tried || p.hint || p.default_from || '');
  // The field takes the focus each time the screen shows, also when it shows again with an error.
  const field = useRef(null);
  useEffect(() => field.current?.focus(), []);
  const submit = (e) => {
    if (e) e.preventDefault();
    const typed = value.trim();
    if (!httpsAddressOk(typed)) {
      from.value = typed;
      return show('lab', { error: t('wizard.lab.https') });
    }
    return setFrom(typed);
  };
  return html`<${Frame} title=${t('wizard.lab.title')} lead=${t('wizard.lab.lead')}>
    <form class="field" onSubmit=${submit}>
      <label for="lab-address">${t('wizard.lab.label')}</label>
      <input id="lab-address" ref=${field} type="url" value=${value} placeholder=${t('wizard.lab.placeholder')}
        aria-invalid=${error ? 'true' : null} onInput=${(e) => setValue(e.currentTarget.value)} />
      ${p.hint && value === p.hint ? html`<small class="hint">${t('wizard.lab.hint')}</small>` : null}
      ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    </form>
    ${details ? html`<${Technical} lines=${[details]} />` : null}
    <${Foot}><${Grow} /><${Btn} kind="primary" label=${t('wizard.continue')} onClick=${submit} dataKey="lab" /></${Foot}></${Frame}>`;
};

export const Workspace = () => html`<${Frame} title=${t('wizard.workspace.title')} lead=${t('wizard.workspace.body')}>
  <${Foot}><${Grow} /><${Btn} label=${t('wizard.close')} onClick=${close} /></${Foot}></${Frame}>`;

function range(lo, hi) {
  return lo === hi ? String(lo) : `${lo}–${hi}`;
}

export const Welcome = () => {
  const p = plan.value || {};
  const left = (p.groups || []).filter((g) => !SITE_GROUPS.includes(g.id) && g.state !== 'done');
  const seconds = left.reduce((sum, g) => sum + (Number(g.est_seconds) || 0), 0);
  const bytes = p.disk_needed && Number(p.disk_needed.bytes);
  const siteText = p.vm_possible === false ? t('wizard.site.impossible')
    : bytes ? t('wizard.site.what', { gb: gb(bytes), range: '20–90' })
      : t('wizard.site.what_pulled', { range: range(minutes(p.vm_seconds), minutes(2 * (Number(p.vm_seconds) || 0))) });
  const admin = adminItems().length > 0;
  return html`<${Frame} title=${t('wizard.welcome.title')}
      lead=${t(vm.value ? 'wizard.welcome.lead_vm' : 'wizard.welcome.lead', { n: minutes(seconds) })}>
    <div class="card">${left.map((g) => html`<${Need} icon=${GROUP_ICON[g.id]} title=${t(`wizard.group.${g.id}.need`)}
        sub=${t(`wizard.group.${g.id}.what`) + (g.est_seconds ? ` · ${t('wizard.minutes', { n: minutes(g.est_seconds) })}` : '')}>
        ${g.browser ? html`<${Chip} label=${t('wizard.badge.browser')} icon="ext" />` : null}
        ${g.admin ? html`<${Chip} tone="warn" label=${t('wizard.badge.admin')} icon="lock" />` : null}</${Need}>`)}
      <${Need} icon="site" title=${t('wizard.site.need')} sub=${siteText}>
        <label class="switch"><input type="checkbox" role="switch" checked=${vm.value} disabled=${p.vm_possible === false}
          onChange=${(e) => { vm.value = e.currentTarget.checked; }} /><span class="track" aria-hidden="true"></span><span>${t('wizard.site.include')}</span></label></${Need}>
    </div>
    ${admin ? html`<${Callout} icon="lock" title=${t(isWindows() ? 'wizard.admin.windows.title' : 'wizard.admin.linux.title')}
        body=${t(isWindows() ? 'wizard.admin.windows.body' : 'wizard.admin.linux.body')} />`
      : html`<${Callout} icon="check" tone="ok" title=${t('wizard.noadmin.title')} body=${t('wizard.noadmin.body')} />`}
    <${Foot}><${Btn} label=${t('wizard.terminal')} onClick=${() => show('terminal', {})} /><code class="cmd">${command()}</code><${Grow} />
      <${Btn} kind="primary" label=${t('wizard.start')} onClick=${startClicked} dataKey="start" /></${Foot}></${Frame}>`;
};

export const Terminal = () => html`<${Frame} title=${t('wizard.terminal.title')} lead=${t('wizard.terminal.body')}>
  <pre class="code">${command()}</pre>
  <div class="row"><${Btn} icon="term" label=${t('wizard.terminal.open')} onClick=${() => call('wizard_terminal', { vm: vm.peek() }).catch(() => {})} />
    <${Btn} icon="copy" label=${t('wizard.copy')} onClick=${() => copy(command())} /></div>
  <${Foot}><${Btn} label=${t('wizard.back')} onClick=${() => show('welcome', {})} /></${Foot}></${Frame}>`;

export const Admin = () => html`<${Frame} title=${t('wizard.admin.title')} lead=${t(isWindows() ? 'wizard.admin.lead_windows' : 'wizard.admin.lead')}>
  <div class="card">${adminItems().map((item) => {
    const known = typeof item.id === 'string' && has(`wizard.admin.${item.id}`);
    const why = typeof item.id === 'string' && has(`wizard.admin.${item.id}.why`);
    return html`<${Need} icon=${ADMIN_ICON[item.id] || 'site'} title=${known ? t(`wizard.admin.${item.id}`) : String(item.reason || '')}
      sub=${why ? t(`wizard.admin.${item.id}.why`) : String(item.reason || '')}><${Chip} tone="ok" icon="check" label=${t('wizard.ready')} /></${Need}>`;
  })}</div>
  <${Callout} icon="lock" body=${t(isWindows() ? 'wizard.admin.windows.body' : 'wizard.admin.linux.body')} />
  <${Foot}><${Btn} label=${t('wizard.later')} onClick=${close} /><${Grow} /><${Btn} kind="primary" label=${t('wizard.approve')} onClick=${begin} dataKey="approve" /></${Foot}></${Frame}>`;

export const NoSpace = ({ need }) => html`<${Frame} title=${t('wizard.space.title')}
    lead=${t('wizard.space.lead', { free: gb((disk.value || {}).free_bytes), need: gb(need) })}>
  <${Foot}><${Btn} label=${t('wizard.skip')} onClick=${() => showDone(true)} /><${Grow} />
    <${Btn} kind="primary" label=${t('wizard.retry')} onClick=${() => showDownload()} /></${Foot}></${Frame}>`;

export const Paused = () => html`<${Frame} title=${t('wizard.paused.title')} lead=${t('wizard.paused.lead')}>
  <${Foot}><${Btn} label=${t('wizard.close')} onClick=${close} /><${Grow} />
    <${Btn} kind="primary" label=${t('wizard.resume')} onClick=${() => showDownload()} /></${Foot}></${Frame}>`;

export const Failure = ({ result, retry, group, what, cause }) => {
  const memory = cause === 'memory' && result.memory ? result.memory : null;
  const args = { what, gb: memory && typeof memory.missing_gb === 'number' ? memory.missing_gb : 0 };
  const place = groups().indexOf(group) + 1;
  const line = `step ${result.step || '?'}: fail · ${result.error || ''}${typeof result.code === 'number' ? ` (exit ${result.code})` : ''}`;
  return html`<${Frame} title=${t(`wizard.cause.${cause}.title`, args)}
      lead=${`${t(`wizard.cause.${cause}.body`, args)} ${t('wizard.kept')}`}>
    <${Callout} tone="bad" icon="alert" title=${t('wizard.what_now')} body=${t(`wizard.cause.${cause}.what`, args)} />
    <div class="row"><${Btn} kind="primary" icon="refresh" label=${t('wizard.retry')} onClick=${() => retry && retry()} dataKey="retry" />
      ${memory && typeof memory.less_gib === 'number'
        ? html`<${Btn} label=${t('wizard.cause.memory.less', { gib: memory.less_gib })} onClick=${() => showDownload(memory.less_gib)} dataKey="less" />`
        : null}
      <${Btn} label=${t('wizard.report')} onClick=${() => call('wizard_panel', { tab: 'diagnostic', close: false }).catch(() => {})} />
      <${Btn} label=${t('wizard.skip')} onClick=${() => showDone(true)} /></div>
    <${Technical} open lines=${[line]} />
    <${Foot}><span class="step-of">${t('wizard.step_of', { n: place || 1, total: groups().length })}</span><${Grow} />
      <${Btn} label=${t('wizard.close')} onClick=${close} /></${Foot}></${Frame}>`;
};

export const Reboot = ({ kind }) => {
  const signOut = kind === 'sign_out';
  return html`<${Frame} title=${t(`wizard.${signOut ? 'sign_out' : 'reboot'}.title`)} lead=${t(`wizard.${signOut ? 'sign_out' : 'reboot'}.lead`)}>
    <${Callout} icon="refresh" body=${t('wizard.reboot.after')} />
    <${Foot}><${Btn} label=${t('wizard.close')} onClick=${close} /><${Grow} />
      <${Btn} kind="primary" label=${t(signOut ? 'session.sign_out_now' : 'session.reboot_now')} dataKey="reboot"
        onClick=${() => call(signOut ? 'system_sign_out' : 'system_reboot').catch(() => {})} /></${Foot}></${Frame}>`;
};

function act(what, name) {
  call('wizard_act', { what, name }).then(() => say(t(`wizard.done.${what}_ok`))).catch(() => {});
}

export const Done = ({ partial, title, finished }) => {
  const f = finished || {};
  const s = f.site;
  const r = site.value || {};
  const warning = r.enrolled === false || !!r.warning || (s && (s.enrolled === false || !!s.site_warning));
  const untrusted = r.trusted === false || (s && s.site_trusted === false);
  const enrolFailed = r.enrolled === false || (s && s.enrolled === false);
  const lead = partial ? 'wizard.partial.lead' : vm.value ? 'wizard.done.lead_vm' : 'wizard.done.lead';
  return html`<${Frame} title=${title} lead=${t(lead)}>
    <div class="tiles">
      ${s ? html`<div class=${`tile${warning ? ' warn' : ''}`} data-tile="site"><h2>${t('wizard.done.site')}</h2>
        <strong>${warning ? t('site.needs_attention') : t(s.running ? 'wizard.done.running' : 'wizard.done.stopped')}</strong>
        <p>${warning ? t(!enrolFailed && untrusted ? 'site.cert_untrusted' : 'site.enrollment_warning')
          : r.sign_in ? t('wizard.done.sign_in', { login: String(r.sign_in) }) : t('wizard.done.site_sub')}</p>
        ${s.running ? html`<${Btn} icon="ext" label=${t('wizard.done.open_site')} onClick=${() => act('site', s.name)} />` : null}</div>` : null}
      ${f.workspace ? html`<div class="tile" data-tile="workspace"><h2>${t('wizard.done.workspaces')}</h2><strong>${String(f.workspace.name || '')}</strong>
        <p>${t('wizard.done.ws_sub')}</p><${Btn} icon="ws" label=${t('wizard.done.open_ws')} onClick=${() => act('workspace', f.workspace.name)} /></div>` : null}
    </div>
    <${Callout} icon="egg" body=${t('wizard.done.tray')} />
    <${Foot}><${Grow} /><${Btn} kind="primary" label=${t('wizard.done.overview')} dataKey="overview"
      onClick=${() => call('wizard_panel', { tab: 'overview', close: true }).catch(() => {})} /></${Foot}></${Frame}>`;
};

export { Icon };
