// Making the site in Chromium: the five phases read from the task's steps, the download's line,
// when the site will be ready and the header's one line of a task told in phases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot, stringsAnswer } from './harness.mjs';
import { usable } from './fixtures.mjs';

const openPanel = panels();

const step = (key, state, over = {}) => ({ key, state, ...over });
// The steps of a creation, each in its phase; `states` gives each one's state in order.
const KEYS = [['vm.pulling', 'download'], ['vm.creating', 'prepare'], ['vm.waiting_guest', 'windows'],
  ['vm.eph_registering', 'fleet'], ['vm.eph_install', 'install']];
const steps = (...states) => KEYS.map(([key, phase], i) => step(key, states[i], { phase, estimate: 60 }));

// The model's function `name` applied in the page to each case's `arg` (its task by default).
async function model(page, name, cases, arg = (c) => c.task) {
  return page.evaluate(async ([fn, args]) => {
    const m = await import('/site-making.js');
    return args.map((a) => m[fn](a));
  }, [name, cases.map(arg)]);
}

test('the phases of a task, from its steps', async () => {
  const cases = [
    { name: 'downloaded, preparing', task: { state: 'running', steps: steps('done', 'now', 'todo', 'todo', 'todo') },
      want: ['done', 'now', 'todo', 'todo', 'todo'] },
    { name: 'image already here', task: { state: 'running', steps: steps('todo', 'now', 'todo', 'todo', 'todo') },
      want: ['skipped', 'now', 'todo', 'todo', 'todo'] },
    { name: 'paused during the download', task: { state: 'stopped', steps: steps('now', 'todo', 'todo', 'todo', 'todo') },
      want: ['stopped', 'todo', 'todo', 'todo', 'todo'] },
    { name: 'failed while Windows starts', task: { state: 'failed', steps: steps('done', 'done', 'now', 'todo', 'todo') },
      want: ['done', 'done', 'failed', 'todo', 'todo'] },
    { name: 'needs the person after the last done step', task: { state: 'needs_you', steps: steps('done', 'done', 'todo', 'todo', 'todo') },
      want: ['done', 'failed', 'todo', 'todo', 'todo'] },
    { name: 'done without a download', task: { state: 'done', steps: steps('todo', 'done', 'done', 'done', 'done') },
      want: ['skipped', 'done', 'done', 'done', 'done'] },
    { name: 'nothing begun', task: { state: 'running', steps: steps('todo', 'todo', 'todo', 'todo', 'todo') },
      want: ['now', 'todo', 'todo', 'todo', 'todo'] },
    { name: 'steps kept from before phases', task: { state: 'running', steps: [step('vm.pulling', 'done'), step('vm.creating', 'now')] },
      want: ['done', 'now'], keys: ['download', 'prepare'] },
    { name: 'a start: only the phases it has', task: { state: 'running', steps: [step('vm.booting', 'now', { phase: 'windows' }),
      step('vm.site', 'todo', { phase: 'install' })] }, want: ['now', 'todo'], keys: ['windows', 'install'] },
    { name: 'no steps', task: { state: 'running', steps: [] }, want: [], keys: [] },
  ];
  const { page, context } = await openPanel(usable());
  await page.waitForSelector('#title');
  const got = await model(page, 'phasesOf', cases);
  cases.forEach((c, i) => {
    assert.deepEqual(got[i].map((p) => p.state), c.want, c.name);
    assert.deepEqual(got[i].map((p) => p.key), c.keys || ['download', 'prepare', 'windows', 'fleet', 'install'], c.name);
  });
  await context.close();
});

test('the download\'s line and durations in words', async () => {
  const pull = (progress) => ({ state: 'running', steps: steps('now', 'todo', 'todo', 'todo', 'todo'), progress });
  const cases = [
    { name: 'counting with a speed', task: pull({ bytes: true, done: 2.5e9, total: 28e9, rate: 12.5e6 }),
      line: 'Download the site · 2.5 GB of 28 GB · 13 MB/s · about 34 min left' },
    { name: 'slow', task: pull({ bytes: true, done: 2.5e9, total: 28e9, rate: 8.5e6 }),
      line: 'Download the site · 2.5 GB of 28 GB · 8.5 MB/s · about 50 min left' },
    { name: 'no speed yet', task: pull({ bytes: true, done: 0, total: 9.96e9 }), line: 'Download the site · 0.0 GB of 10.0 GB' },
    { name: 'fast', task: pull({ bytes: true, done: 20e9, total: 28e9, rate: 80e6 }), line: 'Download the site · 20 GB of 28 GB · 80 MB/s · about 2 min left' },
    { name: 'unpacking', task: pull({ bytes: 'decoding', done: 1e9, total: 4e9 }), line: 'Download the site · Unpacking: 1.0 GB of 4.0 GB' },
    { name: 'no bytes counted', task: pull({ done: 1, total: 4 }), line: 'Download the site' },
    { name: 'another phase', task: { state: 'running', steps: steps('done', 'now', 'todo', 'todo', 'todo'), progress: { bytes: true, done: 1, total: 2 } },
      line: 'Prepare the VM' },
    { name: 'ended', task: { state: 'done', steps: steps('done', 'done', 'done', 'done', 'done') }, line: '' },
  ];
  const { page, context } = await openPanel(usable());
  await page.waitForSelector('#title');
  assert.deepEqual(await model(page, 'phaseLine', cases), cases.map((c) => c.line));
  const durations = [[30, '1 min'], [59 * 60, '59 min'], [80 * 60, '1 h 20 min'], [120 * 60, '2 h'], [0, '1 min']];
  assert.deepEqual(await model(page, 'duration', durations, (d) => d[0]), durations.map((d) => d[1]));
  await context.close();
});

test('when the site will be ready: an estimate, longer than usual once a step runs over, unknown before a speed', async () => {
  const now = 1_800_000_000;
  const est = (key, state, estimate, since) => step(key, state, { phase: 'prepare', estimate, since });
  const cases = [
    { name: 'no speed yet', task: { steps: [step('vm.pulling', 'now', { phase: 'download' }), est('vm.creating', 'todo', 60)], progress: { bytes: true, done: 0, total: 1e9 } },
      want: 'The end time shows once the download has a speed' },
    { name: 'download not begun', task: { steps: [step('vm.pulling', 'todo', { phase: 'download' }), est('vm.creating', 'todo', 60)] },
      want: 'The end time shows once the download has a speed' },
    { name: 'a step running over', task: { steps: [est('vm.creating', 'now', 120, now - 200), est('vm.a', 'todo', 45), est('vm.b', 'todo', 45)] },
      want: 'Longer than usual: about 2 min more after this step.', over: true },
    { name: 'the last step running over', task: { steps: [est('vm.creating', 'now', 120, now - 200), est('vm.a', 'todo', 30)] },
      want: 'Longer than usual: this is the last step.', over: true },
    { name: 'on time', task: { steps: [est('vm.creating', 'now', 600, now - 100), est('vm.a', 'todo', 300), step('vm.pulling', 'todo', { phase: 'download', estimate: 900 })] },
      at: now + 800, want: 'Ready around ' },
    { name: 'a step without an estimate counts 30 s', task: { steps: [est('vm.creating', 'now', undefined, now), est('vm.a', 'todo', undefined)] },
      at: now + 60, want: 'Ready around ' },
  ];
  const { page, context } = await openPanel(usable());
  await page.waitForSelector('#title');
  const got = await page.evaluate(async ([list, at]) => {
    const m = await import('/site-making.js');
    const hm = new Intl.DateTimeFormat('en', { hour: '2-digit', minute: '2-digit', hour12: false });
    return list.map((c) => ({ ...m.readiness(c.task, at), clock: c.at ? hm.format(new Date(c.at * 1000)) : '' }));
  }, [cases, now]);
  cases.forEach((c, i) => {
    assert.equal(got[i].text, c.want + got[i].clock, c.name);
    assert.equal(got[i].over, Boolean(c.over), c.name);
  });
  await context.close();
});

test('the VM header of a task told in phases shows its one line', async () => {
  const task = { id: 'c1', kind: 'vm_start', state: 'running', started: 1, args: { name: 'dev-ada' },
    steps: steps('now', 'todo', 'todo', 'todo', 'todo'), progress: { bytes: true, done: 2.5e9, total: 28e9, rate: 12.5e6 } };
  const { page, context } = await openPanel(usable({ site_state: { vms: [{ name: 'dev-ada', running: false, state: 'Off' }] },
    tasks: { answer: [task] } }, 'en', { tab: 'site' }));
  await page.waitForSelector('.vm-head [data-line="task"]');
  assert.equal((await page.textContent('.vm-head [data-line="task"]')).trim(), 'Download the site · 2.5 GB of 28 GB · 13 MB/s · about 34 min left');
  assert.equal(await page.$('.vm-head .bar'), null);
  await context.close();
});

const kNow = Date.UTC(2027, 0, 15, 9, 30);
const creating = (over = {}) => ({ id: 'c1', kind: 'vm_create', state: 'running', started: kNow / 1000 - 60, args: {}, can_stop: true,
  steps: steps('now', 'todo', 'todo', 'todo', 'todo'), progress: { bytes: true, done: 3.2e9, total: 28e9, rate: 8e6 }, ...over });
const noSite = (over = {}, ctx = {}) => usable({ site_state: { vms: [] }, task_start: { id: 'c2' }, ...over }, 'en',
  { tab: 'site', ...ctx, caps: { vm_prune: true, ...(ctx.caps || {}) } });

test('the phases card: each phase with its state, what it waits for and the download\'s own line', async () => {
  const task = creating({ steps: [step('vm.pulling', 'todo', { phase: 'download' }), step('vm.creating', 'done', { phase: 'prepare' }),
    step('vm.waiting_guest', 'now', { phase: 'windows', estimate: 300, since: kNow / 1000 - 30 }), step('vm.eph_registering', 'todo', { phase: 'fleet' })],
  progress: {}, detail: ['booting the guest', 'tavrel vm up --name dev-ada'] });
  const { page, context } = await openPanel(noSite({ tasks: { answer: [task] } }), { clock: kNow, frozen: true });
  await page.waitForSelector('[data-card="making"]');
  const phases = await page.$$eval('[data-phase]', (els) => els.map((e) => [e.dataset.phase, e.querySelector('.chip').textContent.trim(),
    e.querySelector('[data-line="phase"]').textContent.trim()]));
  assert.deepEqual(phases, [
    ['download', 'Done', 'Already on this PC: nothing to download'],
    ['prepare', 'Done', 'The VM is made on this PC from the image.'],
    ['windows', 'In progress', 'Windows finishes its first start; this takes a few minutes.'],
    ['fleet', 'Next', 'The lab learns of your VM and gives it its own address.'],
  ]);
  assert.equal(await page.$('[data-key="making-pause"]'), null);
  assert.match(await page.textContent('[data-card="making"] .detail'), /booting the guest/);
  assert.doesNotMatch(await page.textContent('[data-card="making"] .detail'), /tavrel vm up/);
  await context.close();
});

test('the creation page puts what the person will get beside the phases only where the page itself is 60rem wide', async () => {
  // The window's width less the sidebar is the page's: at 1100 pixels the window is over 60rem,
  // the page under it.
  const cases = [{ width: 1100, side: false }, { width: 1400, side: true }, { width: 800, side: false }];
  for (const c of cases) {
    const { page, context } = await openPanel(noSite({ tasks: { answer: [creating()] } }), { width: c.width });
    await page.waitForSelector('[data-card="get"]');
    const got = await page.evaluate(() => {
      const [making, get] = ['making', 'get'].map((k) => document.querySelector(`[data-card="${k}"]`).getBoundingClientRect());
      return { side: Math.abs(making.top - get.top) < 1 && get.left >= making.right, get: get.width };
    });
    assert.equal(got.side, c.side, `${c.width}: ${JSON.stringify(got)}`);
    if (c.side) assert.ok(got.get >= 256, `${c.width}: the second part is at least 16rem`);
    if (c.width === 1400) await screenshot(page, 'site-making-wide-en-light');
    await context.close();
  }
});

test('Cancel during the download stops the task, waits for its end, then deletes the download; the paused card never returns', async () => {
  const { page, context } = await openPanel(noSite({ tasks: { answer: [creating()] }, task_stop: { ok: true }, vm_image_discard: { freed_bytes: 3.2e9 } }));
  await page.click('[data-key="making-cancel"]');
  await page.waitForFunction(() => document.activeElement?.dataset.key === 'making-cancel-no');
  assert.match(await page.textContent('.making-ask'), /The 3\.2 GB already downloaded will be deleted/);
  await page.click('[data-key="making-cancel-yes"]');
  await page.waitForFunction(() => window.__fake.count('task_stop') === 1);
  await page.waitForTimeout(100);
  assert.equal(await page.evaluate(() => window.__fake.count('vm_image_discard')), 0);
  assert.ok(await page.$('[data-key="making-cancel-yes"]:disabled'));
  await page.evaluate((x) => window.__fake.emit('task', x), creating({ state: 'stopped', ended: kNow / 1000 }));
  await page.waitForSelector('.toast:has-text("Creation cancelled: 3.2 GB freed on this PC")');
  const order = (await calls(page)).map((c) => c.cmd).filter((c) => c === 'task_stop' || c === 'vm_image_discard');
  assert.deepEqual(order, ['task_stop', 'vm_image_discard']);
  assert.deepEqual((await calls(page)).find((c) => c.cmd === 'task_stop').args, { id: 'c1' });
  await page.waitForSelector('[data-section="no-site"] [data-key="create"]');
  assert.equal(await page.$('[data-card="paused"]'), null);
  await context.close();
});

test('Pause stops the task; the paused card offers Resume and Cancel, and a failed delete says why', async () => {
  const { page, context } = await openPanel(noSite({ tasks: { answer: [creating()] }, task_stop: { ok: true }, vm_image_discard: { reject: 'the image is in use' } }));
  await page.click('[data-key="making-pause"]');
  await page.waitForFunction(() => window.__fake.count('task_stop') === 1);
  await page.evaluate((x) => window.__fake.emit('task', x), creating({ state: 'stopped', ended: kNow / 1000 }));
  await page.waitForSelector('[data-card="paused"]');
  assert.match(await page.textContent('[data-card="paused"]'), /3\.2 GB of 28 GB are kept on this PC/);
  await page.click('[data-key="making-resume"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  assert.deepEqual((await calls(page)).find((c) => c.cmd === 'task_start').args, { kind: 'vm_create', args: {} });
  // The paused download deleted from its card: nothing runs, so nothing is stopped first.
  await page.click('[data-card="paused"] [data-key="making-cancel"]');
  assert.match(await page.textContent('.making-ask'), /Cancel\? The 3\.2 GB/);
  await page.click('[data-key="making-cancel-yes"]');
  await page.waitForSelector('.toast:has-text("the image is in use")');
  assert.equal(await page.evaluate(() => window.__fake.count('task_stop')), 1);
  await context.close();
});

test('without the program\'s prune there is no Cancel; a task that cannot stop has no Pause', async () => {
  const cases = [
    { name: 'no prune', task: creating(), caps: { vm_prune: false }, keys: ['making-pause'] },
    { name: 'cannot stop', task: creating({ can_stop: false }), caps: {}, keys: [] },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(noSite({ tasks: { answer: [c.task] } }, { caps: c.caps }));
    await page.waitForSelector('[data-card="making"]');
    assert.deepEqual(await page.$$eval('[data-card="making"] [data-key]', (els) => els.map((e) => e.dataset.key)), c.keys, c.name);
    await context.close();
  }
});

test('the local site guide opens in the page\'s language; without its address a failure says why', async () => {
  const tools = { groups: [{ tools: [{ id: 'portal', url: 'https://portal.lab.example' }, { id: 'docs', url: 'https://docs.lab.example//' }] }] };
  const cases = [
    { lang: 'en', tools, url: 'https://docs.lab.example/runbooks/dev-vm/' },
    { lang: 'fr', tools, url: 'https://docs.lab.example/fr/runbooks/dev-vm/' },
    { lang: 'en', tools: { groups: [] }, toast: "The documentation's address is not known: sign in to the portal." },
    // The portal's list cannot be read: the address is just as unknown.
    { lang: 'en', tools: { reject: 'portal: 502 Bad Gateway' }, toast: "The documentation's address is not known: sign in to the portal." },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ site_state: { vms: [] }, tasks: { answer: [creating()] }, tools_list: c.tools, open_url: {},
      strings: stringsAnswer(c.lang) }, c.lang, { tab: 'site' }));
    await page.click('[data-key="making-guide"]');
    if (c.url) {
      await page.waitForFunction(() => window.__fake.count('open_url') === 1);
      assert.deepEqual((await calls(page)).find((x) => x.cmd === 'open_url').args, { url: c.url }, c.lang);
    } else {
      await page.waitForSelector(`.toast:has-text("${c.toast}")`);
      assert.equal(await page.evaluate(() => window.__fake.count('open_url')), 0);
    }
    await context.close();
  }
});

test('"Your site is ready" for an hour after a making that worked, until closed', async () => {
  const at = kNow / 1000;
  const made = (over) => ({ id: 'm1', kind: 'vm_create', state: 'done', started: at - 900, ended: at - 60, args: {}, steps: [], result: {}, ...over });
  const cases = [
    { name: 'made a minute ago', task: made(), title: 'Your VM is ready' },
    { name: 'made two hours ago', task: made({ ended: at - 7200 }), title: null },
    { name: 'made but not trusted', task: made({ result: { site: { trusted: false } } }), title: null },
    { name: 'made again and works', task: made({ kind: 'vm_recreate', args: { name: 'dev-ada' }, result: { site: { ok: true } } }), title: 'The VM is recreated' },
    { name: 'made again but broken', task: made({ kind: 'vm_recreate', args: { name: 'dev-ada' }, result: { site: { ok: false } } }), title: null },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ site_state: { vms: [{ name: 'dev-ada', running: true, url: 'https://dev-ada.lab.example', sign_in: 'syn.operator' }] },
      tasks: { answer: [c.task] } }, 'en', { tab: 'site' }), { clock: kNow, frozen: true });
    await page.waitForSelector('.vm-head');
    const card = await page.$('[data-card="ready"]');
    assert.equal(card ? (await page.textContent('[data-card="ready"] h2')).trim() : null, c.title, c.name);
    if (card) {
      assert.match(await page.textContent('[data-card="ready"]'), /sign in as syn\.operator/);
      await page.click('[data-key="making-ready-close"]');
      await page.waitForFunction(() => !document.querySelector('[data-card="ready"]'));
    }
    await context.close();
  }
});
