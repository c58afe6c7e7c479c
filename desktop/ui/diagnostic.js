// Help and diagnostic: a report of this computer's checks, exactly what will be sent, and the
// sending as an issue; the remote help card follows it.
import { html, useState } from './lib.js';
import { call, caps, failure, skew, t, tOr } from './store.js';
import { Button, Chip, ErrorBox, Lead, whileBusy } from './kit.js';
import { localTask } from './tasks.js';
import { CheckDetail, ConnectGitlab, checkSummary, needsGitlab } from './gitlab-connect.js';
import { RestartPc, needsRestart } from './restart-pc.js';
import { SupportCard } from './support.js';

const TONE = { ok: 'ok', warn: 'warn', fail: 'bad' };

/** Minutes to wait before sending again: `retry_after` (60 when missing) rounded up, at least 1. */
export function retryMinutes(retryAfter) {
  const seconds = typeof retryAfter === 'number' && retryAfter > 0 ? retryAfter : 60;
  return Math.max(1, Math.ceil(seconds / 60));
}

/** The problems (failures first) and the fine checks of a report. */
export function splitChecks(checks) {
  const list = Array.isArray(checks) ? checks : [];
  const problems = [...list.filter((c) => c.state === 'fail'), ...list.filter((c) => c.state === 'warn')];
  const fine = list.filter((c) => c.state !== 'fail' && c.state !== 'warn');
  return { problems, fine };
}

/** One check row. */
export function CheckRow({ check, onGitlab }) {
  const id = check.id || check.key;
  return html`<li class="check" data-check=${id}><span class=${`dot ${TONE[check.state] || 'idle'}`}
    title=${t(`check.state.${check.state}`)}></span><div><strong>${tOr(`check.${id}`, id)}</strong>
    <p>${checkSummary(check)}</p><${CheckDetail} check=${check} />
    ${needsGitlab(check) ? html`<${ConnectGitlab} onConnected=${onGitlab} />` : null}
    ${needsRestart(check) ? html`<${RestartPc} k=${`diag-${id}`} />` : null}</div></li>`;
}

function Report({ report, prepare, changed, onChanged }) {
  const [sent, setSent] = useState(null);
  const [error, setError] = useState(null);
  const { problems, fine } = splitChecks(report.checks);
  // A skipped check is fine but did not pass.
  const passed = fine.filter((c) => c.state === 'ok').length;
  const send = (e) => whileBusy(e, async () => {
    setError(null);
    // What goes is what is shown: checks that changed meanwhile bring the new report to send.
    const answer = await call('diagnostic_send', { title: report.title || '', body: report.body || '', via: report.via || '' });
    if (answer && answer.changed) {
      onChanged(answer);
      return;
    }
    if (!answer || answer.failed) {
      const code = answer?.failed || 'other';
      const key = `diagnostic.failed.${code}`;
      setError(tOr(key, t('diagnostic.failed.other'), { min: retryMinutes(answer?.retry_after) }));
      localTask(t('task.failed', { what: t('diagnostic.send') }), answer?.detail || failure() || '', 'failed');
      return;
    }
    localTask(t('diagnostic.sent'));
    setSent(answer);
  });
  return html`<section class="card report"><header class="row"><h2>${t('diagnostic.summary_title')}</h2>
      ${problems.length ? html`<${Chip} tone="warn">${t('checks.attention', { n: problems.length })}<//>` : null}
      ${passed ? html`<${Chip} tone="ok">${t('checks.passed', { n: passed })}<//>` : null}</header>
    ${problems.length ? html`<ul class="checks">${problems.map((c) => html`<${CheckRow} check=${c} onGitlab=${prepare} />`)}</ul>`
      : html`<p>${t('diagnostic.all_fine')}</p>`}
    ${fine.length ? html`<details><summary>${t('diagnostic.show_fine', { n: fine.length })}</summary>
      <ul class="checks">${fine.map((c) => html`<${CheckRow} check=${c} onGitlab=${prepare} />`)}</ul></details>` : null}
    ${changed ? html`<p class="note" role="status" data-note="changed">${t('diagnostic.changed')}</p>` : null}
    <details class="what" open=${changed}><summary>${t('diagnostic.what_title')}</summary><p>${t('diagnostic.what_text')}</p>
      <p><strong>${report.title || ''}</strong></p><pre tabindex="0">${report.body || ''}</pre></details>
    ${sent ? html`<p class="ok-note" role="status">${t('diagnostic.sent_where', { repo: report.repo || '' })}</p>
      ${sent.url ? html`<${Button} k="issue" focus onClick=${() => call('open_url', { url: sent.url })}>${t('diagnostic.open_issue')}<//>` : null}`
    : html`<p>${report.via === 'portal' ? t('diagnostic.destination_portal', { repo: report.repo || '' })
      : t('diagnostic.destination', { repo: report.repo || '' })}</p>
      ${error ? html`<${ErrorBox} message=${error} retry=${send} />` : null}
      <${Button} k="send" primary onClick=${send}>${t('diagnostic.send')}<//>`}</section>`;
}

/** The Help and diagnostic page. */
export function Diagnostic() {
  const [report, setReport] = useState(undefined);
  const [error, setError] = useState(null);
  const prepare = (e) => whileBusy(e || 'prepare', async () => {
    const answer = await call('diagnostic_preview', {});
    setError(answer ? null : failure() || '');
    setReport(answer || null);
  });
  const s = skew();
  return html`<${Lead} k="diagnostic" />
    <section class="card"><${Button} k="prepare" primary onClick=${prepare}>${t('diagnostic.prepare')}<//></section>
    ${report ? html`<${Report} key=${report.body} report=${report} prepare=${() => prepare()} changed=${Boolean(report.changed)}
      onChanged=${setReport} />` : null}
    ${report === null ? html`<${ErrorBox} error=${error} retry=${() => prepare()} />` : null}
    ${caps().support ? html`<${SupportCard} />` : null}
    ${s && s.state === 'unchecked' ? html`<p class="note">${t('diagnostic.unchecked', { cli: s.cli || '', app: s.app || '' })}</p>` : null}`;
}
