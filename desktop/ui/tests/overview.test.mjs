// The Overview in Chromium: a hero that asks for GitLab gets Connect GitLab, which waits for the
// consent and asks the doctor again once connected; the sections a finished task asks again; a
// failure shown in place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot } from './harness.mjs';
import { HEALTHY, NEEDS_YOU, SITE, usable } from './fixtures.mjs';

const openPanel = panels();

const kNow = Date.UTC(2027, 0, 15, 9, 30);
const GITLAB = { ...HEALTHY, overall: 'warn', hero: { key: 'gitlab', tone: 'warn', primary: 'connect_gitlab' } };

test('the hero\'s Connect GitLab: connected asks the doctor again, with the git identity\'s failure said first', async () => {
  const cases = [
    { name: 'identity set', identity: { ok: true }, toasts: ['GitLab connected'] },
    { name: 'identity refused', identity: { reject: 'no e-mail on the account' }, toasts: ['Set your git identity', 'GitLab connected'] },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ status: GITLAB, gitlab_connect: { opened: true },
      profile_connection: { byArg: 'which', answers: { '"gitlab"': { connected: false }, '"git_identity"': c.identity } } }), { clock: kNow });
    await page.waitForSelector('[data-row="hero"] [data-key="primary-connect_gitlab"].primary');
    assert.match(await page.textContent('[data-row="hero"]'), /GitLab not connected/);
    const doctor = await page.evaluate(() => window.__fake.count('status'));
    await page.click('[data-key="primary-connect_gitlab"]');
    await page.waitForSelector('[data-key="primary-connect_gitlab-waiting"]');
    await page.evaluate((x) => window.__fake.set('profile_connection', { byArg: 'which',
      answers: { '"gitlab"': { connected: true }, '"git_identity"': x } }), c.identity);
    await page.clock.runFor(4000);
    await page.waitForSelector('.toast:has-text("GitLab connected")');
    assert.deepEqual(await page.$$eval('.toast .toast-body > strong', (els) => els.map((e) => e.textContent.trim())), c.toasts, c.name);
    await page.waitForFunction((n) => window.__fake.count('status') > n, doctor);
    await context.close();
  }
});

test('the hero\'s Connect GitLab that cannot start says so beside the button and in a toast', async () => {
  const { page, context } = await openPanel(usable({ status: GITLAB, gitlab_connect: { reject: 'portal has no GitLab' } }), { clock: kNow });
  await page.click('[data-key="primary-connect_gitlab"]');
  await page.waitForSelector('[data-key="primary-connect_gitlab-failed"]');
  await page.waitForSelector('.toast:has-text("portal has no GitLab")');
  assert.equal(await page.isEnabled('[data-key="primary-connect_gitlab"]'), true);
  assert.equal(await page.evaluate(() => window.__fake.count('profile_connection')), 0);
  await context.close();
});

test('Connect GitLab pressed again while waiting keeps one wait, and leaving the page stops it', async () => {
  const { page, context } = await openPanel(usable({ status: GITLAB, gitlab_connect: { opened: true },
    profile_connection: { connected: false } }), { clock: kNow });
  const asked = () => page.evaluate(() => window.__fake.count('profile_connection'));
  for (let n = 1; n <= 2; n += 1) {
    await page.click('[data-key="primary-connect_gitlab"]');
    await page.waitForFunction((x) => window.__fake.count('gitlab_connect') === x, n);
    await page.waitForSelector('[data-key="primary-connect_gitlab-waiting"]');
  }
  const before = await asked();
  await page.clock.runFor(4000);
  await page.waitForFunction((x) => window.__fake.count('profile_connection') === x + 1, before);
  await page.evaluate(async () => (await import('/store.js')).show('components'));
  await page.waitForSelector('[data-key="primary-connect_gitlab"]', { state: 'detached' });
  const left = await asked();
  await page.clock.runFor(12000);
  assert.equal(await asked(), left);
  await context.close();
});

test('Connect GitLab asks every 4 s only while the window is seen, at once when it comes back, and gives up after 10 minutes', async () => {
  const { page, context } = await openPanel(usable({ status: GITLAB, gitlab_connect: { opened: true },
    profile_connection: { connected: false } }), { clock: kNow });
  const asked = () => page.evaluate(() => window.__fake.count('profile_connection'));
  const seen = (state) => page.evaluate((v) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => v });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
  const settle = () => page.evaluate(() => new Promise((r) => setTimeout(r, 0))).then(() => page.clock.runFor(1));
  await page.click('[data-key="primary-connect_gitlab"]');
  await page.waitForSelector('[data-key="primary-connect_gitlab-waiting"]');
  let n = await asked();
  await page.clock.runFor(4000);
  await page.waitForFunction((x) => window.__fake.count('profile_connection') === x + 1, n);
  await seen('hidden');
  n = await asked();
  await page.clock.runFor(12000);
  assert.equal(await asked(), n, 'asked while hidden');
  await seen('visible');
  await page.waitForFunction((x) => window.__fake.count('profile_connection') === x + 1, n);
  await settle();
  assert.equal(await asked(), n + 1, 'one question when the window shows again');
  await page.clock.runFor(1000);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForFunction((x) => window.__fake.count('profile_connection') === x + 2, n);
  await page.clock.runFor(10 * 60000);
  await page.waitForSelector('[data-key="primary-connect_gitlab-waiting"]', { state: 'detached' });
  n = await asked();
  await page.clock.runFor(12000);
  assert.equal(await asked(), n, 'asked after giving up');
  assert.equal(await page.isEnabled('[data-key="primary-connect_gitlab"]'), true);
  await context.close();
});

test('a finished task asks again only the Overview sections it changed', async () => {
  const { page, context } = await openPanel(usable());
  const got = await page.evaluate(async () => {
    const { afterTask } = await import('/overview.js');
    const all = { vm: true, vpn: true, ws: true, setup_plan: true };
    return ['vm_stop', 'renew', 'ws_open', 'ws_start', 'setup', 'local', 'components_update'].map((k) => afterTask(k, all));
  });
  assert.deepEqual(got, [['site', 'site_check'], ['vpn', 'status'], [], ['ws', 'vpn', 'status'], ['setup_plan', 'vpn', 'status'], [], []]);
  await context.close();
});

test('a failure shown in place is cleaned of command lines', async () => {
  const { page, context } = await openPanel(usable({ status: { reject: 'the doctor could not run (next: tavrel doctor --fix)\nsudo tavrel setup' } }));
  await page.waitForSelector('.status-card .errorbox');
  assert.equal((await page.textContent('.status-card .err-text')).trim(), 'the doctor could not run');
  await context.close();
});

const skip = (id) => ({ id, state: 'skip', summary: 'needs setup.json' });
// What the doctor says on a machine never set up: a few checks pass, most cannot be made yet.
const FIRST_LOOK = { ...HEALTHY, groups: [
  { problems: [], ok: [{ id: 'netbird_installed', state: 'ok' }, skip('netbird_session'), skip('netbird_expiry')] },
  { problems: [], ok: ['portal', 'gitlab', 'session', 'workspace'].map(skip) },
  { problems: [], ok: [{ id: 'disk', state: 'ok' }, { id: 'clock', state: 'ok' }, ...['ca', 'ca_store', 'lab_network', 'netbird_routes', 'git_helper'].map(skip)] }] };

test('the status line: passed checks only when there are some, the lab in the VPN\'s word while unknown, updates counted with the image', async () => {
  const lab = (needs) => ({ ...HEALTHY, needs: { lab: needs } });
  const cases = [
    { name: 'all well', status: HEALTHY, listing: { components: [], pending: 0 },
      want: { passed: '2 checks passed', view: true, lab: 'Connected', labNote: '', updates: 'All up to date', pill: '' } },
    { name: 'no passed check, lab unknown', status: { ...lab('unknown'), groups: [{ problems: [], ok: [] }] }, listing: { components: [], pending: 2, vm_update: { vm: 'dev-ada' } },
      want: { passed: null, view: false, lab: 'Connected', labNote: '', updates: '2 updates ready', pill: '3' } },
    { name: 'one update', status: lab('unknown'), listing: { components: [], pending: 1 },
      want: { passed: '2 checks passed', view: true, lab: 'Connected', labNote: '', updates: '1 update ready', pill: '1' } },
    { name: 'a machine never set up: skipped checks are not passed', status: FIRST_LOOK, listing: { components: [], pending: 0 },
      want: { passed: '3 checks passed · 11 skipped', view: true, lab: 'Connected', labNote: '', updates: 'All up to date', pill: '' } },
    { name: 'only skipped checks', status: { ...HEALTHY, groups: [{ problems: [], ok: [skip('portal'), skip('gitlab')] }] }, listing: { components: [], pending: 0 },
      want: { passed: '2 skipped', view: true, lab: 'Connected', labNote: '', updates: 'All up to date', pill: '' } },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ status: c.status, components_list: c.listing }));
    await page.waitForSelector('[data-item="updates"]:not(:has(.spin))');
    await page.waitForSelector('[data-item="overall"]:not(:has(.spin))');
    const got = await page.evaluate(() => {
      const item = (n) => document.querySelector(`[data-item="${n}"]`);
      const text = (el) => (el ? el.textContent.replace(/\s+/g, ' ').trim() : null);
      return {
        passed: text(item('overall').querySelector('.passed'))?.replace(/ ?View$/, '') ?? null,
        view: Boolean(item('overall').querySelector('.passed a')),
        lab: text(item('lab').querySelector('strong')),
        labNote: text(item('lab').querySelector('.note')) ?? '',
        updates: text(item('updates').querySelector('strong')),
        pill: text(document.querySelector('button.nav[data-tab="components"] .pill')) ?? '',
      };
    });
    assert.deepEqual(got, c.want, c.name);
    await context.close();
  }
});

test('a check in the app\'s words, the program\'s own text behind the fold when it adds something, Connect GitLab only when not ok', async () => {
  const { page, context } = await openPanel(usable());
  await page.waitForSelector('[data-item="overall"]');
  const gitlab = 'Your GitLab account is not connected to the portal. Press Connect GitLab and accept in your browser.';
  const cases = [
    { name: 'connect_gitlab, ok', check: { id: 'gitlab', state: 'ok', action: 'connect_gitlab', summary: 'gitlab: linked' },
      want: { line: gitlab, detail: 'gitlab: linked', gitlab: false } },
    { name: 'connect_gitlab, warn', check: { id: 'gitlab', state: 'warn', action: 'connect_gitlab' }, want: { line: gitlab, detail: '', gitlab: true } },
    { name: 'state message', check: { id: 'netbird_expiry', state: 'warn', summary: '  netbird: login expires in 2h  ' },
      want: { line: 'Netbird sign-in ends soon.', detail: 'netbird: login expires in 2h', gitlab: false } },
    { name: 'a cause without words of its own', check: { id: 'netbird_expiry', state: 'warn', cause: 'clock_skew' },
      want: { line: 'Netbird sign-in ends soon.', detail: '', gitlab: false } },
    { name: 'problem message', check: { id: 'netbird_connected', state: 'fail', message: 'netbird: down' },
      want: { line: 'The VPN is off: the lab cannot be reached.', detail: 'netbird: down', gitlab: false } },
    { name: 'the setup not run: words without the command', check: { id: 'setup', state: 'fail', summary: 'no setup.json: tavrel setup has not run' },
      want: { line: 'This PC\'s setup has not run yet: open the setup to finish it.', detail: 'no setup.json: tavrel setup has not run', gitlab: false } },
    { name: 'skipped', check: { id: 'no_such_check', state: 'skip' }, want: { line: 'skipped', detail: '', gitlab: false } },
    { name: 'unknown id with a summary', check: { id: 'no_such_check', state: 'warn', summary: 'disk almost full' },
      want: { line: 'disk almost full', detail: '', gitlab: false } },
    { name: 'unknown id whose summary has blanks around it', check: { id: 'no_such_check', state: 'warn', summary: '  disk almost full\n' },
      want: { line: '  disk almost full', detail: '', gitlab: false } },
    { name: 'unknown id whose summary names a command', check: { id: 'no_such_check', state: 'fail', summary: 'disk full: run tavrel vm prune' },
      want: { line: '', detail: 'disk full: run tavrel vm prune', gitlab: false } },
    { name: 'nothing to say', check: { key: 'no_such_check', state: 'ok' }, want: { line: '', detail: '', gitlab: false } },
  ];
  const got = await page.evaluate(async (checks) => {
    const { checkSummary, checkDetail, needsGitlab } = await import('/gitlab-connect.js');
    return checks.map((c) => ({ line: checkSummary(c) || '', detail: checkDetail(c) || '', gitlab: needsGitlab(c) }));
  }, cases.map((c) => c.check));
  cases.forEach((c, i) => assert.deepEqual(got[i], c.want, c.name));
  await context.close();
});

test('in Spanish every state of the doctor\'s checks reads in Spanish, the program\'s English only behind the fold', async () => {
  const { page, context } = await openPanel(usable({}, 'es'));
  await page.waitForSelector('[data-item="overall"]');
  const cases = [
    { check: { id: 'setup', state: 'fail', summary: 'no setup.json: tavrel setup has not run' },
      line: 'La configuración de este PC aún no se ha hecho: abre la configuración para terminarla.' },
    { check: { id: 'session', state: 'ok', summary: 'logged in as ada' }, line: 'Has iniciado sesión en el portal.' },
    { check: { id: 'cli_copies', state: 'warn', summary: 'another tavrel differs from the running /usr/bin/tavrel' },
      line: 'Otra copia de tavrel en este PC es distinta de esta.' },
    { check: { id: 'netbird_expiry', state: 'ok', summary: 'your Tavrel VPN login lasts until Friday' }, line: 'Tu inicio de sesión en la VPN no termina pronto.' },
    { check: { id: 'os', state: 'skip', summary: 'nothing to check on this system' }, line: 'omitido' },
  ];
  const got = await page.evaluate(async (checks) => {
    const { checkSummary, checkDetail } = await import('/gitlab-connect.js');
    return checks.map((c) => [checkSummary(c), checkDetail(c)]);
  }, cases.map((c) => c.check));
  cases.forEach((c, i) => assert.deepEqual(got[i], [c.line, c.check.summary], c.check.id));
  await context.close();
});

test('Start while Windows waits for a restart asks first; Try anyway starts the VM and Start waits for the task', async () => {
  const stopped = (pending) => ({ vms: [{ name: 'dev-ada', state: 'Off', running: false, enrolled: true }], ...(pending === undefined ? {} : { reboot_pending: pending }) });
  const cases = [
    { name: 'not reported', pending: undefined, gate: false },
    { name: 'not pending', pending: false, gate: false },
    { name: 'pending', pending: true, gate: true },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ site_state: stopped(c.pending), task_start: { id: 's1' } }));
    await page.click('[data-key="site-start"]');
    if (c.gate) {
      await page.waitForFunction(() => document.activeElement?.dataset.key === 'site-start-reboot-first');
      assert.equal(await page.$('[data-key="site-start"]'), null, c.name);
      assert.equal(await page.evaluate(() => window.__fake.count('task_start')), 0, c.name);
      await page.click('[data-key="site-start-reboot-cancel"]');
      await page.waitForFunction(() => document.activeElement?.dataset.key === 'site-start');
      await page.click('[data-key="site-start"]');
      await page.click('[data-key="site-start-anyway"]');
    }
    await page.waitForFunction(() => window.__fake.count('task_start') === 1);
    assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: 'vm_start', args: { name: 'dev-ada' } }, c.name);
    assert.equal(await page.$('.banner[role="alert"]'), null, c.name);
    await page.waitForSelector('[data-key="site-start"]:disabled');
    const at = await page.evaluate(() => Date.now() / 1000);
    await page.evaluate((x) => window.__fake.emit('task', x), { id: 's1', kind: 'vm_start', args: { name: 'dev-ada' }, state: 'failed', started: at, ended: at });
    await page.waitForSelector('[data-key="site-start"]:enabled');
    await context.close();
  }
});

test('Restart this PC asks in its place; Cancel gives the focus back, Restart now waits while asked, a refused restart keeps the question and says why', async () => {
  const { page, context } = await openPanel(usable({ status: NEEDS_YOU, vpn_status: { state: 'down' },
    system_reboot: [{ hang: true }, { reject: 'access denied' }] }));
  await page.click('[data-key="check-reboot_pending"]');
  await page.waitForFunction(() => document.activeElement?.dataset.key === 'restart-pc-yes');
  assert.equal(await page.$('[data-key="check-reboot_pending"]'), null);
  await page.click('[data-key="restart-pc-no"]');
  await page.waitForFunction(() => document.activeElement?.dataset.key === 'check-reboot_pending');
  await page.click('[data-key="check-reboot_pending"]');
  await page.click('[data-key="restart-pc-yes"]');
  await page.waitForSelector('[data-key="restart-pc-yes"]:disabled');
  await page.evaluate(() => window.__fake.release('system_reboot', {}));
  await page.click('[data-key="restart-pc-yes"]');
  await page.waitForSelector('.toast:has-text("access denied")');
  assert.match(await page.textContent('.toast .toast-body > strong'), /The restart could not start/);
  await page.waitForSelector('[data-key="restart-pc-yes"]:enabled');
  assert.equal(await page.evaluate(() => window.__fake.count('system_reboot')), 2);
  await context.close();
});

test('the Overview\'s cards: a check\'s fix and end, the steps left with their minutes, workspaces with their editors', async () => {
  const now = kNow / 1000;
  const status = { ...HEALTHY, overall: 'warn', hero: { key: 'attention', tone: 'warn' }, groups: [{
    problems: [{ id: 'netbird_connected', state: 'warn', summary: 'netbird: disconnected' },
      { id: 'netbird_expiry', state: 'warn', expires_at: now + 2 * 86400 + 60 },
      { id: 'vault_token', state: 'fail', expires_at: now + 2 * 86400, summary: 'vault: token expired' }],
    ok: [{ id: 'netbird_session', state: 'ok', summary: 'netbird: signed in' }] }] };
  const plan = { done: false, left: [{ name: 'git_identity', state: 'todo', est_seconds: 20 }, { name: 'hyperv', state: 'needs_admin', est_seconds: 170 },
    { name: 'vpn', state: 'needs_browser' }] };
  const ws = { workspaces: [{ name: 'api', state: 'stopped', template: 'go' }, { name: 'web', state: 'running' }], opens: ['vscode', 'cursor'] };
  const { page, context } = await openPanel(usable({ status, setup_plan: plan, ws_list: ws, open_setup: { ok: true }, task_start: { id: 'w1' } }), { clock: kNow });
  await page.waitForSelector('[data-check="vault_token"]');
  await page.waitForSelector('section.workspaces');
  const got = await page.evaluate(() => {
    const row = (id, where) => document.querySelector(`[data-section="${where}"] [data-check="${id}"]`);
    const buttons = (el) => Array.from(el.querySelectorAll('button'), (b) => b.textContent.trim());
    return {
      hero: Boolean(document.querySelector('[data-row="hero"]')),
      vpn: buttons(row('netbird_connected', 'checks')),
      vpnOk: [buttons(row('netbird_session', 'passed')), Boolean(row('netbird_session', 'passed').querySelector('p.note'))],
      expiry: row('netbird_expiry', 'checks').querySelector('p').textContent,
      failed: row('vault_token', 'checks').querySelector('p').textContent,
      steps: Array.from(document.querySelectorAll('section.finish li p.note'), (p) => p.textContent),
      ws: Array.from(document.querySelectorAll('section.workspaces [data-ws]'), (li) => [li.dataset.ws, buttons(li)]),
    };
  });
  assert.equal(got.hero, false);
  assert.deepEqual(got.vpn, ['Turn on VPN']);
  assert.deepEqual(got.vpnOk, [[], false]);
  assert.equal(got.expiry, 'Netbird sign-in ends soon. (ends in 2 days)');
  assert.ok(!got.failed.includes('ends'), got.failed);
  assert.deepEqual(got.steps, ['to do · about 1 min', 'needs an administrator · about 3 min', 'needs your browser']);
  assert.deepEqual(got.ws, [['api', ['Start', 'Terminal', 'VS Code', 'Cursor']], ['web', ['Terminal', 'VS Code', 'Cursor']]]);
  await page.click('[data-key="web-cursor"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: 'ws_open', args: { name: 'web', how: 'cursor' } });
  await page.click('[data-key="finish-continue"]');
  await page.waitForFunction(() => window.__fake.count('open_setup') === 1);
  assert.equal(await page.evaluate(() => window.__fake.count('task_start')), 1);
  await context.close();
});

test('the last setup\'s result until dismissed, never its commands; the quick actions start their tasks with their arguments', async () => {
  const results = [
    { name: 'needs a terminal', result: { ok: false, commands: ['tavrel setup --step wsl', 'wsl --install'], error: 'two steps left',
      admin: [{ id: 'netbird', reason: 'installs a service', done: true }, { id: 'no_such_step' }] },
      want: { title: 'Setup needs you', lead: 'A few steps need a terminal window on this PC.', admin: ['netbird — installs a service done', 'no_such_step'],
        continue: true } },
    { name: 'failed without commands', result: { ok: false, commands: [], admin: [], error: 'the portal did not answer' },
      want: { title: 'Setup needs you', lead: 'the portal did not answer', admin: [], continue: false } },
    { name: 'set up', result: { ok: true, commands: [], admin: [] }, want: { title: 'This PC is set up', lead: null, admin: [], continue: false } },
  ];
  for (const c of results) {
    const { page, context } = await openPanel(usable({ open_setup: { ok: true } }));
    await page.waitForSelector('[data-item="overall"]');
    await page.evaluate((r) => window.__fake.emit('task', { id: 's1', kind: 'setup', args: {}, state: r.ok ? 'done' : 'needs_you', started: 1, ended: 2, result: r }), c.result);
    await page.waitForSelector('section.setup');
    const got = await page.$eval('section.setup', (el) => ({ title: el.querySelector('h2').textContent, lead: el.querySelector('.lead')?.textContent ?? null,
      admin: [...el.querySelectorAll('li')].map((li) => li.textContent.replace(/\s+/g, ' ').trim()), continue: Boolean(el.querySelector('[data-key="setup-continue"]')),
      text: el.textContent }));
    const { text, ...shown } = got;
    assert.deepEqual(shown, c.want, c.name);
    assert.doesNotMatch(text, /tavrel setup|wsl --install/u, c.name);
    if (c.want.continue) {
      await page.click('[data-key="setup-continue"]');
      await page.waitForFunction(() => window.__fake.count('open_setup') === 1);
    }
    await page.click('[data-key="setup-dismiss"]');
    await page.waitForSelector('section.setup', { state: 'detached' });
    await context.close();
  }
  const actions = [{ kind: 'site_copy', args: { name: 'dev-ada', login: 'syn.user' } }, { kind: 'vm_start', args: { name: 'dev-ada' } }];
  const { page, context } = await openPanel(usable({ quick_actions: { actions }, task_start: { id: 'q1' } }));
  await page.waitForSelector('section.quick [data-key="quick-vm_start"]');
  assert.deepEqual(await page.$$eval('section.quick button', (els) => els.map((b) => [b.dataset.key, b.textContent.trim()])),
    [['quick-site_copy', 'Copy password for syn.user'], ['quick-vm_start', 'Start dev-ada']]);
  await page.click('[data-key="quick-site_copy"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: 'site_copy', args: actions[0].args });
  await context.close();
});

test('the hero\'s row: its words, the outdated program\'s versions, and its one action: a task, the setup wizard or none', async () => {
  const cases = [
    { name: 'update needed', hero: { key: 'update_needed', tone: 'bad', primary: 'update' },
      want: { row: true, tone: 'bad', text: 'Update needed | tavrel 0.7.0 is older than this app (0.8.0). Update it to use the app.', buttons: ['primary-update:Update Tavrel'] },
      press: { kind: 'update' } },
    { name: 'setup left', hero: { key: 'setup_left', tone: 'warn', primary: 'setup' },
      want: { row: true, tone: 'warn', text: 'Setup not finished | A few steps of the setup are left on this PC.', buttons: ['primary-setup:Set up this PC'] },
      press: { cmd: 'open_setup' } },
    { name: 'an action the table lacks', hero: { key: 'no_routes', tone: 'bad', primary: 'reroute' },
      want: { row: true, tone: 'bad', text: 'Lab not reachable | The VPN is on but the lab does not answer.', buttons: [] } },
    { name: 'connected', hero: { key: 'connected', tone: 'ok' }, want: { row: false } },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ status: { ...HEALTHY, hero: c.hero }, open_setup: { ok: true }, task_start: { id: 'h1' } }, 'en',
      { skew: { state: 'outdated', cli: '0.7.0', app: '0.8.0' } }));
    await page.waitForSelector('[data-item="overall"]:not(:has(.spin))');
    const got = await page.evaluate(() => {
      const row = document.querySelector('[data-row="hero"]');
      if (!row) return { row: false };
      return { row: true, tone: row.className.replace('warning', '').trim(), text: `${row.querySelector('strong').textContent} | ${row.querySelector('p').textContent}`,
        buttons: [...row.querySelectorAll('button')].map((b) => `${b.dataset.key}:${b.textContent.trim()}`) };
    });
    assert.deepEqual(got, c.want, c.name);
    if (c.press) {
      await page.click('[data-row="hero"] button');
      await page.waitForFunction((cmd) => window.__fake.count(cmd) === 1, c.press.cmd || 'task_start');
      if (c.press.kind) assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: c.press.kind, args: {} }, c.name);
      else assert.equal(await page.evaluate(() => window.__fake.count('task_start')), 0, c.name);
    }
    await context.close();
  }
});

test('with the program missing the Overview is the install card and asks the program nothing', async () => {
  const { page, context } = await openPanel(usable({}, 'en', { skew: { state: 'missing', why: 'tavrel: not found on PATH' } }));
  await page.waitForSelector('section.install');
  assert.deepEqual(await page.$$eval('#panel section.card', (els) => els.map((e) => e.className)), ['card install']);
  const asked = (await calls(page)).map((x) => x.cmd);
  for (const cmd of ['status', 'vpn_status', 'site_state', 'ws_list', 'setup_plan', 'components_list', 'profile_person', 'support_status']) {
    assert.ok(!asked.includes(cmd), `${cmd} asked: ${asked.join(', ')}`);
  }
  await context.close();
});

test('the current session card: the site in its state with its main action, a creation, the development run that goes on', async () => {
  const vm = (over = {}) => ({ name: 'dev-ada', state: 'Running', running: true, url: 'https://dev-ada.lab.example', enrolled: true,
    products: [{ id: 'ng', name: 'Tavrel NG', url: 'https://ng.dev-ada.lab.example' }], ...over });
  // Ready as the tray tells it: by the run's own event, kept with the task.
  const dev = (id, started, state, name = 'dev-ada', ready = true) => ({ id, kind: 'site_dev', args: { name }, state, started, ended: state === 'running' ? undefined : started + 1,
    result: null, dev: { events: ready ? [{ key: 'dev.ready', args: { services: [{ service: 'ng', url: 'https://ng.dev-ada.lab.example' }], test_users: [] } }] : [], logs: [] } });
  const cases = [
    { name: 'running, needs attention', vms: [vm({ enrolled: false })], caps: { dev_site: true, preview_vm: 'dev-ada' },
      want: { title: 'dev-ada', state: 'Running · needs attention', buttons: ['site-open:primary', 'site-stop'] } },
    { name: 'running, paired with the connector', vms: [vm()], caps: { dev_site: true, preview_vm: 'dev-ada' },
      want: { title: 'dev-ada', buttons: ['site-develop:primary', 'site-open', 'site-share', 'site-stop'] } },
    { name: 'running, another VM paired', vms: [vm()], caps: { dev_site: true, preview_vm: 'other' },
      want: { title: 'dev-ada', buttons: ['site-develop:primary', 'site-open', 'site-stop'] } },
    { name: 'a creation while a VM is listed', vms: [vm()], caps: {}, tasks: [{ id: 'c1', kind: 'vm_create', args: { name: 'dev-2' }, state: 'running', started: 1 }],
      want: { title: 'Creating your site', buttons: ['site-view'] } },
    { name: 'a development run on a VM not listed', vms: [], caps: { dev_site: true, preview_vm: 'gone' }, tasks: [dev('d1', 1, 'running', 'gone')],
      want: { title: 'Tavrel NG', state: 'Development is running', buttons: ['session-stop', 'session-develop'] } },
    { name: 'a ready development run on the paired VM', vms: [vm()], caps: { dev_site: true, preview_vm: 'dev-ada' }, tasks: [dev('d1', 1, 'running')],
      want: { title: 'Tavrel NG', state: 'Development is running', buttons: ['session-open:primary', 'site-share', 'session-stop', 'session-develop'] } },
    { name: 'the newest running development run', vms: [vm()], caps: { dev_site: true }, tasks: [dev('d1', 1, 'running', 'dev-ada', false), dev('d2', 5, 'done')],
      want: { title: 'Tavrel NG', notState: 'Development is running', buttons: ['session-open:primary', 'session-stop', 'session-develop'] } },
    { name: 'stopped', vms: [vm({ running: false, state: 'Off' })], caps: {}, want: { title: 'dev-ada', state: 'Stopped', buttons: ['site-start:primary'] } },
    { name: 'no site yet', vms: [], caps: {}, want: { title: 'No site yet', buttons: ['site-create:primary'] } },
    { name: 'no site: setup stopped before the dev site', vms: [], caps: {}, plan: { done: false, left: [], dev_site: true },
      want: { title: 'No site yet', state: 'Setup stopped before your dev site was ready. It goes on where it stopped.', buttons: ['site-prepare:primary'] },
      press: { key: 'site-prepare', cmd: 'open_setup', args: { site: true } } },
    { name: 'no site, a creation runs', vms: [], caps: {}, tasks: [{ id: 'c1', kind: 'vm_create', args: {}, state: 'running', started: 1 }],
      want: { title: 'Creating your site', buttons: ['site-making'] }, press: { key: 'site-making', tab: 'site' } },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ site_state: { vms: c.vms, reboot_pending: false }, tasks: { answer: c.tasks || [] },
      ...(c.plan ? { setup_plan: c.plan } : {}), open_setup: { ok: true } }, 'en', { caps: c.caps }));
    // The tasks come after the first drawing: wait for the card they make, and say what it shows if not.
    await page.waitForFunction((t) => document.querySelector('section.session h2')?.textContent === t, c.want.title, { timeout: 5000 }).catch(() => {});
    const got = await page.$eval('section.session', (el) => ({ title: el.querySelector('h2').textContent,
      state: el.querySelector('.state').textContent.trim(),
      buttons: Array.from(el.querySelectorAll('.actions button'), (b) => b.dataset.key + (b.classList.contains('primary') ? ':primary' : '')) }));
    assert.equal(got.title, c.want.title, c.name);
    if (c.want.state) assert.equal(got.state, c.want.state, c.name);
    if (c.want.notState) assert.notEqual(got.state, c.want.notState, c.name);
    assert.deepEqual(got.buttons, c.want.buttons, c.name);
    if (c.press) {
      await page.click(`section.session [data-key="${c.press.key}"]`);
      if (c.press.cmd) {
        await page.waitForFunction((cmd) => window.__fake.count(cmd) === 1, c.press.cmd);
        assert.deepEqual((await calls(page)).find((x) => x.cmd === c.press.cmd).args, c.press.args, c.name);
      } else await page.waitForSelector(`button.nav[data-tab="${c.press.tab}"][aria-current="page"]`);
    }
    await context.close();
  }
});

test('the current session card is one column, and two (what it is, its actions) from a card width of 40rem', async () => {
  for (const width of [1400, 620]) {
    const { page, context } = await openPanel(usable({}), { width });
    await page.waitForSelector('section.session .actions button');
    const got = await page.$eval('section.session', (el) => {
      const what = el.querySelector('.what').getBoundingClientRect();
      const actions = el.querySelector('.actions').getBoundingClientRect();
      const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
      return { wide: el.getBoundingClientRect().width >= 40 * rem, beside: actions.left >= what.right && actions.top < what.bottom };
    });
    assert.equal(got.wide, width === 1400, `the card at a ${width}px window`);
    assert.equal(got.beside, got.wide, `${width}px`);
    await context.close();
  }
});

test('the status line sets its items side by side in a card of 40rem or more, one per row with a separator below', async () => {
  const { page, context } = await openPanel(usable({}), { width: 1400 });
  await page.waitForSelector('section.status-card .status-line .item + .item');
  // The card's own width decides, whatever its padding: the section around it is sized here.
  for (const c of [{ card: '41rem', rows: false }, { card: '40rem', rows: false }, { card: '39.5rem', rows: true }]) {
    const got = await page.$eval('[data-section="status"]', (section, width) => {
      section.style.width = width;
      const card = section.querySelector('section.status-card');
      const [first, second] = card.querySelectorAll('.status-line .item');
      const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
      return { card: card.getBoundingClientRect().width / rem, rows: second.getBoundingClientRect().top >= first.getBoundingClientRect().bottom,
        separator: getComputedStyle(second).borderTopStyle !== 'none' };
    }, c.card);
    assert.equal(got.card, parseFloat(c.card), `the card is ${c.card} wide`);
    assert.deepEqual({ rows: got.rows, separator: got.separator }, { rows: c.rows, separator: c.rows }, `a ${c.card} card`);
  }
  await context.close();
});

test('"Could not update" only over a status that was once had: never on the first look', async () => {
  const note = 'Could not update. Showing the last known status.';
  const kept = (data) => ({ byArg: 'name', answers: { '"status"': { data, age: 86400, stale: true } }, otherwise: null });
  const cases = [
    { name: 'the VPN cannot be read on the first look', over: { vpn_status: { reject: 'netbird: not installed' } }, want: false },
    { name: 'the doctor fails on the first look', over: { status: { reject: 'doctor: failed' } }, want: false },
    { name: 'the doctor fails over the tray\'s last known status', over: { cached: kept(HEALTHY), status: { reject: 'doctor: failed' } }, want: true },
    { name: 'the VPN answered once, then fails', over: {}, again: ['vpn_status', 'vpn'], want: true },
    { name: 'the doctor answered once, then fails', over: {}, again: ['status', 'status'], want: true },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable(c.over));
    await page.waitForFunction(() => window.__fake.count('status') > 0 && window.__fake.count('vpn_status') > 0);
    await page.waitForSelector('.status-card [data-item="overall"], .status-card .errorbox');
    if (c.again) {
      const [cmd, source] = c.again;
      await page.evaluate(async ([command, name]) => {
        window.__fake.set(command, { reject: 'failed again' });
        const { refresh } = await import('/store.js');
        await refresh(name, 0);
      }, [cmd, source]);
    }
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const shown = await page.$eval('.status-card', (el, text) => el.textContent.includes(text), note);
    assert.equal(shown, c.want, c.name);
    await context.close();
  }
});

test('where the VPN cannot be turned on, the lab item still says the VPN\'s word with its switch and each failing check still offers its own fix', async () => {
  const down = (problems, hero) => ({ overall: 'netbird_down', hero, groups: [{ problems, ok: [{ id: 'session', state: 'ok' }] }],
    needs: { lab: 'unknown' }, vpn: { state: 'down' } });
  const cases = [
    { name: 'VPN not installed', shot: 'overview-vpn-not-installed',
      status: down([{ id: 'netbird_installed', state: 'fail', summary: 'Netbird is not installed' },
        { id: 'netbird_connected', state: 'fail', summary: 'netbird: not installed' }],
      { key: 'vpn_missing', tone: 'warn', primary: 'repair' }),
      vpn: { state: 'down', reason: 'not_installed' },
      want: { lab: 'Off', note: 'Turn the VPN on to reach it', lead: 'Repair installs the VPN.', setupButtons: 0, repairButtons: 1,
        rows: { netbird_installed: null, netbird_connected: 'Turn on VPN' } } },
    { name: 'setup never ran', shot: 'overview-not-set-up',
      status: down([{ id: 'setup', state: 'fail', summary: 'no setup.json: tavrel setup has not run' },
        { id: 'netbird_connected', state: 'fail', summary: 'netbird: disconnected' }],
      { key: 'setup_left', tone: 'warn', primary: 'setup' }),
      vpn: { state: 'down', reason: 'disconnected' },
      want: { lab: 'Off', note: 'Turn the VPN on to reach it', lead: 'A few steps of the setup are left on this PC.', setupButtons: 2,
        rows: { setup: 'Set up this PC', netbird_connected: 'Turn on VPN' } } },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ status: c.status, vpn_status: c.vpn }));
    await page.waitForSelector('[data-row="hero"]');
    await page.waitForSelector('[data-item="lab"] .note');
    const got = await page.evaluate(() => {
      const text = (el) => (el ? el.textContent.replace(/\s+/g, ' ').trim() : null);
      const buttons = [...document.querySelectorAll('.status-card button')].map((b) => text(b));
      return {
        lab: text(document.querySelector('[data-item="lab"] strong')),
        note: text(document.querySelector('[data-item="lab"] .note')),
        labSwitch: text(document.querySelector('[data-item="lab"] [data-key="vpn-switch"]')),
        lead: text(document.querySelector('[data-row="hero"] p')),
        vpnButtons: buttons.filter((b) => /VPN/.test(b)).length,
        setupButtons: buttons.filter((b) => b === 'Set up this PC').length,
        repairButtons: buttons.filter((b) => b === 'Repair').length,
        // What each failing check's row offers: the hero's fix does not take a row's own away.
        rows: Object.fromEntries([...document.querySelectorAll('[data-section="checks"] [data-check]')]
          .map((r) => [r.dataset.check, text(r.querySelector(`[data-key="check-${r.dataset.check}"]`))])),
      };
    });
    // The lab item keeps its switch: the VPN answered, so the switch says what it is.
    assert.deepEqual(got, { labSwitch: 'Turn on VPN', vpnButtons: 2, setupButtons: 1, repairButtons: 0, ...c.want }, c.name);
    await screenshot(page, c.shot);
    await context.close();
  }
});

test('the My site pill "…" while a task changes the listed site, and none once it ended, also when the site went first', async () => {
  const pill = (page) => page.evaluate(() => document.querySelector('button.nav[data-tab="site"] .pill')?.textContent ?? '');
  const gone = { vms: [], reboot_pending: false };
  // `seen`: what the listing says while the task still runs (asked again meanwhile, as My site does).
  const cases = [
    { name: 'stopped, still listed', kind: 'vm_stop', answers: [SITE, SITE, SITE] },
    { name: 'removed: the site leaves the listing before the task ends', kind: 'vm_remove', answers: [SITE, gone, gone] },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ site_state: c.answers }));
    await page.waitForSelector('section.session h2:has-text("dev-ada")');
    const task = { id: 't1', kind: c.kind, args: { name: 'dev-ada' }, state: 'running', started: 1, steps: [] };
    await page.evaluate((x) => window.__fake.emit('task', x), task);
    await page.waitForFunction(() => document.querySelector('button.nav[data-tab="site"] .pill')?.textContent === '…');
    await page.evaluate(async () => (await import('/store.js')).refresh('site', 0));
    await page.evaluate((x) => window.__fake.emit('task', x), { ...task, state: 'done', ended: 2 });
    await page.waitForFunction(() => window.__fake.count('site_state') === 3);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await pill(page), '', c.name);
    await context.close();
  }
});

test('the lab item: the VPN\'s word, a sign-in that waits or just failed in place of the switch, and the switch itself', async () => {
  const at = kNow / 1000;
  const renew = (over) => ({ id: 'r1', kind: 'renew', args: {}, started: at - 700, ...over });
  const waits = { state: 'needs_you', result: { needs_browser: true, url: 'https://sso.lab.example/device' } };
  const cases = [
    { name: 'on, lab unknown', vpn: { state: 'connected' }, lab: 'unknown',
      want: { value: 'Connected', note: '', tone: 'ok', keys: ['vpn-switch'], on: true } },
    { name: 'off, lab unknown', vpn: { state: 'down', reason: 'disconnected' }, lab: 'unknown',
      want: { value: 'Off', note: 'Turn the VPN on to reach it', tone: 'warn', keys: ['vpn-switch'], button: 'Turn on VPN' } },
    { name: 'sign-in ended', vpn: { state: 'expired', reason: 'needs_login' }, lab: 'reachable',
      want: { value: 'Sign-in ended', note: '', tone: 'warn', keys: ['vpn-switch'], button: 'Sign in again' } },
    { name: 'lab unreachable', vpn: { state: 'connected' }, lab: 'unreachable',
      want: { value: 'Can\'t be reached', note: '', tone: 'bad', keys: ['vpn-switch'], on: true } },
    { name: 'a renewal waits in the browser', vpn: { state: 'down' }, lab: 'unknown', tasks: [renew({ ...waits, ended: at - 60 })],
      want: { value: 'Waiting for your confirmation', note: 'A sign-in page waits for you in your browser.', tone: 'warn', keys: ['view-r1', 'retry-r1'] } },
    { name: 'the wait is over 600 s after it ended', vpn: { state: 'down' }, lab: 'unknown', tasks: [renew({ ...waits, ended: at - 601 })],
      want: { value: 'Off', note: 'Turn the VPN on to reach it', tone: 'warn', keys: ['vpn-switch'], button: 'Turn on VPN' } },
    { name: 'a VPN start failed a minute ago', vpn: { state: 'down' }, lab: 'unknown', tasks: [renew({ kind: 'vpn_on', state: 'failed', ended: at - 60 })],
      want: { value: 'Off', note: 'The sign-in in the browser did not finish.', tone: 'warn', keys: ['retry-r1'] } },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ status: { ...HEALTHY, needs: { lab: c.lab } }, vpn_status: c.vpn, tasks: { answer: c.tasks || [] } }),
      { clock: kNow, frozen: true });
    await page.waitForFunction((k) => document.querySelector(`[data-item="lab"] [data-key="${k}"]`), c.want.keys.at(-1));
    const got = await page.$eval('[data-item="lab"]', (el) => {
      const sw = el.querySelector('[data-key="vpn-switch"]');
      const out = { value: el.querySelector('strong').textContent.trim(), note: el.querySelector('.note')?.textContent.trim() ?? '',
        tone: el.querySelector('.dot').className.replace('dot', '').trim(), keys: [...el.querySelectorAll('[data-key]')].map((b) => b.dataset.key) };
      if (sw?.type === 'checkbox') out.on = sw.checked;
      else if (sw) out.button = sw.textContent.trim();
      return out;
    });
    assert.deepEqual(got, c.want, c.name);
    await context.close();
  }
});

test('the VPN switch says what the VPN is: turning it off starts vpn_off and it stays on, disabled, while that runs', async () => {
  const { page, context } = await openPanel(usable({ task_start: { id: 'off1' } }));
  const sw = '[data-item="lab"] input[data-key="vpn-switch"]';
  await page.waitForSelector(`${sw}:checked`);
  assert.equal(await page.getAttribute(sw, 'aria-label'), 'VPN on or off');
  await page.click(sw);
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: 'vpn_off', args: {} });
  await page.evaluate(() => window.__fake.emit('task', { id: 'off1', kind: 'vpn_off', args: {}, state: 'running', started: 1, steps: [] }));
  await page.waitForSelector(`${sw}:disabled`);
  assert.equal(await page.isChecked(sw), true);
  await context.close();
});

test('the VPN sign-in ending row: its words, and a renewal that waits for the browser or just failed', async () => {
  const at = kNow / 1000;
  const renew = (over) => ({ id: 'r1', kind: 'renew', args: {}, started: at - 60, ...over });
  const cases = [
    { name: 'nothing asked yet', tasks: [], body: 'Sign in again now to stay connected: your browser opens the Tavrel sign-in page.', keys: ['vpn-renew:primary'] },
    { name: 'a renewal waits in the browser', tasks: [renew({ state: 'needs_you', ended: at - 60, result: { needs_browser: true, url: 'https://sso.lab.example/device' } })],
      body: 'A sign-in page waits for you in your browser.', keys: ['view-r1', 'retry-r1'] },
    { name: 'a renewal failed a minute ago', tasks: [renew({ state: 'failed', ended: at - 60 })], body: null, keys: ['retry-r1:primary'] },
    { name: 'a renewal failed 11 minutes ago', tasks: [renew({ state: 'failed', ended: at - 660 })],
      body: 'Sign in again now to stay connected: your browser opens the Tavrel sign-in page.', keys: ['vpn-renew:primary'] },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ status: NEEDS_YOU, tasks: { answer: c.tasks } }), { clock: kNow, frozen: true });
    await page.waitForSelector('[data-row="vpn-ends"]');
    await page.waitForFunction((k) => document.querySelector(`[data-row="vpn-ends"] [data-key="${k}"]`), c.keys[0].split(':')[0]);
    const got = await page.$eval('[data-row="vpn-ends"]', (el) => ({ title: el.querySelector('strong').textContent, body: el.querySelector('p').textContent,
      keys: Array.from(el.querySelectorAll('[data-key]'), (b) => b.dataset.key + (b.classList.contains('primary') ? ':primary' : '')) }));
    assert.match(got.title, /^Your VPN sign-in ends /u, c.name);
    if (c.body) assert.ok(got.body.startsWith(c.body), `${c.name}: ${got.body}`);
    assert.deepEqual(got.keys, c.keys, c.name);
    await context.close();
  }
});

test('every control of a class is off while a task of it runs in any process of the session', async () => {
  const repair = { kind: 'repair', args: {} };
  const { page, context } = await openPanel(usable({ status: NEEDS_YOU, vpn_status: { state: 'down' },
    task_refusals: { vpn_on: repair, vpn_off: repair, renew: repair } }), { clock: kNow });
  await page.waitForSelector('[data-key="vpn-switch"][disabled]');
  await page.waitForSelector('[data-key="vpn-renew"][disabled]');
  assert.equal(await page.getAttribute('[data-key="vpn-switch"]', 'data-refused'), 'repair');
  assert.equal(await page.isDisabled('[data-key="site-stop"]'), false);
  // The repair ended, wherever it ran; a VM task of another process turns the VM's controls off.
  const vm = { kind: 'vm_update', args: { name: 'dev-ada' } };
  await page.evaluate((x) => window.__fake.emit('refusals', { vm_start: x, vm_stop: x }), vm);
  await page.waitForSelector('[data-key="vpn-switch"]:not([disabled])');
  assert.equal(await page.isDisabled('[data-key="vpn-renew"]'), false);
  assert.equal(await page.isDisabled('[data-key="site-stop"]'), true);
  await screenshot(page, 'overview-class-busy');
  await context.close();
});
