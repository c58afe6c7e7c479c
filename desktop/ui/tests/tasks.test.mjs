// Tasks on the page and Activity in Chromium: command lines kept out of what is shown, toasts,
// the drawer's rows (collapsed, aged, with Stop, focused from a toast), a site made but not ready,
// the restart after an update, the modal question, the visible-only timers and the running line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { calls, panels, screenshot, setVisibility } from './harness.mjs';
import { context, usable } from './fixtures.mjs';

const openPanel = panels();

const kNow = Date.UTC(2027, 0, 15, 9, 30);

async function ready(opts = {}, over = {}) {
  const r = await openPanel(usable(over, 'en', { tab: 'settings' }), opts);
  await r.page.waitForSelector('#title:has-text("Settings")');
  return r;
}

test('command lines never reach the page, a sentence naming PowerShell does', async () => {
  const { page, context: ctx } = await ready();
  const cases = [
    ['The VPN is off (next: tavrel vpn on)', 'The VPN is off'],
    ['Run tavrel vm up --name dev', ''],
    ['step 3 failed: ssh admin@10.0.0.4 -p 22', ''],
    ['then `sudo systemctl restart x`', ''],
    ['could not start powershell.exe -NoProfile', ''],
    ['ran: cmd /c dir', ''],
    ['the administrator PowerShell could not be started', 'the administrator PowerShell could not be started'],
    ['first line\n\n  \nsecond line (NEXT: SSH dev)', 'first line\nsecond line'],
    ['tavrel: the site is ready', 'tavrel: the site is ready'],
  ];
  const got = await page.evaluate(async (inputs) => {
    const { safeTaskDetail } = await import('/tasks.js');
    return inputs.map((i) => safeTaskDetail(i));
  }, cases.map((c) => c[0]));
  cases.forEach((c, i) => assert.equal(got[i], c[1], c[0]));
  await ctx.close();
});

test('toasts: five keep four, a later task of the same news replaces the older, and a done one leaves after 6 s', async () => {
  const { page, context: ctx } = await ready({ clock: kNow });
  const at = kNow / 1000;
  const emit = (task) => page.evaluate((x) => window.__fake.emit('task', x), task);
  for (const [i, kind] of ['vm_start', 'vpn_on', 'ws_start', 'sign_in', 'repair'].entries()) {
    await emit({ id: `t${i}`, kind, args: { name: `n${i}` }, state: 'running', started: at, steps: [] });
  }
  assert.deepEqual(await page.$$eval('.toast', (els) => els.map((e) => e.dataset.toast)), ['t1', 't2', 't3', 't4']);
  await emit({ id: 's1', kind: 'vm_start', args: { name: 'dev' }, state: 'failed', started: at, ended: at, result: { error: 'no memory' } });
  await emit({ id: 's2', kind: 'vm_start', args: { name: 'dev' }, state: 'done', started: at, ended: at });
  const ids = await page.$$eval('.toast', (els) => els.map((e) => e.dataset.toast));
  assert.ok(ids.includes('s2') && !ids.includes('s1'), ids.join());
  await page.clock.runFor(6100);
  assert.ok(!(await page.$$eval('.toast', (els) => els.map((e) => e.dataset.toast))).includes('s2'));
  await ctx.close();
});

test('ten equal rows of the drawer are one, with how many and the last time', async () => {
  const { page, context: ctx } = await ready({ clock: kNow, frozen: true });
  const at = kNow / 1000 - 3600;
  for (let i = 0; i < 10; i += 1) {
    await page.evaluate((x) => window.__fake.emit('task', x), { id: `c${i}`, kind: 'components_update', args: {}, state: 'done',
      started: at + i * 60, ended: at + i * 60 + 30, steps: [] });
  }
  await page.evaluate((x) => window.__fake.emit('task', x), { id: 'f1', kind: 'vm_stop', args: { name: 'dev' }, state: 'failed',
    started: at - 1200, ended: at - 1200, result: { error: 'the VM did not answer (next: tavrel vm stop --force)' } });
  await page.click('#activity-button');
  await page.waitForSelector('#drawer:not([hidden])');
  const rows = await page.$$eval('#drawer-list > li', (els) => els.map((e) => e.innerText));
  assert.equal(rows.length, 2, rows.join('\n---\n'));
  assert.match(rows[0], /10 times, last at 08:39/);
  assert.match(rows[1], /the VM did not answer/);
  assert.doesNotMatch(rows[1], /tavrel vm stop/);
  assert.match(rows[1], /ago/);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#drawer[hidden]', { state: 'attached' });
  // The focus goes back to the button on the next turn of the page's loop, after the drawer hides.
  await page.waitForFunction(() => document.activeElement?.id === 'activity-button', null, { timeout: 5000 });
  await ctx.close();
});

test('a site made but not trusted here needs the person and offers Repair, never ready', async () => {
  const { page, context: ctx } = await ready({}, { task_start: { id: 'r1' } });
  const at = Date.now() / 1000;
  await page.evaluate((x) => window.__fake.emit('task', x), { id: 'm1', kind: 'vm_create', args: { name: 'dev' }, state: 'done', started: at, ended: at,
    long: true, result: { name: 'dev', site: { enrolled: true, trusted: false } } });
  const toast = await page.waitForSelector('[data-toast="m1"]');
  const text = await toast.innerText();
  assert.match(text, /Your site is made but not ready/);
  assert.match(text, /this PC does not trust its certificate yet/);
  assert.doesNotMatch(text, /Your VM is ready/);
  await page.click('[data-key="site-repair-m1"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: 'site_repair', args: { name: 'dev' } });
  assert.equal(await page.evaluate(async () => (await import('/tasks.js')).stateOf({ kind: 'vm_create', state: 'done', result: { enrolled: false } })), 'needs_you');
  await ctx.close();
});

test('My site tells of its own making: there only the making\'s failures and questions are toasts', async () => {
  const { page, context: ctx } = await openPanel(usable({}, 'en', { tab: 'site' }));
  await page.waitForSelector('#title:has-text("My site")');
  const at = Date.now() / 1000;
  const made = (id, over) => ({ id, kind: 'vm_create', args: {}, started: at, ended: at, long: true, steps: [], ...over });
  const cases = [
    [made('c1', { state: 'running', ended: undefined }), false],
    [made('c2', { state: 'stopped' }), false],
    [made('c3', { state: 'done', result: { name: 'dev', site: { enrolled: true, trusted: true } } }), false],
    [made('c4', { state: 'done', result: { name: 'dev', site: { enrolled: true, trusted: false } } }), true],
    [made('c5', { state: 'failed', result: { error: 'no memory' } }), true],
    [{ id: 'v1', kind: 'vm_start', args: { name: 'dev' }, state: 'running', started: at, steps: [] }, true],
  ];
  for (const [task, shown] of cases) {
    await page.evaluate((x) => window.__fake.emit('task', x), task);
    await page.waitForTimeout(50);
    assert.equal(Boolean(await page.$(`[data-toast="${task.id}"]`)), shown, `${task.id} ${task.state}`);
  }
  // Elsewhere the making is a toast again.
  await page.evaluate((x) => window.__fake.emit('task', x), made('c6', { state: 'running', ended: undefined }));
  await page.evaluate(async () => (await import('/store.js')).show('overview'));
  await page.waitForSelector('[data-toast="c6"]');
  await ctx.close();
});

test('an update that ends done starts the page again with a fresh context', async () => {
  const { page, context: ctx } = await ready({}, { context: context({ tab: 'settings' }) });
  const at = Date.now() / 1000;
  await page.evaluate((x) => window.__fake.emit('task', x), { id: 'u1', kind: 'update', args: {}, state: 'running', started: at });
  await page.evaluate((x) => window.__fake.emit('task', x), { id: 'u1', kind: 'update', args: {}, state: 'done', started: at, ended: at });
  await page.waitForFunction(() => window.__fake.count('context') === 2);
  const refreshes = (await calls(page)).filter((x) => x.cmd === 'context').map((x) => x.args.refresh);
  assert.deepEqual(refreshes, [false, true]);
  await ctx.close();
});

test('the app update question: Cancel has the focus, Esc closes it and starts nothing', async () => {
  const { page, context: ctx } = await ready({}, { task_start: { id: 'x1' } });
  const at = Date.now() / 1000;
  await page.evaluate((x) => window.__fake.emit('task', x), { id: 'v1', kind: 'vm_start', args: { name: 'dev' }, state: 'running', started: at });
  await page.evaluate((x) => window.__fake.emit('task', x), { id: 'd1', kind: 'site_dev', args: { name: 'dev' }, state: 'running', started: at });
  await page.evaluate(async () => (await import('/components.js')).updateComponents('update-all', {}));
  await page.waitForSelector('dialog.confirm[open]');
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.key), 'app-update-ask-cancel');
  const items = await page.$$eval('dialog.confirm li', (els) => els.map((e) => e.textContent));
  assert.match(items[0], /development session pauses/);
  assert.match(items[1], /waits for “Starting the site” to end/);
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog.confirm', { state: 'detached' });
  assert.equal(await page.evaluate(() => window.__fake.count('task_start')), 0);
  await page.evaluate(async () => (await import('/components.js')).updateComponents('update-all', {}));
  await page.click('[data-key="app-update-ask-yes"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args.args, { rollback: false, confirmed: true });
  await page.evaluate(async () => (await import('/components.js')).updateComponents(null, { ids: ['dbdelve'] }));
  await page.waitForFunction(() => window.__fake.count('task_start') === 2);
  assert.equal(await page.$('dialog.confirm'), null);
  await ctx.close();
});

test('the app update asks first beside a task of another process of the session, which only the door tells', async () => {
  const restore = { kind: 'vm_restore', args: { name: 'dev' } };
  const { page, context: ctx } = await ready({}, { task_start: { id: 'x1' }, task_refusals: { app_update: restore } });
  await page.evaluate(async () => (await import('/tasks.js')).askRefusals());
  await page.evaluate(async () => (await import('/components.js')).updateComponents('update-all', {}));
  await page.waitForSelector('dialog.confirm[open]');
  const items = await page.$$eval('dialog.confirm li', (els) => els.map((e) => e.textContent));
  assert.deepEqual(items.length, 1);
  assert.match(items[0], /waits for “Restoring the databases” to end/);
  assert.equal(await page.evaluate(() => window.__fake.count('task_start')), 0);
  await ctx.close();
});

test('a timer of the page runs once when the page shows again after 10 hidden minutes', async () => {
  const { page, context: ctx } = await ready({ clock: kNow });
  await page.evaluate(async () => {
    const { every } = await import('/pace.js');
    window.__ticks = [];
    every(60000, () => window.__ticks.push(Date.now()));
  });
  await page.clock.runFor(60000);
  assert.equal(await page.evaluate(() => window.__ticks.length), 1);
  await setVisibility(page, 'hidden');
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-paused')), true);
  await page.clock.runFor(600000);
  assert.equal(await page.evaluate(() => window.__ticks.length), 1);
  await setVisibility(page, 'visible');
  assert.equal(await page.evaluate(() => window.__ticks.length), 2);
  await page.clock.runFor(30000);
  assert.equal(await page.evaluate(() => window.__ticks.length), 2);
  await page.clock.runFor(30000);
  assert.equal(await page.evaluate(() => window.__ticks.length), 3);
  await ctx.close();
});

test('the drawer: a failure\'s age only once it is old, Stop only on a running task that can stop, View focusing the task\'s row', async () => {
  const { page, context: ctx } = await ready({ clock: kNow });
  const now = kNow / 1000;
  const emit = (x) => page.evaluate((task) => window.__fake.emit('task', task), x);
  await emit({ id: 'old', kind: 'vm_start', args: { name: 'dev' }, state: 'failed', started: now - 1300, ended: now - 1200 });
  await emit({ id: 'new', kind: 'vm_stop', args: { name: 'dev' }, state: 'failed', started: now - 700, ended: now - 600 });
  await emit({ id: 'can', kind: 'vm_update', args: { name: 'dev' }, state: 'running', started: now - 10, can_stop: true, long: true });
  await emit({ id: 'cannot', kind: 'vm_apply', args: { name: 'dev' }, state: 'running', started: now - 10, can_stop: false, long: true });
  await emit({ id: 'stopped', kind: 'vm_remove', args: { name: 'dev' }, state: 'stopped', started: now - 30, ended: now - 20, can_stop: true });
  await page.click('[data-toast="can"] [data-key="view-can"]');
  await page.waitForFunction(() => document.activeElement?.dataset.row === 'can');
  const got = await page.$$eval('#drawer-list > li[data-row]', (rows) => Object.fromEntries(rows.map((r) => [r.dataset.row,
    { ago: Boolean(r.querySelector('.ago')), stop: Boolean(r.querySelector('[data-key^="stop-"]')) }])));
  assert.deepEqual(got, { old: { ago: true, stop: false }, new: { ago: false, stop: false }, can: { ago: false, stop: true },
    cannot: { ago: false, stop: false }, stopped: { ago: false, stop: false } });
  await ctx.close();
});

test('a repair\'s running line names its step and its minutes; a bar counts only once something is done', async () => {
  const { page, context: ctx } = await ready({ clock: kNow });
  const got = await page.evaluate(async (now) => {
    const { percent, stepLine } = await import('/tasks.js');
    // Steps with words of their own here: components, by their names.
    const steps = ['desktop', 'cli', 'dbdelve', 'hostonly-network'].map((id, i) => ({ key: 'component', args: { id }, state: ['done', 'now', 'todo', 'todo'][i] }));
    const repair = { id: 'r', kind: 'site_repair', args: { name: 'dev' }, state: 'running', started: now - 125, steps };
    const { componentName } = await import('/tasks.js');
    return { cli: componentName('cli').name, line: stepLine(repair, 'none'), noSteps: stepLine({ ...repair, steps: [] }, 'none'),
      bars: [percent({ progress: { done: 0, total: 10 } }), percent({ progress: { done: 3, total: 10 } }), percent({ progress: { done: 12, total: 10 } }), percent({})] };
  }, kNow / 1000);
  assert.equal(got.line, `${got.cli} · 2 min`);
  assert.equal(got.noSteps, 'none');
  assert.deepEqual(got.bars, [undefined, 30, 100, undefined]);
  await ctx.close();
});

test('a site made in phases is told by its phase in the toast and the drawer, whose row leads to My site', async () => {
  const { page, context: ctx } = await ready({ clock: kNow, frozen: true }, { site_state: { vms: [] } });
  const at = kNow / 1000;
  const making = { id: 'p1', kind: 'vm_start', args: { name: 'dev' }, state: 'running', started: at - 300, long: true, can_stop: true,
    steps: [{ key: 'vm.pulling', state: 'now', phase: 'download' }, { key: 'vm.creating', state: 'todo', phase: 'prepare', estimate: 60 }],
    progress: { bytes: true, done: 2.5e9, total: 28e9, rate: 12.5e6 } };
  await page.evaluate((x) => window.__fake.emit('task', x), making);
  const line = 'Download the site · 2.5 GB of 28 GB · 13 MB/s · about 34 min left';
  await page.waitForSelector('[data-toast="p1"]');
  assert.equal((await page.textContent('[data-toast="p1"] .toast-body p')).trim(), line);
  await page.click('#activity-button');
  const row = await page.waitForSelector('#drawer-list > li[data-row="p1"]');
  const text = await row.innerText();
  for (const want of ['Starting the site', '5 min', line, 'Ready around']) assert.ok(text.includes(want), `${want} in ${text}`);
  assert.equal(await row.$('[data-key="stop-p1"]'), null);
  await page.click('[data-key="making-page-p1"]');
  await page.waitForSelector('#drawer[hidden]', { state: 'attached' });
  await page.waitForSelector('#title:has-text("My site")');
  await ctx.close();
});

test('a development run is ready once its services answer: its toast says so and leaves, and a later update does not bring it back', async () => {
  const { page, context: ctx } = await ready({ clock: kNow });
  const at = kNow / 1000;
  const run = (events) => ({ id: 'd1', kind: 'site_dev', args: { name: 'dev' }, state: 'running', started: at, long: true, result: null,
    steps: [], dev: { events, logs: [] } });
  const readyEvent = { key: 'dev.ready', args: { services: [{ service: 'ng', url: 'https://ng.dev.example' }], test_users: ['ada.test'] } };
  await page.evaluate((x) => window.__fake.emit('task', x), run([]));
  await page.waitForSelector('[data-toast="d1"]');
  assert.equal((await page.textContent('[data-toast="d1"] strong')).trim(), 'Preparing development');
  await page.evaluate((x) => window.__fake.emit('task', x), run([readyEvent]));
  await page.waitForSelector('[data-toast="d1"] strong:has-text("Development is running")');
  assert.equal(await page.$('[data-toast="d1"] .toast-body p'), null);
  await page.clock.runFor(6100);
  await page.waitForSelector('[data-toast="d1"]', { state: 'detached' });
  await page.evaluate((x) => window.__fake.emit('task', x), run([readyEvent, { key: 'dev.service', args: { service: 'ng', state: 'running' } }]));
  await page.waitForTimeout(100);
  assert.equal(await page.$('[data-toast="d1"]'), null);
  await ctx.close();
});

// The runner's own failure texts (the table the runner's test reads too) are reasons a person
// reads, not command lines: the toast and the Activity of a failed task say them.
test('every failure of the runner says its reason in the toast and in Activity', async () => {
  const table = JSON.parse(readFileSync(new URL('./runner-failures.json', import.meta.url), 'utf8'));
  const { page, context: ctx } = await ready();
  const at = Date.now() / 1000;
  for (const [i, row] of table.entries()) {
    const id = `r${i}`;
    await page.evaluate((x) => window.__fake.emit('task', x), { id, kind: 'vm_start', args: { name: `dev${i}` }, state: 'failed',
      started: at, ended: at, steps: [], detail: [row.text], result: { failed: true, error: row.text } });
    const sub = await page.textContent(`[data-toast="${id}"] .toast-body p`);
    assert.equal(sub.trim(), row.text, row.kind);
  }
  await page.click('#activity-button');
  await page.waitForSelector('#drawer:not([hidden])');
  for (const [i, row] of table.entries()) {
    const item = await page.waitForSelector(`#drawer-list > li[data-row="r${i}"]`);
    await item.evaluate((el) => el.querySelectorAll('details').forEach((d) => { d.open = true; }));
    const text = await item.innerText();
    assert.ok(text.includes(row.text), `${row.kind}: ${text}`);
    assert.ok(!text.includes('See the technical details in Activity.'), `${row.kind}: ${text}`);
  }
  await screenshot(page, 'activity-failed-runs');
  await ctx.close();
});
