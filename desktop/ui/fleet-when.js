// When a fleet change starts: now, in the next maintenance window, or at a wall time in the
// environment's zone, said in words before anything is asked; and moving a change not started.
import { html, useState } from './lib.js';
import { answerOf, t } from './store.js';
import { Button, ErrorBox } from './kit.js';
import { Modal, said, sentence } from './fleet-kit.js';
import { atWords, hasWindows, localOf, resolve, whenOf, zoneOf } from './fleet-time.js';

const HOWS = ['now', 'next_window', 'at'];

/** The first choice of start: now. */
export function firstChoice() {
  return { how: 'now', local: '' };
}

/** Whether a resolution may start: no problem and a time when one is needed. */
export function ready(r) {
  return Boolean(r && !r.problem && !r.incomplete);
}

function resolvedWords(r, zone) {
  if (r.incomplete) return t('fleet.when.pick');
  if (r.soon) return t('fleet.when.soon');
  if (r.window) return r.start ? t('fleet.when.window', { when: atWords(r.start, zone) }) : t('fleet.when.window_later');
  return t('fleet.when.starts', { when: atWords(r.start, zone) });
}

/** The choice of start for a change of `kind` against the calendar. */
export function WhenPick({ cal, kind, choice, setChoice }) {
  const zone = zoneOf(cal);
  const r = resolve(choice, cal, kind);
  return html`<fieldset class="when" data-when=${choice.how}><legend>${t('fleet.when.legend')}</legend>
    ${HOWS.map((how) => html`<label class="check"><input type="radio" name="when-how" data-key=${`when-${how}`} checked=${choice.how === how}
      disabled=${how === 'next_window' && !hasWindows(cal)} onChange=${() => setChoice((c) => ({ ...c, how }))} /> ${t(`fleet.when.${how}`)}</label>`)}
    ${choice.how === 'at' ? html`<label>${t('fleet.when.zone', { zone })}<input type="datetime-local" data-key="when-local" required
      min=${localOf(Date.now(), zone)} value=${choice.local} onInput=${(e) => { const local = e.currentTarget.value; setChoice((c) => ({ ...c, local })); }} /></label>` : null}
    ${r.problem ? html`<p class="warn-text" data-when-problem=${r.problem.code}>${said({ code: r.problem.code, detail: { params: r.problem.params } }, zone)}</p>`
      : html`<p class="muted" data-when-resolved>${resolvedWords(r, zone)}</p>`}
  </fieldset>`;
}

/** Moves a change that has not started to another time. */
export function MoveDialog({ env, c, cal, onMoved, onStale, onClose }) {
  const [choice, setChoice] = useState(firstChoice());
  const [sending, setSending] = useState(false);
  const [refused, setRefused] = useState(null);
  const zone = zoneOf(cal);
  const reapproval = c.state === 'approved' && Number(c.plan && c.plan.needs_approvals) > 0;
  const move = async () => {
    setSending(true);
    const got = await answerOf('fleet_change_move', { env, id: String(c.id), when: whenOf(choice, cal) });
    const answer = got.data || { ok: false, error: got.error || '' };
    setSending(false);
    if (answer.ok !== false && answer.state) {
      onMoved(answer);
      return;
    }
    setRefused(answer);
    if (answer.code === 'wrong_state') onStale();
  };
  return html`<${Modal} name="move" title=${t('fleet.move.title')} onClose=${onClose}>
    <p>${sentence(c, zone)}</p>
    <${WhenPick} cal=${cal} kind=${c.kind} choice=${choice} setChoice=${setChoice} />
    ${reapproval ? html`<p class="warn-text">${t('fleet.move.reapproval')}</p>` : null}
    ${refused ? html`<${ErrorBox} message=${said(refused, zone)} />` : null}
    <div class="row end"><${Button} k="move-close" ghost onClick=${onClose}>${t('common.cancel')}<//>
      <${Button} k="move-yes" primary disabled=${!ready(resolve(choice, cal, c.kind)) || sending} onClick=${move}>${t('fleet.move.button')}<//></div><//>`;
}
