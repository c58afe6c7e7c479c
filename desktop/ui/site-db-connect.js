// How the person reaches the site's SQL Server: the server and the login with Copy, the password
// copied by a task (the page never sees it), the connection string's format and the tool a
// database opens in; and the one switch of access from this PC.
import { html, showsWhole } from './lib.js';
import { failure, t } from './store.js';
import { Button, ErrorBox, Skeleton, whileBusy } from './kit.js';
import { copyShown, localTask, runningTask, startTask } from './tasks.js';

/** The connection string formats, the default first. */
export const STRINGS = ['odbc', 'jdbc', 'dotnet', 'sqlalchemy'];

/** The database tools by id, with their shown names. */
export const TOOLS = { ssms: 'SSMS', azuredatastudio: 'Azure Data Studio', dbeaver: 'DBeaver', vscode: 'VS Code' };

/** A tool's shown name. */
export function toolName(id) {
  return Object.hasOwn(TOOLS, id) ? TOOLS[id] : String(id);
}

function Fact({ label, value, k }) {
  const copy = (e) => whileBusy(e, async () => {
    if (!showsWhole(value)) return void copyShown(value);
    const answer = await copyShown(value);
    if (answer == null) localTask(t('task.did_not_work'), failure() || '', 'failed');
    else localTask(t('db.mine.copied', { what: label }), '', 'done');
  });
  return html`<div class="fact"><span class="label">${label}</span><code>${value}</code>
    <${Button} k=${k} ghost label=${t('db.mine.copy_named', { what: label })} onClick=${copy}>${t('db.mine.copy')}<//></div>`;
}

/** The connection facts; `login` is the login answer ([data, error, ask]), `choice` the page's
 * format and tool with their setters. */
export function Connection({ vm, login, choice }) {
  const [data, error, retry] = login;
  if (data === undefined) return html`<${Skeleton} lines=${3} />`;
  if (!data || data.ok === false) return html`<${ErrorBox} error=${data?.error || error} retry=${() => retry()} />`;
  const tools = Array.isArray(data.tools) ? data.tools : [];
  const copy = (string) => (e) => startTask('site_db_copy', { name: vm.name, database: 'master', string }, { from: e });
  return html`<section class="card db-connection"><h3>${t('db.mine.connection')}</h3>
    <${Fact} label=${t('db.mine.server')} value=${`${data.host},${data.port}`} k="site-db-copy-server" />
    <${Fact} label=${t('db.mine.user')} value=${String(data.user ?? '')} k="site-db-copy-user" />
    <div class="fact"><span class="label">${t('db.mine.password')}</span><span aria-hidden="true">••••••••</span>
      <${Button} k="site-db-password" ico="key" onClick=${copy('password')}>${t('db.mine.copy_password')}<//></div>
    <div class="fact"><label><span class="label">${t('db.kind')}</span>
      <select data-key="site-db-kind" value=${choice.kind} onChange=${(e) => choice.setKind(e.currentTarget.value)}>${STRINGS.map((s) => html`<option
        value=${s} selected=${s === choice.kind}>${s}</option>`)}</select></label>
      <${Button} k="site-db-copy" ico="copy" label=${t('db.mine.copy_server_string')} onClick=${copy(choice.kind)}>${t('db.mine.copy')}<//></div>
    ${tools.length ? html`<div class="fact"><label><span class="label">${t('db.mine.open_in')}</span>
      <select data-key="site-db-tool" value=${choice.tool} onChange=${(e) => choice.setTool(e.currentTarget.value)}>${tools.map((id) => html`<option
        value=${id} selected=${id === choice.tool}>${toolName(id)}</option>`)}</select></label></div>` : null}
    <p class="note">${t('db.mine.rights')}</p>
    <p class="note">${tools.length ? t('db.mine.tls') : t('db.mine.no_tools')}</p></section>`;
}

/** Open when the answer says true, closed when false, else unknown. */
export function accessOf(list) {
  const open = list?.access?.open;
  if (open === true) return 'open';
  if (open === false) return 'closed';
  return 'unknown';
}

/** The switch of access from this PC; drawn anew with each answer, so a refused change does not
 * stay on. */
export function Access({ vm, list }) {
  const state = accessOf(list);
  const changing = Boolean(runningTask('site_db_access', vm.name));
  return html`<section class="card db-access" data-access=${state}>
    <div class="row"><span id="site-db-access-title">${t('db.mine.access.title')}</span>
      <label class="switch"><input type="checkbox" role="switch" data-key="site-db-access" checked=${state === 'open'} disabled=${changing}
        key=${`${state}-${changing}`} aria-labelledby="site-db-access-title"
        onChange=${(e) => startTask('site_db_access', { name: vm.name, open: e.currentTarget.checked }, { from: e })} /><span class="track"></span></label></div>
    <p class="note">${t(`db.mine.access.${state}`)}</p></section>`;
}
