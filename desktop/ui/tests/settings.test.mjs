// The Settings page in Chromium: the components' channel asked first and switched through the
// components update, a refused change put back with the program's reason, what the program's
// state shows, and the VM defaults.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels } from './harness.mjs';
import { COMPONENTS, usable } from './fixtures.mjs';

const openPanel = panels();

const SETTINGS = { settings: { language: 'system', auto_check: true, check_every_hours: 24 }, autostart: false, check_every: [1, 6, 24] };

function settingsPage(listing, over = {}) {
  return openPanel(usable({ settings_get: SETTINGS, about: null, components_list: listing, task_start: { id: 'c1' }, ...over },
    'en', { tab: 'settings' }));
}

test('the channel: the current one pressed, Stable shut without a stable release, the other asked first', async () => {
  const cases = [
    { name: 'on stable', listing: { ...COMPONENTS, channel: 'stable' }, disabled: { stable: true, beta: false }, noStable: false, unknown: false },
    { name: 'beta, no stable release', listing: { ...COMPONENTS, channel: 'beta', stable: { available: false } },
      disabled: { stable: true, beta: true }, noStable: true, unknown: false },
    { name: 'no channel named', listing: { ...COMPONENTS, channel: undefined }, disabled: { stable: false, beta: false }, noStable: false, unknown: true },
  ];
  for (const c of cases) {
    const { page, context } = await settingsPage(c.listing);
    await page.waitForSelector('[data-key="channel-beta"]');
    const got = await page.$$eval('[data-key^="channel-"]', (els) => Object.fromEntries(els.map((e) => [e.dataset.key.slice(8),
      { disabled: e.disabled, pressed: e.getAttribute('aria-pressed') }])));
    for (const ch of ['stable', 'beta']) {
      assert.equal(got[ch].disabled, c.disabled[ch], `${c.name}: ${ch}`);
      assert.equal(got[ch].pressed, String(c.listing.channel === ch), `${c.name}: ${ch} pressed`);
    }
    const text = await page.textContent('[data-key="channel-beta"] >> xpath=ancestor::section[1]');
    assert.equal(text.includes('No stable release is available yet.'), c.noStable, c.name);
    assert.equal(text.includes('The channel is not known.'), c.unknown, c.name);
    assert.equal(got.stable.disabled && c.noStable ? await page.getAttribute('[data-key="channel-stable"]', 'title') : null,
      c.noStable ? 'No stable release is available yet.' : null, c.name);
    await context.close();
  }
});

test('switching the channel asks first; cancel forgets the pick, yes updates with the picked channel', async () => {
  const { page, context } = await settingsPage({ ...COMPONENTS, channel: 'stable' });
  await page.click('[data-key="channel-beta"]');
  await page.waitForSelector('[data-key="channel-switch"]');
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.key), 'channel-switch');
  assert.match(await page.textContent('.askfirst'), /Beta/);
  await page.click('[data-key="channel-switch-no"]');
  await page.waitForSelector('.askfirst', { state: 'detached' });
  assert.equal(await page.evaluate(() => window.__fake.count('task_start')), 0);
  await page.click('[data-key="channel-beta"]');
  await page.click('[data-key="channel-switch"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args,
    { kind: 'components_update', args: { rollback: false, channel: 'beta' } });
  await page.waitForSelector('.askfirst', { state: 'detached' });
  await context.close();
});

test('a refused change shows the program\'s reason and puts the old value back; automatic checking governs the pace', async () => {
  const { page, context } = await settingsPage(COMPONENTS, { settings_set: { reject: 'autostart is true or false' } });
  await page.waitForSelector('[data-key="autostart"]');
  await page.click('[data-key="autostart"]');
  await page.waitForSelector('.toast:has-text("autostart is true or false")');
  assert.equal(await page.isChecked('[data-key="autostart"]'), false);
  assert.deepEqual((await calls(page)).find((x) => x.cmd === 'settings_set').args, { changes: { autostart: true } });
  assert.equal(await page.isEnabled('[data-key="check-every"]'), true);
  await page.evaluate(() => window.__fake.set('settings_set', { ok: true }));
  await page.click('[data-key="auto-check"]');
  await page.waitForFunction(() => document.querySelector('[data-key="check-every"]').disabled);
  await page.click('[data-key="auto-check"]');
  await page.waitForFunction(() => !document.querySelector('[data-key="check-every"]').disabled);
  assert.equal(await page.evaluate(() => window.__fake.count('settings_get')), 1);
  await context.close();
});

test('what Settings draws follows the program: My VM and Export need a usable program with their capability, crash reports a portal that takes them', async () => {
  const about = { cli: '/usr/bin/tavrel', logs: '/home/ada/.local/state/tavrel', settings: '/home/ada/.config/tavrel/desktop.json' };
  const cases = [
    { name: 'usable, all there', ctx: {}, reports: { available: true, setting: true }, vm: true, exportIt: true, crash: true },
    { name: 'usable, capabilities off', ctx: { caps: { vm_config: false, report: false } }, reports: { available: false }, vm: false, exportIt: false, crash: false },
    { name: 'program missing', ctx: { skew: { state: 'missing' } }, reports: { available: true }, vm: false, exportIt: false, crash: true },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ settings_get: SETTINGS, about, error_reports_get: c.reports }, 'en',
      { ...c.ctx, tab: 'settings' }));
    // A program that is not usable opens on the Overview; Settings stays in the sidebar.
    if (c.ctx.skew) await page.click('button.nav[data-tab="settings"]');
    await page.waitForSelector('[data-key="logs"]');
    if (c.crash) await page.waitForSelector('[data-key="error-reports"]');
    else await page.waitForFunction(() => window.__fake.count('error_reports_get') === 1);
    const got = await page.evaluate(() => ({ vm: Boolean(document.querySelector('details.card')), exportIt: Boolean(document.querySelector('[data-key="export"]')),
      crash: Boolean(document.querySelector('[data-key="error-reports"]')), paths: Array.from(document.querySelectorAll('.setting-row code'), (e) => e.textContent) }));
    assert.deepEqual(got, { vm: c.vm, exportIt: c.exportIt, crash: c.crash, paths: [about.cli, about.logs, about.settings] }, c.name);
    await context.close();
  }
});

test('the VM defaults are asked on the first opening and saved with an empty field as null', async () => {
  const { page, context } = await openPanel(usable({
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

test('the pace is kept only when saved: a refused one goes back, a saved one stays when the page draws again', async () => {
  const { page, context } = await settingsPage(COMPONENTS, { settings_set: { reject: 'check every 1, 6 or 24 hours' } });
  await page.waitForSelector('[data-key="check-every"]');
  await page.selectOption('[data-key="check-every"]', '6');
  await page.waitForSelector('.toast:has-text("check every 1, 6 or 24 hours")');
  await page.waitForFunction(() => !document.querySelector('[data-key="check-every"]').disabled);
  assert.equal(await page.inputValue('[data-key="check-every"]'), '24');
  await page.evaluate(() => window.__fake.set('settings_set', { ok: true }));
  await page.selectOption('[data-key="check-every"]', '1');
  await page.waitForSelector('.toast:has-text("Settings saved")');
  // Turning automatic checking off and on again draws the row anew.
  await page.click('[data-key="auto-check"]');
  await page.waitForFunction(() => document.querySelector('[data-key="check-every"]').disabled);
  await page.click('[data-key="auto-check"]');
  await page.waitForFunction(() => !document.querySelector('[data-key="check-every"]').disabled);
  assert.equal(await page.inputValue('[data-key="check-every"]'), '1');
  assert.deepEqual((await calls(page)).filter((x) => x.cmd === 'settings_set').map((x) => x.args.changes.check_every_hours).filter(Boolean), [6, 1]);
  await context.close();
});

// Failure notices stay up until dismissed; the page keeps room for them beneath its content, so
// every switch can be scrolled out from under them, whatever height the window has.
test('failure notices that stay up never cover a switch for good', async () => {
  for (const height of [720, 480]) {
    const { page, context } = await openPanel(usable({ settings_get: SETTINGS, about: null, components_list: COMPONENTS },
      'en', { tab: 'settings' }), { height });
    await page.waitForSelector('[data-key="autostart"]');
    const at = Date.now() / 1000;
    for (let i = 0; i < 3; i += 1) {
      await page.evaluate((x) => window.__fake.emit('task', x), { id: `f${i}`, kind: 'vm_start', args: { name: `dev${i}` },
        state: 'failed', started: at, ended: at, result: { error: 'tavrel did not answer in time' } });
    }
    await page.waitForSelector('[data-toast="f2"]');
    // The room kept for the notices follows their size once the page has laid them out: on a busy
    // machine that takes a few frames, so the end of the page is looked at until it settles.
    const coveredNow = () => page.evaluate(async () => {
      const main = document.getElementById('main');
      main.scrollTop = main.scrollHeight;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const top = document.getElementById('toasts').getBoundingClientRect().top;
      return [...document.querySelectorAll('[role="switch"]')].filter((s) => s.getBoundingClientRect().bottom > top)
        .map((s) => s.dataset.key);
    });
    let covered = await coveredNow();
    for (let i = 0; i < 40 && covered.length > 0; i += 1) {
      await new Promise((r) => setTimeout(r, 50));
      covered = await coveredNow();
    }
    assert.deepEqual(covered, [], `window ${height} px high`);
    await context.close();
  }
});
