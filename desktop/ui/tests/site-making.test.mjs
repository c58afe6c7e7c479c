// Making the site in Chromium: the five phases read from the task's steps, the download's line,
// when the site will be ready and the header's one line of a task told in phases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { panels } from './harness.mjs';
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
