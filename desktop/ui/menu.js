// The "⋯" command menu: a popover of commands placed beside its button, inside the window.
import { html, useRef } from './lib.js';
import { icon } from './icons.js';

/** Where a menu of `menu` size goes for a button box, kept 8 pixels inside the window. */
export function placeMenu(button, menu, view) {
  const left = Math.min(Math.max(8, button.right - menu.width), view.width - 8 - menu.width);
  const below = button.bottom + 4;
  const top = below + menu.height <= view.height - 8 ? below : Math.max(8, button.top - 4 - menu.height);
  return { left: Math.max(8, left), top };
}

/** The "⋯" button and its menu. */
export function MoreMenu({ k, label, items }) {
  const button = useRef(null);
  const menu = useRef(null);
  const enabled = () => Array.from(menu.current?.querySelectorAll('[role="menuitem"]:not([disabled])') || []);
  const open = (focusFirst) => {
    const m = menu.current;
    if (!m) return;
    if (!m.matches(':popover-open')) m.showPopover();
    const box = button.current.getBoundingClientRect();
    const at = placeMenu(box, { width: m.offsetWidth, height: m.offsetHeight },
      { width: window.innerWidth, height: window.innerHeight });
    m.style.left = `${at.left}px`;
    m.style.top = `${at.top}px`;
    if (focusFirst) enabled()[0]?.focus();
  };
  const close = (focusButton) => {
    if (menu.current?.matches(':popover-open')) menu.current.hidePopover();
    if (focusButton) button.current?.focus();
  };
  const onButtonKey = (e) => {
    if (['Enter', ' ', 'ArrowDown'].includes(e.key)) {
      e.preventDefault();
      open(true);
    }
  };
  const onMenuKey = (e) => {
    const list = enabled();
    const at = list.indexOf(document.activeElement);
    let next = null;
    if (e.key === 'ArrowDown') next = list[(at + 1) % list.length];
    else if (e.key === 'ArrowUp') next = list[(at - 1 + list.length) % list.length];
    else if (e.key === 'Home') next = list[0];
    else if (e.key === 'End') next = list[list.length - 1];
    else if (e.key === 'Escape') {
      e.preventDefault();
      close(true);
      return;
    } else if (e.key === 'Tab') {
      close(false);
      return;
    }
    if (next) {
      e.preventDefault();
      next.focus();
    }
  };
  const run = (item, e) => {
    close(true);
    item.onClick?.(e);
  };
  return html`<button type="button" ref=${button} class="btn ghost more" data-key=${k} aria-haspopup="menu"
      aria-label=${label} title=${label} onClick=${() => open(false)} onKeyDown=${onButtonKey}>${icon('more')}</button>
    <div ref=${menu} popover="auto" role="menu" class="menu" id=${`${k}-menu`} onKeyDown=${onMenuKey}>${items.map((item) => html`<button
      type="button" role="menuitem" class=${item.danger ? 'danger' : ''} data-key=${item.k} disabled=${item.disabled}
      title=${item.title} onClick=${(e) => run(item, e)}>${item.ico ? icon(item.ico) : null}${item.label}</button>`)}</div>`;
}
