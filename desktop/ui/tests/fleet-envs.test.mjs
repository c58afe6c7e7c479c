// The Environments tab and one environment's page in Chromium: rows in the fleet's order with the
// state that matters, the servers by site with only the actions the portal allows, and a defined
// environment's read-only page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { panels, screenshot } from './harness.mjs';
import { made, usable } from './fixtures.mjs';

const openPanel = panels();
const kNow = Date.UTC(2027, 0, 15, 9, 30);
const CAPS = { sites: true, fleet_changes: true };

// What the program answers for the environments and three cards (fixtures/fleet/).
const ENVS = made('fleet/envs');
const CARD = made('fleet/env-production');
const DEFINED = made('fleet/env-alpha');

async function ready(over, opts = {}) {
  const r = await openPanel(usable({ fleet_envs: ENVS, fleet_env: CARD, ...over }, opts.lang || 'en', { tab: 'environments', caps: CAPS }),
    { clock: kNow, frozen: true, locale: opts.lang === 'fr' ? 'fr-FR' : 'en-US', width: opts.width, dark: opts.dark });
  await r.page.waitForFunction(() => document.querySelector('#panel[aria-busy="false"]') && document.querySelector('.env-rows, .empty, .errorbox'));
  return r;
}

test('environment rows: the fleet\'s order, then by name; the state that matters first; labels as text', async () => {
  const { page, context, errors } = await ready();
  const rows = await page.$$eval('.env-row', (els) => els.map((e) => ({
    env: e.dataset.env, cls: e.className, name: e.querySelector('.env-name').textContent,
    state: e.querySelector('.env-state').textContent, last: e.querySelector('.env-state').dataset.envLast ?? null,
    counts: e.querySelector('.env-counts').textContent, approval: e.querySelector('.env-approval').textContent,
    chip: e.querySelector('.chip')?.textContent ?? null, risk: e.querySelector('.risk')?.className ?? null,
  })));
  assert.deepEqual(rows.map((r) => r.env), ['lab', 'preprod', 'production', 'alpha', 'zeta']);
  const by = Object.fromEntries(rows.map((r) => [r.env, r]));
  // A row names the environment by its label in the page's language, else its English one, else its name.
  assert.equal(by.production.name, 'Prod');
  assert.equal(by.lab.name, 'lab');
  assert.match(by.production.state, /^Last change failed · /u);
  assert.equal(by.production.last, 'failed');
  assert.equal(by.production.cls, 'env-row bad');
  assert.equal(by.production.chip, '2 changes wait');
  assert.equal(by.production.risk, 'risk bad');
  assert.equal(by.production.counts, '4 servers · 6 applications');
  assert.equal(by.production.approval, 'Changes need an approval');
  // Defined but not connected: that says it all, whatever its last result.
  assert.equal(by.alpha.state, 'Defined · not connected yet');
  assert.equal(by.alpha.last, null);
  assert.equal(by.alpha.name, '<b>Alpha</b>');
  assert.equal(await page.locator('.env-row b').count(), 0);
  assert.equal(by.lab.counts, 'No servers');
  assert.equal(by.lab.state, 'No change yet');
  assert.equal(by.lab.approval, 'Changes need no approval');
  assert.equal(by.preprod.state, 'Up to date');
  assert.equal(by.zeta.name, 'Zeta');
  assert.match(await page.textContent('.fleet-problems'), /environments\/beta\.yaml:3: unknown key/u);
  await screenshot(page, 'fleet-environments-en-light');
  assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  await context.close();
});

test('the environments tab without environments offers to ask again; a failure says so', async () => {
  const { page, context } = await ready({ fleet_envs: [{ environments: [] }, ENVS] });
  assert.equal(await page.textContent('.empty h3'), 'No environment yet');
  await page.click('[data-key="envs-retry"]');
  await page.waitForSelector('.env-row');
  assert.equal(await page.locator('.env-row').count(), 5);
  await context.close();
  const failed = await ready({ fleet_envs: { reject: 'fleet envs: the portal is away' } });
  assert.match(await failed.page.textContent('.errorbox'), /the portal is away/u);
  await failed.context.close();
});

// What each server offers: [server, keys present, keys absent].
const ACTIONS = [
  ['web-01', ['add-web-01', 'resume-web-01', 'server-more-web-01', 'app-more-web-01-web'], ['maintenance-web-01']],
  ['web-02', ['app-more-web-02-web', 'maintenance-web-02'], ['server-more-web-02', 'add-web-02', 'resume-web-02']],
  ['web-03', ['add-web-03'], ['maintenance-web-03', 'server-more-web-03']],
  ['db-9', ['unretire-db-9', 'forget-db-9'], ['server-more-db-9', 'role-db-9', 'retire-db-9', 'app-more-db-9-db']],
  ['web-04', [], ['app-more-web-04-<img src=x>', 'add-web-04', 'server-more-web-04']],
];

test('an environment\'s page: waiting changes on top, servers by site, only the actions the portal allows', async () => {
  const { page, context, errors } = await ready();
  await page.click('[data-env="production"]');
  await page.waitForSelector('[data-server="web-01"]');
  const keys = await page.$$eval('[data-server]', (els) => Object.fromEntries(els.map((e) => [e.dataset.server,
    Array.from(e.querySelectorAll('[data-key]')).map((b) => b.dataset.key)])));
  for (const [server, present, absent] of ACTIONS) {
    for (const k of present) assert.ok(keys[server].includes(k), `${server} offers ${k}`);
    for (const k of absent) assert.ok(!keys[server].includes(k), `${server} does not offer ${k}`);
  }
  assert.ok(await page.locator('[data-key="env-deploy"]').isVisible());
  // The application menus hold only the allowed items, paused or not.
  const items = await page.$$eval('[data-server] [role="menuitem"]', (els) => els.map((e) => e.dataset.key));
  assert.deepEqual(items.filter((k) => k.endsWith('-web-01-web')),
    ['deploy-web-01-web', 'back-web-01-web', 'resume-web-01-web', 'remove-web-01-web']);
  assert.deepEqual(items.filter((k) => k.includes('-web-02-')), ['deploy-web-02-web', 'pause-web-02-web', 'deploy-web-02-api']);
  assert.deepEqual(items.filter((k) => k.startsWith('role-') || k.startsWith('retire-')), ['role-web-01', 'retire-web-01']);

  const card = (name) => page.locator(`[data-server="${name}"]`);
  // Every application paused: maintenance, no per-application paused chips, Resume offered.
  assert.match(await card('web-01').textContent(), /In maintenance/u);
  assert.doesNotMatch(await card('web-01').textContent(), /Updates paused/u);
  assert.match(await card('web-01').textContent(), /going to 1\.5\.0/u);
  assert.equal(await card('web-01').locator('[data-app="api"] .chip').count(), 0);
  // One of two paused; a version unknown on an unreachable server is wanted, not going.
  assert.match(await card('web-02').locator('[data-app="api"]').textContent(), /Updates paused/u);
  assert.match(await card('web-02').locator('[data-app="web"]').textContent(), /—\s*wanted 1\.5\.0/u);
  assert.match(await card('web-02').textContent(), /Unreachable.*Restart pending/su);
  assert.equal(await card('web-03').locator('[data-nothing]').count(), 1);
  // Retired: only the leaving block.
  assert.equal(await card('db-9').locator('.apps, [data-nothing]').count(), 0);
  assert.match(await card('db-9').textContent(), /This server has left service/u);
  assert.equal(await card('web-04').locator('img').count(), 0);
  assert.deepEqual(await page.$$eval('.site-group', (els) => els.map((e) => e.querySelector('h3').textContent)), ['Paris', 'Lyon', 'No site']);

  // Waiting changes in the card's order, the last ones below; the portal's words as text.
  assert.deepEqual(await page.$$eval('[data-section="fleet-waiting"] [data-change]', (els) => els.map((e) => e.dataset.change)), ['41', '39']);
  assert.deepEqual(await page.$$eval('[data-section="fleet-recent"] [data-change]', (els) => els.map((e) => e.dataset.change)), ['40']);
  const running = await page.textContent('[data-change="41"]');
  assert.match(running, /Running Deploy web 1\.5\.0 to Production · by ops2, /u);
  assert.match(running, /<i>waits<\/i>/u);
  // Its schedule and what it waits for are a second line, whatever the room beside the sentence.
  const rows = await page.$eval('[data-change="41"]', (li) => {
    const sentence = li.querySelector(':scope > span').getBoundingClientRect();
    const when = li.querySelector(':scope > .change-when').getBoundingClientRect();
    return { sentenceBottom: sentence.bottom, whenTop: when.top, whenLeft: when.left, rowLeft: li.getBoundingClientRect().left };
  });
  assert.ok(rows.whenTop >= rows.sentenceBottom, JSON.stringify(rows));
  assert.ok(Math.abs(rows.whenLeft - rows.rowLeft) < 1, JSON.stringify(rows));
  assert.match(await page.textContent('[data-change="39"]'), /Pause the updates of api · by ,/u);
  assert.match(await page.textContent('[data-section="fleet-waiting"] h3'), /^2 changes wait or run$/u);
  await screenshot(page, 'fleet-environment-en-light');

  await page.click('[data-key="subpage-back"]');
  await page.waitForSelector('.env-rows');
  assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  await context.close();
});

test('a card without the right to ask shows no Update; a defined environment is read only, by place', async () => {
  const { page, context } = await ready({ fleet_env: { byArg: 'env', answers: { '"alpha"': DEFINED, '"lab"': { ...CARD, name: 'lab', can_request: false } } } });
  await page.click('[data-env="lab"]');
  await page.waitForSelector('[data-server="web-01"]');
  assert.equal(await page.locator('[data-key="env-deploy"]').count(), 0);
  await page.click('[data-key="subpage-back"]');
  await page.click('[data-env="alpha"]');
  await page.waitForSelector('.defined-group');
  const groups = await page.$$eval('.defined-group', (els) => els.map((e) => e.querySelector('h4').textContent));
  // A place with an id can be edited from here; the group without a place cannot.
  assert.deepEqual(groups, ['New York · United States · 04:30 · America/New_York · 2 Edit', 'Nowhere · zz9 · 1 Edit', 'No place · 1']);
  assert.match(await page.textContent('.env-head + p'), /^2 servers in 2 places$|^4 servers in 2 places$/u);
  const line = await page.textContent('[data-server="a-1"]');
  assert.match(line, /a-1 · front/u);
  assert.match(line, /web · web-b/u);
  assert.doesNotMatch(await page.textContent('[data-server="a-3"]'), /·/u);
  assert.match(await page.textContent('[data-server="a-2"]'), /copy of New York/u);
  await context.close();
});

test('the profiles and fleet settings tabs wait for later and lead to the environments', async () => {
  for (const tab of ['profiles', 'fleet_settings']) {
    const r = await openPanel(usable({ fleet_envs: ENVS }, 'en', { tab, caps: CAPS, person: { name: 'Ada', username: 'ada', admin: true } }), { clock: kNow, frozen: true });
    await r.page.waitForSelector('.empty h3');
    assert.match(await r.page.textContent('.empty h3'), /come later/u);
    await r.page.click('[data-key="go-environments"]');
    await r.page.waitForSelector('.env-row');
    await r.context.close();
  }
});

test('screens for review: the environments and a page, in fr and dark, at 800 wide', async () => {
  for (const [lang, dark, width] of [['fr', false, 1040], ['en', true, 1040], ['fr', true, 800]]) {
    const { page, context } = await ready({}, { lang, dark, width });
    const tag = `${lang}-${dark ? 'dark' : 'light'}${width === 800 ? '-800' : ''}`;
    if (lang === 'fr') assert.equal(await page.textContent('[data-env="production"] .env-name'), 'Prod FR', 'the label in the page\'s language');
    await screenshot(page, `fleet-environments-${tag}`);
    await page.click('[data-env="production"]');
    await page.waitForSelector('[data-server="web-01"]');
    await screenshot(page, `fleet-environment-${tag}`);
    await context.close();
  }
});
