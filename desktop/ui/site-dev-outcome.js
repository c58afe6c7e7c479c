// How the last supervised run ended when it did not end as asked: the reinstall question, the
// folder question, or where and why it failed, with what puts it right.
import { html } from './lib.js';
import { t } from './store.js';
import { Button, safeTaskDetail } from './kit.js';
import { OutcomeBanner } from './outcome.js';
import { failureText, failureWhere } from './site-dev-progress-view.js';
import { needsRepair } from './site-dev-run.js';

const kCloneStates = ['clone_failed', 'clone_auth_failed', 'clone_repository_not_found', 'clone_network_failed',
  'clone_destination_conflict', 'clone_unavailable'];

/** The run's outcome banner, only for a task that failed and was not repaired. */
export function RunOutcome({ task, progress, working, repaired, onReinstall, onPickDir, onRepair, onRetry }) {
  if (!task || task.state !== 'failed' || repaired === task.id) return null;
  const result = task.result && typeof task.result === 'object' ? task.result : {};
  const at = task.ended;
  if (progress?.reinstall) {
    const { service } = progress.reinstall;
    return html`<${OutcomeBanner} k="dev-reinstall" question title=${t('site.dev.reinstall_question', { service })}
      reason=${t('site.dev.reinstall_description', { service })} at=${at}
      action=${html`<${Button} k="dev-reinstall" primary disabled=${working} onClick=${onReinstall}>${t('site.dev.reinstall_action')}<//>`}>
      <p>${t('site.dev.reinstall_warning')}</p><p class="note">${t('site.dev.reinstall_duration')}</p><//>`;
  }
  if (result.state === 'checkout_required') {
    return html`<${OutcomeBanner} k="dev-checkout" question title=${t('site.dev.checkout_question')} reason=${t('site.dev.checkout_required')} at=${at}
      action=${html`<${Button} k="dev-outcome-pick" primary disabled=${working} onClick=${onPickDir}>${t('site.dev.pick_dir')}<//>`} />`;
  }
  const title = t(task.args?.resumed ? 'site.dev.resume_failed' : 'site.dev.failed');
  if (needsRepair(task)) {
    return html`<${OutcomeBanner} k="dev-run" title=${title} reason=${t('site.dev.cleanup_failed')} at=${at}
      action=${html`<${Button} k="dev-repair-routes" primary disabled=${working} onClick=${onRepair}>${t('site.dev.repair_routes')}<//>`} />`;
  }
  if (kCloneStates.includes(result.state)) {
    return html`<${OutcomeBanner} k="dev-run" title=${title} reason=${t(`site.dev.${result.state}`)} at=${at} />`;
  }
  const where = progress ? failureWhere(result, progress) : '';
  // Each of the program's texts loses its command lines before they are joined.
  const reason = failureText({ error: safeTaskDetail(result.error), reason: safeTaskDetail(result.reason) }) || t('site.dev.failure_unknown');
  const printed = Boolean(progress?.logs?.length);
  return html`<${OutcomeBanner} k="dev-run" title=${title} where=${where} reason=${reason} at=${at}
    action=${task.args?.resumed ? html`<${Button} k="dev-resume-retry" disabled=${working} onClick=${onRetry}>${t('site.dev.resume_retry')}<//>` : null}>
    ${printed ? html`<p class="note" data-failure-output>${t('site.dev.failure_output')}</p>` : null}<//>`;
}
