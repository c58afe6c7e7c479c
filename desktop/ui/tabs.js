// In-page tabs with one tab stop, where the selection follows the focus.
import { html } from './lib.js';

/** A tab's count pill with its words for screen readers. */
export function TabBadge({ n, cls, words }) {
  if (!n) return null;
  return html`<span class=${cls ? `badge ${cls}` : 'badge'}>${n}<span class="sr">${words}</span></span>`;
}

/** A set of tabs; with `panels` every panel is drawn and the unselected ones hidden. */
export function Tabs({ k, label, tabs, selected, onSelect, children, panels }) {
  const ids = tabs.map((x) => x.id);
  const move = (event) => {
    const at = ids.indexOf(selected);
    let next = null;
    if (event.key === 'ArrowRight') next = ids[(at + 1) % ids.length];
    else if (event.key === 'ArrowLeft') next = ids[(at - 1 + ids.length) % ids.length];
    else if (event.key === 'Home') next = ids[0];
    else if (event.key === 'End') next = ids[ids.length - 1];
    if (next === null) return;
    event.preventDefault();
    onSelect(next);
    setTimeout(() => document.getElementById(`${k}-tab-${next}`)?.focus(), 0);
  };
  const panelId = (id) => (panels ? `${k}-panel-${id}` : `${k}-panel`);
  return html`<div class="tabs" role="tablist" aria-label=${label} onKeyDown=${move}>${tabs.map((x) => html`<button
      type="button" role="tab" id=${`${k}-tab-${x.id}`} data-tab=${x.id} aria-selected=${String(x.id === selected)}
      aria-controls=${panelId(x.id)} tabindex=${x.id === selected ? 0 : -1} onClick=${() => onSelect(x.id)}>${x.label}${x.extra || null}</button>`)}</div>
    ${panels ? tabs.map((x) => html`<div role="tabpanel" id=${panelId(x.id)} aria-labelledby=${`${k}-tab-${x.id}`}
      hidden=${x.id !== selected}>${panels[x.id]}</div>`)
    : html`<div role="tabpanel" id=${panelId(selected)} aria-labelledby=${`${k}-tab-${selected}`}>${children}</div>`}`;
}
