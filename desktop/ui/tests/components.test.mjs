// The Components page in Chromium: the sign-out or restart that a finished update asks for, and
// the listing asked again when an update ends.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, openPanel, serve } from './harness.mjs';
import { usable } from './fixtures.mjs';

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

const update = (id, state, result, at) => ({ id, kind: 'components_update', args: {}, state, result, started: at, ended: state === 'running' ? undefined : at + 5 });

test('a finished update that needs a sign-out or a restart keeps its banner until another update ends', async () => {
  const cases = [
    { name: 'sign-out', result: { sign_out: true }, key: 'components-sign_out', cmd: 'system_sign_out', words: 'Sign out of Windows and back in to finish.' },
    { name: 'restart', result: { reboot: true }, key: 'components-reboot', cmd: 'system_reboot', words: 'Restart this PC to finish.' },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(b, server, usable({ system_sign_out: { ok: true }, system_reboot: { ok: true } }, 'en', { tab: 'components' }));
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
