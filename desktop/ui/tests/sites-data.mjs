// The Sites tests' inventory: five sites in three waves (one site in a wave the inventory does not
// list), a machine waiting for approval, replication to a site that is not in the inventory, and
// names holding markup; and the opener of the tab on it.
export const SITES_CAPS = { sites: true, fleet_changes: true, fleet_connect: true };
export const OPERATOR = { name: 'Ada Lovelace', username: 'ada', admin: false, operator: true };

export const INVENTORY = {
  fleet_source: 'live',
  summary: { sites: 5, hosts: 6, healthy: 3, attention: 1, waves: 3, planned: 2 },
  waves: [{ id: 'w1', key: 'preprod', label: 'Pre-production' }, { id: 'w2', key: 'core', label: 'Core <b>wave</b>' },
    { id: 'w3', key: 'field_3vm', label: 'Field' }],
  sites: [
    { id: 'paris', name: 'Paris <b>HQ</b>', env: 'prod', country: 'France', country_code: 'FR', timezone: 'Europe/Paris', status: 'healthy',
      model: '3vm', wave: 'w2', profiles: ['prod'], engines: ['ov'], species: ['retail'],
      hosts: [
        { name: 'par-core-1', role: 'core', status: 'ok', in_fleet: true, ipv4: '10.0.0.1', environments: ['production'],
          applications: [{ name: 'web', engine: 'ov', installed: '1.4', wanted: '1.5', status: 'outdated' }, { name: 'api', engine: 'ov', installed: '2.0', status: 'ok' }] },
        { name: 'par-db', role: 'unassigned', status: 'failed', environments: ['production', 'preprod'],
          applications: [{ name: 'web', engine: 'ov', installed: '1.5', status: 'failed' }] },
      ] },
    { id: 'lyon', name: 'Lyon', env: 'preprod', country: 'France', country_code: 'FR', timezone: 'Europe/Paris', status: 'attention', wave: 'w1',
      profiles: ['dev'], engines: ['ansible'], species: [],
      hosts: [{ name: 'lyo-1', role: 'preprod', status: 'ok', environments: ['preprod'],
        applications: [{ name: 'web', engine: 'ansible', status: 'planned' }, { name: 'erp', engine: 'ov', status: 'weird' }] }] },
    { id: 'berlin', name: 'Berlin', env: 'prod', country_code: 'DE', timezone: 'Not/AZone', status: 'deploying', wave: 'w2',
      profiles: ['prod'], engines: ['ov'], species: [],
      hosts: [{ name: 'ber-1', role: 'lab', status: 'deploying', applications: [{ name: 'ledger', engine: 'ov', status: 'planned' }] }] },
    { id: 'pending-7', name: 'Own <i>name</i>', env: 'lab', status: 'pending', wave: 'w3', profiles: [], engines: [], species: [],
      hosts: [{ name: 'new-box', lifecycle: 'pending', status: 'pending', fingerprint: 'ab:cd:ef:12:34:56:78:9a', domain: 'box.example',
        requested_at: '2027-01-15T08:00:00Z', environments: [] }] },
    { id: 'orphan', name: 'Orphan', env: 'lab', status: 'ok', wave: 'nowave', profiles: ['dev'], engines: ['ov'], species: [],
      hosts: [{ name: 'orph-1', role: 'cloud', status: 'ok', applications: [{ name: 'api', engine: 'ov', installed: '2.1', status: 'ok' }] }] },
  ],
  replication: [
    { from: 'paris', to: 'lyon', kind: 'merge', databases: ['orders'] },
    { from: 'berlin', to: 'paris', kind: 'transactional', databases: ['stock', '<i>x</i>'] },
    { from: 'paris', to: 'gone', kind: 'merge', databases: [] },
    { from: 'lyon', to: 'berlin', kind: 'merge', databases: ['ledger'] },
  ],
};

/** Opens the Sites tab on the inventory with the test's fixtures: `over` replaces answers; `opts`
 * picks the tab, language, theme, width, caps, person, page zone and a frozen clock. */
export async function openSites(openPanel, usable, now, over = {}, opts = {}) {
  const r = await openPanel(usable({ sites_map: INVENTORY, fleet_envs: { environments: [] }, ...over }, opts.lang || 'en',
    { tab: opts.tab || 'sites', caps: opts.caps || SITES_CAPS, person: opts.person || OPERATOR }),
  { clock: now, frozen: opts.frozen, locale: opts.lang === 'fr' ? 'fr-FR' : 'en-US', dark: opts.dark, width: opts.width, timezoneId: opts.timezoneId });
  await r.page.waitForSelector('.kpis, .errorbox');
  return r;
}
