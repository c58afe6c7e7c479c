// The one door to the page libraries: markup as tagged templates bound to the renderer, the
// renderer with its hooks, and signals. Text given to markup is always set as text, and shown as
// text: what a peer's text holds that does not show as itself is taken out first.
import { h as rawH, render, Fragment } from './vendor/preact/preact.js';
import { useEffect, useLayoutEffect, useRef, useState } from './vendor/preact/hooks.js';
import { signal, computed, effect, batch } from './vendor/signals/signals.js';
import htm from './vendor/htm/htm.js';

// Every character that does not show as itself, as the tray's menu takes them out: controls (a
// line break and a tab aside), format characters (direction overrides and isolates, zero-width
// ones), private-use and non-characters. A terminal's escape then shows as the text after it, and
// a right-to-left override turns nothing around.
const kHidden = /[^\P{Cc}\n\t]|[\p{Cf}\p{Co}\p{Noncharacter_Code_Point}]/gu;

/** A text as the page shows it: the characters that do not show as themselves taken out, a line
 * or paragraph separator a blank. */
export function shownText(text) {
  return String(text).replace(/[\u2028\u2029]/gu, ' ').replace(kHidden, '');
}

/** Whether a text shows as itself, whole: Copy takes only such a text, so that what is pasted is
 * what the person read. */
export function showsWhole(text) {
  return shownText(text) === String(text);
}

// The attributes whose text the person reads.
const kShownAttributes = ['title', 'aria-label', 'placeholder', 'alt', 'label'];

function shownChild(child) {
  if (typeof child === 'string') return shownText(child);
  if (Array.isArray(child)) return child.map(shownChild);
  return child;
}

/** The renderer's element maker, every text child and shown attribute passed through `shownText`. */
export function h(type, props, ...children) {
  let shown = props;
  for (const key of kShownAttributes) {
    if (props && typeof props[key] === 'string') {
      if (shown === props) shown = { ...props };
      shown[key] = shownText(props[key]);
    }
  }
  return rawH(type, shown, ...children.map(shownChild));
}

/** Markup written as a tagged template. */
export const html = htm.bind(h);
export { render, Fragment, useEffect, useLayoutEffect, useRef, useState, signal, computed, effect, batch };

const bridge = () => window.__TAVREL__;

/** Invokes a command of the program; the promise of its answer. */
export function invoke(command, args = {}) {
  return bridge().invoke(command, args);
}

/** Follows an event of the program. */
export function listen(event, handler) {
  return bridge().listen(event, handler);
}
