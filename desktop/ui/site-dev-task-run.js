// One service's development tasks as they run: the form of a task's fields, the question asked in
// place before a change, the raw output, and the run's state with its restore point and Undo.
import { html, useState } from './lib.js';
import { call, failure, failureOf, has, t } from './store.js';
import { Button, ErrorBox, safeTaskDetail, whileBusy } from './kit.js';
import { busyText } from './tasks.js';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v) => (typeof v === 'string' ? v : '');

/** A text of the program with its command lines removed, or null when nothing is left. */
export function plain(value) {
  const cleaned = typeof value === 'string' ? safeTaskDetail(value).trim() : '';
  return cleaned || null;
}

/** A task's name in the page's words. */
export function taskLabel(task) {
  const name = text(task?.name);
  if (name && has(`site.dev.task.${name}`)) return t(`site.dev.task.${name}`);
  return text(task?.description) || name;
}

/** A task's fields. */
export function paramsOf(task) {
  return (Array.isArray(task?.params) ? task.params : []).filter((x) => isObject(x) && text(x.name));
}

function paramLabel(param) {
  return has(`site.dev.task_param.${param.name}`) ? t(`site.dev.task_param.${param.name}`) : text(param.label) || param.name;
}

/** Whether a task changes the database. */
export const writes = (task) => task?.db === 'write';

/** One text field per field of the task; `onRun(values)` with the trimmed values. */
export function ParamForm({ task, k, disabled, label, onRun }) {
  const fields = paramsOf(task);
  const [values, setValues] = useState({});
  const trimmed = Object.fromEntries(fields.map((f) => [f.name, text(values[f.name]).trim()]));
  const missing = fields.some((f) => f.required && !trimmed[f.name]);
  const submit = (e) => {
    e.preventDefault();
    if (!missing && !disabled) onRun(trimmed);
  };
  return html`<form class="dev-form" data-form=${task.name} onSubmit=${submit}>
    ${fields.map((f) => html`<label class="field">${paramLabel(f)}
      <input type="text" data-key=${`${k}-${f.name}`} required=${Boolean(f.required)} disabled=${disabled} autocomplete="off"
        value=${values[f.name] || ''} onInput=${(e) => setValues({ ...values, [f.name]: e.currentTarget.value })} /></label>`)}
    <div class="row"><${Button} k=${k} primary disabled=${disabled || missing}
      onClick=${(e) => { if (!missing) onRun(trimmed, e); }}>${label || t('site.dev.task_run')}<//></div></form>`;
}

/** A question asked in place: a danger focuses the way out, anything else the way on. */
export function InlineAsk({ k, title, body, yes, no, danger, onYes, onCancel, children }) {
  return html`<div class="askfirst" role="group" aria-label=${title} data-ask=${k}><strong>${title}</strong>
    ${body ? html`<span>${body}</span>` : null}${children}
    <${Button} k=${k} primary=${!danger} danger=${danger} focus=${!danger} onClick=${onYes}>${yes || title}<//>
    <${Button} k=${`${k}-no`} ghost focus=${danger} onClick=${onCancel}>${no || t('common.cancel')}<//></div>`;
}

/** The output as the command printed it, folded unless `open`. */
export function RawOutput({ lines, open }) {
  const rows = (Array.isArray(lines) ? lines : []).map((l) => (isObject(l) ? text(l.line) : text(l)));
  if (!rows.length) return null;
  return html`<details class="dev-raw" open=${open}><summary>${t('site.dev.task_raw')}</summary><pre>${rows.join('\n')}</pre></details>`;
}

function refusalText(answer) {
  const reason = plain(answer.reason);
  const key = `site.dev.task_state_${answer.state}`;
  if (has(key)) return [t(key), reason].filter(Boolean).join(' ');
  return reason || plain(answer.error) || t('site.dev.task_failed_plain');
}

// The reason of the question itself (`request`, a `call`): another part may fail meanwhile.
const noAnswer = (request) => plain(failureOf(request) ?? failure()) || t('site.dev.operation_failed');
const idle = { running: null, label: '', result: null, error: null, offer: null, undo: null, restored: null };

/** The run state of one service's tasks, with `run(task, params, noRestorePoint, from)` and
 * `back(from)` (Undo). `onChanged` hears that the migrations may have changed. */
export function useTaskRun({ vm, app, dir, onChanged }) {
  const [state, setState] = useState(idle);
  const set = (next) => setState((s) => ({ ...s, ...next }));
  const run = async (task, params = {}, noRestorePoint = false, from = null) => {
    const label = taskLabel(task);
    set({ running: task.name, label, error: null, result: null, offer: null, restored: null });
    let request;
    const answer = await whileBusy(from, () => (request = call('site_dev_task', {
      vm, app, dir, task: task.name, params, no_restore_point: Boolean(noRestorePoint),
    })));
    if (busyText(answer)) {
      set({ running: null, error: busyText(answer) });
    } else if (isObject(answer) && Array.isArray(answer.output)) {
      const next = { running: null, result: { ...answer, task: task.name, label } };
      next.error = answer.ok === true ? null : plain(answer.error) || t('site.dev.task_failed_plain');
      if (writes(task)) next.undo = isObject(answer.restore_point) ? { point: answer.restore_point, task } : null;
      set(next);
      if (writes(task) || answer.ok === true) onChanged?.();
    } else if (isObject(answer) && typeof answer.state === 'string') {
      set({ running: null, error: refusalText(answer), offer: answer.state === 'restore_point_unavailable' ? { task, params } : null });
    } else set({ running: null, error: noAnswer(request) });
  };
  const back = async (from = null) => {
    if (!state.undo) return;
    set({ running: 'undo', error: null, restored: null, offer: null });
    const id = state.undo.point?.id ?? null;
    let request;
    const answer = await whileBusy(from, () => (request = call('site_dev_task_undo', { vm, app, dir, restore_point: id })));
    if (busyText(answer)) {
      set({ running: null, error: busyText(answer) });
    } else if (isObject(answer) && answer.ok === true) {
      const names = Array.isArray(answer.restored?.databases) ? answer.restored.databases.filter((x) => typeof x === 'string') : [];
      set({ running: null, undo: null, restored: names.join(', ') });
      onChanged?.();
    } else if (isObject(answer) && typeof answer.state === 'string') set({ running: null, error: refusalText(answer) });
    else set({ running: null, error: noAnswer(request) });
  };
  return { ...state, run, back };
}

/** [open, setOpen, go]: `go(task, params)` is a press handler that asks first for a write (`open`
 * is then {ask, params}) and runs anything else, or the write once asked; `open` may hold the
 * owner's other questions too. */
export function useAskFirst(run) {
  const [open, setOpen] = useState(null);
  const go = (task, params = {}) => (e) => {
    if (writes(task) && open?.ask !== task) {
      setOpen({ ask: task, params });
      return;
    }
    setOpen(null);
    run.run(task, params, false, e);
  };
  return [open, setOpen, go];
}

/** The question before a write, with or without a restore point. */
export function WriteAsk({ k, unsafe, onYes, onCancel, children }) {
  return html`<${InlineAsk} k=${k} title=${t('site.dev.task_write_confirm')}
    body=${t(unsafe ? 'site.dev.task_write_body_unsafe' : 'site.dev.task_write_body')} danger=${unsafe}
    onYes=${onYes} onCancel=${onCancel}>${children}<//>`;
}

/** What a service's part ends with: the running line, the error, the offer to run without a
 * restore point, the last result with its output, and Undo. */
export function RunState({ run, k, disabled }) {
  const [asking, setAsking] = useState(null);
  const result = run.result;
  const code = result ? (result.exit_status ?? result.code ?? '') : '';
  return html`<div class="dev-run" data-run=${k}>
    ${run.running ? html`<p class="note" role="status" data-running>${run.running === 'undo' ? t('site.dev.task_undoing')
      : t('site.dev.task_running', { task: run.label })}</p>` : null}
    ${run.error ? html`<${ErrorBox} message=${run.error} />` : null}
    ${run.offer ? html`<div class="dev-section" data-offer><p>${t('site.dev.task_without_lead')}</p>
      ${asking === 'without' ? html`<${WriteAsk} k=${`${k}-without-yes`} unsafe onCancel=${() => setAsking(null)}
        onYes=${(e) => { setAsking(null); run.run(run.offer.task, run.offer.params, true, e); }} />`
      : html`<${Button} k=${`${k}-without`} disabled=${disabled} onClick=${() => setAsking('without')}>${t('site.dev.task_without')}<//>`}</div>` : null}
    ${result ? html`<div class="dev-section" data-result=${result.ok === true ? 'ok' : 'failed'}>
      <p>${result.ok === true ? t('site.dev.task_done', { task: result.label }) : t('site.dev.task_failed', { task: result.label, code: String(code) })}</p>
      <${RawOutput} lines=${result.output} open=${result.ok !== true} /></div>` : null}
    ${run.undo ? html`<div class="dev-section" data-undo><p>${t('site.dev.task_undo_lead')}</p>
      ${asking === 'undo' ? html`<${InlineAsk} k=${`${k}-undo-yes`} danger title=${t('site.dev.task_undo_confirm')} body=${t('site.dev.task_undo_body')}
        no=${t('site.dev.mig_keep')} onCancel=${() => setAsking(null)} onYes=${(e) => { setAsking(null); run.back(e); }} />`
      : html`<${Button} k=${`${k}-undo`} danger disabled=${disabled} onClick=${() => setAsking('undo')}>${t('site.dev.task_undo')}<//>`}</div>` : null}
    ${run.restored !== null ? html`<p class="note" role="status" data-restored>${t('site.dev.task_restored', { databases: run.restored })}</p>` : null}</div>`;
}
