// The Sites map in Chromium: waves in order, only the replication between shown sites, the lines'
// shapes, the blast radius of the focused site (also when a leave comes after the next enter), and
// the local times renewed each minute only while the window is visible.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { panels, setVisibility } from './harness.mjs';
import { usable } from './fixtures.mjs';
import { openSites } from './sites-data.mjs';

const openPanel = panels();
const kNow = Date.UTC(2027, 0, 15, 9, 30); // 10:30 in Paris

async function map(over = {}, opts = {}) {
  const r = await openSites(openPanel, usable, kNow, over, opts);
  await r.page.waitForSelector('.sites-map [data-site]');
  await r.page.waitForFunction(() => document.querySelectorAll('.map-lines path').length > 0);
  return r;
}

const cards = (page) => page.$$eval('[data-site]', (els) => Object.fromEntries(els.map((e) => [e.dataset.site, e.dataset.rel])));
const edges = (page) => page.$$eval('.map-lines path', (els) => Object.fromEntries(els.map((e) => [e.dataset.edge, e.dataset.kind])));
const readout = (page) => page.textContent('.map-readout');

test('the line between two cards: a loop beside one column, else from edge to edge', async () => {
  const { page, context } = await map();
  const got = await page.evaluate(async () => {
    const { curve } = await import('/sites-map.js');
    const box = (left, width, top) => ({ left, right: left + width, top, height: 40 });
    return [
      curve(box(10, 200, 0), box(30, 240, 100)),
      curve(box(10, 200, 0), box(300, 200, 100)),
      curve(box(300, 200, 100), box(10, 200, 0)),
      curve(box(10, 200, 0), box(260, 200, 0)),
    ];
  });
  assert.deepEqual(got, [
    'M 270 20 C 306 20, 306 120, 270 120',
    'M 210 20 C 250.5 20, 259.5 120, 300 120',
    'M 300 120 C 259.5 120, 250.5 20, 210 20',
    'M 210 20 C 242 20, 228 20, 260 20',
  ]);
  // Two sites of one column are joined beside it, in the drawing that was measured.
  const d = await page.getAttribute('[data-edge="berlin>paris"]', 'd');
  const [x1, , c1] = d.match(/-?\d+(\.\d+)?/gu).map(Number);
  assert.equal(c1 - x1, 36);
  assert.equal(await page.getAttribute('.map-lines', 'aria-hidden'), 'true');
  await context.close();
});

test('waves in order, only edges between shown sites, counted on the cards', async () => {
  const { page, context } = await map();
  assert.deepEqual(await page.$$eval('.wave', (els) => els.map((e) => [e.dataset.wave, Array.from(e.querySelectorAll('[data-site]')).map((c) => c.dataset.site)])),
    [['preprod', ['lyon']], ['core', ['paris', 'berlin']], ['field_3vm', ['pending-7']]]);
  // A site in a wave the inventory does not list is not on the map.
  assert.equal(await page.locator('[data-site="orphan"]').count(), 0);
  assert.deepEqual(Object.keys(await edges(page)).sort(), ['berlin>paris', 'lyon>berlin', 'paris>lyon']);
  const tags = (id) => page.$$eval(`[data-site="${id}"] .rep-up, [data-site="${id}"] .rep-down`, (els) => els.map((e) => e.textContent));
  assert.deepEqual(await tags('paris'), ['↑1', '↓1']);
  await page.click('[data-filter="env:prod"]');
  await page.waitForFunction(() => !document.querySelector('[data-site="lyon"]'));
  await page.waitForFunction(() => document.querySelectorAll('.map-lines path').length === 1);
  assert.deepEqual(Object.keys(await edges(page)), ['berlin>paris']);
  assert.deepEqual(await tags('paris'), ['↑1']);
  assert.deepEqual(await tags('berlin'), ['↓1']);
  await context.close();
});

test('focus: the blast radius stands out, a late leave keeps the new focus, none dims nothing', async () => {
  const { page, context, errors } = await map();
  assert.deepEqual(new Set(Object.values(await cards(page))), new Set(['none']));
  assert.deepEqual(new Set(Object.values(await edges(page))), new Set(['idle']));
  assert.equal(await readout(page), 'Point at a site to see whom it replicates with.');
  const fire = (id, type) => page.dispatchEvent(`[data-site="${id}"]`, type);
  await fire('lyon', 'mouseenter');
  await fire('paris', 'mouseenter');
  await fire('lyon', 'mouseleave');
  await page.waitForFunction(() => document.querySelector('[data-site="paris"]').dataset.rel === 'focus');
  assert.deepEqual(await cards(page), { lyon: 'downstream', paris: 'focus', berlin: 'upstream', 'pending-7': 'dim' });
  assert.deepEqual(await edges(page), { 'paris>lyon': 'downstream', 'berlin>paris': 'upstream', 'lyon>berlin': 'dim' });
  assert.equal(await readout(page), 'Paris <b>HQ</b>: 1 upstream · 1 downstream');
  assert.equal(await page.locator('.site-card b, .map-readout b').count(), 0);
  // The same by keyboard; a blur of a card that is no longer the focus changes nothing.
  await page.focus('[data-site="berlin"]');
  await fire('paris', 'mouseleave');
  await page.waitForFunction(() => document.querySelector('[data-site="berlin"]').dataset.rel === 'focus');
  await fire('lyon', 'blur');
  assert.equal(await page.getAttribute('[data-site="berlin"]', 'data-rel'), 'focus');
  await fire('berlin', 'blur');
  await page.waitForFunction(() => document.querySelector('[data-site="berlin"]').dataset.rel === 'none');
  assert.deepEqual(new Set(Object.values(await edges(page))), new Set(['idle']));
  // A focused site that the filters drop is no longer the focus once it is back.
  await fire('lyon', 'mouseenter');
  await page.$eval('[data-filter="env:prod"]', (b) => b.click());
  await page.waitForFunction(() => !document.querySelector('[data-site="lyon"]'));
  assert.equal(await readout(page), 'Point at a site to see whom it replicates with.');
  await page.$eval('[data-filter="env:all"]', (b) => b.click());
  await page.waitForSelector('[data-site="lyon"]');
  assert.deepEqual(new Set(Object.values(await cards(page))), new Set(['none']));
  assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  await context.close();
});

test('cards: the name, tags, host pills by short role and the local time renewed only while visible', async () => {
  for (const zone of ['Pacific/Auckland', 'UTC']) {
    const { page, context } = await map({}, { timezoneId: zone });
    const time = () => page.textContent('[data-site="paris"] .site-time');
    assert.equal(await time(), '10:30');
    assert.equal(await page.textContent('[data-site="berlin"] .site-time'), '');
    assert.equal(await page.textContent('[data-site="pending-7"] .site-name'), 'Waiting for approval · lab');
    assert.deepEqual(await page.$$eval('[data-site="paris"] .host-pill', (els) => els.map((e) => [e.textContent, e.title, e.className])),
      [['Core', 'par-core-1 · core · OK', 'host-pill ok'], ['par-db', 'par-db · unassigned · Failed', 'host-pill bad']]);
    assert.deepEqual(await page.$$eval('[data-site="paris"] .site-foot .mini-pill', (els) => els.map((e) => e.textContent)), ['PROD', 'ov', 'retail']);
    await page.clock.runFor(60000);
    await page.waitForFunction(() => document.querySelector('[data-site="paris"] .site-time').textContent === '10:31');
    await setVisibility(page, 'hidden');
    await page.clock.runFor(5 * 60000);
    assert.equal(await time(), '10:31');
    await setVisibility(page, 'visible');
    await page.waitForFunction(() => document.querySelector('[data-site="paris"] .site-time').textContent === '10:36');
    await context.close();
  }
});

test('short roles of the host pills', async () => {
  const { page, context } = await map();
  const got = await page.evaluate(async () => {
    const { shortRole } = await import('/sites-map.js');
    return [['all'], ['core'], ['cloud'], ['preprod'], ['lab'], ['finance'], ['logistics'], ['retail'], ['database'], ['unassigned'], [undefined], ['']]
      .map(([role]) => shortRole({ name: 'machine-one', role }));
  });
  assert.deepEqual(got, ['All', 'Core', 'Cld', 'Pre', 'Lab', 'Fin', 'Log', 'Ret', 'dat', 'machin', 'machin', 'machin']);
  await context.close();
});
