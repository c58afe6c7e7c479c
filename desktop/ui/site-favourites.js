// The starred products of the Applications tab, listed first: kept on this PC in the app's
// settings, read once per window.
import { html, signal } from './lib.js';
import { call, failure, t } from './store.js';
import { icon } from './icons.js';
import { localTask } from './tasks.js';

/** The starred product ids, oldest first; undefined until the settings are read. */
export const favourites = signal(undefined);
let reading = null;

/** Reads the favourites once per window. */
export function loadFavourites() {
  if (favourites.peek() !== undefined || reading) return reading;
  reading = call('settings_get', {}).then((answer) => {
    const list = answer?.settings?.favourite_apps;
    favourites.value = Array.isArray(list) ? list.filter((x) => typeof x === 'string') : [];
    reading = null;
  });
  return reading;
}

/** The items with the starred ones first, in the order they were starred; a stable order. */
export function favouritesFirst(items, idOf) {
  const favs = favourites.value;
  if (!Array.isArray(favs) || favs.length === 0) return items;
  const rank = (item) => {
    const at = favs.indexOf(idOf(item));
    return at < 0 ? favs.length : at;
  };
  return items.map((item, i) => [item, rank(item), i]).sort((a, b) => a[1] - b[1] || a[2] - b[2]).map(([item]) => item);
}

async function toggle(id) {
  const was = Array.isArray(favourites.peek()) ? favourites.peek() : [];
  const next = was.includes(id) ? was.filter((x) => x !== id) : [...was, id];
  favourites.value = next;
  const answer = await call('settings_set', { changes: { favourite_apps: next } });
  if (answer == null) {
    favourites.value = was;
    localTask(t('task.did_not_work'), failure() || '', 'failed');
  }
}

/** The star of a product. */
export function FavStar({ id, name }) {
  const on = Array.isArray(favourites.value) && favourites.value.includes(id);
  return html`<button type="button" class=${on ? 'fav on' : 'fav'} data-key=${`fav-${id}`} aria-pressed=${String(on)}
    aria-label=${t('site.fav_of', { app: name })} title=${t(on ? 'site.fav_remove' : 'site.fav_add', { app: name })}
    onClick=${() => toggle(id)}>${icon('star')}</button>`;
}
