// The one door to the page libraries: markup as tagged templates bound to the renderer, the
// renderer with its hooks, and signals. Text given to markup is always set as text.
import { h, render, Fragment } from './vendor/preact/preact.js';
import { useEffect, useLayoutEffect, useRef, useState } from './vendor/preact/hooks.js';
import { signal, computed, effect, batch } from './vendor/signals/signals.js';
import htm from './vendor/htm/htm.js';

/** Markup written as a tagged template. */
export const html = htm.bind(h);
export { h, render, Fragment, useEffect, useLayoutEffect, useRef, useState, signal, computed, effect, batch };

const bridge = () => window.__TAVREL__;

/** Invokes a command of the program; the promise of its answer. */
export function invoke(command, args = {}) {
  return bridge().invoke(command, args);
}

/** Follows an event of the program. */
export function listen(event, handler) {
  return bridge().listen(event, handler);
}
