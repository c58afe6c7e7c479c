// A service's database migrations (Alembic's): the current revision, what is pending, the
// history, a new revision with its file opened in the editor, and the other tasks of the service.
import { html, useEffect, useRef, useState } from './lib.js';
import { call, failure, failureOf, t } from './store.js';
import { Button, Chip, whileBusy } from './kit.js';
import { InlineAsk, ParamForm, RawOutput, WriteAsk, paramsOf, plain, taskLabel, useAskFirst, writes } from './site-dev-task-run.js';

/** How long the folder must stay unchanged before the migrations are read. */
export const kMigrationsWaitMs = 500;
/** How many revisions the history shows before Show all. */
export const kHistoryShown = 10;
const kDriver = 'ODBC Driver 18 for SQL Server';
const kReasons = ['odbc_driver_missing', 'database_unreachable', 'login_failed'];
const kOwnTasks = ['history', 'current', 'migrate', 'revision', 'downgrade'];

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v) => (typeof v === 'string' ? v : '');
const list = (v) => (Array.isArray(v) ? v.filter(isObject) : []);
const kept = new Map();

/** Whether the tasks of a service hold Alembic's history and current. */
export function hasMigrations(tasks) {
  const names = (Array.isArray(tasks) ? tasks : []).map((x) => x?.name);
  return names.includes('history') && names.includes('current');
}

/** The VS Code link of a file the task made: the absolute path (a relative one joined to the
 * folder) with "/" separators; null for anything that is not a plain path. */
export function editorFileLink(path, dir) {
  if (typeof path !== 'string' || path === '' || /[\u0000-\u001f\u007f]/u.test(path)) return null;
  // A scheme other than a drive letter ("https:", "javascript:") is no file of the checkout.
  if (/^[a-z][a-z0-9+.-]+:/iu.test(path)) return null;
  const absolute = /^([a-z]:)?[\\/]/iu.test(path) ? path : `${String(dir || '').replace(/[\\/]+$/u, '')}/${path}`;
  // "#" and "?" would end the path of the link: they are written encoded, as part of a name.
  const encoded = encodeURI(absolute.replace(/\\/gu, '/').replace(/^\/+/u, '')).replace(/[#?]/gu, (c) => encodeURIComponent(c));
  const link = `vscode://file/${encoded}`;
  return link.startsWith('vscode://file/') ? link : null;
}

function revisionLine(rev) {
  return [text(rev.rev), text(rev.message), text(rev.date)].filter(Boolean).join(' · ');
}

function DriverFix({ mig, service }) {
  const install = isObject(mig.current_install) ? mig.current_install : {};
  const commands = (Array.isArray(install.commands) ? install.commands : []).filter((x) => typeof x === 'string');
  if (text(install.component)) return html`<p data-fix>${t('site.dev.mig_fix_odbc_driver_missing_component', { component: install.component })}</p>`;
  if (commands.length && text(install.package)) {
    return html`<p data-fix>${t('site.dev.mig_fix_odbc_driver_missing', { package: install.package })}</p><pre class="command">${commands.join('\n')}</pre>`;
  }
  const url = typeof install.url === 'string' && /^https:\/\/[^\s]+$/u.test(install.url) ? install.url : null;
  return html`<p data-fix>${t('site.dev.mig_fix_odbc_driver_missing_url', { service })}</p>
    ${url && !commands.length ? html`<${Button} k=${`dev-mig-driver-${service}`} ico="ext" onClick=${() => call('open_url', { url })}>${t('site.dev.mig_driver_page')}<//>` : null}`;
}

function Unknown({ mig, service }) {
  const reason = kReasons.includes(mig.current_reason) ? mig.current_reason : 'unknown';
  const cause = plain(mig.current_cause);
  return html`<p data-mig-reason=${reason}>${t(`site.dev.mig_reason_${reason}`, { driver: text(mig.current_driver) || kDriver })}</p>
    ${reason === 'odbc_driver_missing' ? html`<${DriverFix} mig=${mig} service=${service} />` : html`<p data-fix>${t(`site.dev.mig_fix_${reason}`, { service })}</p>`}
    ${cause ? html`<details class="dev-section"><summary>${t('site.dev.mig_cause')}</summary><p>${cause}</p></details>` : null}
    <${RawOutput} lines=${mig.current_output} />`;
}

function StateLine({ mig, service }) {
  if (!mig) return html`<p class="note" role="status" data-mig="loading">${t('site.dev.mig_loading')}</p>`;
  if (mig.ok !== true) {
    return html`<p data-mig="failed">${t('site.dev.mig_failed')}</p>${plain(mig.error) ? html`<p class="note">${plain(mig.error)}</p>` : null}
      <${RawOutput} lines=${mig.output} />`;
  }
  const pending = list(mig.pending);
  const chip = pending.length ? html`<${Chip} tone="warn">${t('site.dev.mig_pending', { n: pending.length })}<//>`
    : html`<${Chip} tone="ok">${t('site.dev.mig_up_to_date')}<//>`;
  if (mig.current_known === false) return html`<div data-mig="unknown"><${Unknown} mig=${mig} service=${service} /></div>`;
  if (!isObject(mig.current)) return html`<p data-mig="none">${t('site.dev.mig_none')} ${chip}</p>`;
  return html`<p data-mig="current">${t('site.dev.mig_label')} <code>${revisionLine(mig.current)}</code> ${chip}</p>`;
}

function Timeline({ mig, k }) {
  const [all, setAll] = useState(false);
  const history = list(mig.history);
  const pending = new Set(list(mig.pending).map((x) => x.rev));
  const shown = all ? history : history.slice(0, kHistoryShown);
  return html`<ol class="dev-timeline" data-timeline>${shown.map((r) => html`<li data-rev=${text(r.rev)}>${revisionLine(r)}
      ${r.current === true || r.rev === mig.current?.rev ? html` <${Chip} tone="ok">${t('site.dev.mig_current_mark')}<//>` : null}
      ${pending.has(r.rev) ? html` <${Chip} tone="warn">${t('site.dev.mig_ahead_mark')}<//>` : null}</li>`)}</ol>
    ${history.length > kHistoryShown ? html`<${Button} k=${`${k}-all`} ghost onClick=${() => setAll(!all)}>${all
      ? t('site.dev.mig_show_less') : t('site.dev.mig_show_all', { n: history.length })}<//>` : null}`;
}

function downgradeBody(mig) {
  const rev = text(mig.current?.rev);
  const found = list(mig.history).find((r) => r.rev === rev);
  if (!found) return t('site.dev.mig_downgrade_body_unknown', { rev });
  if (!text(found.parent)) return t('site.dev.mig_downgrade_body_base', { rev });
  return t('site.dev.mig_downgrade_body', { rev, parent: found.parent });
}

/** Reads the service's migrations: at once after a run changed them, else once the folder
 * stayed unchanged for half a second; a kept answer is drawn without a read. */
function useMigrations({ vm, service, dir, changed, onState }) {
  const key = [vm, service, dir].join('\n');
  const [mig, setMig] = useState(() => kept.get(key) || null);
  const current = useRef(key);
  const lastChange = useRef(changed);
  current.current = key;
  const read = async (from) => {
    const asked = key;
    let request;
    const answer = await whileBusy(from, () => (request = call('site_dev_migrations', { vm, app: service, dir })));
    if (current.current !== asked) return;
    // Its own reason: the other services' migrations are read at the same time.
    const state = isObject(answer) ? answer : { ok: false, error: plain(failureOf(request) ?? failure()) || t('site.dev.mig_failed') };
    if (state.ok === true) kept.set(asked, state);
    setMig(state);
    onState?.(service, state);
  };
  useEffect(() => {
    const byRun = lastChange.current !== changed;
    lastChange.current = changed;
    if (!dir) {
      setMig(null);
      return undefined;
    }
    const have = kept.get(key);
    if (!byRun && have) {
      setMig(have);
      onState?.(service, have);
      return undefined;
    }
    setMig(have || null);
    if (byRun) {
      read(null);
      return undefined;
    }
    const timer = setTimeout(() => read(null), kMigrationsWaitMs);
    return () => clearTimeout(timer);
  }, [key, changed]);
  return [mig, read];
}

/** The migrations view of a service; `run` is its run state (`useTaskRun`). */
export function Migrations({ vm, service, dir, tasks, run, changed, disabled, onState }) {
  const [mig, read] = useMigrations({ vm, service, dir, changed, onState });
  const [open, setOpen, go] = useAskFirst(run);
  const [history, setHistory] = useState(false);
  const k = `dev-mig-${service}`;
  const byName = (name) => tasks.find((x) => x.name === name) || null;
  const migrate = byName('migrate');
  const revision = byName('revision');
  const downgrade = byName('downgrade');
  const others = tasks.filter((x) => !kOwnTasks.includes(x.name) && paramsOf(x).length === 0);
  const ok = mig?.ok === true;
  const pending = ok ? list(mig.pending) : [];
  const known = ok && mig.current_known !== false && isObject(mig.current);
  const off = disabled || !dir;
  const made = run.result?.task === 'revision' && run.result.ok === true && Array.isArray(run.result.generated) ? run.result.generated[0] : null;
  const link = made ? editorFileLink(made, dir) : null;
  const asking = open?.ask ? html`<${WriteAsk} k=${`${k}-ask-yes`} onYes=${go(open.ask, open.params)} onCancel=${() => setOpen(null)}>
    ${open.ask === migrate ? html`<ol>${pending.map((r) => html`<li>${revisionLine(r)}</li>`)}</ol>` : null}<//>` : null;
  return html`<div class="dev-mig" data-migrations=${service}>
    <div class="row wrap"><${StateLine} mig=${mig} service=${service} />
      <${Button} k=${`${k}-reread`} ghost ico="refresh" disabled=${off} onClick=${(e) => read(e)}>${t('site.dev.mig_reread')}<//></div>
    ${migrate && pending.length && open?.ask !== migrate ? html`<div class="dev-section" data-pending><ol>${pending.map((r) => html`<li>${revisionLine(r)}</li>`)}</ol>
      <${Button} k=${`${k}-apply`} primary ico="db" disabled=${off} onClick=${go(migrate)}>${t('site.dev.mig_apply', { n: pending.length })}<//></div>` : null}
    ${asking}
    ${open?.downgrade ? html`<${InlineAsk} k=${`${k}-downgrade-yes`} danger title=${t('site.dev.mig_downgrade_confirm')} body=${downgradeBody(mig)}
      no=${t('site.dev.mig_keep')} onYes=${(e) => { setOpen(null); run.run(open.downgrade, {}, false, e); }} onCancel=${() => setOpen(null)} />` : null}
    <div class="row wrap">
      ${ok ? html`<${Button} k=${`${k}-history`} ghost expanded=${history} onClick=${() => setHistory(!history)}>${t('site.dev.mig_history')}<//>` : null}
      ${others.length || downgrade ? html`<details class="dev-more"><summary>${t('site.dev.mig_more')}</summary><div class="row wrap">
        ${others.map((x) => html`<${Button} k=${`${k}-task-${x.name}`} ghost ico=${writes(x) ? 'db' : undefined} disabled=${off} onClick=${go(x)}>${taskLabel(x)}<//>`)}
        ${downgrade ? html`<${Button} k=${`${k}-downgrade`} danger disabled=${off || !known} onClick=${() => setOpen({ downgrade })}>${taskLabel(downgrade)}<//>` : null}
      </div></details>` : null}</div>
    ${history && ok ? html`<${Timeline} mig=${mig} k=${k} />` : null}
    ${revision ? html`<div class="dev-section" data-revision>
      ${/autogenerate/iu.test(text(revision.description)) ? html`<p class="note">${t('site.dev.mig_autogenerate')}</p>` : null}
      <${ParamForm} task=${revision} k=${`${k}-create`} disabled=${off} label=${t('site.dev.mig_create')} onRun=${(params, e) => go(revision, params)(e)} /></div>` : null}
    ${made ? html`<p class="note" data-generated><code>${made}</code>
      ${link ? html` <${Button} k=${`${k}-open-editor`} ghost ico="ext" onClick=${() => call('open_url', { url: link })}>${t('site.dev.mig_open_editor')}<//>` : null}</p>` : null}</div>`;
}
