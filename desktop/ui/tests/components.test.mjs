// The Components page in Chromium: the sign-out or restart that a finished update asks for, the
// listing asked again when an update ends, the version cells and the row being updated.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { panels } from './harness.mjs';
import { COMPONENTS, usable } from './fixtures.mjs';

const openPanel = panels();

const update = (id, state, result, at) => ({ id, kind: 'components_update', args: {}, state, result, started: at, ended: state === 'running' ? undefined : at + 5 });

test('a finished update that needs a sign-out or a restart keeps its banner until another update ends', async () => {
  const cases = [
    { name: 'sign-out', result: { sign_out: true }, key: 'components-sign_out', cmd: 'system_sign_out', words: 'Sign out of this PC and sign back in to finish applying the new permissions.' },
    { name: 'restart', result: { reboot: true }, key: 'components-reboot', cmd: 'system_reboot', words: 'Restart this PC to finish applying the update.' },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ system_sign_out: { ok: true }, system_reboot: { ok: true } }, 'en', { tab: 'components' }));
    await page.waitForSelector('table.components');
    const at = await page.evaluate(() => Date.now() / 1000);
    const emit = (x) => page.evaluate((task) => window.__fake.emit('task', task), x);
    await emit(update('u1', 'running', undefined, at));
    await emit(update('u1', 'done', c.result, at));
    await page.waitForSelector(`[data-key="${c.key}"]`);
    assert.equal(await page.textContent('.banner.warn span'), c.words, c.name);
    await page.waitForFunction(() => window.__fake.count('components_list') === 2);
    await page.click(`[data-key="${c.key}"]`);
    await page.waitForFunction((cmd) => window.__fake.count(cmd) === 1, c.cmd);
    assert.equal(await page.evaluate(() => window.__fake.calls.filter((x) => x.cmd.startsWith('system_')).length), 1, c.name);
    await emit(update('u2', 'running', undefined, at + 10));
    assert.ok(await page.$(`[data-key="${c.key}"]`), `${c.name}: kept while the next update runs`);
    await emit(update('u2', 'done', {}, at + 10));
    await page.waitForSelector(`[data-key="${c.key}"]`, { state: 'detached' });
    await context.close();
  }
});

test('the version cells: installed and available in words, or why not; the padlock says why it asks for a password', async () => {
  const rows = [
    { id: 'hostonly-network', installed: { key: 'plain', args: { v: 'present' }, title: 'present' }, status: { key: 'installed', tone: 'ok' }, needs_admin: true },
    { id: 'dbdelve', status: { key: 'missing', tone: 'bad' }, state: 'missing', message: 'not installed', action: 'install', needs_admin: true, admin_reason: 'it adds a service' },
    { id: 'cli', installed: { key: 'release', args: { release: '0.8.0' }, title: '0.8.0+a84d849' }, status: { key: 'not_checked', tone: 'idle' } },
    { id: 'ca', installed: { key: 'fingerprint', args: { fp: 'AB12…EF90' }, title: 'SHA-256 AB12CDEF90' }, status: { key: 'not_checked', tone: 'idle' } },
  ];
  const { page, context } = await openPanel(usable({ components_list: { components: rows, pending: 1, channel: 'stable' } }, 'en', { tab: 'components' }));
  await page.waitForSelector('table.components');
  const got = await page.$$eval('tr[data-component]', (trs) => trs.map((tr) => ({ id: tr.dataset.component,
    name: tr.cells[0].querySelector('strong').textContent,
    installed: [tr.cells[1].textContent.trim(), tr.cells[1].querySelector('span').title],
    available: [tr.cells[2].textContent.trim(), tr.cells[2].querySelector('span').title],
    lock: tr.querySelector('.lock')?.getAttribute('aria-label') ?? null })));
  assert.deepEqual(got, [
    { id: 'hostonly-network', name: 'VM network', installed: ['present', 'present'], available: ['No newer version', 'This component has no release feed: it stays as installed.'],
      lock: 'Asks for your password: it is installed in a system folder' },
    { id: 'dbdelve', name: 'DBDelve', installed: ['Not installed', ''], available: ['Not checked', ''], lock: 'Asks for your password: it adds a service' },
    { id: 'cli', name: 'Tavrel command line', installed: ['0.8.0', '0.8.0+a84d849'], available: ['Not checked', ''], lock: null },
    { id: 'ca', name: 'Lab certificate', installed: ['fingerprint AB12…EF90', 'SHA-256 AB12CDEF90'], available: ['Not checked', ''], lock: null },
  ]);
  await context.close();
});

test('during an update only the row of the component in its current step says Updating, and the pill counts the image', async () => {
  const listing = { ...COMPONENTS, pending: 0 };
  const { page, context } = await openPanel(usable({ components_list: listing }, 'en', { tab: 'components' }));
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
