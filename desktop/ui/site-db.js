// The site's databases: the line on the Data tab, the databases' own page (the connection, the
// access, the databases grouped by the product that owns them) and one database's tables and rows.
import { html, useState } from './lib.js';
import { call, caps, t, ui } from './store.js';
import { Button, ErrorBox, Skeleton, useAnswer } from './kit.js';
import { useRebootFirst } from './restart-pc.js';
import { runningTask, startTask, useTaskEnd } from './tasks.js';
import { Access, Connection, STRINGS, accessOf, toolName } from './site-db-connect.js';
import { RestoredNote } from './site-restore.js';
import { RowsView, TablesList } from './db-viewer.js';

/** The task kinds after whose end the list is asked again. */
const ASK_AGAIN = ['site_db_repair', 'vm_restore', 'vm_restore_undo', 'site_db_access', 'site_db_copy', 'site_db_open'];

/** The databases grouped by their product, in the language's collation; those without a group
 * last, under `other`. */
export function groupsOf(list, other) {
  const collator = new Intl.Collator(ui.lang.value);
  const sorted = [...(Array.isArray(list) ? list : [])].sort((a, b) => collator.compare(String(a.name), String(b.name)));
  const groups = new Map();
  for (const db of sorted) {
    const id = db.group && db.group.id != null ? String(db.group.id) : null;
    const key = id === null ? '' : `g:${id}`;
    if (!groups.has(key)) groups.set(key, { id, name: id === null ? other : String(db.group.name ?? id), databases: [] });
    groups.get(key).databases.push(db);
  }
  return Array.from(groups.values()).sort((a, b) => {
    if (a.id === null) return b.id === null ? 0 : 1;
    if (b.id === null) return -1;
    return collator.compare(a.name, b.name);
  });
}

function useList(vm) {
  const get = () => (vm.running ? call('site_db_list', { vm: vm.name }) : Promise.resolve(undefined));
  const answer = useAnswer(get);
  useTaskEnd((task) => {
    if (ASK_AGAIN.includes(task.kind) && task.args?.name === vm.name && vm.running) answer[2]();
  });
  return answer;
}

function RepairButton({ vm, primary }) {
  return html`<${Button} k="site-db-repair" ico="wrench" task="site_db_repair" primary=${primary} disabled=${Boolean(runningTask('site_db_repair', vm.name))}
    onClick=${(e) => startTask('site_db_repair', { name: vm.name }, { from: e })}>${t('db.mine.repair')}<//>`;
}

/** The line on the Data tab. */
export function DbSummary({ vm, onOpen }) {
  const [list, , retry] = useList(vm);
  if (!vm.running) return html`<p class="note" data-db="off">${t('db.mine.summary.off')}</p>`;
  let line;
  if (list === undefined) line = html`<span>${t('db.mine.summary.loading')}</span>`;
  else if (!list || list.ok === false) {
    line = list?.code === 'sql_down'
      ? html`<span>${t('db.mine.summary.sql_down')}</span> <${RepairButton} vm=${vm} />`
      : html`<span>${t('db.mine.unavailable')}</span> <${Button} k="site-db-retry" ghost onClick=${() => retry()}>${t('db.mine.retry')}<//>`;
  } else {
    const n = Array.isArray(list.databases) ? list.databases.length : 0;
    line = html`<span>${t('db.mine.summary.ok', { n, access: t(`db.mine.summary.access.${accessOf(list)}`) })}</span>`;
  }
  return html`<div class="row db-summary" data-db="line">${line}
    <${Button} k="site-dbs-open" ico="db" onClick=${onOpen}>${t('db.mine.summary.open')}<//></div>`;
}

function DbRow({ vm, db, choice, onDatabase }) {
  const online = db.state === 'ONLINE';
  const off = !online;
  return html`<tr data-db=${db.name}><td><strong>${db.name}</strong>
      <p class="note">${typeof db.size_mb === 'number' ? `${Math.round(db.size_mb)} MB ` : ''}${online
        ? html`<span class="muted">${db.state}</span>` : html`<span class="chip warn">${db.state}</span>`}</p>
      <${RestoredNote} vm=${vm.name} db=${db} /></td>
    <td class="actions">${choice.tool ? html`<${Button} k=${`site-db-tool-${db.name}`} ico="ext" task="site_db_open" disabled=${off}
        label=${t('db.mine.open_in_named', { database: db.name, tool: toolName(choice.tool) })}
        onClick=${(e) => startTask('site_db_open', { name: vm.name, database: db.name, how: choice.tool }, { from: e })}>${t('db.mine.open_in_tool', { tool: toolName(choice.tool) })}<//>` : null}
      <${Button} k=${`site-db-copy-${db.name}`} ico="copy" task="site_db_copy" disabled=${off} label=${t('db.mine.copy_string_named', { kind: choice.kind, database: db.name })}
        onClick=${(e) => startTask('site_db_copy', { name: vm.name, database: db.name, string: choice.kind }, { from: e })}>${t('db.mine.copy_string')}<//>
      <${Button} k=${`site-db-open-${db.name}`} ghost disabled=${off} label=${t('db.mine.tables_named', { database: db.name })}
        onClick=${() => onDatabase(db.name)}>${t('db.viewer.tables')}<//></td></tr>`;
}

function Databases({ vm, list, choice, onDatabase }) {
  const all = Array.isArray(list.databases) ? list.databases : [];
  if (all.length === 0) return html`<p class="note">${t('db.mine.none')}</p>`;
  return html`<section class="db-list"><h3>${t('db.mine.databases', { n: all.length })}</h3>
    ${groupsOf(all, t('db.mine.other')).map((g) => html`<section class="db-group" data-group=${g.id ?? ''}><h4>${g.name}</h4>
      <table><thead><tr><th>${t('db.mine.name')}</th><th><span class="sr">${t('db.viewer.actions')}</span></th></tr></thead>
      <tbody>${g.databases.map((db) => html`<${DbRow} key=${db.name} vm=${vm} db=${db} choice=${choice} onDatabase=${onDatabase} />`)}</tbody></table></section>`)}</section>`;
}

function Running({ vm, onDatabase, onRestore }) {
  const list = useList(vm);
  const login = useAnswer(() => call('site_db_login', { vm: vm.name, database: 'master' }));
  const [kind, setKind] = useState(STRINGS[0]);
  const [picked, setTool] = useState(null);
  const [data, error, retry] = list;
  const tools = Array.isArray(login[0]?.tools) ? login[0].tools : [];
  const tool = picked && tools.includes(picked) ? picked : tools[0] || null;
  const choice = { kind, setKind, tool, setTool };
  if (data === undefined) return html`<${Skeleton} lines=${4} />`;
  if (!data) return html`<${ErrorBox} error=${error} retry=${() => retry()} />`;
  if (data.ok === false && data.code === 'sql_down') {
    return html`<div class="banner warn" role="alert" data-db="sql-down"><p>${t('db.mine.sql_down')}</p>
      <div class="row"><${RepairButton} vm=${vm} primary /><${Button} k="site-db-retry" ghost onClick=${() => retry()}>${t('db.mine.retry')}<//></div></div>`;
  }
  if (data.ok === false) return html`<${ErrorBox} message=${t('db.mine.unavailable')} retry=${() => retry()} />`;
  return html`<${Connection} vm=${vm} login=${login} choice=${choice} /><${Access} vm=${vm} list=${data} />
    <${Databases} vm=${vm} list=${data} choice=${choice} onDatabase=${onDatabase} />
    ${caps().vm_restore ? html`<section class="card"><h3>${t('db.mine.restore.title')}</h3><p>${t('db.mine.restore.lead')}</p>
      <${Button} k="site-db-load-backups" ico="db" onClick=${onRestore}>${t('site.restore.button')}<//></section>` : null}`;
}

function Off({ vm }) {
  const [ask, gate] = useRebootFirst();
  if (gate) return gate;
  return html`<div class="banner warn" role="status" data-db="off"><p>${t('db.mine.off', { name: vm.name })}</p>
    <${Button} k="site-db-start" primary ico="play" task="vm_start" disabled=${Boolean(runningTask('vm_start', vm.name))}
      onClick=${ask('site-db-start', (e) => startTask('vm_start', { name: vm.name }, { from: e }))}>${t('db.mine.start')}<//></div>`;
}

/** The databases page. */
export function SiteDbsPage({ vm, onBack, onDatabase, onRestore }) {
  return html`<div class="subpage" data-subpage="dbs">
    <${Button} k="subpage-back" ghost ico="arrow-left" onClick=${onBack}>${t('site.back')}<//>
    <h2>${t('db.mine.title')}</h2><p class="lead">${t('db.mine.lead', { name: vm.name })}</p>
    ${vm.running ? html`<${Running} vm=${vm} onDatabase=${onDatabase} onRestore=${onRestore} />` : html`<${Off} vm=${vm} />`}</div>`;
}

/** One database's tables, then one table's rows. */
export function SiteDbPage({ vm, database, onBack }) {
  const [table, setTable] = useState(null);
  const tables = () => call('site_db_tables', { vm, database });
  const rows = (page) => call('site_db_rows', { vm, database, table, page });
  if (table) {
    return html`<div class="subpage" data-subpage="db-rows">
      <${Button} k="subpage-back" ghost ico="arrow-left" onClick=${() => setTable(null)}>${t('db.viewer.back_tables')}<//>
      <h2>${database} · <code>${table}</code></h2><${RowsView} key=${table} table=${table} load=${rows} /></div>`;
  }
  return html`<div class="subpage" data-subpage="db">
    <${Button} k="subpage-back" ghost ico="arrow-left" onClick=${onBack}>${t('db.mine.back')}<//>
    <h2>${database}</h2><p class="lead">${t('db.mine.page_lead', { name: vm })}</p>
    <section class="card"><h3>${t('db.viewer.tables')}</h3><${TablesList} load=${tables} onOpen=${setTable} /></section></div>`;
}
