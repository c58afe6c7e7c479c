// What's new: what changed on this PC update by update, and the one-time notice after an update.
import { html } from './lib.js';
import { call, t, ui } from './store.js';
import { EmptyState, ErrorBox, Lead, Skeleton, useAnswer } from './kit.js';
import { buildLabel, listed, noteText } from './release-notes.js';

function longDate(at) {
  if (typeof at !== 'number' || !(at > 0)) return '';
  return new Intl.DateTimeFormat(ui.lang.value, { dateStyle: 'long' }).format(new Date(at * 1000));
}

function Lines({ lines, internal }) {
  const shown = (Array.isArray(lines) ? lines : []).filter((l) => typeof l === 'string' || listed(l));
  if (!shown.length && !internal) return html`<p class="note">${t('whatsnew.nothing')}</p>`;
  return html`<ul>${shown.map((l) => html`<li>${typeof l === 'string' ? l : noteText(l)}</li>`)}</ul>`;
}

/** The What's new page. */
export function WhatsNew() {
  const [data, error, ask] = useAnswer(() => call('whats_new', {}));
  if (data === undefined) return html`<${Lead} k="whatsnew" /><${Skeleton} /><${Skeleton} />`;
  if (data === null) return html`<${ErrorBox} error=${error} retry=${() => ask()} />`;
  if (!data.known) return html`<${EmptyState} title=${t('whatsnew.none')} />`;
  const updates = Array.isArray(data.updates) ? data.updates : [];
  const before = data.before;
  return html`<${Lead} k="whatsnew" />${updates.map((u, i) => html`<details class="card update" open=${i === 0}>
      <summary><strong>${longDate(u.at)}</strong> · ${buildLabel(u.version, u.build)}
        ${i === 0 ? html` <span class="chip info">${t('whatsnew.current')}</span>` : null}
        ${u.internal > 0 ? html` <span class="note">${t('whatsnew.internal', { n: u.internal })}</span>` : null}</summary>
      <${Lines} lines=${u.lines} internal=${u.internal} /></details>`)}
    ${before ? html`<details class="card update" open=${updates.length === 0}>
      <summary>${t('whatsnew.before', { date: longDate(before.at) })} · ${buildLabel(before.version, before.build)}</summary>
      <${Lines} lines=${before.lines} internal=${0} />
      ${before.more > 0 ? html`<p class="note">${t('whatsnew.more', { n: before.more })}</p>` : null}</details>` : null}`;
}

/** Asks for the one-time notice after an update and puts it in the banner. */
export async function whatsNewNotice() {
  const answer = await call('whats_new_notice', {});
  if (!answer || !answer.release) return;
  const lines = (Array.isArray(answer.lines) ? answer.lines : []).map((l) => (typeof l === 'string' ? l : noteText(l)));
  ui.notice.value = [t('whatsnew.notice', { version: buildLabel(answer.release, answer.build) }), ...lines].join(' ');
}
