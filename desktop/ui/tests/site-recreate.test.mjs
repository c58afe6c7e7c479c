// Make my site again in Chromium: opened from the VM's menu and beside a repair that did not fix
// the site, how the last making ended, refused while another task runs, asked once in a modal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels } from './harness.mjs';
import { usable } from './fixtures.mjs';

const openPanel = panels();

const at = Date.UTC(2027, 0, 15, 9) / 1000;
const vm = (over = {}) => ({ name: 'dev-ada', state: 'Running', running: true, enrolled: true, url: 'https://dev-ada.lab.example', ...over });
const task = (over) => ({ id: 'r1', state: 'done', started: at - 600, ended: at - 60, args: { name: 'dev-ada' }, steps: [], ...over });
const page = (over = {}) => usable({ site_state: { vms: [vm(over.vm)] }, tasks: { answer: over.tasks || [] }, task_start: { id: 'n1' } }, 'en', { tab: 'site' });

test('opened from the menu and beside a failed repair; Back returns to My site', async () => {
  const repair = task({ id: 'p1', kind: 'repair', state: 'needs_you', args: {}, result: { steps: [{ name: 'site', state: 'needs_you' }] } });
  const cases = [
    { name: 'menu', fixtures: page(), open: async (p) => { await p.click('[data-key="vm-more"]'); await p.click('[data-key="menu-recreate"]'); } },
    { name: 'after the Overview\'s repair', fixtures: page({ tasks: [repair] }), open: (p) => p.click('[data-problem="repair-failed"] [data-key="recreate"]') },
  ];
  for (const c of cases) {
    const { page: p, context } = await openPanel(c.fixtures);
    await p.waitForSelector('.vm-head');
    await c.open(p);
    await p.waitForSelector('[data-subpage="recreate"]');
    assert.equal((await p.textContent('[data-subpage="recreate"] h2')).trim(), 'Make “dev-ada” again', c.name);
    assert.equal(await p.$('.vm-head'), null, c.name);
    await p.click('[data-key="subpage-back"]');
    await p.waitForSelector('.vm-head');
    await context.close();
  }
});

test('how the last making ended, and a making that runs shows its phases', async () => {
  const cases = [
    { name: 'works', tasks: [task({ kind: 'vm_recreate', result: { site: { ok: true } } })], text: 'Your site was made again and it works.' },
    { name: 'still broken', tasks: [task({ kind: 'vm_recreate', result: { site: { ok: false, message: 'the name does not resolve' } } })],
      text: 'Your site was made again, but it does not work yet: the name does not resolve' },
    { name: 'failed', tasks: [task({ kind: 'vm_recreate', state: 'failed', result: { error: 'the image could not be read (next: tavrel vm up --recreate)' } })],
      text: /^Your site could not be made again\. 1 min ago ?the image could not be read ?View$/, view: true },
    { name: 'another VM\'s making', tasks: [task({ kind: 'vm_recreate', state: 'failed', args: { name: 'other' } })], text: null },
    { name: 'running', tasks: [task({ kind: 'vm_recreate', state: 'running', ended: undefined, steps: [{ key: 'vm.creating', state: 'now', phase: 'prepare' }] })],
      text: null, making: true },
  ];
  for (const c of cases) {
    const { page: p, context } = await openPanel(page({ tasks: c.tasks }), { clock: at * 1000, frozen: true });
    await p.evaluate(async () => (await import('/site-recreate.js')).openRecreate('dev-ada'));
    await p.waitForSelector('[data-subpage="recreate"]');
    const outcome = await p.$('[data-outcome="recreate"]');
    if (c.text === null) assert.equal(outcome, null, c.name);
    else {
      const text = (await outcome.textContent()).replace(/\s+/gu, ' ').trim();
      if (c.text instanceof RegExp) assert.match(text, c.text, c.name);
      else assert.equal(text, c.text, c.name);
      assert.doesNotMatch(text, /tavrel vm up/, c.name);
    }
    assert.equal(Boolean(await p.$('[data-key="recreate-details"]')), Boolean(c.view), c.name);
    assert.equal(Boolean(await p.$('[data-subpage="recreate"] [data-card="making"]')), Boolean(c.making), c.name);
    assert.equal(await p.isDisabled('[data-key="recreate-start"]'), Boolean(c.making), c.name);
    await context.close();
  }
});

test('asked once in a modal with Cancel focused; the button waits for the making; another task on the site refuses it', async () => {
  const update = task({ id: 'u1', kind: 'vm_update', state: 'running', ended: undefined });
  const { page: p, context } = await openPanel(page({ tasks: [update] }));
  await p.evaluate(async () => (await import('/site-recreate.js')).openRecreate(null));
  await p.waitForSelector('[data-problem="busy"]');
  assert.ok(await p.isDisabled('[data-key="recreate-start"]'));
  await p.evaluate((x) => window.__fake.emit('task', x), { ...update, state: 'done', ended: at });
  await p.waitForSelector('[data-key="recreate-start"]:enabled');
  assert.equal(await p.$('[data-problem="busy"]'), null);
  await p.click('[data-key="recreate-start"]');
  await p.waitForFunction(() => document.activeElement?.dataset.key === 'recreate-ask-cancel');
  assert.match(await p.textContent('dialog.confirm'), /Replace everything on “dev-ada”\?/);
  await p.click('[data-key="recreate-ask-cancel"]');
  await p.waitForFunction(() => !document.querySelector('dialog.confirm'));
  assert.equal(await p.evaluate(() => window.__fake.count('task_start')), 0);
  await p.click('[data-key="recreate-start"]');
  await p.click('[data-key="recreate-ask-yes"]');
  await p.waitForFunction(() => window.__fake.count('task_start') === 1);
  assert.deepEqual((await calls(p)).find((x) => x.cmd === 'task_start').args, { kind: 'vm_recreate', args: { name: 'dev-ada' } });
  await p.waitForSelector('[data-key="recreate-start"]:disabled');
  await context.close();
});
