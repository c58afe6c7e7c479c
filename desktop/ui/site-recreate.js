// Make my site again, as the other pages ask for it: the request is kept for the My site page,
// which is then shown.
import { signal } from './lib.js';
import { show } from './store.js';

/** The VM whose making again was asked (null: the page picks it), or undefined when none was. */
export const recreateAsked = signal(undefined);

/** Asks to make a site again and shows My site. */
export function openRecreate(name) {
  recreateAsked.value = typeof name === 'string' && name ? name : null;
  show('site');
}
