// The Sites tests' inventory: five sites in three waves (one site in a wave the inventory does not
// list), a machine waiting for approval, replication to a site that is not in the inventory, and
// names holding markup; and the opener of the tab on it.
import { made } from './fixtures.mjs';

export const SITES_CAPS = { sites: true, fleet_changes: true, fleet_connect: true };
export const OPERATOR = { name: 'Ada Lovelace', username: 'ada', admin: false, operator: true };

// What `sites map` answers (fixtures/sites/map.json, from the portal's topology).
export const INVENTORY = made('sites/map');

/** Opens the Sites tab on the inventory with the test's fixtures: `over` replaces answers; `opts`
 * picks the tab, language, theme, width, caps, person, page zone and a frozen clock. */
export async function openSites(openPanel, usable, now, over = {}, opts = {}) {
  const r = await openPanel(usable({ sites_map: INVENTORY, fleet_envs: { environments: [] }, ...over }, opts.lang || 'en',
    { tab: opts.tab || 'sites', caps: opts.caps || SITES_CAPS, person: opts.person || OPERATOR }),
  { clock: now, frozen: opts.frozen, locale: opts.lang === 'fr' ? 'fr-FR' : 'en-US', dark: opts.dark, width: opts.width, timezoneId: opts.timezoneId });
  await r.page.waitForSelector('.kpis, .errorbox');
  return r;
}
