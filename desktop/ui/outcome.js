// A failure or a question drawn the same way on every page, and how long ago something was.
import { html } from './lib.js';
import { clock, t } from './store.js';

/** How long ago Unix time `at` was, as a time element; nothing for no positive time. */
export function When({ at }) {
  if (typeof at !== 'number' || !(at > 0)) return null;
  const date = new Date(at * 1000);
  const minutes = (Date.now() / 1000 - at) / 60;
  let words;
  if (Math.round(minutes) < 1) words = t('site.age_now');
  else if (minutes < 60) words = t('site.age_m', { n: Math.round(minutes) });
  else if (minutes < 2880) words = t('site.age_h', { n: Math.round(minutes / 60) });
  else words = t('site.age_d', { n: Math.round(minutes / 1440) });
  return html`<time datetime=${date.toISOString()} title=${clock(date)}>${words}</time>`;
}

/** A failure (bad tone, alert) or a question (warning tone, status) with its reason. */
export function OutcomeBanner({ k, question, title, reason, where, at, action, children }) {
  const text = typeof reason === 'string' ? reason.replace(/\s+/gu, ' ').trim() : '';
  return html`<div class=${question ? 'banner warn' : 'banner bad'} role=${question ? 'status' : 'alert'} data-outcome=${k}>
    <strong>${title}</strong> <${When} at=${at} />
    ${where ? html`<p class="where">${where}</p>` : null}
    <p>${text || t('outcome.no_reason')}</p>${children}
    ${action ? html`<div class="row">${action}</div>` : null}</div>`;
}
