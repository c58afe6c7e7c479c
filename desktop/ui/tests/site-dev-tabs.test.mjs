// The Develop page's tabs in Chromium: which tabs show and which one is shown, their badges, the
// Checks tab's words and actions, what keeps Start unavailable, and the header and outcome drawn
// from the run's progress.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot } from './harness.mjs';
import { NG, at, developer, doctor, page, run } from './site-dev-fixtures.mjs';

const openPanel = panels();
const develop = developer(openPanel);

const shownTab = (p) => p.getAttribute('[data-dev-tabs]', 'data-dev-tabs');
const tabIds = (p) => p.$$eval('.dev-tabs [role="tab"]', (els) => els.map((e) => e.dataset.tab));
const badges = (p) => p.$$eval('.dev-tabs [role="tab"]', (els) => Object.fromEntries(els.map((e) => [e.dataset.tab,
  e.querySelector('.badge') ? Number.parseInt(e.querySelector('.badge').firstChild.textContent, 10) : 0])));

test('the tabs: Services only when local, a tab asked by another panel taken once, then the tab kept per VM and application', async () => {
  const cases = [
    { name: 'local, Database asked', doctor: doctor(), tab: 'database', tabs: ['services', 'database', 'agents', 'access', 'checks'], shown: 'database' },
    { name: 'local, nothing asked', doctor: doctor(), tab: null, tabs: ['services', 'database', 'agents', 'access', 'checks'], shown: 'services' },
    { name: 'remote SSH, Services asked', doctor: doctor({ dev_mode: 'remote_ssh' }), tab: 'services', tabs: ['database', 'agents', 'access', 'checks'], shown: 'checks' },
    { name: 'an unknown tab asked', doctor: doctor(), tab: 'files', tabs: ['services', 'database', 'agents', 'access', 'checks'], shown: 'services' },
  ];
  for (const c of cases) {
    const { page: p, context } = await develop(page({ doctor: c.doctor }), { tab: c.tab });
    await p.waitForSelector('[data-dev-tabs]');
    assert.deepEqual(await tabIds(p), c.tabs, c.name);
    assert.equal(await shownTab(p), c.shown, c.name);
    assert.equal(await p.evaluate(async () => (await import('/site-dev-run.js')).devTabAsked.value), null, `${c.name}: the request is taken`);
    assert.equal(await p.getAttribute('.dev-tabs [role="tab"][aria-selected="true"]', 'data-tab'), c.shown, c.name);
    await context.close();
  }

  const { page: p, context } = await develop(page(), { tab: 'database' });
  await p.click('.dev-tabs [role="tab"][data-tab="checks"]');
  await p.waitForFunction(() => document.querySelector('[data-dev-tabs]')?.dataset.devTabs === 'checks');
  await p.click('[data-key="subpage-back"]');
  await p.waitForSelector('.vm-head');
  await p.evaluate(async () => (await import('/site-dev-run.js')).openDevelop('dev-ada'));
  await p.waitForSelector('[data-dev-tabs]');
  assert.equal(await shownTab(p), 'checks', 'the tab chosen is kept for the VM and the application');
  // A run's question answered from its toast opens on the run's services, whatever tab was kept.
  await p.click('[data-key="subpage-back"]');
  await p.waitForSelector('.vm-head');
  await p.evaluate((x) => window.__fake.emit('task', x), run({ state: 'failed', ended: at - 30, result: { state: 'checkout_required' } }));
  await p.click('[data-toast="d1"] [data-key="answer-d1"]');
  await p.waitForFunction(() => document.querySelector('[data-dev-tabs]')?.dataset.devTabs === 'services', null, { timeout: 5000 });
  await context.close();
});

test('the badges: failed services and the Defender question, the checks and dependencies that need the person', async () => {
  const failed = run({
    state: 'failed', ended: at - 5, result: { error: 'api stopped' },
    dev: { events: [{ key: 'dev.service', args: { service: 'api', state: 'failed' } }, { key: 'dev.service', args: { service: 'web', state: 'running', url: 'https://web.dev-ada.lab.example' } },
      { key: 'dev.defender', args: { state: 'scanned' } }], logs: [] },
  });
  const report = doctor({
    ready: false,
    checks: [{ id: 'traefik', ok: false }, { id: 'toolchain:node', ok: false, automatic: true }, { id: 'disk', ok: false, blocking: false }, { id: 'git', ok: true }],
    depends_on: [{ app: 'crm', healthy: null }, { app: 'billing', healthy: true }, { app: 'auth', healthy: false }],
  });
  const cases = [
    { name: 'a failed run that asks about Defender', tasks: [failed], doctor: report, want: { services: 2, database: 0, agents: 0, access: 0, checks: 4 } },
    { name: 'nothing needs the person', tasks: [], doctor: doctor(), want: { services: 0, database: 0, agents: 0, access: 0, checks: 0 } },
  ];
  for (const c of cases) {
    const { page: p, context } = await develop(page({ tasks: c.tasks, doctor: c.doctor }), { tab: 'checks' });
    await p.waitForSelector('.dev-tabpanel[data-tab="checks"] [data-attention]');
    assert.deepEqual(await badges(p), c.want, c.name);
    if (c.want.checks) {
      assert.equal((await p.textContent('[data-attention]')).trim(), '4 things to fix', c.name);
      const deps = await p.$$eval('[data-dep]', (els) => els.map((e) => [e.dataset.dep, e.querySelector('.chip').textContent.trim()]));
      assert.deepEqual(deps, [['crm', 'Not checked'], ['billing', 'Healthy'], ['auth', 'Down']], `${c.name}: each dependency's state in words`);
      assert.match(await p.getAttribute('.dev-tabs [data-tab="checks"]', 'aria-controls'), /panel-checks/u);
      assert.equal((await p.textContent('.dev-tabs [data-tab="checks"] .badge .sr')).trim(), '4 things to look at', c.name);
    } else assert.equal((await p.textContent('[data-attention]')).trim(), 'All ready', c.name);
    await context.close();
  }
});

test('the Checks tab: each check\'s words, tone and action', async () => {
  const checks = [
    { id: 'toolchain:node', ok: false, automatic: true, want: ['Toolchain: node', 'Not installed yet: mise installs node when you start.', 'idle'] },
    { id: 'toolchain:dotnet', ok: false, want: ['Toolchain: dotnet', 'dotnet is missing and cannot be installed here.', 'bad'] },
    { id: 'depends_on:crm', ok: false, want: ['Dependency: crm', 'This application of the site does not answer.', 'bad'] },
    { id: 'depends_on:api', ok: true, own_run: true, want: ['Dependency: api', 'Taken care of by your run', 'ok'] },
    { id: 'site_name', ok: false, blocking: false, hint: 'dev-ada.lab.example does not resolve\ntavrel vm repair dev-ada --json', want: ['Site name', 'dev-ada.lab.example does not resolve', 'warn'] },
    { id: 'reboot_pending', ok: false, blocking: false, fix: { action: 'restart_pc' },
      want: ['Pending restart', 'A restart of this PC is pending: VMs may not start until then.', 'warn'], action: 'dev-restart-reboot_pending' },
    { id: 'guest', ok: false, cause: 'reboot_pending', want: ['VM guest agent', 'A restart of this PC is pending.', 'bad'] },
    { id: 'database', ok: false, blocking: false, automatic: true,
      want: ['Site database', 'Closed to this PC for now: starting opens the database to this PC only.', 'idle'] },
    { id: 'route_interception', ok: false, blocking: false, automatic: true,
      want: ['Site routing', 'Set up when you start: the site’s router gets its folder of routes once.', 'idle'] },
    { id: 'mise', ok: false, fix: { action: 'install_mise' }, want: ['mise', 'mise is not installed on this PC.', 'bad'], action: 'dev-fix-install_mise' },
    { id: 'stale_routes', ok: false, cause: 'unfinished_run', fix: { action: 'release_leftovers' }, want: ['Routes of earlier runs', 'A run that did not finish left routes of the site pointed at this PC.', 'bad'] },
    { id: 'quota', ok: false, want: ['quota', null, 'bad'] },
  ];
  const report = doctor({ ready: false, scope: 'product', repository: 'C:\\src\\tavrelng', checks: checks.map(({ want, action, ...c }) => c) });
  const { page: p, context } = await develop(page({ doctor: report }), { tab: 'checks' });
  await p.waitForSelector('.dev-tabpanel[data-tab="checks"] [data-check]');
  for (const c of checks) {
    const row = `[data-check="${c.id}"]`;
    const got = await p.$eval(row, (el) => [el.querySelector('strong').textContent.trim(), el.querySelector('[data-status]')?.textContent.trim() ?? null, el.dataset.tone]);
    assert.deepEqual(got, c.want, c.id);
    const actions = await p.$$eval(`${row} [data-key]`, (els) => els.map((e) => e.dataset.key));
    assert.deepEqual(actions, c.action ? [c.action] : [], `${c.id}: its action`);
  }
  assert.equal(await p.textContent('.dev-tabpanel[data-tab="checks"] .chip'), 'Runs on this PC');
  assert.equal((await p.textContent('.dev-repo')).trim(), 'C:\\src\\tavrelng');
  await p.click('[data-key="dev-fix-install_mise"]');
  await p.waitForFunction(() => window.__fake.count('task_start') === 2);
  const started = (await calls(p)).filter((x) => x.cmd === 'task_start').map((x) => x.args);
  assert.deepEqual(started.at(-1), { kind: 'dev_fix', args: { app: 'ng', action: 'install_mise' } });
  await context.close();
});

test('what keeps Start unavailable: the checks that block by each header\'s rule, a recheck due, and the doctor\'s reasons cleaned', async () => {
  const report = (mode) => doctor({
    ready: false, dev_mode: mode,
    checks: [{ id: 'toolchain:node', ok: false }, { id: 'traefik', ok: false }, { id: 'disk', ok: false, blocking: false }],
    toolchain: [{ tool: 'node', platform_compatible: true }],
    blocking: [{ id: 'traefik', reason: 'Traefik does not answer in the VM.\ntavrel vm repair dev-ada' }, { id: 'x' }],
  });
  const cases = [
    { name: 'supervised', doctor: report('tavrelng'), text: 'Start is unavailable until these checks pass: Site router.', reasons: ['Traefik does not answer in the VM.'], start: true },
    { name: 'remote SSH', doctor: report('remote_ssh'), text: 'Start is unavailable until these checks pass: Toolchain: node, Site router.', reasons: [], start: false },
    { name: 'no checks, not ready', doctor: doctor({ ready: false, checks: [], blocking: [] }), text: 'Checking whether this PC is ready…', reasons: [], start: true },
  ];
  for (const c of cases) {
    const { page: p, context } = await develop(page({ doctor: c.doctor }));
    await p.waitForSelector('[data-start-blocked]');
    assert.equal((await p.textContent('[data-start-blocked] p')).trim(), c.text, c.name);
    assert.deepEqual(await p.$$eval('[data-start-blocked] li', (els) => els.map((e) => e.textContent.trim())), c.reasons, c.name);
    if (c.start) assert.ok(await p.isDisabled('[data-key="dev-start"]'), `${c.name}: Start stays disabled`);
    else assert.ok(await p.isDisabled('[data-key="dev-connect"]'), `${c.name}: Connect stays disabled`);
    await context.close();
  }
  // A report blocked only by a dependency is asked again: the line says so meanwhile.
  const waiting = doctor({ ready: false, checks: [{ id: 'depends_on:crm', ok: false }], blocking: [] });
  const { page: p, context } = await develop(page({ doctor: waiting }));
  await p.waitForSelector('[data-start-blocked] [data-checking-again]');
  assert.match(await p.textContent('[data-start-blocked]'), /Dependency: crm/u);
  await context.close();
});

test('the header from the run\'s progress, and how a failed run ended', async () => {
  const reinstall = { state: 'dependencies_reinstall_required', service: 'api', replaces: 'node_modules', runs_scripts: true, actions: ['reinstall'] };
  const service = (state, url) => ({ key: 'dev.service', args: { service: 'ng', state, url } });
  const cases = [
    { name: 'preparing', task: run({ dev: { events: [{ key: 'dev.clone', args: { state: 'started' } }], logs: [] } }), head: 'preparing', open: null, start: false },
    { name: 'a plain HTTP address is dropped', task: run({ dev: { events: [service('running', 'http://ng.dev-ada.lab.example')], logs: [] } }), head: 'preparing', open: null, start: false },
    { name: 'a service answers', task: run({ dev: { events: [service('running', 'https://ng.dev-ada.lab.example/app')], logs: [] } }), head: 'running', open: 'https://ng.dev-ada.lab.example/app', start: false },
    { name: 'the reinstall question', task: run({ state: 'failed', ended: at - 30, result: reinstall,
      dev: { events: [{ key: 'dev.dependencies', args: { state: 'failed', service: 'api' } }], logs: [] } }), head: 'question', outcome: 'dev-reinstall', start: false },
    { name: 'a folder to choose', task: run({ state: 'failed', ended: at - 30, result: { state: 'checkout_required' } }), head: 'question', outcome: 'dev-checkout', start: true },
    { name: 'a failure', task: run({ state: 'failed', ended: at - 30, result: { error: 'npm ci failed', reason: 'tavrel dev ng --reinstall-deps' },
      dev: { events: [{ key: 'dev.dependencies', args: { state: 'failed', service: 'api' } }], logs: [{ key: 'dev.log', args: { service: 'api', stream: 'stderr', line: 'ERR!' } }] } }),
    head: 'failed', outcome: 'dev-run', where: 'Install dependencies · api', reason: 'npm ci failed', output: true, start: true },
  ];
  for (const c of cases) {
    const { page: p, context } = await develop(page({ tasks: [c.task] }));
    await p.waitForSelector(`[data-head="${c.head}"]`);
    assert.equal(Boolean(await p.$('[data-key="dev-start"]')), c.start, `${c.name}: Start offered`);
    if ('open' in c) {
      assert.equal(Boolean(await p.$('[data-key="dev-open"]')), Boolean(c.open), c.name);
      if (c.open) {
        await p.click('[data-key="dev-open"]');
        assert.deepEqual((await calls(p)).filter((x) => x.cmd === 'open_url').map((x) => x.args.url), [c.open], c.name);
      }
    }
    if (c.outcome) assert.ok(await p.$(`[data-outcome="${c.outcome}"]`), c.name);
    if (c.where) {
      assert.equal((await p.textContent('[data-outcome="dev-run"] .where')).trim(), c.where, c.name);
      assert.doesNotMatch(await p.textContent('[data-outcome="dev-run"]'), /tavrel dev/u, `${c.name}: no command line`);
      assert.match(await p.textContent('[data-outcome="dev-run"]'), new RegExp(c.reason, 'u'), c.name);
      assert.equal(Boolean(await p.$('[data-failure-output]')), c.output, c.name);
    }
    if (c.outcome === 'dev-reinstall') {
      assert.equal((await p.textContent('[data-outcome="dev-reinstall"] strong')).trim(), 'Reinstall the dependencies of api?');
      assert.equal(await p.textContent('[data-phase="dev.dependencies"] .chip'), 'Needs your answer');
      await p.click('[data-key="dev-reinstall"]');
      await p.waitForFunction(() => window.__fake.count('task_start') === 1);
      assert.deepEqual((await calls(p)).find((x) => x.cmd === 'task_start').args,
        { kind: 'site_dev', args: { name: 'dev-ada', dir: 'C:\\Users\\ada\\src\\tavrelng', reinstall: true } });
    }
    await context.close();
  }
});

test('markup in names is drawn as text; screenshots of the Checks tab with Start blocked', async () => {
  const evil = '<img src=x onerror=window.__pwned=1>';
  const report = doctor({ ready: false, scope: evil, repository: evil,
    checks: [{ id: evil, ok: false }, { id: `depends_on:${evil}`, ok: false }, { id: 'traefik', ok: false }, { id: 'toolchain:node', ok: false, automatic: true }],
    depends_on: [{ app: evil, healthy: false }, { app: 'crm', healthy: true }], blocking: [{ id: 'traefik', reason: evil }] });
  {
    const { page: p, context, errors } = await develop(page({ doctor: report }), { tab: 'checks' });
    await p.waitForSelector('.dev-tabpanel[data-tab="checks"] [data-check]');
    assert.match(await p.textContent('.dev-tabpanel[data-tab="checks"]'), /<img src=x onerror/u);
    assert.match(await p.textContent('[data-start-blocked]'), /<img src=x onerror/u);
    assert.equal(await p.$('[data-subpage="develop"] img'), null);
    assert.equal(await p.evaluate(() => window.__pwned), undefined);
    // Every control of the page that starts work is the kit's button with its key.
    const bare = await p.$$eval('[data-subpage="develop"] button:not([role="tab"]):not([data-key])', (els) => els.map((e) => e.outerHTML));
    assert.deepEqual(bare, []);
    assert.deepEqual(errors, []);
    await context.close();
  }
  for (const lang of ['en', 'fr']) {
    for (const [dark, width] of [[false, 1040], [true, 1040], [false, 800]]) {
      const { page: p, context, errors } = await develop(page({ vm: NG, doctor: { ...report, scope: 'product', repository: 'C:\\src\\tavrelng',
        checks: report.checks.slice(2).concat([{ id: 'git', ok: true }]), toolchain: [{ tool: 'node', platform_compatible: true }], depends_on: [{ app: 'crm', healthy: null }, { app: 'api', healthy: true }],
        blocking: [{ id: 'traefik', reason: 'Traefik does not answer in the VM.' }] } }, lang), { tab: 'checks', dark, width });
      await p.waitForSelector('.dev-tabpanel[data-tab="checks"] [data-check]');
      await screenshot(p, `develop-checks-${lang}-${dark ? 'dark' : 'light'}${width === 800 ? '-800' : ''}`);
      assert.deepEqual(errors, [], lang);
      await context.close();
    }
  }
});
