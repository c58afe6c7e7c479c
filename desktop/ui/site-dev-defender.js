// The Microsoft Defender banner of a development run: the scan slows the run down, and one click
// (which Windows asks to confirm) leaves the checkout folder out of it. Nothing is done without it.
import { html } from './lib.js';
import { t } from './store.js';
import { Button } from './kit.js';
import { startTask, tasks } from './tasks.js';

function newestFor(dir) {
  return Object.values(tasks.value).filter((x) => x.kind === 'dev_defender' && x.args?.dir === dir)
    .sort((a, b) => (b.started || 0) - (a.started || 0))[0] || null;
}

const blank = (dir) => typeof dir !== 'string' || dir.trim() === '';

/** Whether the banner asks for the click. */
export function defenderAsks(progress, dir) {
  return progress.defenderScans === true && !blank(dir) && newestFor(dir)?.state !== 'done';
}

/** The banner. */
export function DefenderBanner({ progress, dir }) {
  if (progress.defenderScans !== true || blank(dir)) return null;
  const task = newestFor(dir);
  if (task?.state === 'done') return html`<div class="banner info" role="status" data-banner="defender"><p>${t('site.dev.defender.done')}</p></div>`;
  const running = task?.state === 'running';
  return html`<div class="banner warn" role="status" data-banner="defender">
    <p>${t(task?.state === 'failed' ? 'site.dev.defender.failed' : 'site.dev.defender.scanned')}</p>
    ${running ? html`<p class="note">${t('site.dev.defender.excluding')}</p>`
    : html`<${Button} k="dev-defender" task="dev_defender" onClick=${(e) => startTask('dev_defender', { dir }, { from: e })}>${t('site.dev.defender.exclude')}<//>`}</div>`;
}
