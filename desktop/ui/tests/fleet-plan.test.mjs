// The update dialog in Chromium: the versions that may be chosen, a late answer for an earlier
// application dropped, the plan before any request, blockers stopping it, and what is sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot } from './harness.mjs';
import { made, usable } from './fixtures.mjs';

const openPanel = panels();
const CAPS = { sites: true, fleet_changes: true };
// What the program answers (fixtures/fleet/): the card, the versions of web, a plan with a
// warning and the same plan blocked, a change asked and shown, and a request refused in a freeze.
// The plans are those of a deploy to every server, which names none; the program refuses a deploy
// naming servers without `--level server` and a reason (plan-deploy-servers).
const CARD = made('fleet/env-preprod');
const WEB = made('fleet/versions-web');
const PLAN = made('fleet/plan-update');
const BLOCKED = made('fleet/plan-blocked');
const REQUESTED = made('fleet/change-requested');

async function dialog(over = {}) {
  const r = await openPanel(usable({ fleet_envs: { environments: [{ name: 'preprod', connected: true }] }, fleet_env: CARD,
    fleet_versions: { byArg: 'application', answers: { '"web"': { answer: WEB }, '"db"': { answer: [] } }, otherwise: { answer: [] } }, ...over },
  'en', { tab: 'environments', caps: CAPS }));
  await r.page.click('[data-env="preprod"]');
  await r.page.click('[data-key="env-deploy"]');
  await r.page.waitForSelector('dialog[data-dialog="change"][open]');
  return r;
}

const option = (page, key) => page.$$eval(`[data-key="${key}"] option`, (os) => os.map((o) => ({ v: o.value, text: o.textContent, off: o.disabled })));

test('the versions that may be chosen, the servers that run the application, and the plan before the request', async () => {
  const { page, context, errors } = await dialog({ fleet_plan: PLAN, fleet_change_request: REQUESTED,
    fleet_change_show: made('fleet/change-awaiting') });
  assert.equal(await page.textContent('#change-title'), 'Update in Pre-production');
  assert.deepEqual((await option(page, 'deploy-application')).map((o) => o.v), ['', 'api', 'db', 'web']);
  assert.ok(await page.locator('[data-key="plan-see"]').isDisabled());
  await page.selectOption('[data-key="deploy-application"]', 'web');
  await page.waitForFunction(() => document.querySelector('[data-key="deploy-version"]')?.value === '1.5.0');
  assert.deepEqual(await option(page, 'deploy-version'), [
    { v: '', text: 'Choose…', off: true },
    { v: '1.6.0', text: '1.6.0 · not published', off: true },
    { v: '1.5.1', text: '1.5.1 · not signed', off: true },
    { v: '1.5.0', text: '1.5.0 · runs on 1 server', off: false },
  ]);
  assert.deepEqual(await page.$$eval('[data-key^="deploy-server-"]', (els) => els.map((e) => [e.dataset.key, e.checked])),
    [['deploy-server-web-01', true], ['deploy-server-web-02', true]]);
  await page.click('[data-key="plan-see"]');
  await page.waitForSelector('[data-plan="clear"]');
  const plan = await page.textContent('[data-plan]');
  assert.match(plan, /Deploy web 1\.5\.0 to Pre-production/u);
  assert.match(plan, /exceptions stay · <b>web-09<\/b> keeps 1\.3/u);
  assert.match(plan, /web-01 1\.4\.0 → 1\.5\.0 · install <i>1\.5\.0<\/i>/u);
  assert.match(await page.textContent('[data-plan-server="web-02"]'), /^web-02$/u);
  assert.match(plan, /Someone else approves it/u);
  assert.equal(await page.locator('[data-plan] b, [data-plan] i').count(), 0);
  await page.click('[data-key="change-request"]');
  await page.waitForSelector('dialog[data-dialog="change"]', { state: 'detached' });
  // The asked change opens on its own page.
  await page.waitForSelector('[data-subpage="change"][data-change-state="awaiting_approval"]');
  const sent = (await calls(page)).filter((c) => c.cmd === 'fleet_plan' || c.cmd === 'fleet_change_request');
  // No scheduling known: a request starts now and sends no `when`. Every server that runs web is
  // the environment's level: no server is named.
  const ask = { env: 'preprod', kind: 'deploy', application: 'web', version: '1.5.0', servers: [] };
  assert.deepEqual(sent, [{ cmd: 'fleet_plan', args: { ask } }, { cmd: 'fleet_change_request', args: { ask } }]);
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === 'fleet_change_show').map((c) => c.args), [{ env: 'preprod', id: String(REQUESTED.id) }]);
  assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  await context.close();
});

test('some of the servers are named to the program, which refuses them without a reason, in place', async () => {
  const { page, context } = await dialog({ fleet_plan: made('fleet/plan-deploy-servers') });
  await page.selectOption('[data-key="deploy-application"]', 'web');
  await page.waitForFunction(() => document.querySelector('[data-key="deploy-version"]')?.value === '1.5.0');
  await page.uncheck('[data-key="deploy-server-web-02"]');
  await page.click('[data-key="plan-see"]');
  await page.waitForSelector('dialog .errorbox');
  assert.match(await page.textContent('dialog .errorbox'), /--level environment moves every server without an exception/u);
  assert.equal(await page.locator('[data-plan]').count(), 0);
  const sent = (await calls(page)).filter((c) => c.cmd === 'fleet_plan').map((c) => c.args.ask.servers);
  assert.deepEqual(sent, [['web-01']]);
  await context.close();
});

test('a blocker stops the request; a refusal is said in words; changing the choice goes back to it', async () => {
  const refusal = made('fleet/request-frozen');
  const { page, context } = await dialog({ fleet_plan: [BLOCKED, PLAN], fleet_change_request: refusal });
  await page.selectOption('[data-key="deploy-application"]', 'web');
  await page.waitForFunction(() => document.querySelector('[data-key="deploy-version"]')?.value === '1.5.0');
  await page.click('[data-key="plan-see"]');
  await page.waitForSelector('[data-plan="blocked"]');
  assert.match(await page.textContent('.plan-blockers'), /1 thing stops this change:.*the version is not signed · sign it first/su);
  assert.ok(await page.locator('[data-key="change-request"]').isDisabled());
  await screenshot(page, 'fleet-change-blocked-en-light');
  await page.click('[data-key="plan-edit"]');
  assert.equal(await page.inputValue('[data-key="deploy-version"]'), '1.5.0');
  await page.click('[data-key="plan-see"]');
  await page.waitForSelector('[data-plan="clear"]');
  await page.click('[data-key="change-request"]');
  await page.waitForSelector('dialog .errorbox');
  assert.match(await page.textContent('dialog .errorbox'), /Frozen until Saturday, January 16 at 01:00: sales/u);
  await page.click('[data-key="change-close"]');
  await page.waitForSelector('dialog[data-dialog="change"]', { state: 'detached' });
  await context.close();
});

test('the versions of an earlier application that answer late are dropped; none to choose keeps the plan away', async () => {
  const { page, context } = await dialog({ fleet_versions: [{ hang: true }, { answer: [{ version: '9', published: true, signed: false }] }] });
  await page.selectOption('[data-key="deploy-application"]', 'web');
  assert.equal((await option(page, 'deploy-version'))[0].text, 'Reading the versions…');
  await page.selectOption('[data-key="deploy-application"]', 'db');
  await page.waitForFunction(() => document.querySelectorAll('[data-key="deploy-version"] option').length === 2);
  await page.evaluate((list) => window.__fake.release('fleet_versions', list), WEB);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.deepEqual((await option(page, 'deploy-version')).map((o) => o.v), ['', '9']);
  assert.equal(await page.inputValue('[data-key="deploy-version"]'), '');
  assert.ok(await page.locator('[data-key="plan-see"]').isDisabled());
  await context.close();
});

test('versions that cannot be read say so in place of the picker', async () => {
  const { page, context } = await dialog({ fleet_versions: { reject: 'fleet versions: the portal is away' } });
  await page.selectOption('[data-key="deploy-application"]', 'web');
  await page.waitForSelector('dialog .errorbox');
  assert.match(await page.textContent('dialog .errorbox'), /the portal is away/u);
  assert.equal(await page.locator('[data-key="deploy-version"]').count(), 0);
  await context.close();
});

test('an update from an application\'s menu starts with that application and that one server', async () => {
  const r = await openPanel(usable({ fleet_envs: { environments: [{ name: 'preprod', connected: true }] }, fleet_env: CARD, fleet_versions: { answer: WEB } },
    'en', { tab: 'environments', caps: CAPS }));
  const { page, context } = r;
  await page.click('[data-env="preprod"]');
  await page.click('[data-key="app-more-web-02-web"]');
  await page.click('[data-key="deploy-web-02-web"]');
  await page.waitForFunction(() => document.querySelector('[data-key="deploy-version"]')?.value === '1.5.0');
  assert.equal(await page.inputValue('[data-key="deploy-application"]'), 'web');
  assert.deepEqual(await page.$$eval('[data-key^="deploy-server-"]', (els) => els.map((e) => [e.dataset.key, e.checked])),
    [['deploy-server-web-01', false], ['deploy-server-web-02', true]]);
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === 'fleet_versions').map((c) => c.args), [{ env: 'preprod', application: 'web' }]);
  await context.close();
});
