// Creating My site in Chromium: the question that says what the creation takes and refuses a short
// disk, Cancel back to Create, and the banner of a creation that stopped for the person.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot, stringsAnswer } from './harness.mjs';
import { usable } from './fixtures.mjs';

const openPanel = panels();

const image = (over) => ({ components: [{ id: 'cli' }, { id: 'vm-image:ws2025-full', ...over }], channel: 'beta' });
const noSite = (over = {}, ctx = {}, lang = 'en') => usable({ site_state: { vms: [] }, task_start: { id: 'c1' }, cached: null,
  strings: stringsAnswer(lang), ...over }, lang, { tab: 'site', ...ctx });

async function facts(page) {
  return page.$$eval('.create-facts .fact', (els) => els.map((e) => `${e.querySelector('dt').textContent.trim()}: ${Array.from(e.querySelector('dd').childNodes)
    .map((n) => n.textContent.replace(/\s+/gu, ' ').trim()).filter(Boolean).join(' ')}`));
}

test('the creation question: what it takes, and a short disk refused', async () => {
  const cases = [
    { name: 'a short disk', listing: image({ size_bytes: 30e9, free_bytes: 40e9 }), low: true,
      facts: ['Site image: ws2025-full Beta', 'Download: about 30 GB', 'Disk space needed: about 48 GB', 'Free disk: 40 GB Not enough',
        'Estimated time: 20–90 minutes depending on your connection'] },
    { name: 'enough disk', listing: image({ size_bytes: 20e9, free_bytes: 100e9 }), low: false,
      facts: ['Site image: ws2025-full Beta', 'Download: about 20 GB', 'Disk space needed: about 45 GB', 'Free disk: 100 GB Enough',
        'Estimated time: 20–90 minutes depending on your connection'] },
    { name: 'already pulled, little disk', listing: image({ state: 'outdated', size_bytes: 30e9, free_bytes: 5e9 }), low: false,
      facts: ['Site image: ws2025-full Beta', 'Download: Already on this PC', 'Free disk: 5 GB', 'Estimated time: about 5 minutes'] },
    { name: 'no components flag', listing: image({ size_bytes: 30e9, free_bytes: 1e9 }), caps: { components: false }, low: false,
      facts: ['Site image: ws2025-core released versions', 'Download: about 28 GB', 'Disk space needed: about 45 GB',
        'Estimated time: 20–90 minutes depending on your connection'] },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(noSite({ components_list: c.listing }, { caps: c.caps || {} }));
    await page.click('[data-key="create"]');
    await page.waitForSelector('[data-section="create-question"]');
    assert.deepEqual(await facts(page), c.facts, c.name);
    assert.equal(await page.$('[data-key="create"]'), null, c.name);
    assert.equal(Boolean(await page.$('[data-problem="low-disk"]')), c.low, c.name);
    assert.equal(await page.isDisabled('[data-key="create-yes"]'), c.low, c.name);
    await page.waitForFunction((k) => document.activeElement?.dataset.key === k, c.low ? 'create-cancel' : 'create-yes');
    if (c.low) assert.match(await page.textContent('[data-problem="low-disk"]'), /40 GB free, about 48 GB needed/);
    assert.equal(await page.evaluate(() => window.__fake.count('components_list')), c.caps ? 0 : 1, c.name);
    await context.close();
  }
});

test('Create in the question starts the creation; Cancel goes back to Create with the focus on it', async () => {
  const { page, context } = await openPanel(noSite({ components_list: image({ size_bytes: 20e9, free_bytes: 100e9 }) }));
  await page.click('[data-key="create"]');
  await page.click('[data-key="create-cancel"]');
  await page.waitForFunction(() => document.activeElement?.dataset.key === 'create');
  assert.equal(await page.evaluate(() => window.__fake.count('task_start')), 0);
  await page.click('[data-key="create"]');
  await page.click('[data-key="create-yes"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: 'vm_create', args: {} });
  await context.close();
});

test('a creation that stopped for the person says what to do above Create; a later creation hides it', async () => {
  const ended = (result) => ({ id: 'c0', kind: 'vm_create', state: 'needs_you', started: 1, ended: 2, args: {}, steps: [], result });
  const cases = [
    { name: 'sign-out', result: { sign_out: true }, key: 'create-sign-out', command: 'system_sign_out' },
    { name: 'restart', result: { reboot: true }, key: 'create-reboot', command: 'system_reboot' },
    { name: 'not booting', result: { state: 'vm_not_booting' }, key: null },
    { name: 'Hyper-V access', result: { state: 'not_member' }, key: 'create-grant-hyperv' },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(noSite({ tasks: { answer: [ended(c.result)] }, system_sign_out: {}, system_reboot: {} }));
    await page.waitForSelector('[data-banner]');
    assert.deepEqual(await page.$$eval('[data-banner] [data-key]', (els) => els.map((e) => e.dataset.key)), c.key ? [c.key] : [], c.name);
    if (c.command) {
      await page.click(`[data-key="${c.key}"]`);
      await page.waitForFunction((x) => window.__fake.count(x) === 1, c.command);
    }
    await page.evaluate(() => window.__fake.emit('task', { id: 'c2', kind: 'vm_create', state: 'running', started: 3, args: {}, steps: [] }));
    await page.waitForSelector('[data-card="making"]');
    assert.equal(await page.$('[data-banner]'), null, c.name);
    await context.close();
  }
});

test('screenshots of the creation question with a short disk for review', async () => {
  for (const lang of ['en', 'fr']) {
    for (const dark of [false, true]) {
      for (const width of [1040, 800]) {
        const { page, context, errors } = await openPanel(noSite({ components_list: image({ size_bytes: 30e9, free_bytes: 40e9 }) }, {}, lang),
          { width, dark, locale: lang === 'fr' ? 'fr-FR' : 'en-US' });
        await page.click('[data-key="create"]');
        await page.waitForSelector('[data-section="create-question"]');
        await screenshot(page, `site-create-low-${lang}-${dark ? 'dark' : 'light'}-${width}`);
        assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
        await context.close();
      }
    }
  }
});
