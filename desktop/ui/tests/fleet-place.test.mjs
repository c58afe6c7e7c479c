// The fleet's places in Chromium: active and lab places apart, a place's form and what it sends,
// its local time only for a valid zone, and what the portal answered after saving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot } from './harness.mjs';
import { made, usable } from './fixtures.mjs';

const openPanel = panels();
const kNow = Date.UTC(2027, 0, 15, 9, 30);
const CAPS = { sites: true, fleet_changes: true };
// What the program answers (fixtures/fleet/): the places, and a place saved with and without
// a change to propose.
const PLACES = made('fleet/places');

async function envs(over = {}) {
  const r = await openPanel(usable({ fleet_envs: { environments: [{ name: 'production', connected: true }] }, fleet_places: PLACES, ...over },
    'en', { tab: 'environments', caps: CAPS }), { clock: kNow, frozen: true });
  await r.page.waitForSelector('[data-section="places"]');
  return r;
}

test('places: active ones apart from the lab\'s, with their hours, servers and environments', async () => {
  const { page, context } = await envs();
  const active = await page.$$eval('[data-section="places"] > ul [data-place]', (els) => els.map((e) => e.dataset.place));
  const lab = await page.$$eval('.lab-places [data-place]', (els) => els.map((e) => e.dataset.place));
  assert.deepEqual(active, ['paris']);
  assert.deepEqual(lab, ['sim', 'nyc']);
  assert.equal(await page.textContent('.lab-places summary'), 'Lab places (2)');
  assert.match(await page.textContent('[data-place="paris"]'), /Paris.*France · Europe\/Paris · 08:00–18:00.*2 servers · in Production/su);
  assert.match(await page.textContent('[data-place="nyc"]'), /United States · America\/New_York · no office hours.*0 servers · in no environment/su);
  assert.equal(await page.locator('[data-section="places"] b').count(), 0);
  assert.equal(await page.getAttribute('[data-key="place-edit-paris"]', 'aria-label'), 'Edit Paris');
  await context.close();
});

test('a place\'s form: weekend in week order, office hours set and unset, the local time only for a valid zone, and what it sends', async () => {
  const { page, context } = await envs({ fleet_place_set: [made('fleet/place-set-dash'), made('fleet/place-set')], open_url: null });
  await page.click('[data-key="place-edit-paris"]');
  await page.waitForSelector('[data-subpage="place"]');
  assert.equal(await page.textContent('[data-subpage="place"] h2'), 'Paris');
  assert.match(await page.textContent('[data-subpage="place"]'), /Environments: Production.*Servers: web-01, web-02/su);
  assert.match(await page.textContent('[data-local-time]'), /Local time there: 10:30/u);
  await page.fill('[data-key="place-zone"]', 'Mars/Olympus');
  assert.equal(await page.locator('[data-local-time]').count(), 0);
  await page.fill('[data-key="place-zone"]', 'Europe/Madrid');
  await page.check('[data-key="place-mon"]');
  await page.uncheck('[data-key="place-hours"]');
  assert.match(await page.textContent('.place-form'), /Not set/u);
  await page.check('[data-key="place-hours"]');
  assert.equal(await page.inputValue('[data-key="place-from"]'), '09:00');
  await page.fill('[data-key="place-label-es"]', '-<b>Madrid</b>');
  await page.selectOption('[data-key="place-country"]', 'ES');
  assert.equal(await page.locator('[data-key="place-country"] option').count(), 249);
  await screenshot(page, 'fleet-place-en-light');
  // A leading "-" reaches the command as data, and the panel's refusal shows in place.
  await page.click('[data-key="place-save"]');
  await page.waitForSelector('[data-subpage="place"] .errorbox');
  assert.match(await page.textContent('[data-subpage="place"] .errorbox'), /"-<b>Madrid<\/b>" is not a valid value/u);
  await page.fill('[data-key="place-label-es"]', '<b>Madrid</b>');
  await page.click('[data-key="place-save"]');
  await page.waitForSelector('[data-place-saved]');
  assert.equal(await page.textContent('[data-key="place-proposed"]'), 'Proposed as merge request !12');
  await page.click('[data-key="place-proposed"]');
  const sent = (await calls(page)).filter((c) => c.cmd === 'fleet_place_set' || c.cmd === 'open_url').map((c) => c.args);
  const fields = (es) => ({ label: { es, en: 'Paris', fr: 'Paris FR' }, country: 'ES', time_zone: 'Europe/Madrid',
    weekend: ['mon', 'sat', 'sun'], office_hours: { from: '09:00', to: '17:00' } });
  assert.deepEqual(sent, [
    { id: 'paris', fields: fields('-<b>Madrid</b>') },
    { id: 'paris', fields: fields('<b>Madrid</b>') },
    { url: 'https://gitlab.example/fleet/-/merge_requests/12' },
  ]);
  await page.click('[data-key="place-done"]');
  await page.waitForSelector('[data-section="places"]');
  await context.close();
});

test('a save that changes nothing says so with no link; a failed save shows its text above the form; an unknown place says so', async () => {
  const { page, context } = await envs({ fleet_place_set: [{ reject: 'fleet place set: refused' }, made('fleet/place-set-unchanged')] });
  await page.click('.lab-places summary');
  await page.click('[data-key="place-edit-nyc"]');
  assert.equal(await page.isChecked('[data-key="place-hours"]'), false);
  await page.click('[data-key="place-save"]');
  await page.waitForSelector('[data-subpage="place"] .errorbox');
  assert.match(await page.textContent('[data-subpage="place"] .errorbox'), /refused/u);
  await page.click('[data-key="place-save"]');
  await page.waitForSelector('[data-place-saved]');
  assert.equal(await page.textContent('[data-place-saved] p'), 'Nothing changed');
  assert.equal(await page.locator('[data-place-saved] a').count(), 0);
  await context.close();

  const defined = { name: 'alpha', connected: false, servers: [{ name: 'a-1', place: { id: 'ghost', label: { en: 'Ghost' } } }] };
  const r = await openPanel(usable({ fleet_envs: { environments: [{ name: 'alpha', connected: false }] }, fleet_env: defined, fleet_places: PLACES,
    fleet_place: { reject: 'no such place' } }, 'en', { tab: 'environments', caps: CAPS }));
  await r.page.click('[data-env="alpha"]');
  await r.page.click('[data-key="place-edit-ghost"]');
  await r.page.waitForSelector('.errorbox');
  assert.equal(await r.page.textContent('[data-key="subpage-back"]'), 'Back to alpha');
  assert.deepEqual((await calls(r.page)).find((c) => c.cmd === 'fleet_place').args, { id: 'ghost' });
  await r.context.close();
});
