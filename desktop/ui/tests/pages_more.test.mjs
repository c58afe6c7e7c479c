// More of the small pages in Chromium: the VM defaults, the Components rows during an update,
// My profile's fleet entry and sessions, and which Overview sections a finished task asks again.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, calls, openPanel, serve } from './harness.mjs';
import { COMPONENTS, usable } from './fixtures.mjs';

let server;
let b;
before(async () => {
  server = await serve();
  b = await browser();
});
after(async () => {
  await b?.close();
  await server?.close();
});

test('the VM defaults are asked on the first opening and saved with an empty field as null', async () => {
  const { page, context } = await openPanel(b, server, usable({
    settings_get: { settings: { language: 'system' }, autostart: false, check_every: [1, 6, 24] }, about: null,
    vm_defaults: { memory_gib: 8, cpus: 4, variant: 'core', variants: ['core', 'desktop'] }, vm_defaults_set: { ok: true } }, 'en', { tab: 'settings' }));
  await page.waitForSelector('details.card summary');
  assert.equal(await page.evaluate(() => window.__fake.count('vm_defaults')), 0);
  await page.click('details.card summary');
  await page.waitForSelector('[data-key="vm-cpus"]');
  await page.fill('[data-key="vm-cpus"]', '');
  await page.click('[data-key="vm-save"]');
  await page.waitForFunction(() => window.__fake.count('vm_defaults_set') === 1);
  assert.deepEqual((await calls(page)).find((x) => x.cmd === 'vm_defaults_set').args, { memoryGib: 8, cpus: null, variant: 'core' });
  await page.waitForSelector('.toast:has-text("Defaults saved")');
  await context.close();
});

test('during an update only the row of the component in its current step says Updating, and the pill counts the image', async () => {
  const listing = { ...COMPONENTS, pending: 0 };
  const { page, context } = await openPanel(b, server, usable({ components_list: listing }, 'en', { tab: 'components' }));
  await page.waitForSelector('table.components');
  assert.ok(await page.$('.toolbar .chip.ok'));
  assert.equal(await page.textContent('button.nav[data-tab="components"] .pill'), '1');
  await page.evaluate((x) => window.__fake.emit('task', x), { id: 'cu', kind: 'components_update', args: {}, state: 'running', started: Date.now() / 1000,
    steps: [{ key: 'component', args: { id: 'desktop' }, state: 'done' }, { key: 'component', args: { id: 'cli' }, state: 'now' },
      { key: 'component', args: { id: 'dbdelve' }, state: 'todo' }] });
  await page.waitForSelector('[data-component="cli"] :text("Updating…")');
  const updating = await page.$$eval('tr[data-component]', (rows) => rows.filter((r) => r.textContent.includes('Updating…')).map((r) => r.dataset.component));
  assert.deepEqual(updating, ['cli']);
  await context.close();
});

test('My profile: Manage fleet for an operator with the fleet, no Revoke on this PC\'s session', async () => {
  const cases = [
    { roles: ['developer', 'operator'], sites: true, fleet: true },
    { roles: ['developer'], sites: true, fleet: false },
    { roles: ['admin'], sites: false, fleet: false },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(b, server, usable({
      profile_person: { signed_in: true, name: 'Ada Lovelace', username: 'ada', roles: c.roles },
      profile_connection: { connected: false },
      profile_sessions: { sessions: [{ id: 'here', clients: ['tavrel-cli'], current: true, offline: true }, { id: 'there', clients: ['lab-portal'] }] },
    }, 'en', { tab: 'profile', caps: { sites: c.sites } }));
    await page.waitForSelector('.person');
    assert.equal(await page.$('[data-key="open-fleet"]') !== null, c.fleet, c.roles.join());
    await page.waitForSelector('[data-key="revoke-there"]');
    assert.equal(await page.$('[data-key="revoke-here"]'), null);
    await context.close();
  }
});

test('a finished task asks again only the Overview sections it changed', async () => {
  const { page, context } = await openPanel(b, server, usable());
  const got = await page.evaluate(async () => {
    const { afterTask } = await import('/overview.js');
    const all = { vm: true, vpn: true, ws: true, setup_plan: true };
    return ['vm_stop', 'renew', 'ws_open', 'ws_start', 'setup', 'local', 'components_update'].map((k) => afterTask(k, all));
  });
  assert.deepEqual(got, [['site', 'site_check'], ['vpn', 'status'], [], ['ws', 'vpn', 'status'], ['setup_plan', 'vpn', 'status'], [], []]);
  await context.close();
});

test('a failure shown in place is cleaned of command lines', async () => {
  const { page, context } = await openPanel(b, server, usable({ status: { reject: 'the doctor could not run (next: tavrel doctor --fix)\nsudo tavrel setup' } }));
  await page.waitForSelector('.status-card .errorbox');
  assert.equal((await page.textContent('.status-card .err-text')).trim(), 'the doctor could not run');
  await context.close();
});
