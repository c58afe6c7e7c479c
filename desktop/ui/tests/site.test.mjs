// My site in Chromium: the VM header's words, its one main action and its menu; the first problem
// of a running site with its Repair; the not-responding banner's restart that asks first; the
// listing asked again when a task on the VM ends; screenshots for review.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot, stringsAnswer } from './harness.mjs';
import { usable } from './fixtures.mjs';

const openPanel = panels();

const vm = (name, over = {}) => ({ name, state: 'Running', running: true, cpus: 4, memory_mib: 8192, enrolled: true,
  url: `https://${name}.lab.example`, ...over });
const listing = (...vms) => ({ vms, reboot_pending: false });
const site = (over = {}, lang = 'en') => usable({ task_start: { id: 't1' }, ...over, strings: stringsAnswer(lang) }, lang, { tab: 'site' });

async function heads(page) {
  return page.$$eval('.vm-head', (els) => els.map((el) => ({
    name: el.dataset.vm,
    state: el.querySelector('[data-line="state"]').textContent.trim(),
    dot: el.querySelector('.dot')?.className.replace('dot', '').trim() ?? null,
    keys: Array.from(el.querySelectorAll('.vm-line [data-key]:not([role="menuitem"])')).map((b) => b.dataset.key),
    primary: Array.from(el.querySelectorAll('.vm-line .btn.primary')).map((b) => b.dataset.key),
  })));
}

test('the VM header: the state in words, the size, the dot and the one main action', async () => {
  const cases = [
    { vm: vm('running'), state: 'Running · 4 CPUs · 8 GiB', dot: 'ok', keys: ['open-site', 'vm-more'] },
    { vm: vm('shutoff', { running: false, state: 'ShutOff' }), state: 'Stopped · 4 CPUs · 8 GiB', dot: null, keys: ['start', 'vm-more'] },
    { vm: vm('shut-off', { running: false, state: 'shut off' }), state: 'Stopped · 4 CPUs · 8 GiB', dot: null, keys: ['start', 'vm-more'] },
    { vm: vm('no-state', { running: false, state: undefined, cpus: undefined, memory_mib: 3000 }), state: 'Stopped · ? CPUs · 3 GiB', dot: null, keys: ['start', 'vm-more'] },
    { vm: vm('paused', { running: false, state: 'Paused', memory_mib: undefined }), state: 'Paused · 4 CPUs · 0 GiB', dot: null, keys: ['start', 'vm-more'] },
    { vm: vm('no-url', { url: undefined }), state: 'Running · 4 CPUs · 8 GiB', dot: 'ok', keys: ['vm-more'] },
    { vm: vm('unenrolled', { enrolled: false }), state: 'Running · 4 CPUs · 8 GiB', dot: 'warn', keys: ['open-site', 'vm-more'] },
    { vm: vm('silent', { responding: false, site_warning: 'no answer' }), state: 'Not responding · 4 CPUs · 8 GiB', dot: 'warn', keys: ['vm-more'] },
  ];
  const { page, context, errors } = await openPanel(site({ site_state: listing(...cases.map((c) => c.vm)) }));
  await page.waitForSelector(`.vm-head[data-vm="${cases.at(-1).vm.name}"]`);
  const got = await heads(page);
  for (const c of cases) {
    const h = got.find((x) => x.name === c.vm.name);
    assert.deepEqual({ state: h.state, dot: h.dot, keys: h.keys }, { state: c.state, dot: c.dot, keys: c.keys }, c.vm.name);
    assert.deepEqual(h.primary, c.keys.filter((k) => k === 'start' || k === 'open-site'), c.vm.name);
  }
  assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  await context.close();
});

test('a task on the VM takes the main action: View, its line, no menu; Starting… while it brings the VM up', async () => {
  const at = Date.UTC(2027, 0, 15, 9) / 1000;
  const cases = [
    { name: 'start', vm: vm('dev-ada', { running: false, state: 'Off' }), task: { kind: 'vm_start' }, state: 'Starting…', dot: 'info' },
    { name: 'stop', vm: vm('dev-ada'), task: { kind: 'vm_stop' }, state: 'Running · 4 CPUs · 8 GiB', dot: 'ok' },
    { name: 'repair', vm: vm('dev-ada', { site_warning: 'no answer' }), task: { kind: 'site_repair' }, state: 'Running · 4 CPUs · 8 GiB', dot: 'warn' },
  ];
  for (const c of cases) {
    const task = { id: 'r1', state: 'running', started: at, args: { name: 'dev-ada' }, steps: [], ...c.task };
    const { page, context } = await openPanel(site({ site_state: listing(c.vm), tasks: { answer: [task] } }));
    await page.waitForSelector('.vm-head [data-key="view"]');
    const [h] = await heads(page);
    assert.deepEqual({ keys: h.keys, dot: h.dot }, { keys: ['view'], dot: c.dot }, c.name);
    assert.ok(h.state.startsWith(c.state), c.name);
    assert.equal(await page.$('[data-problem]'), null, c.name);
    await page.click('[data-key="view"]');
    await page.waitForSelector('[data-task="r1"], .drawer[open], .drawer:not([hidden])');
    await context.close();
  }
});

test('the "⋯" menu: connections off with their reason while the VM is stopped, Stop only while it runs', async () => {
  const cases = [
    { name: 'running', vm: vm('dev-ada'), items: ['rdp', 'powershell', 'menu-recreate', 'stop'], disabled: [], stop: { kind: 'vm_stop', args: { name: 'dev-ada' } } },
    { name: 'stopped', vm: vm('dev-ada', { running: false, state: 'Off' }), items: ['rdp', 'powershell', 'menu-recreate'], disabled: ['rdp', 'powershell'] },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(site({ site_state: listing(c.vm) }));
    await page.click('[data-key="vm-more"]');
    const items = await page.$$eval('#vm-more-menu [role="menuitem"]', (els) => els.map((e) => ({ k: e.dataset.key, off: e.disabled, title: e.title })));
    assert.deepEqual(items.map((i) => i.k), c.items, c.name);
    assert.deepEqual(items.filter((i) => i.off).map((i) => i.k), c.disabled, c.name);
    for (const i of items.filter((x) => x.off)) assert.equal(i.title, 'Start the site first', c.name);
    if (c.stop) {
      await page.click('#vm-more-menu [data-key="stop"]');
      await page.waitForFunction(() => window.__fake.count('task_start') === 1);
      assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, c.stop, c.name);
    }
    await context.close();
  }
});

test('the first problem of a running site, with Repair when it can help', async () => {
  const ended = (x, n) => ({ id: `e${n}`, state: 'failed', started: n, ended: n, steps: [], args: { name: 'dev-ada' }, ...x });
  const overviewRepair = ended({ kind: 'repair', state: 'needs_you', args: {}, result: { steps: [{ name: 'site', state: 'needs_you' }] } }, 20);
  const warning = { site_warning: 'no answer; wait a minute and run tavrel doctor again to see; if it stays so, tavrel vm up', site_fix: ['dns'] };
  const cases = [
    { name: 'not responding', vm: { responding: false, site_warning: 'x', site_trusted: false }, problem: 'not-responding', keys: ['vm-restart'] },
    { name: 'untrusted', vm: { site_trusted: false, site_warning: 'x' }, problem: 'cert', keys: ['site-repair'], primary: ['site-repair'] },
    { name: 'warning', vm: warning, problem: 'warning', keys: ['site-repair'], primary: ['site-repair'],
      text: 'Your site does not answer at its address: no answer; Check again in a minute; if it stays so, restart your site' },
    { name: 'warning without a fix', vm: { site_warning: 'no answer', site_fix: [] }, problem: 'warning', keys: [] },
    { name: 'warning after a failed repair', vm: warning, tasks: [ended({ kind: 'site_repair' }, 10)], problem: 'warning',
      keys: ['site-repair', 'recreate'], primary: ['recreate'], text: /Repair could not fix your site/ },
    { name: 'the Overview\'s repair left the site broken', vm: {}, tasks: [overviewRepair], problem: 'repair-failed', keys: ['recreate'], primary: ['recreate'],
      text: 'Repair could not fix your site. You can make it again from its image.' },
    { name: 'made again since the failed repair', vm: {}, tasks: [ended({ kind: 'site_repair' }, 10), ended({ kind: 'vm_recreate', state: 'done' }, 30)],
      problem: null, keys: [] },
    { name: 'repaired since the Overview\'s repair', vm: {}, tasks: [overviewRepair, ended({ kind: 'site_repair', state: 'done' }, 30)], problem: null, keys: [] },
    { name: 'another VM\'s failed repair', vm: {}, tasks: [ended({ kind: 'site_repair', args: { name: 'other' } }, 10)], problem: null, keys: [] },
    { name: 'not enrolled', vm: { enrolled: false }, problem: 'enrollment', keys: [] },
    { name: 'fine', vm: {}, problem: null, keys: [] },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(site({ site_state: listing(vm('dev-ada', c.vm)), tasks: { answer: c.tasks || [] } }));
    await page.waitForSelector('.vm-head');
    const problem = await page.$$eval('.vm-head [data-problem]', (els) => els.map((e) => e.dataset.problem));
    assert.deepEqual(problem, c.problem ? [c.problem] : [], c.name);
    assert.deepEqual(await page.$$eval('.vm-under [data-key]', (els) => els.map((e) => e.dataset.key)), c.keys, c.name);
    if (c.primary) assert.deepEqual(await page.$$eval('.vm-under .btn.primary', (els) => els.map((e) => e.dataset.key)), c.primary, c.name);
    if (c.text) {
      const text = (await page.$$eval('[data-problem] p', (els) => els.map((e) => e.textContent).join(' '))).replace(/\s+/gu, ' ').trim();
      if (c.text instanceof RegExp) assert.match(text, c.text, c.name);
      else assert.equal(text, c.text, c.name);
    }
    if (c.keys.includes('site-repair')) {
      await page.click('[data-key="site-repair"]');
      await page.waitForFunction(() => window.__fake.count('task_start') === 1);
      assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: 'site_repair', args: { name: 'dev-ada' } }, c.name);
    }
    await context.close();
  }
});

test('a site warning is cleaned of the command lines it names, every match and in any case', async () => {
  const cases = [
    ['Wait a minute and run  tavrel doctor  again, then look;if it stays so,tavrel vm up.', 'Check again in a minute; if it stays so, restart your site.'],
    ['add-localgroupmember -Group "Hyper-V Administrators" -Member ada; then go on', 'Grant Hyper-V Administrator access, then sign out of Windows and sign back in; then go on'],
    ['Add-LocalGroupMember -Member ada\nthen sign out', 'Grant Hyper-V Administrator access, then sign out of Windows and sign back in\nthen sign out'],
    ['please run  LOGOFF, or logoff now', 'please Sign out of Windows and sign back in, or Sign out of Windows and sign back in now'],
    ['try tavrel setup --vm or Tavrel Doctor, then tavrel vm  up', 'try restart your site or restart your site, then restart your site'],
    ['tavrel setups and tavrel doctors stay', 'tavrel setups and tavrel doctors stay'],
    ['the name dev-ada.lab.example does not resolve', 'the name dev-ada.lab.example does not resolve'],
  ];
  const { page, context } = await openPanel(site({ site_state: listing(vm('dev-ada')) }));
  await page.waitForSelector('.vm-head');
  const got = await page.evaluate(async (list) => {
    const { cleanSiteWarning } = await import('/site.js');
    return list.map(([text]) => cleanSiteWarning(text));
  }, cases);
  assert.deepEqual(got, cases.map(([, want]) => want));
  await context.close();
});

test('the not-responding banner hides the rest; Restart asks first, Cancel brings it back focused, Restart now restarts', async () => {
  const silent = vm('dev-ada', { responding: false, site_warning: 'no answer' });
  const { page, context } = await openPanel(site({ site_state: listing(silent) }));
  await page.waitForSelector('[data-problem="not-responding"]');
  assert.equal(await page.$('[data-key="open-site"]'), null);
  await page.click('[data-key="vm-restart"]');
  await page.waitForFunction(() => document.activeElement?.dataset.key === 'vm-restart-yes');
  assert.equal(await page.$('[data-key="vm-restart"]'), null);
  assert.match(await page.textContent('[data-problem="not-responding"]'), /unsaved work inside the VM is lost/);
  await page.click('[data-key="vm-restart-no"]');
  await page.waitForFunction(() => document.activeElement?.dataset.key === 'vm-restart');
  assert.equal(await page.evaluate(() => window.__fake.count('task_start')), 0);
  await page.click('[data-key="vm-restart"]');
  await page.click('[data-key="vm-restart-yes"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: 'vm_start', args: { name: 'dev-ada', restart: true } });
  await context.close();
});

test('Start and the silent VM\'s Restart go through the restart-first gate, which holds their place while it asks', async () => {
  const cases = [
    { name: 'start', vm: vm('dev-ada', { running: false, state: 'Off' }), k: 'start', after: null },
    { name: 'restart', vm: vm('dev-ada', { responding: false }), k: 'vm-restart', after: '[data-key="vm-restart-yes"]' },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(site({ site_state: { ...listing(c.vm), reboot_pending: true } }));
    await page.click(`[data-key="${c.k}"]`);
    await page.waitForSelector(`[data-key="${c.k}-reboot-first"]`);
    assert.equal(await page.$(`[data-key="${c.k}"]`), null, c.name);
    await page.click(`[data-key="${c.k}-reboot-cancel"]`);
    await page.waitForFunction((k) => document.activeElement?.dataset.key === k, c.k);
    await page.click(`[data-key="${c.k}"]`);
    await page.click(`[data-key="${c.k}-anyway"]`);
    if (c.after) {
      await page.waitForSelector(c.after);
      assert.equal(await page.evaluate(() => window.__fake.count('task_start')), 0, c.name);
    } else {
      await page.waitForFunction(() => window.__fake.count('task_start') === 1);
      assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: 'vm_start', args: { name: 'dev-ada' } }, c.name);
    }
    await context.close();
  }
});

test('a task on the VM that ends asks the listing and its check again; other tasks do not', async () => {
  const at = Date.UTC(2027, 0, 15, 9) / 1000;
  const { page, context } = await openPanel(site({ site_state: listing(vm('dev-ada')) }));
  await page.waitForSelector('.vm-head');
  const count = () => page.evaluate(() => [window.__fake.count('site_state'), window.__fake.count('site_check')]);
  const emit = (x) => page.evaluate((y) => window.__fake.emit('task', y), x);
  const before = await count();
  await emit({ id: 'w1', kind: 'ws_start', state: 'running', started: at, args: { name: 'dev-ada' }, steps: [] });
  await emit({ id: 'w1', kind: 'ws_start', state: 'done', started: at, ended: at, args: { name: 'dev-ada' }, steps: [] });
  assert.deepEqual(await count(), before);
  for (const [i, kind] of ['vm_stop', 'site_repair'].entries()) {
    await emit({ id: `s${i}`, kind, state: 'running', started: at, args: { name: 'dev-ada' }, steps: [] });
    await emit({ id: `s${i}`, kind, state: 'failed', started: at, ended: at, args: { name: 'dev-ada' }, steps: [] });
    await page.waitForFunction((n) => window.__fake.count('site_state') === n[0] + 1 && window.__fake.count('site_check') === n[1] + 1, before.map((n) => n + i));
  }
  await context.close();
});

test('a repair that failed while the VM booted stops being news once the site checks fine', async () => {
  const at = Date.UTC(2027, 0, 15, 9) / 1000;
  const failed = { id: 'f1', kind: 'site_repair', state: 'failed', started: at, ended: at, args: { name: 'dev-ada' }, steps: [], detail: ['no answer'] };
  const cases = [
    { name: 'checked fine', check: { site_checked: true }, toast: false },
    { name: 'not checked yet', check: { site_checked: false }, toast: true },
    { name: 'still warned', check: { site_checked: true, site_warning: 'no answer' }, toast: true },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(site({ site_state: [listing(vm('dev-ada', { running: false, state: 'Off' })), listing(vm('dev-ada'))],
      site_check: [{ vms: {} }, { vms: { 'dev-ada': c.check } }] }));
    await page.waitForSelector('[data-key="start"]');
    await page.evaluate((x) => window.__fake.emit('task', { ...x, state: 'running' }), failed);
    await page.evaluate((x) => window.__fake.emit('task', x), failed);
    await page.waitForFunction(() => window.__fake.count('site_check') >= 2 && document.querySelector('.vm-head [data-key="vm-more"]'));
    await page.waitForTimeout(200);
    assert.equal(Boolean(await page.$('[data-toast="f1"]')), c.toast, c.name);
    await context.close();
  }
});

test('before the answer placeholders; a failed listing says why with Retry; names are drawn as text', async () => {
  const hostile = '<img src=x onerror=window.__owned=1>';
  const { page, context } = await openPanel(site({ site_state: [{ reject: 'the hypervisor did not answer (next: tavrel vm list)' },
    listing(vm(hostile, { site_warning: hostile }))] }));
  await page.waitForSelector('.errorbox');
  assert.equal((await page.textContent('.errorbox .err-text')).trim(), 'the hypervisor did not answer');
  await page.click('[data-key="retry"]');
  await page.waitForSelector('.vm-head');
  assert.equal(await page.textContent('.vm-head .vm-line strong'), hostile);
  assert.match(await page.textContent('[data-problem="warning"]'), /<img src=x/);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  assert.equal(await page.$('.vm-head img'), null);
  await context.close();
});

test('without a VM: what the site is and Create; a creation that runs shows its phases beside what the person will get', async () => {
  const { page, context } = await openPanel(site({ site_state: listing() }));
  await page.click('[data-key="create"]');
  await page.click('[data-key="create-yes"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: 'vm_create', args: {} });
  await page.evaluate(() => window.__fake.emit('task', { id: 't1', kind: 'vm_create', state: 'running', started: 1, args: {},
    steps: [{ key: 'vm.pulling', state: 'now', phase: 'download' }] }));
  await page.waitForSelector('[data-card="making"]');
  assert.ok(await page.$('[data-card="get"]'));
  assert.equal(await page.$('[data-key="create"]'), null);
  await context.close();
});

test('a creation that runs beside a listed VM: the creation page with its phases, no VM header or tabs', async () => {
  const task = { id: 'c1', kind: 'vm_create', state: 'running', started: 1, args: {}, steps: [{ key: 'vm.creating', state: 'now', phase: 'prepare' }] };
  const { page, context } = await openPanel(site({ site_state: listing(vm('dev-ada', { running: false, state: 'Off' })), tasks: { answer: [task] } }));
  await page.waitForSelector('[data-card="making"]');
  assert.ok(await page.$('.making-page [data-card="get"]'));
  assert.equal(await page.$('.vm-head'), null);
  assert.equal(await page.$('section.card.vm'), null);
  await context.close();
});

const pulling = (state) => ({ id: 'c1', kind: 'vm_create', state, started: 1, args: {}, can_stop: true,
  steps: [['vm.pulling', 'download'], ['vm.creating', 'prepare'], ['vm.waiting_guest', 'windows'], ['vm.eph_registering', 'fleet'], ['vm.eph_install', 'install']]
    .map(([key, phase], i) => ({ key, phase, state: i === 0 ? 'now' : 'todo', estimate: 120 })),
  progress: { bytes: true, done: 6.4e9, total: 28e9, rate: 11e6 } });
const SHOTS = [
  { name: 'site-none', listing: listing() },
  { name: 'site-making-download', listing: listing(), tasks: [pulling('running')] },
  { name: 'site-paused', listing: listing(), tasks: [pulling('stopped')] },
  { name: 'site-ready', listing: listing(vm('dev-ada')) },
  { name: 'site-not-responding', listing: listing(vm('dev-ada', { responding: false })) },
  { name: 'site-cert-untrusted', listing: listing(vm('dev-ada', { site_trusted: false })) },
  { name: 'site-recreate', listing: listing(vm('dev-ada')), recreate: true },
];

test('screenshots of My site for review: en and fr, light and dark, wide and narrow', async () => {
  for (const shot of SHOTS) {
    for (const lang of ['en', 'fr']) {
      for (const dark of [false, true]) {
        for (const width of [1040, 800]) {
          const { page, context, errors } = await openPanel(site({ site_state: shot.listing, tasks: { answer: shot.tasks || [] } }, lang),
            { width, dark, locale: lang === 'fr' ? 'fr-FR' : 'en-US' });
          await page.waitForSelector('.site-body');
          if (shot.recreate) {
            await page.evaluate(async () => (await import('/site-recreate.js')).openRecreate('dev-ada'));
            await page.waitForSelector('[data-subpage="recreate"]');
          }
          await page.evaluate(() => document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))));
          await screenshot(page, `${shot.name}-${lang}-${dark ? 'dark' : 'light'}-${width}`);
          assert.deepEqual(errors.filter((e) => !e.includes('404')), [], shot.name);
          await context.close();
        }
      }
    }
  }
});
