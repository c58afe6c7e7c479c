// The Database tab's development tasks: one part per service, each with its own runs, so that
// what a run shows stays with the service it ran for. A service with migrations gets their view;
// any other gets one button per task. The person never types a command.
import { html, useEffect, useState } from './lib.js';
import { has, t } from './store.js';
import { Button } from './kit.js';
import { ParamForm, RunState, WriteAsk, paramsOf, taskLabel, useAskFirst, useTaskRun, writes } from './site-dev-task-run.js';
import { Migrations, hasMigrations } from './site-dev-migrations.js';

export { hasMigrations };

/** The tasks grouped by service, in the order first seen; a task without one is the application's. */
export function tasksByService(tasks, app) {
  const groups = new Map();
  for (const task of Array.isArray(tasks) ? tasks : []) {
    if (!task || typeof task.name !== 'string' || task.name === '') continue;
    const service = typeof task.service === 'string' && task.service ? task.service : app;
    if (!groups.has(service)) groups.set(service, []);
    groups.get(service).push(task);
  }
  return [...groups];
}

function TaskButtons({ service, tasks, run, disabled }) {
  const [open, setOpen, go] = useAskFirst(run);
  const k = `dev-task-${service}`;
  return html`<div class="row wrap">${tasks.map((task) => html`<${Button} k=${`${k}-${task.name}`} ico=${writes(task) ? 'db' : undefined}
      disabled=${disabled} expanded=${paramsOf(task).length ? open?.form === task : undefined}
      onClick=${paramsOf(task).length ? () => setOpen(open?.form === task ? null : { form: task }) : go(task)}>${taskLabel(task)}<//>`)}</div>
    ${open?.form ? html`<${ParamForm} task=${open.form} k=${`${k}-${open.form.name}-run`} disabled=${disabled}
      onRun=${(params, e) => go(open.form, params)(e)} />` : null}
    ${open?.ask ? html`<${WriteAsk} k=${`${k}-ask-yes`} onYes=${go(open.ask, open.params)} onCancel=${() => setOpen(null)} />` : null}`;
}

function ServicePart({ vm, service, dir, tasks, disabled, named, onRunning, onMigrations }) {
  const [changed, setChanged] = useState(0);
  const run = useTaskRun({ vm, app: service, dir, onChanged: () => setChanged((n) => n + 1) });
  const running = run.running !== null;
  useEffect(() => onRunning(service, running), [running]);
  const off = disabled || !dir;
  const title = has(`site.dev.task_service.${service}`) ? t(`site.dev.task_service.${service}`) : service;
  return html`<section class="dev-section" data-service-tasks=${service}>
    ${named ? html`<h4>${title}</h4>` : null}
    ${hasMigrations(tasks) ? html`<${Migrations} vm=${vm} service=${service} dir=${dir} tasks=${tasks} run=${run} changed=${changed}
      disabled=${off || running} onState=${onMigrations} />` : html`<${TaskButtons} service=${service} tasks=${tasks} run=${run} disabled=${off || running} />`}
    <${RunState} run=${run} k=${`dev-run-${service}`} disabled=${off || running} /></section>`;
}

/** The development tasks of the product's services. */
export function DevTasks({ vm, app, dir, tasks, busy, onMigrations }) {
  const folder = typeof dir === 'string' ? dir.trim() : '';
  const [runningIn, setRunningIn] = useState(null);
  const groups = tasksByService(tasks, app);
  const onRunning = (service, running) => setRunningIn((now) => {
    if (running) return service;
    return now === service ? null : now;
  });
  return html`<div class="dev-tasks" data-dev-tasks>
    ${folder ? null : html`<p class="note" data-note="select-folder">${t('site.dev.task_select_folder')}</p>`}
    ${groups.map(([service, list]) => html`<${ServicePart} key=${service} vm=${vm} service=${service} dir=${folder} tasks=${list}
      named=${groups.length > 1} disabled=${busy || (runningIn !== null && runningIn !== service)}
      onRunning=${onRunning} onMigrations=${onMigrations} />`)}</div>`;
}
