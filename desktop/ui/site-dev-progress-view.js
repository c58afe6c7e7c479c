// The Services tab of a development run: its services with their state and address, its output,
// its preparation phases; and the words of where and why a run failed.
import { html, useEffect, useState } from './lib.js';
import { call, t } from './store.js';
import { Button, Chip } from './kit.js';
import { lastLines } from './site-dev-progress.js';

/** How long a clone may wait before the page says a sign-in window may be behind this one. */
export const CLONE_WAIT_MS = 5000;

const SERVICE_TONE = { running: 'ok', failed: 'bad' };
const PHASE_TONE = { done: 'ok', failed: 'bad', question: 'warn' };
const WORDED = ['clone', 'toolchain', 'dependencies', 'route', 'start'];

/** How many services failed. */
export function failedServices(progress) {
  return Object.values(progress.services).filter((s) => s.state === 'failed').length;
}

/** Where a run failed: the phase's words and the service. */
export function failureWhere(result, progress) {
  const failed = Object.values(progress.phases).filter((p) => p.state === 'failed');
  const phase = failed.find((p) => p.service) || failed[0];
  const key = typeof result?.phase === 'string' && result.phase ? result.phase : phase?.key.replace(/^dev\./u, '');
  const service = typeof result?.service === 'string' && result.service ? result.service : phase?.service;
  return [WORDED.includes(key) ? t(`site.dev.phase_${key}`) : null, service || null].filter(Boolean).join(' · ');
}

/** Why a run failed, in the program's words; its next hint is never shown. */
export function failureText(result) {
  return [result?.error, result?.reason].filter((x) => typeof x === 'string' && x.trim() !== '').join(' — ');
}

/** The output lines in a fold. */
export function OutputLines({ lines, open, title }) {
  if (!lines.length) return null;
  return html`<details class="dev-section dev-output" open=${open}><summary>${title || t('site.dev.output_title')}</summary>
    <ul class="dev-list">${lines.map((l) => html`<li class="dev-item" data-stream=${l.stream}>
      ${l.skipped ? html`<p class="note">${t('site.dev.output_skipped', { count: l.skipped })}</p>` : null}
      <span class="muted">${l.service} · ${l.stream}</span> <code class="dev-raw">${l.line}</code>${l.count > 1 ? html` <span class="muted">×${l.count}</span>` : null}</li>`)}</ul></details>`;
}

function CloneWait({ cloning }) {
  const [late, setLate] = useState(false);
  useEffect(() => {
    setLate(false);
    if (!cloning) return undefined;
    const timer = setTimeout(() => setLate(true), CLONE_WAIT_MS);
    return () => clearTimeout(timer);
  }, [cloning]);
  return cloning && late ? html`<div class="banner info" role="status" data-banner="clone-wait"><p>${t('site.dev.clone_wait')}</p></div>` : null;
}

/** The Services tab. */
export function DevProgress({ progress }) {
  const services = Object.entries(progress.services).sort((a, b) => (a[1].state === 'site') - (b[1].state === 'site'));
  const phases = Object.values(progress.phases);
  const allDone = phases.length > 0 && phases.every((p) => p.state === 'done');
  const cloning = phases.some((p) => p.key === 'dev.clone' && p.state === 'started');
  return html`<div class="dev-tabpanel" data-tab="services">
    ${services.length ? html`<ul class="dev-list dev-services">${services.map(([name, s]) => html`<li class="dev-item" data-service=${name}>
      <strong>${name}</strong> <${Chip} tone=${SERVICE_TONE[s.state]}>${t(`site.dev.service_state_${s.state}`)}<//>
      ${s.url ? html`<${Button} k=${`open-service-${name}`} ghost ico="ext" onClick=${() => call('open_url', { url: s.url })}>${t('site.dev.open_service')}<//>` : null}
      ${s.state === 'failed' ? html`<ul class="dev-tail" aria-label=${t('site.dev.service_last_lines', { service: name })}>${lastLines(progress, name)
        .map((l) => html`<li><code>${l.line}</code></li>`)}</ul>` : null}</li>`)}</ul>` : null}
    <${OutputLines} lines=${progress.logs} />
    ${phases.length ? html`<details class="dev-section dev-phases" open=${!allDone}><summary>${t('site.dev.progress_title')}${allDone ? ` · ${t('site.dev.prep_done')}` : ''}</summary>
      <ul class="dev-list">${phases.map((p) => html`<li class="dev-item" data-phase=${p.key}>
        ${t(`site.dev.phase_${p.key.replace(/^dev\./u, '')}`)}${p.service ? ` · ${p.service}` : ''}
        <${Chip} tone=${PHASE_TONE[p.state]}>${t(`site.dev.phase_state_${p.state}`)}<//></li>`)}</ul></details>` : null}
    <${CloneWait} cloning=${cloning} />
    ${progress.stopped ? html`<p class="note" data-note="stopped">${t('site.dev.stopped')}</p>` : null}</div>`;
}
