// The wizard page's small parts: icons, buttons, chips, callouts, the screen frame, technical
// details and the side rail. Texts are always set as text.
import { html, useEffect, useRef } from './lib.js';
import { groups, plan, rail, t } from './wizard-store.js';

const PATHS = {
  user: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21a8 8 0 0 1 16 0',
  vpn: 'M12 3l8 4v5c0 5-3.5 8-8 9-4.5-1-8-4-8-9V7z',
  cert: 'M6 3h12v14l-6-3-6 3zM9 8h6',
  git: 'M6 3v12M18 9a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM6 21a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM18 9a9 9 0 0 1-9 9',
  site: 'M3 5h18v12H3zM8 21h8M12 17v4',
  ws: 'M4 4h16v10H4zM2 20h20',
  shield: 'M12 3l8 4v5c0 5-3.5 8-8 9-4.5-1-8-4-8-9V7z',
  lock: 'M6 11h12v10H6zM8 11V7a4 4 0 0 1 8 0v4',
  check: 'M5 12l5 5 9-10',
  alert: 'M12 3l10 18H2zM12 10v5M12 18v.5',
  bell: 'M6 16V11a6 6 0 0 1 12 0v5l2 2H4zM10 21h4',
  ext: 'M14 4h6v6M20 4l-9 9M18 14v6H4V6h6',
  copy: 'M8 8h12v12H8zM4 16V4h12',
  refresh: 'M20 11a8 8 0 1 0-2 6M20 4v7h-7',
  egg: 'M12 3c4 0 7 6 7 11a7 7 0 0 1-14 0c0-5 3-11 7-11z',
  term: 'M4 5h16v14H4zM7 9l3 3-3 3M12 15h5',
};

export const Icon = ({ name }) => html`<svg class="icon" viewBox="0 0 24 24" aria-hidden="true" fill="none"
  stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d=${PATHS[name] || PATHS.site} /></svg>`;

export const Btn = ({ label, onClick, kind = 'plain', icon, disabled, dataKey }) => html`<button type="button"
  class=${`btn ${kind}`} onClick=${onClick} disabled=${!!disabled} data-key=${dataKey || null}>${icon ? html`<${Icon} name=${icon} />` : null}<span>${label}</span></button>`;

export const Chip = ({ tone = 'plain', label, icon }) => html`<span class=${`chip ${tone}`}>${icon ? html`<${Icon} name=${icon} />` : null}${label}</span>`;

export const Callout = ({ tone = 'info', icon = 'bell', title, body, mark }) => html`<div class=${`callout ${tone}`} data-mark=${mark || null}>
  <${Icon} name=${icon} /><div>${title ? html`<strong>${title}</strong>` : null}${body ? html`<p>${body}</p>` : null}</div></div>`;

export const Grow = () => html`<span class="grow"></span>`;
export const Spin = () => html`<span class="spin" aria-hidden="true"></span>`;

/** A screen: its heading (which can take the focus), the lead, then the content. */
export const Frame = ({ title, lead, children }) => html`<section class="frame">
  <h1 tabindex="-1">${title}</h1>${lead ? html`<p class="lead">${lead}</p>` : null}${children}</section>`;

export const Foot = ({ children }) => html`<div class="foot">${children}</div>`;

export const Technical = ({ lines, open }) => {
  const shown = (lines || []).filter((l) => l);
  return html`<details class="technical" open=${!!open}><summary>${t('wizard.technical')}</summary>
    <pre>${shown.join('\n')}</pre></details>`;
};

export const Need = ({ icon, title, sub, children }) => html`<div class="need"><${Icon} name=${icon} />
  <div class="need-text"><strong>${title}</strong>${sub ? html`<span>${sub}</span>` : null}</div>${children}</div>`;

const MARKS = { done: '✓', fail: '!', reboot: '↻' };

export const Rail = () => {
  if (!plan.value) return html`<ol class="rail"></ol>`;
  const states = rail.value;
  return html`<ol class="rail">${groups().map((g, i) => {
    const state = states[g] || 'todo';
    return html`<li class=${`rail-item ${state}`} data-group=${g} aria-current=${state === 'now' ? 'step' : null}>
      <span class="mark">${MARKS[state] || String(i + 1)}</span>
      <span><strong>${t(`wizard.group.${g}`)}</strong><small>${t(`wizard.group.${g}.sub`)}</small></span></li>`;
  })}</ol>`;
};

/** Focus on the heading of a new screen when the old one had it. */
export function useHeadingFocus(seq, hadFocus) {
  const ref = useRef(null);
  useEffect(() => {
    const area = ref.current;
    if (!area) return;
    area.scrollTop = 0;
    if (hadFocus() && !area.contains(document.activeElement)) area.querySelector('h1')?.focus({ preventScroll: true });
  }, [seq]);
  return ref;
}
