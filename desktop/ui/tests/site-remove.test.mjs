// Delete my site in Chromium: refused while something runs on the VM (with Stop it or View), the
// box that also frees the image only with its flag, one confirmation with Cancel focused, and the
// failure of the last removal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels } from './harness.mjs';
import { COMPONENTS, usable } from './fixtures.mjs';

const openPanel = panels();

const at = 1893456000;
const vm = { name: 'dev-ada', state: 'Running', running: true, enrolled: true, variant: 'ws2025-core', config: {}, apps: [] };
const image = (state, size) => ({ ...COMPONENTS, components: [...COMPONENTS.components.filter((c) => !c.id.startsWith('vm-image:')),
  { id: 'vm-image:ws2025-core', state, size_bytes: size }] });
const site = (over = {}, caps = {}) => usable({ task_start: { id: 't9' }, task_stop: {}, site_state: { vms: [vm], reboot_pending: false },
  site_lines: { available: true, apps: [] }, components_list: image('ok', 31e9), ...over }, 'en',
{ tab: 'site', caps: { vm_rm: true, vm_prune: true, ...caps } });
const task = (kind, over = {}) => ({ id: `x-${kind}`, kind, state: 'running', started: at, args: { name: 'dev-ada' }, steps: [], ...over });
const text = (s) => s.replace(/[\u2068\u2069]/gu, '').replace(/\s+/gu, ' ').trim();

async function openRemove(page) {
  await page.click('.vm [role="tab"][data-tab="maintenance"]');
  await page.click('[data-key="remove"]');
  await page.waitForSelector('[data-subpage="remove"]');
}

test('what blocks the deletion: a development run with Stop it, an update that cannot stop with View', async () => {
  const cases = [
    { name: 'development run', tasks: [task('site_dev', { can_stop: true })], key: 'remove-stop-blocker', stops: 'x-site_dev' },
    { name: 'update that cannot stop', tasks: [task('vm_update', { can_stop: false })], key: 'remove-view-blocker' },
    { name: 'a creation', tasks: [task('vm_create', { args: {}, can_stop: true })], key: 'remove-stop-blocker', stops: 'x-vm_create' },
    { name: 'another VM\'s development run', tasks: [task('site_dev', { args: { name: 'other' } })], key: null },
  ];
  for (const c of cases) {
    // While a creation runs My site is the creation page: this one starts once Delete is open.
    const later = c.tasks[0].kind === 'vm_create';
    const { page, context } = await openPanel(site({ tasks: { answer: later ? [] : c.tasks } }));
    await openRemove(page);
    if (later) {
      await page.evaluate((t) => window.__fake.emit('task', t), c.tasks[0]);
      await page.waitForSelector('[data-problem="busy"]');
    }
    const blocked = await page.$('[data-problem="busy"]');
    assert.equal(Boolean(blocked), c.key !== null, c.name);
    assert.equal(await page.$eval('[data-key="remove-start"]', (b) => b.disabled), c.key !== null, c.name);
    if (c.key) assert.ok(await page.$(`[data-problem="busy"] [data-key="${c.key}"]`), c.name);
    if (c.stops) {
      await page.click(`[data-key="${c.key}"]`);
      await page.waitForFunction(() => window.__fake.count('task_stop') === 1);
      assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_stop').args, { id: c.stops }, c.name);
    }
    await context.close();
  }
});

test('the image box and the one confirmation: what vm_remove is asked', async () => {
  const cases = [
    { name: 'image freed', tick: true, want: { name: 'dev-ada', image: true, variant: 'ws2025-core' }, label: 'Also free the downloaded image (31 GB)', extra: true },
    { name: 'image kept', tick: false, want: { name: 'dev-ada', image: false, variant: 'ws2025-core' } },
    { name: 'without the prune flag', caps: { vm_prune: false }, want: { name: 'dev-ada', image: false, variant: 'ws2025-core' }, nobox: true },
    { name: 'image missing: no size', components: image('missing', 31e9), tick: true, label: 'Also free the downloaded image',
      want: { name: 'dev-ada', image: true, variant: 'ws2025-core' }, extra: true },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(site({ components_list: c.components || image('ok', 31e9) }, c.caps));
    await openRemove(page);
    const box = await page.$('[data-key="remove-image"]');
    assert.equal(!box, Boolean(c.nobox), c.name);
    if (c.label) {
      await page.waitForFunction((l) => document.querySelector('[data-key="remove-image"]').closest('label').textContent.replace(/[\u2068\u2069]/gu, '').trim() === l, c.label);
    }
    if (c.tick) await box.click();
    await page.click('[data-key="remove-start"]');
    await page.waitForSelector('dialog[open]');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'remove-ask-cancel', c.name);
    assert.equal(text(await page.$eval('dialog[open]', (d) => d.textContent)).includes('The downloaded image is freed too.'), Boolean(c.extra), c.name);
    await page.click('[data-key="remove-ask-cancel"]');
    await page.waitForFunction(() => !document.querySelector('dialog[open]'));
    assert.equal(await page.evaluate(() => window.__fake.count('task_start')), 0, c.name);
    await page.click('[data-key="remove-start"]');
    await page.click('[data-key="remove-ask-yes"]');
    await page.waitForFunction(() => window.__fake.count('task_start') === 1);
    assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: 'vm_remove', args: c.want }, c.name);
    assert.equal(await page.$eval('[data-key="remove-start"]', (b) => b.disabled), true, c.name);
    await context.close();
  }
});

test('a failed removal shows its reason with View; a removal that ends done shows the creation', async () => {
  const failed = task('vm_remove', { state: 'failed', ended: at + 5, detail: 'the VM is locked\ntavrel vm rm dev-ada' });
  const { page, context } = await openPanel(site({ tasks: { answer: [failed] } }));
  await openRemove(page);
  const banner = text(await page.$eval('[data-outcome="remove"]', (e) => e.textContent));
  assert.ok(banner.startsWith('Your site could not be deleted.'), banner);
  assert.ok(!banner.includes('tavrel vm rm'), banner);
  assert.ok(await page.$('[data-key="remove-details"]'));
  assert.equal(await page.$eval('[data-key="remove-start"]', (b) => b.disabled), false);
  await page.click('[data-key="remove-start"]');
  await page.click('[data-key="remove-ask-yes"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  await page.evaluate((t) => {
    window.__fake.emit('task', { ...t, id: 't9', state: 'running', started: t.started + 50 });
  }, failed);
  await page.waitForSelector('[data-run="remove"]');
  await page.evaluate(() => window.__fake.set('site_state', { vms: [], reboot_pending: false }));
  await page.evaluate((t) => window.__fake.emit('task', { ...t, id: 't9', state: 'done', started: t.started + 50, ended: t.ended + 60 }), failed);
  await page.waitForSelector('[data-key="create"]');
  await context.close();
});
