// The Sites tab in Chromium: the filters over the inventory, the key figures and their fallbacks,
// the toolbar with its count, the empty state, the tab's extras and the site and environment it
// opens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot } from './harness.mjs';
import { usable } from './fixtures.mjs';
import { INVENTORY, openSites } from './sites-data.mjs';

const openPanel = panels();
const kNow = Date.UTC(2027, 0, 15, 9, 30);

const sites = (over, opts) => openSites(openPanel, usable, kNow, over, opts);

const shownSites = (page) => page.$$eval('[data-site], [data-matrix-site]', (els) => els.map((e) => e.dataset.site || e.dataset.matrixSite));

test('filters: exact environment, profile and engine, and a search through hosts, roles and applications', async () => {
  const { page, context, errors } = await sites();
  const CASES = [
    // [filters, query, sites kept]
    [['env:prod'], '', ['paris', 'berlin']],
    [['env:preprod'], '', ['lyon']],
    [['profile:dev'], '', ['lyon', 'orphan']],
    [['engine:ansible'], '', ['lyon']],
    [['env:lab', 'engine:ov'], '', ['orphan']],
    [[], 'LEDGER', ['berlin']],
    [[], 'orph-', ['orphan']],
    [[], '  retail ', ['paris']],
    [[], 'de', ['berlin']],
    [[], 'unassigned', ['paris']],
  ];
  for (const [chips, query, kept] of CASES) {
    await page.click('[data-key="sites-view-matrix"]');
    for (const f of chips) await page.click(`[data-filter="${f}"]`);
    await page.fill('[data-key="sites-search"]', query);
    assert.deepEqual(await shownSites(page), kept, `${chips} ${query}`);
    assert.equal(await page.textContent('[data-showing]'), `${kept.length} of 5 sites`);
    for (const f of chips) assert.equal(await page.getAttribute(`[data-filter="${f}"]`, 'aria-pressed'), 'true');
    await page.click('[data-key="sites-clear"]');
    assert.equal(await page.locator('[data-showing]').count(), 0);
    assert.equal(await page.getAttribute('[data-filter="env:all"]', 'aria-pressed'), 'true');
  }
  // Nothing passes: the empty state, and the toolbar still counts.
  await page.fill('[data-key="sites-search"]', 'nowhere at all');
  assert.equal(await page.textContent('.empty h3'), 'No site matches');
  assert.equal(await page.textContent('[data-showing]'), '0 of 5 sites');
  assert.equal(await page.locator('.sites-matrix, .sites-map').count(), 0);
  assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  await context.close();
});

test('key figures: the summary\'s, else the lists\' counts or 0, each in its tone', async () => {
  const figures = (page) => page.$$eval('[data-kpi]', (els) => els.map((e) => [e.dataset.kpi, e.querySelector('.kpi-value').textContent, e.className]));
  const full = await sites();
  assert.deepEqual(await figures(full.page), [['sites', '5', 'kpi'], ['hosts', '6', 'kpi'], ['healthy', '3', 'kpi ok'],
    ['attention', '1', 'kpi warn'], ['waves', '3', 'kpi'], ['planned', '2', 'kpi idle']]);
  await full.context.close();
  const bare = await sites({ sites_map: { ...INVENTORY, summary: {} } });
  assert.deepEqual(await figures(bare.page), [['sites', '5', 'kpi'], ['hosts', '0', 'kpi'], ['healthy', '0', 'kpi ok'],
    ['attention', '0', 'kpi'], ['waves', '3', 'kpi'], ['planned', '0', 'kpi idle']]);
  await bare.context.close();
});

test('the tab\'s extras: where the inventory comes from, and Refresh asking anew with no age allowed', async () => {
  for (const [source, chip] of [['live', 'Lab fleet live'], ['catalogue', 'Catalogue view']]) {
    const { page, context } = await sites({ sites_map: { ...INVENTORY, fleet_source: source } });
    assert.match(await page.textContent('header, .topbar, body'), new RegExp(chip, 'u'));
    const before = (await calls(page)).filter((c) => c.cmd === 'sites_map').length;
    await page.click('[data-key="sites-refresh"]');
    await page.waitForFunction((n) => window.__fake.count('sites_map') > n, before);
    await context.close();
  }
  const failed = await sites({ sites_map: { reject: 'sites map: the portal is away' } });
  assert.match(await failed.page.textContent('.errorbox'), /the portal is away/u);
  await failed.page.evaluate(() => window.__fake.set('sites_map', { answer: null }));
  await failed.context.close();
});

test('a site opens on its page and back; a server\'s environment opens that environment\'s page', async () => {
  const card = { name: 'production', connected: true, changes: [], servers: [] };
  const { page, context } = await sites({ fleet_env: card });
  await page.click('[data-site="paris"]');
  await page.waitForSelector('[data-detail="paris"]');
  await page.click('[data-key="subpage-back"]');
  await page.waitForSelector('[data-site="paris"]');
  await page.click('[data-site="paris"]');
  await page.click('[data-key="host-env-par-db-preprod"]');
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'fleet_env'));
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === 'fleet_env').map((c) => c.args), [{ env: 'preprod' }]);
  await context.close();
  // Without the environments offered, neither the strip nor the servers' environment buttons.
  const plain = await sites({}, { caps: { sites: true } });
  await plain.page.click('[data-site="paris"]');
  await plain.page.waitForSelector('[data-detail="paris"]');
  assert.equal(await plain.page.locator('[data-key^="host-env-"]').count(), 0);
  assert.equal((await calls(plain.page)).filter((c) => c.cmd === 'fleet_envs').length, 0);
  await plain.context.close();
});

test('the applications tab opens on the matrix, the sites tab on the map', async () => {
  for (const [tab, pressed, view] of [['apps', 'sites-view-matrix', '.sites-matrix'], ['sites', 'sites-view-map', '.sites-map'], ['today', 'sites-view-map', '.sites-map']]) {
    const { page, context } = await sites({}, { tab });
    assert.equal(await page.getAttribute(`[data-key="${pressed}"]`, 'aria-pressed'), 'true');
    assert.equal(await page.locator(view).count(), 1);
    await context.close();
  }
});

test('screenshots: the map with a site focused and the matrix, in en and fr, light and dark', async () => {
  for (const lang of ['en', 'fr']) {
    for (const dark of [false, true]) {
      for (const width of [1040, 800]) {
        const { page, context } = await sites({}, { lang, dark, width });
        const name = `${lang}-${dark ? 'dark' : 'light'}-${width}`;
        await page.hover('[data-site="paris"]');
        await page.waitForSelector('[data-site="paris"][data-rel="focus"]');
        await screenshot(page, `sites-map-${name}`);
        await page.click('[data-key="sites-view-matrix"]');
        await page.click('[data-expand="paris"]');
        await screenshot(page, `sites-matrix-${name}`);
        await context.close();
      }
    }
  }
});
