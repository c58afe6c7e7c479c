// My site's tabs in Chromium: what counts as something to update to and as an older build, the
// tabs offered and the one remembered, the application rows with their filters and Update, and
// the Maintenance tab's Update all, plan review and roll back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, stringsAnswer } from './harness.mjs';
import { usable } from './fixtures.mjs';

const openPanel = panels();

const build = (version, over = {}) => ({ version, age_seconds: 600, newer: false, downgrade: false, kind: 'same', ...over });
const info = (app, over = {}) => ({ app, lines: { next: build('2.5.0'), release: build('2.4.1') }, running: { line: 'next' }, older_versions: [], ...over });
const vm = (over = {}) => ({ name: 'dev-ada', state: 'Running', running: true, cpus: 4, memory_mib: 8192, enrolled: true, config: {},
  url: 'https://dev-ada.lab.example',
  apps: [{ id: 'ng', name: 'NG', current: '2.4.1', desired: 'next' }, { id: 'ng-api', name: 'NG API', current: '2.4.1', desired: 'next' },
    { id: 'kiosk', name: 'Kiosk', current: '1.0', desired: 'release' }, { id: 'gone', name: 'Gone', desired: 'next' },
    { id: 'proxy', name: 'Proxy', current: '0.9', desired: 'next' }],
  products: [{ id: 'ng', name: 'Tavrel NG', url: 'https://ng.example', members: ['ng', 'ng-api'] },
    { id: 'kiosk', name: 'Kiosk <img src=x onerror=alert(1)>', members: ['kiosk'] }, { id: 'gone', name: 'Gone', members: ['gone'] }],
  platform: ['proxy'],
  ...over });
const LINES = { available: true, enrolled: true, apps: [info('ng', { lines: { next: build('2.5.0', { newer: true }), release: build('2.4.1') } }),
  info('ng-api', { lines: { next: build('2.5.0', { newer: true }), release: build('2.4.1') } }),
  info('kiosk', { running: { line: 'release' }, lines: { next: build('1.1'), release: build('1.0') } }), info('proxy')],
rollback: { possible: true, taken_at: 1893456000, apps: [{ app: 'ng', from: '2.5.0', to: '2.4.1' }] } };
const site = (over = {}, caps = {}) => usable({ task_start: { id: 't1' }, site_state: { vms: [vm(over.vm)], reboot_pending: false },
  site_lines: LINES, ...over.fixtures }, 'en', { tab: 'site', caps: { vm_db: true, vm_restore: true, vm_rm: true, vm_prune: true, ...caps } });

async function lines(page, name, cases) {
  return page.evaluate(async ([fn, args]) => {
    const m = await import('/site-lines.js');
    return args.map((a) => m[fn](...a));
  }, [name, cases.map((c) => c.args)]);
}

test('something to update to, an older build and a build\'s age', async () => {
  const { page, context } = await openPanel(site());
  await page.waitForSelector('.vm-head');
  const a = { id: 'x', current: '2.4.1', desired: 'next' };
  const newer = info('x', { lines: { next: build('2.5', { newer: true }), release: build('2.4') } });
  const same = info('x');
  const down = info('x', { lines: { next: build('2.3', { downgrade: true }), release: build('2.4') } });
  const kindDown = info('x', { lines: { next: build('2.3', { kind: 'downgrade' }), release: build('2.4') } });
  const pend = [
    { name: 'next build marked newer', args: [a, newer, 'next'], want: true },
    { name: 'same line, nothing newer', args: [a, same, 'next'], want: false },
    { name: 'next build is a downgrade', args: [a, down, 'next'], want: false },
    { name: 'release chosen while next is asked', args: [a, same, 'release'], want: true },
    { name: 'not installed', args: [{ id: 'x', desired: 'next' }, newer, 'release'], want: false },
    { name: 'off', args: [a, newer, 'off'], want: false },
    { name: 'line without info', args: [a, undefined, 'next'], want: false },
    { name: 'running another line', args: [a, info('x', { running: { line: 'release' } }), 'next'], want: true },
    { name: 'no running line said', args: [a, info('x', { running: {} }), 'next'], want: true },
    { name: 'named version other than current', args: [{ id: 'x', current: '2.4.1', desired: '2.5.0' }, same, '2.5.0'], want: true },
    { name: 'named version that runs', args: [{ id: 'x', current: '2.4.1', desired: '2.4.1' }, same, '2.4.1'], want: false },
    { name: 'named older version', args: [{ id: 'x', current: '2.4.1' }, info('x', { older_versions: ['2.0'] }), '2.0'], want: false },
  ];
  const got = await lines(page, 'pending', pend);
  pend.forEach((c, i) => assert.equal(got[i], c.want, c.name));
  const older = [
    { args: [down, 'next'], want: true }, { args: [kindDown, 'next'], want: true }, { args: [same, 'next'], want: false },
    { args: [undefined, 'next'], want: false }, { args: [info('x', { older_versions: ['2.0'] }), '2.0'], want: true },
  ];
  assert.deepEqual(await lines(page, 'isDowngrade', older), older.map((c) => c.want));
  const ages = [
    { args: [undefined], want: '' }, { args: [20], want: 'just now' }, { args: [90], want: '2 min ago' },
    { args: [3600 * 5], want: '5 h ago' }, { args: [3000 * 60], want: '2 d ago' },
  ];
  assert.deepEqual((await lines(page, 'ageText', ages)).map((s) => s.replace(/[\u2068\u2069]/gu, '')), ages.map((c) => c.want));
  const chosen = [
    { args: [a, { x: 'release' }], want: 'release' }, { args: [a, {}], want: 'next' },
    { args: [{ id: 'x', current: '1.0' }, {}], want: '1.0' }, { args: [{ id: 'x' }, {}], want: 'off' },
  ];
  assert.deepEqual(await lines(page, 'chosen', chosen), chosen.map((c) => c.want));
  await context.close();
});

const tabIds = (page) => page.$$eval('.vm [role="tab"]', (els) => els.map((e) => e.dataset.tab));
const text = (s) => s.replace(/[\u2068\u2069]/gu, '').replace(/\s+/gu, ' ').trim();

test('the tabs offered, their badges, and the tab remembered across shows', async () => {
  const cases = [
    { name: 'all flags', caps: {}, tabs: ['apps', 'data', 'access', 'maintenance'] },
    { name: 'no data flags', caps: { vm_db: false, vm_restore: false }, tabs: ['apps', 'access', 'maintenance'] },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(site({}, c.caps));
    await page.waitForSelector('.vm [role="tab"]');
    assert.deepEqual(await tabIds(page), c.tabs, c.name);
    // Two product rows (Gone has nothing installed); one update: NG (the platform's Proxy is up to date).
    const badges = await page.$$eval('.vm [role="tab"] .badge', (els) => els.map((e) => [e.firstChild.textContent, e.querySelector('.sr').textContent]));
    assert.deepEqual(badges.map(([n, sr]) => [n, text(sr)]), [['2', ''], ['1', '1 update available']], c.name);
    await context.close();
  }
  // A remembered Data tab falls back to Applications where it is not offered.
  const { page, context } = await openPanel(site({}, { vm_db: false, vm_restore: false }));
  await page.waitForSelector('.vm [role="tab"]');
  await page.evaluate(async () => {
    (await import('/site-apps.js')).siteTab.value = 'data';
  });
  await page.waitForSelector('.vm [role="tab"][data-tab="apps"][aria-selected="true"]');
  await page.click('.vm [role="tab"][data-tab="access"]');
  await page.evaluate(async () => {
    const store = await import('/store.js');
    store.show('overview');
  });
  await page.evaluate(async () => (await import('/store.js')).show('site'));
  await page.waitForSelector('.vm [role="tab"][data-tab="access"][aria-selected="true"]');
  await context.close();
});

async function rows(page) {
  return page.$$eval('.app-table tr[data-row]', (els) => els.map((el) => ({
    id: el.dataset.row,
    state: el.dataset.state,
    name: el.querySelector('strong').textContent,
    status: el.children[2].textContent.replace(/[\u2068\u2069]/gu, '').replace(/\s+/gu, ' ').trim(),
    update: el.querySelector('[data-key^="update-"]') ? !el.querySelector('[data-key^="update-"]').disabled : null,
  })));
}

test('the application rows: due, up to date, read only, updating, failed, and markup drawn as text', async () => {
  const at = 1893456000;
  const update = (id, state, apps, started) => ({ id, kind: 'vm_update', state, started, ended: started + 1, args: { name: 'dev-ada', apps }, steps: [],
    result: state === 'failed' ? { error: 'tavrel vm update failed', apps: [] } : { apps: [] } });
  const cases = [
    { name: 'readable', want: [{ id: 'ng', status: 'Update', update: true }, { id: 'kiosk', status: 'Up to date', update: null }] },
    { name: 'lines unreadable', lines: { available: false, why: 'lab down' },
      want: [{ id: 'ng', status: '', update: null }, { id: 'kiosk', status: '', update: null }], note: 'off' },
    { name: 'an update of another product runs', tasks: [update('u1', 'running', ['kiosk'], at)],
      want: [{ id: 'ng', status: 'Update', update: false }, { id: 'kiosk', state: 'updating' }] },
    { name: 'an update of the whole VM runs', tasks: [update('u1', 'running', [], at)],
      want: [{ id: 'ng', state: 'updating', update: false }, { id: 'kiosk', state: 'idle' }] },
    { name: 'the product\'s update failed', tasks: [update('u1', 'failed', ['ng'], at)],
      want: [{ id: 'ng', state: 'failed' }, { id: 'kiosk', state: 'idle' }] },
    { name: 'then the whole VM was updated', tasks: [update('u1', 'failed', ['ng'], at), update('u2', 'done', [], at + 10)],
      want: [{ id: 'ng', state: 'idle' }, { id: 'kiosk', state: 'idle' }] },
  ];
  for (const c of cases) {
    const fixtures = { site_lines: c.lines || LINES, tasks: { answer: c.tasks || [] } };
    const { page, context, errors } = await openPanel(site({ fixtures }));
    await page.waitForSelector('.app-table tr[data-row="kiosk"]');
    if (!c.lines) await page.waitForSelector('.site-apps:not(:has([data-note="checking"]))');
    const got = await rows(page);
    assert.deepEqual(got.map((r) => r.id), ['ng', 'kiosk'], c.name);
    c.want.forEach((w, i) => {
      for (const [key, value] of Object.entries(w)) assert.equal(got[i][key], value, `${c.name}: ${w.id} ${key}`);
    });
    assert.equal(got[1].name, 'Kiosk <img src=x onerror=alert(1)>', c.name);
    assert.equal(await page.$('.app-table img'), null, c.name);
    if (c.note) assert.ok(await page.$(`[data-note="${c.note}"]`), c.name);
    assert.deepEqual(errors, [], c.name);
    await context.close();
  }
});

test('what runs shows in each row at every width, the narrow layout giving each cell its label', async () => {
  for (const width of [1040, 800]) {
    const { page, context } = await openPanel(site(), { width });
    await page.waitForSelector('tr[data-row="ng"]');
    const got = await page.$$eval('tr[data-row] .version', (els) => els.map((e) => ({ text: e.textContent.replace(/\s+/gu, ' ').trim(),
      shown: e.getBoundingClientRect().height > 0 })));
    assert.deepEqual(got.map((x) => x.shown), got.map(() => true), `${width}: ${JSON.stringify(got)}`);
    assert.ok(got.some((x) => x.text.startsWith('2.4.1 next') && x.text.includes('2.5.0')), `${width}: ${JSON.stringify(got)}`);
    // The sidebar's own version line is the one that goes with the rail.
    const sidebar = await page.$eval('#version', (e) => e.getBoundingClientRect().height > 0);
    assert.equal(sidebar, width > 900, `${width}: the sidebar's version line`);
    await context.close();
  }
});

test('the application table stacks below a width of 50rem, each cell under its column\'s label', async () => {
  const { page, context } = await openPanel(site(), { width: 1400 });
  await page.waitForSelector('tr[data-row="ng"]');
  for (const c of [{ width: '50rem', stacked: false }, { width: '49.5rem', stacked: true }]) {
    const got = await page.$eval('.site-apps', (apps, width) => {
      apps.style.width = width;
      const head = apps.querySelector('.app-table thead');
      const first = apps.querySelector('tr[data-row="ng"] td');
      return { stacked: getComputedStyle(head).display === 'none', label: getComputedStyle(first, '::before').content };
    }, c.width);
    assert.equal(got.stacked, c.stacked, `${c.width}: ${JSON.stringify(got)}`);
    if (c.stacked) assert.equal(got.label, '"Application"', `${c.width}: the first cell's label`);
  }
  await context.close();
});

test('Update of a row starts vm_update with each application\'s value; the filters keep their rows', async () => {
  const { page, context } = await openPanel(site());
  await page.waitForSelector('[data-key="update-ng"]:not([disabled])');
  await page.click('[data-key="update-ng"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  const start = (await calls(page)).find((x) => x.cmd === 'task_start');
  assert.deepEqual(start.args, { kind: 'vm_update', args: { name: 'dev-ada', choices: [['ng', 'next'], ['ng-api', 'next']], apps: ['ng', 'ng-api'] } });
  assert.equal(await page.$eval('[data-key="update-ng"]', (b) => b.disabled), true);
  const filters = [
    { name: 'an application id finds its product', search: 'ng-api', due: false, want: ['ng'] },
    { name: 'search ignores case and spaces', search: '  KIOSK ', due: false, want: ['kiosk'] },
    { name: 'only with updates', search: '', due: true, want: ['ng'] },
    { name: 'nothing matches', search: 'zzz', due: false, want: [] },
  ];
  for (const f of filters) {
    await page.fill('[data-key="app-search"]', f.search);
    const box = await page.$('[data-key="only-due"]');
    if ((await box.isChecked()) !== f.due) await box.click();
    await page.waitForFunction((n) => document.querySelectorAll('.app-table tr[data-row]').length === n || (n === 0 && !document.querySelector('.app-table')), f.want.length);
    assert.deepEqual((await rows(page)).map((r) => r.id), f.want, f.name);
  }
  assert.match(text(await page.$eval('.site-apps', (e) => e.textContent)), /No application matches\./u);
  await context.close();
});

const openTab = async (page, id) => {
  await page.waitForSelector(`.vm [role="tab"][data-tab="${id}"]`);
  await page.click(`.vm [role="tab"][data-tab="${id}"]`);
};

test('Maintenance: Update all, roll back, and the plan of the chosen lines with its actions', async () => {
  const plans = [
    { name: 'made again, not enrolled', plan: { action: 'recreate', apps: [{ app: 'ng', changes: true, from: '2.4.1', to: '2.5.0' }],
      in_place: { possible: false, why: 'the VM is not enrolled' } },
    loses: true, lines: ['What changesng: 2.4.1 → 2.5.0', 'Updating in place is not possible: the VM is not enrolled', 'This site is not enrolled in the fleet'],
    press: 'apply', question: 'Apply? Your data inside the VM will be lost; test users are kept.', yes: 'apply-yes',
    start: { kind: 'vm_apply', args: { name: 'dev-ada', choices: [] } } },
    { name: 'in place, one older', plan: { action: 'update_in_place', apps: [{ app: 'ng', changes: true, from: '2.4.1', to: '2.3', downgrade: true }],
      in_place: { possible: true } },
    loses: false, lines: ['The applications are updated inside the running VM.'], press: 'plan-update',
    question: 'Your selection will be saved. Both Fleet and the installer must allow the older version. Continue?', yes: 'plan-update-yes',
    start: { kind: 'vm_update', args: { name: 'dev-ada', choices: [], apps: ['ng'] } } },
    { name: 'in place', plan: { action: 'update_in_place', apps: [{ app: 'ng', changes: true, from: '2.4.1', to: '2.5.0' }], in_place: { possible: true } },
      loses: false, lines: [], press: 'plan-update', start: { kind: 'vm_update', args: { name: 'dev-ada', choices: [], apps: ['ng'] } } },
  ];
  for (const c of plans) {
    const { page, context } = await openPanel(site({ fixtures: { site_plan: c.plan } }));
    await openTab(page, 'maintenance');
    await page.waitForSelector('[data-key="update-all"]:not([disabled])');
    await page.click('[data-key="review"]');
    await page.waitForSelector('.plan');
    const box = text(await page.$eval('.plan', (e) => e.textContent));
    assert.equal(Boolean(await page.$('.plan .banner.bad')), c.loses, c.name);
    for (const l of c.lines) assert.ok(box.includes(l), `${c.name}: ${l} in ${box}`);
    assert.deepEqual((await calls(page)).find((x) => x.cmd === 'site_plan').args, { name: 'dev-ada', choices: [] }, c.name);
    await page.click(`[data-key="${c.press}"]`);
    if (c.question) {
      assert.equal(await page.evaluate(() => window.__fake.count('task_start')), 0, c.name);
      assert.ok(text(await page.$eval('.plan .askfirst', (e) => e.textContent)).includes(c.question), c.name);
      await page.click(`[data-key="${c.yes}"]`);
    }
    await page.waitForFunction(() => window.__fake.count('task_start') === 1);
    assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, c.start, c.name);
    await context.close();
  }
});

test('Maintenance: Update all\'s count and choices; a plan asked for other choices is not shown; Cancel keeps the lines', async () => {
  const { page, context } = await openPanel(site({ fixtures: { site_plan: { hang: true } } }));
  await openTab(page, 'maintenance');
  await page.waitForSelector('[data-key="update-all"]:not([disabled])');
  assert.equal(text(await page.$eval('[data-key="update-all"]', (b) => b.textContent)), 'Update all (1)');
  assert.ok(await page.$('[data-key="update-all"].primary'));
  await page.click('[data-key="review"]');
  // The platform line's chooser changes the choices while the plan is asked.
  await page.selectOption('[data-key="version-proxy"]', 'release');
  await page.evaluate(() => window.__fake.release('site_plan', { action: 'nothing', apps: [] }));
  await page.waitForSelector('[data-key="review"]:not([disabled])');
  assert.equal(await page.$('.plan'), null);
  assert.equal(text(await page.$eval('[data-key="update-all"]', (b) => b.textContent)), 'Update all (2)');
  await page.click('[data-key="update-all"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: 'vm_update', args: { name: 'dev-ada', all: true,
    choices: [['ng', 'next'], ['ng-api', 'next'], ['kiosk', 'release'], ['proxy', 'release']] } });
  await page.evaluate(() => window.__fake.set('site_plan', { action: 'nothing', apps: [] }));
  await page.click('[data-key="review"]');
  await page.waitForSelector('.plan');
  await page.click('[data-key="plan-cancel"]');
  await page.waitForFunction(() => !document.querySelector('.plan'));
  assert.equal(await page.$eval('[data-key="version-proxy"]', (s) => s.value), 'release');
  await context.close();
});

test('Roll back: allowed off after a fleet restore only in the exact states, asks first with what goes back', async () => {
  const cases = [
    { name: 'running', vm: {}, enabled: true },
    { name: 'Off after a restore', vm: { running: false, state: 'Off' }, enabled: true },
    { name: 'off in lower case', vm: { running: false, state: 'off' }, enabled: false, title: 'Start the site first' },
    { name: 'not possible', vm: {}, lines: { ...LINES, rollback: { possible: false, why: 'no restore point' } }, enabled: false, title: 'no restore point' },
    { name: 'lines unreadable', vm: {}, lines: { available: false, why: 'x' }, enabled: false },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(site({ vm: c.vm, fixtures: { site_lines: c.lines || LINES } }));
    await openTab(page, 'maintenance');
    await page.waitForFunction(() => window.__fake.count('site_lines') === 1);
    await page.waitForSelector('[data-key="rollback"]');
    await page.waitForFunction((on) => document.querySelector('[data-key="rollback"]').disabled === !on, c.enabled);
    if (c.title) assert.equal(await page.$eval('[data-key="rollback"]', (b) => b.title), c.title, c.name);
    if (c.enabled && c.name === 'running') {
      await page.click('[data-key="rollback"]');
      await page.waitForSelector('dialog[open]');
      assert.match(text(await page.$eval('dialog[open]', (d) => d.textContent)), /ng: 2\.5\.0 → 2\.4\.1/u);
      // The restore point is named by its day as well as its time.
      const taken = await page.evaluate(() => new Intl.DateTimeFormat('en', { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(1893456000 * 1000)));
      assert.ok(text(await page.$eval('dialog[open]', (d) => d.textContent)).includes(`restore point taken on ${taken},`), taken);
      await page.click('[data-key="rollback-ask-yes"]');
      await page.waitForFunction(() => window.__fake.count('task_start') === 1);
      assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: 'vm_rollback', args: { name: 'dev-ada' } });
    }
    await context.close();
  }
});

test('the last update or rollback: whole VM and per product, partly done, and command lines removed', async () => {
  const at = 1893456000;
  const run = (id, kind, state, apps, n, result = {}) => ({ id, kind, state, started: at + n, ended: at + n + 1, args: { name: 'dev-ada', apps }, steps: [], result });
  const cases = [
    { name: 'A and B failed, then A alone done', tasks: [run('r1', 'vm_update', 'failed', ['ng', 'kiosk'], 0, { error: 'disk full' }), run('r2', 'vm_update', 'done', ['ng'], 10)],
      ng: 'done', kiosk: 'failed', whole: null },
    { name: 'whole VM failed, then a rollback', tasks: [run('r1', 'vm_update', 'failed', [], 0), run('r2', 'vm_rollback', 'done', [], 10)],
      whole: 'done', wholeKind: 'rollback' },
    { name: 'named failed, then a rollback', tasks: [run('r1', 'vm_update', 'failed', ['ng'], 0), run('r2', 'vm_rollback', 'done', [], 10)],
      ng: null, whole: 'done' },
    { name: 'partly done', tasks: [run('r1', 'vm_update', 'failed', [], 0, { apps: [{ app: 'ng', from: '1', to: '2', outcome: 'updated' },
      { app: 'kiosk', from: '1', outcome: 'failed' }], next: 'tavrel vm update --continue' })],
    whole: 'failed', title: 'Update partly done', has: ['ng: 1 → 2 (updated)', 'kiosk: 1 → off (failed)'], not: ['tavrel', 'Next:'] },
    // Without an error the reason is the program's last line, the detail being a list of lines as the tray keeps it.
    { name: 'failed without an error', tasks: [{ ...run('r1', 'vm_update', 'failed', [], 0), detail: ['pulling the image', 'the VM did not answer'] }],
      whole: 'failed', has: ['the VM did not answer'], not: ['pulling the image'] },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(site({ fixtures: { tasks: { answer: c.tasks } } }));
    await page.waitForSelector('.app-table tr[data-row="ng"]');
    const view = (sel) => page.$eval(sel, (e) => {
      const b = e.querySelector('[data-run]');
      return b ? { state: b.dataset.state, kind: b.dataset.run, text: b.textContent } : null;
    });
    const whole = await page.$eval('.vm', (e) => {
      const b = Array.from(e.querySelectorAll('[data-run]')).find((x) => !x.closest('.app-table'));
      return b ? { state: b.dataset.state, kind: b.dataset.run, text: b.textContent } : null;
    });
    assert.equal(whole?.state ?? null, c.whole, `${c.name}: whole`);
    if (c.wholeKind) assert.equal(whole.kind, c.wholeKind, c.name);
    if ('ng' in c) assert.equal((await view('.app-table tbody'))?.state ?? null, c.ng, `${c.name}: ng`);
    if (c.kiosk) {
      const k = await page.$eval('tr[data-row="kiosk"] + tr.row-run', (e) => e.querySelector('[data-run]')?.dataset.state);
      assert.equal(k, c.kiosk, c.name);
    }
    if (c.title) assert.ok(text(whole.text).startsWith(c.title), c.name);
    for (const h of c.has || []) assert.ok(text(whole.text).includes(h), `${c.name}: ${h}`);
    for (const h of c.not || []) assert.ok(!text(whole.text).includes(h), `${c.name}: no ${h}`);
    await context.close();
  }
});

test('favourites: starred first in the order starred, saved in the settings, put back when saving fails', async () => {
  const products = [{ id: 'a', name: 'A', members: ['a'] }, { id: 'b', name: 'B', members: ['b'] }, { id: 'c', name: 'C', members: ['c'] }];
  const apps = products.map((p) => ({ id: p.id, name: p.name, current: '1', desired: 'next' }));
  const cases = [
    { name: 'B then A', stars: ['b', 'a'], saves: [{}, {}], want: ['b', 'a', 'c'], saved: [['b'], ['b', 'a']] },
    { name: 'a failed save', stars: ['c'], saves: [{ reject: 'disk full' }], want: ['a', 'b', 'c'], saved: [['c']], failed: true },
    { name: 'unstarring', kept: ['c', 'a'], stars: ['c'], saves: [{}], want: ['a', 'b', 'c'], saved: [['a']] },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(site({ vm: { products, apps, platform: [] },
      fixtures: { settings_get: { settings: { favourite_apps: c.kept || [] } }, settings_set: c.saves } }));
    await page.waitForSelector('.app-table tr[data-row="c"]');
    for (const id of c.stars) {
      const n = await page.evaluate(() => window.__fake.count('settings_set'));
      await page.click(`[data-key="fav-${id}"]`);
      await page.waitForFunction((k) => window.__fake.count('settings_set') === k + 1, n);
    }
    if (c.failed) await page.waitForSelector('[data-key="fav-c"][aria-pressed="false"]');
    await page.waitForFunction((w) => Array.from(document.querySelectorAll('.app-table tr[data-row]')).map((r) => r.dataset.row).join() === w.join(), c.want);
    const saved = (await calls(page)).filter((x) => x.cmd === 'settings_set').map((x) => x.args.changes.favourite_apps);
    assert.deepEqual(saved, c.saved, c.name);
    assert.equal(await page.evaluate(() => window.__fake.count('settings_get')), 1, c.name);
    await context.close();
  }
});

test('a row\'s details: the line to test for all its applications, the components and their users', async () => {
  const v = { products: [{ id: 'ng', name: 'Tavrel NG', about: 'The portal.', members: ['ng', 'ng-api'],
    users: [{ login: 'syn.user', roles: [{ role: 'reader', instance: '/app/a/x/1' }, { role: 'reader', instance: '/app/a/y' }, { role: 'reader', instance: '/app/b' }] },
      { login: 'syn.blocked', no_access: true }] }] };
  const { page, context } = await openPanel(site({ vm: v }));
  await page.waitForSelector('[data-key="more-ng"]');
  await page.click('[data-key="more-ng"]');
  await page.waitForSelector('[data-more="ng"]');
  assert.equal(await page.$eval('[data-key="more-ng"]', (b) => b.getAttribute('aria-expanded')), 'true');
  const more = text(await page.$eval('[data-more="ng"]', (e) => e.textContent));
  assert.ok(more.includes('2 components'), more);
  assert.ok(more.includes('NG: 2.4.1 → 2.5.0'), more);
  assert.ok(more.includes('reader · a (x, y), b'), more);
  assert.ok(more.includes('no access (negative test)'), more);
  await page.selectOption('[data-key="version-ng"]', 'release');
  // Both applications follow release now: the row's Update names both with release.
  await page.waitForSelector('[data-key="update-ng"]:not([disabled])');
  await page.click('[data-key="update-ng"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args.args.choices, [['ng', 'release'], ['ng-api', 'release']]);
  await page.click('[data-key="copy-ng-syn.user"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 2);
  assert.deepEqual((await calls(page)).filter((x) => x.cmd === 'task_start')[1].args, { kind: 'site_copy', args: { name: 'dev-ada', login: 'syn.user' } });
  await context.close();
});

test('the Access tab: the whole site\'s users, or why there are none', async () => {
  const cases = [
    { name: 'users', vm: { sign_in: 'syn.operator', site_users: [{ login: 'syn.operator', roles: ['admin', 'operator'] }, { login: 'syn.reader', roles: [] }] },
      has: ['Sign in as syn.operator', 'syn.operator authorized on every application · admin, operator', 'syn.reader no role on these applications'], card: true },
    { name: 'none', vm: {}, has: ['Start your site to see its applications and users.', "Each application's own test users are in its details"], card: false },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(site({ vm: c.vm }));
    await openTab(page, 'access');
    await page.waitForSelector('.site-access');
    const got = text(await page.$eval('.site-access', (e) => e.textContent));
    for (const h of c.has) assert.ok(got.includes(h), `${c.name}: ${h} in ${got}`);
    assert.equal(Boolean(await page.$('[data-users="site"]')), c.card, c.name);
    await context.close();
  }
});

test('Show password: gone from the page after 30 s, on Hide and on leaving; a late answer is dropped', async () => {
  const secret = 'S3cret-pa55';
  const { page, context } = await openPanel(site({ fixtures: { site_dev_reveal_password: { hang: true } } }), { clock: Date.UTC(2027, 0, 15, 9) });
  await page.waitForSelector('.vm-head');
  await page.evaluate(async () => {
    const { html, render } = await import('/lib.js');
    const { DevUsers } = await import('/site-users.js');
    const box = document.createElement('div');
    box.id = 'dev-users';
    document.body.append(box);
    window.__renderUsers = (on) => render(on ? html`<${DevUsers} p=${{ id: 'ng', users: [{ login: 'syn.user', roles: [{ role: 'r', instance: '/p' }] }] }}
      vm=${{ name: 'dev-ada', site_users: [{ login: 'syn.user', roles: [] }, { login: 'syn.operator', roles: ['admin'] }] }} />` : null, box);
    window.__renderUsers(true);
  });
  assert.match(text(await page.$eval('#dev-users', (e) => e.textContent)), /^2 accounts/u);
  const cases = [
    { name: 'hidden after 30 s', end: async () => page.clock.runFor(30001) },
    { name: 'hidden on Hide', end: async () => page.click('#dev-users [data-key="reveal-syn.operator"]') },
    { name: 'forgotten on leaving', end: async () => page.evaluate(() => window.__renderUsers(false)) },
  ];
  for (const c of cases) {
    await page.evaluate(() => window.__renderUsers(true));
    await page.click('#dev-users [data-key="reveal-syn.operator"]');
    assert.equal(await page.$eval('#dev-users [data-key="reveal-syn.operator"]', (b) => b.disabled), true, c.name);
    await page.evaluate((s) => window.__fake.release('site_dev_reveal_password', { password: s }), secret);
    await page.waitForFunction((s) => document.body.textContent.includes(s), secret);
    await c.end();
    await page.waitForFunction((s) => !document.body.innerHTML.includes(s), secret);
  }
  // An answer that comes after leaving is dropped.
  await page.evaluate(() => window.__renderUsers(true));
  await page.click('#dev-users [data-key="reveal-syn.operator"]');
  await page.evaluate(() => window.__renderUsers(false));
  await page.evaluate(() => window.__renderUsers(true));
  await page.evaluate((s) => window.__fake.release('site_dev_reveal_password', { password: s }), secret);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.ok(!(await page.evaluate((s) => document.body.innerHTML.includes(s), secret)));
  assert.ok((await calls(page)).every((x) => !JSON.stringify(x.args).includes(secret)));
  await context.close();
});
