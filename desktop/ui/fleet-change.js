// One fleet change on its own page: its sentence and state, who asked and decided, the actions the
// portal gives this person, the progress followed live while it is approved or running, its result
// server by server and its plan.
import { html, useEffect, useRef, useState } from './lib.js';
import { answerOf, call, has, listen, t, when } from './store.js';
import { Button, Confirm, ErrorBox, Skeleton, useAnswer, whileBusy } from './kit.js';
import { codeOf, Schedule, said, say, sentence, StateChip, Waiting } from './fleet-kit.js';
import { zoneOf } from './fleet-time.js';
import { PlanView } from './fleet-plan.js';
import { KindDialog } from './fleet-server.js';
import { MoveDialog } from './fleet-when.js';

const LIVE = ['approved', 'running'];
const kReasonMax = 500;

/** The progress as one line per step and server, in the order each first came, each its last entry. */
export function steps(entries) {
  const lines = new Map();
  for (const e of Array.isArray(entries) ? entries : []) {
    if (!e) continue;
    const key = JSON.stringify([e.step ?? '', e.server ?? '']);
    lines.set(key, e);
  }
  return [...lines.values()];
}

const DOTS = { ok: 'done', running: 'now', failed: 'failed' };

function Progress({ entries, zone }) {
  const lines = steps(entries);
  if (!lines.length) return null;
  return html`<section data-section="change-progress"><h3>${t('fleet.progress.title')}</h3>
    <ul class="progress-steps" aria-live="polite">${lines.map((e) => {
      const key = `fleet.step.${e.step}`;
      const words = has(key) ? t(key, { server: String(e.server ?? '') }) : String(e.step ?? '');
      const own = say(e, zone);
      return html`<li data-step=${e.step} data-step-status=${e.status}><span class=${`dot ${DOTS[e.status] || 'todo'}`}></span>${words}${own && own !== words
        ? html`<span class="muted"> · ${own}</span>` : null}</li>`;
    })}</ul></section>`;
}

function Result({ result, zone }) {
  if (!result) return null;
  return html`<section data-section="change-result"><h3>${t(result.ok ? 'fleet.result.ok' : 'fleet.result.failed')}</h3>
    <ul>${(result.servers || []).map((s) => html`<li class=${s.ok ? '' : 'bad-text'} data-result-server=${s.name}><strong>${s.name}</strong>
      ${' '}${t(s.ok ? 'fleet.result.server_ok' : 'fleet.result.server_failed')}${s.text ? ` · ${say(s.text, zone)}` : ''}</li>`)}</ul></section>`;
}

function Who({ c }) {
  const parts = [t('fleet.change.by', { who: String(c.requested_by ?? ''), when: when(c.requested_at) })];
  for (const a of Array.isArray(c.approvals) ? c.approvals : []) parts.push(` · ${t('fleet.change.approved_by', { who: String(a.by ?? ''), when: when(a.at) })}`);
  return html`<p class="muted">${parts.join('')}${c.rejection ? html` · <span class="bad-text">${t('fleet.change.rejected_by',
    { who: String(c.rejection.by ?? ''), reason: String(c.rejection.reason ?? '') })}</span>` : null}</p>`;
}

function undoLabel(kind) {
  if (kind === 'back') return t('fleet.back.button');
  if (kind === 'unretire') return t('fleet.server.unretire');
  return t('fleet.undo.button');
}

const httpsOnly = (url) => typeof url === 'string' && /^https:\/\/[^\s]+$/iu.test(url);

/** One change's page. */
export function ChangePage({ env, id, label, cal, onBack, onOpen }) {
  // The portal numbers its changes; the panel's commands take the id as a text.
  const ref = String(id);
  const [fetched, error, ask] = useAnswer(() => call('fleet_change_show', { env, id: ref }));
  const [newer, setNewer] = useState(null);
  const [live, setLive] = useState([]);
  const [refused, setRefused] = useState(null);
  const [open, setOpen] = useState(null);
  const [reason, setReason] = useState('');
  const alive = useRef(true);
  const last = useRef(null);
  // Asked again, the page keeps what it showed until the answer comes, and an open dialog stays.
  let c = newer || fetched;
  if (c === undefined && last.current) c = last.current;
  if (c) last.current = c;
  const zone = cal ? zoneOf(cal) : undefined;
  const isLive = Boolean(c && LIVE.includes(c.state));

  useEffect(() => () => {
    alive.current = false;
  }, []);

  // One follow while the shown change is live: its events, then the ended change it answers.
  useEffect(() => {
    if (!isLive) return undefined;
    let stopped = false;
    let unlisten = null;
    listen('fleet-progress', (event) => {
      const p = event && event.payload;
      if (stopped || !p || p.env !== env || String(p.id) !== String(id)) return;
      setLive((l) => [...l, p.entry]);
    }).then((off) => {
      if (stopped) off?.();
      else unlisten = off;
    }).catch(() => {});
    call('fleet_change_follow', { env, id: ref }).then((ended) => {
      if (stopped || !alive.current || !ended || typeof ended !== 'object' || !ended.state) return;
      setLive([]);
      setNewer(ended);
    });
    return () => {
      stopped = true;
      unlisten?.();
      call('fleet_change_unfollow', {});
    };
  }, [isLive, env, id]);

  const again = () => {
    setNewer(null);
    setLive([]);
    ask();
  };
  // `from` is the control that asked (a press or its key): it waits, disabled, until the portal answers.
  const decide = (decision, why, from) => whileBusy(from, async () => {
    const got = await answerOf('fleet_change_decide', { env, id: ref, decision, reason: why ?? null });
    const answer = got.data || { ok: false, error: got.error || '' };
    if (!alive.current) return;
    if (answer.ok !== false && answer.state) {
      setNewer(answer);
      setRefused(null);
      return;
    }
    setRefused(answer);
    if (answer.code === 'wrong_state') again();
  });

  const bar = html`<div class="subpage-bar"><${Button} k="change-back-env" ghost onClick=${onBack}>${t('fleet.back_to', { env: String(label ?? env) })}<//></div>`;
  if (c === undefined) return html`${bar}<${Skeleton} lines=${4} />`;
  if (c === null) return html`${bar}<${ErrorBox} error=${error} retry=${() => ask()} />`;
  const entries = [...(Array.isArray(c.progress) ? c.progress : []), ...live];
  const url = c.details && c.details.merge_request_url;
  const undo = c.undo && typeof c.undo === 'object' ? { ...c.undo, kind: codeOf(c.undo.kind) } : null;
  return html`${bar}<section data-subpage="change" data-change-state=${c.state}>
    <div class="env-head"><h2>${sentence(c, zone)}</h2><${StateChip} state=${c.state} /></div>
    <${Who} c=${c} />
    ${c.schedule || c.waiting ? html`<div><${Schedule} c=${c} zone=${zone} /><${Waiting} c=${c} zone=${zone} /></div>` : null}
    <div class="row">
      ${c.can_approve ? html`<${Button} k="change-approve" primary onClick=${(e) => decide('approve', null, e)}>${t('fleet.approve.button')}<//>
        <${Button} k="change-reject" onClick=${() => { setReason(''); setOpen('reject'); }}>${t('fleet.reject.button')}<//>` : null}
      ${c.state === 'awaiting_approval' && !c.can_approve ? html`<p class="muted">${t('fleet.approve.other')}</p>` : null}
      ${undo ? html`<${Button} k="change-undo" primary onClick=${() => setOpen('undo')}>${undoLabel(undo.kind)}<//>` : null}
      ${c.can_move && cal ? html`<${Button} k="change-move" onClick=${() => setOpen('move')}>${t('fleet.move.button')}<//>` : null}
      ${c.can_cancel ? html`<${Button} k="change-cancel" onClick=${() => setOpen('cancel')}>${t('fleet.cancel.button')}<//>` : null}
    </div>
    ${refused ? html`<${ErrorBox} message=${said(refused, zone)} />` : null}
    <${Progress} entries=${entries} zone=${zone} />
    <${Result} result=${c.result} zone=${zone} />
    ${c.plan ? html`<section data-section="change-plan"><h3>${t('fleet.plan.title')}</h3><${PlanView} plan=${c.plan} zone=${zone} /></section>` : null}
    ${httpsOnly(url) ? html`<${Button} k="change-details" ghost ico="ext" onClick=${() => call('open_url', { url })}>${t('fleet.change.details')}<//>` : null}
  </section>
  ${open === 'cancel' ? html`<${Confirm} k="cancel-change" danger title=${t('fleet.cancel.title')} label=${t('fleet.cancel.button')}
    onYes=${() => decide('cancel', null, 'change-cancel')} onClose=${() => setOpen(null)}><p>${sentence(c, zone)}</p><//>` : null}
  ${open === 'reject' ? html`<${RejectConfirm} reason=${reason} setReason=${setReason} onYes=${(why) => decide('reject', why, 'change-reject')} onClose=${() => setOpen(null)} />` : null}
  ${open === 'move' ? html`<${MoveDialog} env=${env} c=${c} cal=${cal} onClose=${() => setOpen(null)}
    onMoved=${(moved) => { setOpen(null); setNewer(moved); setRefused(null); }} onStale=${again} />` : null}
  ${open === 'undo' ? html`<${KindDialog} env=${env} card=${{}} preset=${undo} cal=${cal} onClose=${() => setOpen(null)}
    onAsked=${(asked) => { setOpen(null); if (asked && asked.id != null) onOpen(asked.id); }} />` : null}`;
}

// The reason is required: an empty one keeps the question open.
function RejectConfirm({ reason, setReason, onYes, onClose }) {
  const ref = useRef(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open && d.showModal) d.showModal();
  }, []);
  const yes = () => {
    const why = reason.trim();
    if (!why) {
      ref.current?.querySelector('textarea')?.focus();
      return;
    }
    ref.current?.close();
    onYes(why);
  };
  return html`<dialog ref=${ref} class="confirm" data-dialog="reject" aria-labelledby="reject-title" onClose=${onClose}>
    <h2 id="reject-title">${t('fleet.reject.title')}</h2>
    <label>${t('fleet.reject.reason')}<textarea data-key="reject-reason" required maxlength=${kReasonMax} value=${reason}
      onInput=${(e) => setReason(e.currentTarget.value)}></textarea></label>
    <div class="row end"><${Button} k="reject-cancel" ghost onClick=${() => ref.current?.close()}>${t('common.cancel')}<//>
      <${Button} k="reject-yes" danger onClick=${yes}>${t('fleet.reject.button')}<//></div></dialog>`;
}
