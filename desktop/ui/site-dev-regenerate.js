// Regenerate my environment: what belongs to the person alone on their site (a restore point, the
// password of their own SQL login, their sign-in to their project in the image registry) renewed.
// The plan comes first and changes nothing; one confirm renews it, then each part says what it did.
import { html, useEffect, useRef, useState } from './lib.js';
import { call, failure, has, t, tOr } from './store.js';
import { Button, Chip, ErrorBox, safeTaskDetail, whileBusy } from './kit.js';
import { icon } from './icons.js';
import { busyText } from './tasks.js';

const kStates = ['dev_running', 'regenerate_busy'];
const kOutcomes = ['done', 'skipped', 'failed'];
const kOutcomeTone = { done: 'ok', failed: 'bad' };

const partId = (part) => String(part ?? '');
/** A part's name in the page's words, else its id. */
export const partName = (part) => tOr(`site.dev.regenerate_name_${partId(part)}`, partId(part));
const plainText = (text) => (typeof text === 'string' ? safeTaskDetail(text) : '');
const failedText = () => safeTaskDetail(failure() || '') || t('site.dev.operation_failed');

/** The steps of an outcome, with the part it stopped at added as failed when no step names it. */
export function outcomeSteps(result) {
  const steps = (Array.isArray(result?.steps) ? result.steps : []).filter((s) => s && typeof s === 'object');
  const stopped = result?.ok === false && typeof result.failed === 'string' && result.failed !== '' ? result.failed : null;
  if (stopped && !steps.some((s) => s.part === stopped)) return [...steps, { part: stopped, outcome: 'failed' }];
  return steps;
}

/** Why a confirm did not renew everything, in the page's words. */
export function refusalText(result) {
  if (kStates.includes(result?.state)) return t(`site.dev.regenerate_state_${result.state}`);
  return plainText(result?.hint) || t('site.dev.regenerate_failed');
}

function PlanPart({ part }) {
  const id = partId(part.part);
  const will = part.will === true;
  const why = will ? '' : plainText(part.why);
  const about = `site.dev.regenerate_part_${id}`;
  return html`<li class="dev-entry" data-part=${id} data-will=${String(will)}>
    <span class="row wrap">${icon(will ? 'check' : 'x')}<strong>${partName(id)}</strong>
      ${will ? null : html`<${Chip}>${t('site.dev.regenerate_skipped')}<//>`}</span>
    ${has(about) ? html`<p class="note">${t(about)}</p>` : null}
    ${why ? html`<p class="note" data-why>${why}</p>` : null}</li>`;
}

function Outcome({ result }) {
  const steps = outcomeSteps(result);
  return html`<div class="card dev-section" role="status" data-outcome="regenerate" data-ok=${String(result.ok === true)}>
    <p><strong>${result.ok ? t('site.dev.regenerate_done') : t('site.dev.regenerate_stopped', { part: partName(result.failed) })}</strong></p>
    <ul class="dev-list">${steps.map((s) => {
      const outcome = String(s.outcome ?? '');
      const why = outcome === 'skipped' ? plainText(s.why) : '';
      return html`<li class="dev-entry" data-step=${partId(s.part)} data-outcome=${outcome}><span class="row wrap"><strong>${partName(s.part)}</strong>
        ${kOutcomes.includes(outcome) ? html`<${Chip} tone=${kOutcomeTone[outcome]}>${t(`site.dev.regenerate_outcome_${outcome}`)}<//>` : null}</span>
        ${why ? html`<p class="note" data-why>${why}</p>` : null}</li>`;
    })}</ul></div>`;
}

/** The sub-page; `busy` while the site is being changed or a development run is active. */
export function RegeneratePage({ vm, busy, onBack }) {
  const name = typeof vm === 'string' ? vm : String(vm?.name ?? '');
  const [plan, setPlan] = useState(null);
  const [error, setError] = useState(null);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState(null);
  const asked = useRef(0);
  useEffect(() => {
    asked.current += 1;
    const mine = asked.current;
    setPlan(null);
    setError(null);
    setResult(null);
    call('site_dev_regenerate', { vm: name, confirm: false }).then((answer) => {
      if (mine !== asked.current) return;
      if (Array.isArray(answer?.plan)) setPlan(answer.plan.filter((p) => p && typeof p === 'object'));
      else setError(failedText());
    });
  }, [name]);
  useEffect(() => () => {
    asked.current += 1;
  }, []);
  const renew = async (e) => {
    if (running) return;
    const mine = asked.current;
    setRunning(true);
    setError(null);
    const answer = await whileBusy(e, () => call('site_dev_regenerate', { vm: name, confirm: true }));
    if (mine !== asked.current) return;
    setRunning(false);
    if (busyText(answer)) {
      setError(busyText(answer));
    } else if (typeof answer?.ok === 'boolean') {
      setResult(answer);
      if (!answer.ok) setError(refusalText(answer));
    } else {
      setError(failedText());
    }
  };
  const something = Array.isArray(plan) && plan.some((p) => p.will === true);
  const finished = result?.ok === true;
  const shownResult = result && (result.ok || outcomeSteps(result).length > 0) ? result : null;
  return html`<div class="subpage" data-subpage="regenerate" data-vm=${name}>
    <${Button} k="subpage-back" ghost ico="arrow-left" disabled=${running} onClick=${onBack}>${t('site.dev.regenerate_back')}<//>
    <h2>${t('site.dev.regenerate_open')}</h2><p class="lead">${t('site.dev.regenerate_lead')}</p>
    ${plan === null && !error ? html`<p class="note" role="status" data-plan="asking">${t('site.dev.regenerate_asking')}</p>` : null}
    ${plan ? html`<div class="card"><ul class="dev-list" data-plan="parts">${plan.map((p) => html`<${PlanPart} part=${p} />`)}</ul>
      ${something ? null : html`<p class="note" data-plan="nothing">${t('site.dev.regenerate_nothing')}</p>`}
      ${finished ? null : html`<div class="row wrap"><${Button} k="dev-regenerate" primary ico="refresh"
          disabled=${!something || running || Boolean(busy)} onClick=${renew}>${t('site.dev.regenerate_confirm')}<//>
        ${busy && !running ? html`<span class="note" data-plan="busy">${t('site.dev.regenerate_busy')}</span>` : null}</div>`}
      ${running ? html`<p class="note" role="status" data-plan="running">${t('site.dev.regenerate_running')}</p>` : null}</div>` : null}
    ${error ? html`<${ErrorBox} message=${error} />` : null}
    ${shownResult ? html`<${Outcome} result=${shownResult} />` : null}</div>`;
}
