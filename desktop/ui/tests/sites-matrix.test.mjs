// The Sites matrix and a site's page in Chromium: the most urgent state of each cell, the rows
// that expand into their servers, and the page of one site with its replication, servers and
// environments.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { panels, screenshot } from './harness.mjs';
import { usable } from './fixtures.mjs';
import { openSites } from './sites-data.mjs';

const openPanel = panels();
const kNow = Date.UTC(2027, 0, 15, 9, 30);

const sites = (over, opts = {}) => openSites(openPanel, usable, kNow, over, { tab: 'apps', timezoneId: 'UTC', ...opts });

const i = (host, engine, status, installed, wanted) => ({ host, engine, status, installed, wanted });

// [instances, key, label]
const CELLS = [
  [[i('a', 'ov', 'ok', '1.0'), i('b', 'ov', 'failed', '0.9')], 'failed', '0.9'],
  [[i('a', 'ov', 'planned'), i('b', 'ansible', 'planned')], 'ansible', 'planned'],
  [[i('a', 'ansible', 'planned'), i('b', 'ov', 'planned')], 'ansible', 'planned'],
  [[i('a', 'ov', 'ok', '1.0'), i('b', 'ov', 'odd', '7')], 'ok', '1.0'],
  [[i('a', 'ov', 'odd', '7'), i('b', 'ov', 'planned')], 'planned', 'planned'],
  [[i('a', 'ov', 'odd', '7')], 'odd', '7'],
  [[i('a', 'ov', 'odd')], 'odd', 'odd'],
  [[i('a', 'ov', 'ok', '1.0'), i('b', 'ov', 'ok', '2.0')], 'ok', '1.0'],
  [[i('a', 'ov', 'outdated', '1.0'), i('b', 'ov', 'deploying', '1.1')], 'deploying', '1.1'],
];

test('a cell takes its most urgent instance, the earlier one on a tie, and tells every instance', async () => {
  const { page, context } = await sites();
  const got = await page.evaluate(async (cases) => {
    const { cellOf, columnsOf } = await import('/sites-matrix.js');
    const sites = [{ hosts: [{ applications: [{ name: 'beta' }, { name: 'Zeta' }] }, { applications: [{ name: 'alpha' }, { name: 'beta' }] }] }];
    return { cells: cases.map(([list]) => cellOf(list)), columns: columnsOf(sites), none: cellOf([]),
      tip: cellOf([{ host: 'h1', engine: 'ov', status: 'outdated', installed: '1.4', wanted: '1.5' }, { host: 'h2', engine: 'ov', status: 'planned' }]).tip };
  }, CELLS);
  got.cells.forEach((cell, n) => assert.deepEqual([cell.key, cell.label], CELLS[n].slice(1), `case ${n}`));
  assert.deepEqual(got.columns, ['Zeta', 'alpha', 'beta']);
  assert.equal(got.none, null);
  assert.equal(got.tip, 'h1 (ov): 1.4 → 1.5 [outdated]\nh2 (ov): — [planned]');
  await context.close();
});

test('the matrix: a column per application, urgent cells, servers shown under their site and hidden again', async () => {
  const { page, context, errors } = await sites();
  assert.deepEqual(await page.$$eval('.mx-table thead th', (els) => els.map((e) => e.textContent)), ['Site / Server', 'api', 'erp', 'ledger', 'web']);
  const cell = (row, app) => page.$eval(`${row} [data-app="${app}"]`, (e) => e.querySelector('[data-cell]')?.dataset.cell ?? e.textContent);
  assert.equal(await cell('[data-matrix-site="paris"]', 'web'), 'failed');
  assert.equal(await cell('[data-matrix-site="lyon"]', 'web'), 'ansible');
  assert.equal(await cell('[data-matrix-site="lyon"]', 'erp'), 'weird');
  assert.equal(await cell('[data-matrix-site="lyon"]', 'api'), '—');
  const order = () => page.$$eval('tbody tr', (els) => els.map((e) => e.dataset.matrixSite || `  ${e.dataset.hostRow}`));
  await page.click('[data-expand="paris"]');
  assert.equal(await page.getAttribute('[data-expand="paris"]', 'aria-expanded'), 'true');
  await page.click('[data-expand="pending-7"]');
  assert.deepEqual(await order(), ['paris', '  par-core-1', '  par-db', 'lyon', 'berlin', 'pending-7', '  new-box', 'orphan']);
  assert.equal(await cell('[data-host-row="par-core-1"]', 'web'), 'outdated');
  assert.equal(await page.textContent('[data-host-row="new-box"] .chip'), 'Waiting for approval');
  await page.click('[data-expand="paris"]');
  assert.deepEqual(await order(), ['paris', 'lyon', 'berlin', 'pending-7', '  new-box', 'orphan']);
  assert.equal(await page.locator('.mx-table b').count(), 0);
  await page.click('[data-matrix-site="lyon"] .linkish');
  await page.waitForSelector('[data-detail="lyon"]');
  assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  await context.close();
});

test('a site\'s page: where and when, replication both ways, servers with their environments', async () => {
  const card = { name: 'production', connected: true, changes: [], servers: [] };
  const { page, context } = await sites({ fleet_env: card }, { tab: 'sites' });
  await page.click('[data-site="paris"]');
  await page.waitForSelector('[data-detail="paris"]');
  assert.equal(await page.textContent('.site-detail h2'), 'Paris <b>HQ</b>');
  assert.equal(await page.textContent('[data-wave-tag]'), 'Core <b>wave</b>');
  assert.equal((await page.textContent('.site-detail > p.muted')).replace(/\s+/gu, ' ').trim(), 'France (FR) · 10:30 · Europe/Paris · Kinds: retail');
  assert.deepEqual(await page.$$eval('[data-jump]', (els) => els.map((e) => [e.dataset.jump, e.textContent.trim()])),
    [['berlin', '← Berlin'], ['lyon', '→ Lyon'], ['gone', '→ gone']]);
  assert.deepEqual(await page.$$eval('.rep-group', (els) => els.map((e) => e.querySelector('h3').textContent)), ['Upstream publishers', 'Downstream subscribers']);
  assert.deepEqual(await page.$$eval('.rep-group code', (els) => els.map((e) => e.textContent)), ['stock', '<i>x</i>', 'orders']);
  assert.equal(await page.textContent('.site-detail > h3'), 'Servers (2)');
  assert.deepEqual(await page.$$eval('[data-key^="host-env-"]', (els) => els.map((e) => e.dataset.key)),
    ['host-env-par-core-1-production', 'host-env-par-db-production', 'host-env-par-db-preprod']);
  assert.deepEqual(await page.$$eval('[data-detail-host="par-core-1"] tbody tr', (els) => els.map((e) => Array.from(e.cells).map((c) => c.textContent))),
    [['web', 'ov', '1.4', '1.5', 'Outdated'], ['api', 'ov', '2.0', '—', 'OK']]);
  assert.match(await page.textContent('[data-detail-host="par-core-1"]'), /Live in fleet/u);
  assert.doesNotMatch(await page.textContent('[data-detail-host="par-db"]'), /Live in fleet/u);
  await screenshot(page, 'sites-detail-en-light-1040');
  await page.click('[data-jump="berlin"]');
  await page.waitForSelector('[data-detail="berlin"]');
  // An invalid zone: no local time; no wave tag for a wave the inventory does not list.
  assert.doesNotMatch(await page.textContent('.site-detail > p.muted'), /Not\/AZone|:/u);
  await page.click('[data-jump="paris"]');
  await page.waitForSelector('[data-detail="paris"]');
  // A link to a site the inventory does not hold finds none: the tab's views again.
  await page.click('[data-jump="gone"]');
  await page.waitForSelector('.kpis [data-kpi="sites"]');
  await page.click('[data-key="sites-view-matrix"]');
  await page.click('[data-matrix-site="orphan"] .linkish');
  await page.waitForSelector('[data-detail="orphan"]');
  assert.equal(await page.locator('[data-wave-tag]').count(), 0);
  assert.equal(await page.textContent('[data-detail-host="orph-1"] .detail-apps td'), 'api');
  await context.close();
});
