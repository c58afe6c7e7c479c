// Load backups: the person's own SQL Server backups (.bak, or .zip archives holding them) are
// dropped, picked or pasted, copied into the site and read before anything changes; the proposal
// says per backup which database it replaces or creates; Restore runs with its progress, and Undo
// puts the site's own data back.
import { html, useEffect, useRef, useState } from './lib.js';
import { call, failure, listen, t, ui } from './store.js';
import { Bar, Button, Chip, Confirm, ErrorBox, whileBusy } from './kit.js';
import { percent, runningTask, safeTaskDetail, shownSteps, startTask, stepLine, tasks } from './tasks.js';

const kUnits = ['B', 'KB', 'MB', 'GB', 'TB'];

/** A size in 1024s up to TB: whole from 10 and in bytes, else with one decimal; empty when not a
 * positive number. */
export function formatBytes(bytes) {
  if (typeof bytes !== 'number' || !(bytes > 0)) return '';
  let n = bytes;
  let unit = 0;
  while (n >= 1024 && unit < kUnits.length - 1) {
    n /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || n >= 10 ? 0 : 1;
  const number = new Intl.NumberFormat(ui.lang.value, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false });
  return `${number.format(n)} ${kUnits[unit]}`;
}

const kNameChars = /^[\p{L}_][\p{L}\p{N}_-]*$/u;

/** Whether a database name can be given to a restore. */
export function validName(name) {
  const text = String(name ?? '');
  return text.length >= 1 && text.length <= 128 && kNameChars.test(text);
}

const isBackup = (path) => /\.(?:bak|zip)$/iu.test(path);
const baseName = (path) => path.split(/[\\/]/u).pop();

/** The accepted list after adding paths, and the base names of those refused. */
export function mergeFiles(current, added) {
  const files = [...current];
  const refused = [];
  for (const raw of Array.isArray(added) ? added : []) {
    const path = String(raw ?? '').trim();
    if (!path) continue;
    if (!isBackup(path)) refused.push(baseName(path));
    else if (!files.includes(path)) files.push(path);
  }
  return { files, refused };
}

const sameList = (a, b) => Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((x, i) => x === b[i]);

function refusalText(row, server) {
  const code = row.refused?.code;
  if (code === 'newer_version') {
    return t('site.restore.refused.newer_version', { file: row.file, from: row.header?.sql_server || row.header?.version || '?',
      site: server?.sql_server || '?' });
  }
  return t(`site.restore.refused.${code}`, { file: row.file, detail: safeTaskDetail(row.refused?.message || '') });
}

function dateText(text) {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  return new Intl.DateTimeFormat(document.documentElement.lang || undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}

function leftText(seconds) {
  if (seconds < 100) return t('site.restore.seconds', { n: Math.round(seconds) });
  return t('site.restore.minutes', { n: Math.ceil(seconds / 60) });
}

/** A read's or a restore's progress: its step, its copying speed, its bar and its steps. */
function Progress({ task }) {
  const p = task.progress || {};
  const copying = p.bytes && p.rate > 0 && typeof p.total === 'number';
  return html`<div class="restore-progress" data-progress=${task.kind}>
    <p class="note">${stepLine(task, t('task.working'))}</p>
    ${copying ? html`<p class="note">${t('site.restore.rate', { mbs: Math.round(p.rate / 1e6), left: leftText(Math.max(0, (p.total - p.done) / p.rate)) })}</p>` : null}
    <${Bar} percent=${percent(task)} label=${t('task.working')} />
    <ul class="steps">${shownSteps(task).map((s) => html`<li data-state=${s.state}>${s.label}</li>`)}</ul></div>`;
}

/** Undo's confirmation for the databases given. */
export function UndoConfirm({ vm, databases, onClose, onStarted }) {
  const start = async () => {
    const id = await startTask('vm_restore_undo', { name: vm, databases }, { from: 'restore-undo' });
    if (id && onStarted) onStarted(id);
  };
  return html`<${Confirm} k="restore-undo-confirm" danger title=${t('site.restore.undo_title')} label=${t('site.restore.undo_yes')}
    onYes=${start} onClose=${onClose}><p>${t('site.restore.undo_body', { dbs: databases.join(', ') })}</p><//>`;
}

/** The note under a restored database of the databases page, with its own way back. */
export function RestoredNote({ vm, db }) {
  const [asking, setAsking] = useState(false);
  const r = db.restored;
  if (!r) return null;
  const undoing = Boolean(runningTask('vm_restore_undo', vm));
  return html`<p class="note restored" data-restored=${db.name}>${t('site.restore.from_file', { file: r.file || '?', when: dateText(r.at) || String(r.at ?? '') })}
    ${r.undo === 'none' ? null : html` <${Button} k=${`restore-undo-${db.name}`} ghost disabled=${undoing}
      onClick=${() => setAsking(true)}>${t(r.undo === 'drop' ? 'site.restore.undo_drop' : 'site.restore.undo_one')}<//>`}
    ${asking ? html`<${UndoConfirm} vm=${vm} databases=${[db.name]} onClose=${() => setAsking(false)} />` : null}</p>`;
}

function Row({ row, target, existing, server, onTarget, onRemove }) {
  const refused = Boolean(row.refused);
  const valid = validName(target);
  const facts = [formatBytes(row.size_bytes) || null, row.header?.database ? t('site.restore.from_db', { db: row.header.database }) : null,
    row.header?.sql_server ? `SQL Server ${row.header.sql_server}` : null, row.header?.finished ? dateText(row.header.finished) : null].filter(Boolean);
  let what;
  if (refused) what = html`<${Chip} tone="bad">${refusalText(row, server)}<//>`;
  else if (!valid) what = html`<${Chip} tone="warn">${t('site.restore.bad_name')}<//>`;
  else if (existing.some((e) => String(e).toLowerCase() === target.toLowerCase())) what = html`<${Chip} tone="warn">${t('site.restore.replaces', { db: target })}<//>`;
  else what = html`<${Chip} tone="info">${t('site.restore.creates', { db: target })}<//>`;
  return html`<li class="restore-row" data-file=${row.file}>
    <div><strong>${row.file}</strong><p class="note">${facts.join(' · ')}</p></div>
    <input type="text" list="restore-existing" spellcheck="false" value=${target} disabled=${refused}
      aria-invalid=${!refused && !valid ? 'true' : undefined} aria-label=${t('site.restore.db_label', { file: row.file })}
      onInput=${(e) => onTarget(e.currentTarget.value)} />
    ${what}
    <${Button} ghost ico="x" label=${t('site.restore.remove', { file: row.file })} onClick=${onRemove} /></li>`;
}

function AfterRestore({ vm, restore, undo, onUndo }) {
  if (undo) {
    if (undo.state === 'running') return html`<${Progress} task=${undo} />`;
    if (undo.state === 'done' && undo.result?.ok !== false && !undo.result?.error) {
      return html`<div class="banner info" role="status" data-after="undone"><p>${t('task.vm_restore_undo.done')}</p></div>`;
    }
  }
  if (restore.state === 'running') return html`<${Progress} task=${restore} />`;
  const r = restore.result || {};
  const undoButton = html`<${Button} k="restore-undo" task="vm_restore_undo" onClick=${onUndo}>${t('site.restore.undo')}<//>`;
  if (Array.isArray(r.restored)) {
    const fine = r.ok !== false && !r.error;
    return html`<div class=${fine ? 'banner info' : 'banner warn'} role="status" data-after="restored">
      <p>${fine ? t('site.restore.done', { name: vm.name }) : safeTaskDetail(r.error || '') || t('site.restore.done_checks')}</p>
      <ul>${r.restored.map((x) => html`<li><strong>${x.database}</strong> ${t('site.restore.done_row', { file: x.file })}</li>`)}</ul>
      ${Array.isArray(r.warnings) && r.warnings.length ? html`<details><summary>${t('site.restore.warnings')}</summary>
        <ul>${r.warnings.map((w) => html`<li>${safeTaskDetail(w)}</li>`)}</ul></details>` : null}
      <div class="row">${undoButton}</div></div>`;
  }
  return html`<div data-after="failed"><${ErrorBox} message=${safeTaskDetail(r.error || r.hint || '') || t('site.restore.failed')} />
    <div class="row">${undoButton}</div></div>`;
}

/** The page. */
export function RestorePage({ vm, back, onBack }) {
  const [files, setFiles] = useState([]);
  const [maps, setMaps] = useState({});
  const [note, setNote] = useState('');
  const [read, setRead] = useState({ id: null, files: null });
  const [restoreId, setRestoreId] = useState(null);
  const [undoId, setUndoId] = useState(null);
  const [undoAsking, setUndoAsking] = useState(false);
  const [typed, setTyped] = useState('');
  const [dragging, setDragging] = useState(false);
  const starting = useRef(false);
  const add = (paths) => {
    setFiles((current) => {
      const merged = mergeFiles(current, paths);
      setNote(merged.refused.length ? t('site.restore.not_backup', { files: merged.refused.join(', ') }) : '');
      return merged.files;
    });
  };
  useEffect(() => {
    let off = null;
    let alive = true;
    Promise.resolve(listen('file-drop', (event) => {
      const p = event.payload || {};
      if (p.type === 'enter') setDragging(true);
      else if (p.type === 'leave') setDragging(false);
      else if (p.type === 'drop') {
        setDragging(false);
        add(Array.isArray(p.paths) ? p.paths : []);
      }
    })).then((unlisten) => {
      if (alive) off = unlisten;
      else if (typeof unlisten === 'function') unlisten();
    });
    return () => {
      alive = false;
      if (typeof off === 'function') off();
    };
  }, []);
  const all = tasks.value;
  const readTask = read.id ? all[read.id] : null;
  const reading = Boolean(readTask) && readTask.state === 'running';
  const restore = restoreId ? all[restoreId] : null;
  const undo = undoId ? all[undoId] : null;
  const startRead = async (list) => {
    if (starting.current) return;
    starting.current = true;
    const id = await startTask('vm_restore_read', { name: vm.name, files: list }, { from: 'restore-pick' });
    starting.current = false;
    setRead({ id, files: list });
  };
  useEffect(() => {
    if (files.length && !sameList(files, read.files) && !reading && !restoreId && !starting.current) startRead(files);
  }, [files, reading, restoreId, read.files]);
  const pick = (e) => whileBusy(e, async () => {
    const answer = await call('site_pick_baks', {});
    if (answer == null) setNote(safeTaskDetail(failure() || '') || t('error.title'));
    else add(Array.isArray(answer.files) ? answer.files : []);
  });
  const addTyped = () => {
    if (!typed.trim()) return;
    add([typed]);
    setTyped('');
  };
  const current = readTask && readTask.state !== 'running' && sameList(read.files, files) ? readTask : null;
  const plan = current && Array.isArray(current.result?.plan) ? current.result : null;
  const readFailed = current && !plan && current.state === 'failed';
  const rows = plan ? plan.plan : [];
  const existing = plan && Array.isArray(plan.existing) ? plan.existing : [];
  const targetOf = (row) => (Object.hasOwn(maps, row.file) ? maps[row.file] : row.database || '');
  const removeRow = (row) => {
    setFiles((list) => list.filter((p) => p !== row.path));
    setMaps((m) => {
      const next = { ...m };
      delete next[row.file];
      return next;
    });
  };
  const busyVm = Boolean(runningTask('vm_restore', vm.name) || runningTask('vm_restore_undo', vm.name));
  const ready = rows.length > 0 && rows.every((r) => !r.refused && validName(targetOf(r).trim())) && !busyVm;
  const n = rows.length || files.length || 1;
  const doRestore = async () => {
    const list = [];
    for (const row of rows) {
      const target = targetOf(row).trim();
      if (target && target !== row.database) list.push(`${row.file}=${target}`);
    }
    const id = await startTask('vm_restore', { name: vm.name, files, maps: list }, { from: 'restore-confirm' });
    if (id) setRestoreId(id);
  };
  const restoredDbs = Array.isArray(restore?.result?.restored) ? restore.result.restored.map((x) => x.database) : [];
  return html`<div class="subpage" data-subpage="restore">
    <${Button} k="subpage-back" ghost ico="arrow-left" onClick=${onBack}>${back || t('site.back')}<//>
    <h2>${t('site.restore.title', { name: vm.name })}</h2><p class="lead">${t('site.restore.lead')}</p>
    <section class="card">${restore ? html`<${AfterRestore} vm=${vm} restore=${restore} undo=${undo} onUndo=${() => setUndoAsking(true)} />` : html`
      <div class=${['dropzone', dragging && 'over', files.length && 'compact'].filter(Boolean).join(' ')} data-drop=${dragging ? 'over' : 'idle'}>
        <p><strong>${t('site.restore.drop')}</strong></p><p class="note">${t('site.restore.drop_hint')}</p>
        <${Button} k="restore-pick" ico="db" task="vm_restore_read" onClick=${pick}>${t('site.restore.pick')}<//></div>
      <div class="row"><input type="text" data-key="restore-manual" spellcheck="false" placeholder=${t('site.restore.manual_placeholder')}
          aria-label=${t('site.restore.manual_placeholder')} value=${typed} onInput=${(e) => setTyped(e.currentTarget.value)}
          onKeyDown=${(e) => { if (e.key === 'Enter') addTyped(); }} />
        <${Button} k="restore-add" disabled=${!typed.trim()} onClick=${addTyped}>${t('site.restore.add')}<//></div>
      ${note ? html`<p class="note" role="status" data-note="restore">${note}</p>` : null}
      ${reading ? html`<${Progress} task=${readTask} />` : null}
      ${readFailed ? html`<${ErrorBox} message=${safeTaskDetail(current.result?.error || '') || t('site.restore.read_failed')}
        retry=${() => startRead(files)} />` : null}
      ${plan ? html`<datalist id="restore-existing">${existing.map((e) => html`<option value=${e}></option>`)}</datalist>
        <ul class="restore-plan">${rows.map((row) => html`<${Row} key=${row.file} row=${row} target=${targetOf(row)} existing=${existing}
          server=${plan.server} onTarget=${(v) => setMaps((m) => ({ ...m, [row.file]: v }))} onRemove=${() => removeRow(row)} />`)}</ul>
        ${rows.some((r) => r.refused) ? html`<p class="note" role="alert">${t('site.restore.blocked')}</p>` : null}
        ${Array.isArray(plan.services) && plan.services.length ? html`<p class="note">${t('site.restore.services', { services: plan.services.join(', ') })}</p>` : null}
        ${plan.restore_point?.will_take ? html`<p class="note">${t('site.restore.point')}</p>` : null}` : null}
      <div class="row end"><${Button} k="restore-cancel" ghost onClick=${onBack}>${t('common.cancel')}<//>
        <${Button} k="restore-confirm" primary task="vm_restore" disabled=${!ready} onClick=${doRestore}>${t('site.restore.confirm', { n })}<//></div>`}</section>
    ${undoAsking ? html`<${UndoConfirm} vm=${vm.name} databases=${restoredDbs} onClose=${() => setUndoAsking(false)} onStarted=${setUndoId} />` : null}</div>`;
}
