// The Develop page in Chromium: opened on a VM from other pages, the doctor's report as shown
// while a run goes on or just stopped, the supervised run's Start, Stop and Repair, the editor
// links over SSH, and the doctor's own fixes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot } from './harness.mjs';
import { usable } from './fixtures.mjs';
import { NG, at, developer, doctor, page, readyEvents, run } from './site-dev-fixtures.mjs';

const openPanel = panels();

const develop = developer(openPanel);

test('the report as shown: a run of this VM answers its own checks, and a stopped run\'s members are starting for a minute', async () => {
  const members = [{ id: 'ng' }, { id: 'api' }];
  const failing = doctor({
    ready: false,
    checks: [{ id: 'stale_routes', ok: false, hint: 'run release' }, { id: 'depends_on:api', ok: false }, { id: 'depends_on:crm', ok: false }, { id: 'disk', ok: false, blocking: false }],
    depends_on: [{ app: 'api', healthy: false, service_running: true }, { app: 'crm', healthy: false }],
    blocking: [{ id: 'stale_routes' }, { id: 'depends_on:api' }, { id: 'depends_on:crm' }],
  });
  const own = { ...failing, checks: failing.checks.slice(0, 2).concat(failing.checks[3]), blocking: failing.blocking.slice(0, 2), depends_on: failing.depends_on.slice(0, 1) };
  const cases = [
    { name: 'own run, an outside dependency still blocks', fn: 'own', doctor: failing, running: true, ready: false, ok: ['stale_routes', 'depends_on:api'], blocking: ['depends_on:crm'] },
    { name: 'own run, only its own checks fail', fn: 'own', doctor: own, running: true, ready: true, ok: ['stale_routes', 'depends_on:api'], blocking: [] },
    { name: 'no run', fn: 'own', doctor: failing, running: false, ready: false, ok: [], blocking: ['stale_routes', 'depends_on:api', 'depends_on:crm'] },
    { name: 'stopped 59 s ago', fn: 'recent', doctor: own, task: { state: 'stopped', ended: at - 59 }, ready: false, starting: ['depends_on:api'], blocking: ['stale_routes'] },
    { name: 'stopped 60 s ago', fn: 'recent', doctor: own, task: { state: 'stopped', ended: at - 60 }, ready: false, starting: [], blocking: ['stale_routes', 'depends_on:api'] },
    { name: 'failed just now', fn: 'recent', doctor: own, task: { state: 'failed', ended: at - 5 }, ready: false, starting: [], blocking: ['stale_routes', 'depends_on:api'] },
  ];
  const { page: p, context } = await openPanel(page(), { clock: at * 1000 });
  for (const c of cases) {
    const got = await p.evaluate(async ({ c, members, at }) => {
      const shown = c.fn === 'own'
        ? (await import('/site-dev-session.js')).withOwnRun(c.doctor, c.running, members)
        : (await import('/site-dev-warmup.js')).withRecentRun(c.doctor, c.task, members, at);
      return {
        ready: shown.ready,
        ok: shown.checks.filter((x) => x.own_run && x.ok).map((x) => x.id),
        starting: shown.checks.filter((x) => x.starting && x.blocking === false).map((x) => x.id),
        blocking: shown.blocking.map((x) => x.id),
        healthy: shown.depends_on.filter((d) => d.own_run || d.starting).map((d) => d.app),
        before: c.doctor.checks.filter((x) => x.ok).length,
      };
    }, { c, members, at });
    assert.equal(got.ready, c.ready, c.name);
    if (c.ok) assert.deepEqual(got.ok, c.ok, c.name);
    if (c.starting) assert.deepEqual(got.starting, c.starting, c.name);
    assert.deepEqual(got.blocking, c.blocking, c.name);
    assert.equal(got.before, 0, `${c.name}: the report given is not changed`);
  }
  await context.close();
});

test('what allows the supervised Start: a missing tool the run installs does not block, a report without checks never allows it', async () => {
  const tool = { id: 'toolchain:node', ok: false };
  const cases = [
    { name: 'ready', doctor: doctor(), can: true },
    { name: 'no report', doctor: null, can: false },
    { name: 'no checks, not ready', doctor: doctor({ ready: false, checks: [] }), can: false },
    { name: 'compatible tool missing', doctor: doctor({ ready: false, checks: [tool], toolchain: [{ tool: 'node', platform_compatible: true }] }), can: true },
    { name: 'incompatible tool missing', doctor: doctor({ ready: false, checks: [tool], toolchain: [{ tool: 'node', platform_compatible: false }] }), can: false },
    { name: 'another tool listed', doctor: doctor({ ready: false, checks: [tool], toolchain: [{ tool: 'dotnet', platform_compatible: true }] }), can: false },
    { name: 'a warning only', doctor: doctor({ ready: false, checks: [{ id: 'disk', ok: false, blocking: false }] }), can: true },
    { name: 'a blocking check', doctor: doctor({ ready: false, checks: [{ id: 'traefik', ok: false }] }), can: false },
  ];
  const { page: p, context } = await develop(page({ doctor: cases[3].doctor }));
  await p.waitForSelector('[data-key="dev-start"]:enabled');
  for (const c of cases) {
    const can = await p.evaluate(async (d) => (await import('/site-dev-warmup.js')).canSupervise(d), c.doctor);
    assert.equal(can, c.can, c.name);
  }
  await context.close();
});

test('other pages open Develop on that VM: the session card\'s buttons and Activity\'s Answer', async () => {
  const question = run({ state: 'failed', ended: at - 30, result: { state: 'checkout_required' } });
  const ready = run({ result: { ready: true }, dev: readyEvents('https://ng.dev-ada.lab.example') });
  const cases = [
    { name: 'session card of a run', tasks: [ready], tab: 'overview', click: '[data-key="session-develop"]' },
    { name: 'site card', tasks: [], tab: 'overview', caps: { dev_site: true }, click: '[data-key="site-develop"]' },
    { name: 'Activity\'s Answer', tasks: [], emit: question, tab: 'overview', click: '[data-toast="d1"] [data-key="answer-d1"]' },
  ];
  for (const c of cases) {
    const fixtures = usable({ site_state: { vms: [NG] }, tasks: { answer: c.tasks }, site_dev_doctor: doctor(), site_dev_default_dir: { dir: null } },
      'en', { tab: c.tab, caps: c.caps });
    const { page: p, context } = await openPanel(fixtures, { clock: at * 1000 });
    await p.waitForSelector('[data-key="session-develop"], [data-key="site-develop"], .card.session');
    if (c.emit) await p.evaluate((x) => window.__fake.emit('task', x), c.emit);
    await p.click(c.click);
    await p.waitForSelector('[data-subpage="develop"][data-vm="dev-ada"]');
    assert.equal((await p.textContent('[data-subpage="develop"] h2')).trim(), 'Develop “Tavrel NG”', c.name);
    assert.ok((await calls(p)).some((x) => x.cmd === 'panel_tab' && x.args.tab === 'site'), c.name);
    await p.click('[data-key="subpage-back"]');
    await p.waitForSelector('.vm-head');
    await context.close();
  }
});

test('one doctor question in flight per application: a timed recheck waits on it, recheck() and a failed run ask anew', async () => {
  // Two pages of the same application: the first got a report that waits on a dependency, the
  // second's question is still in flight when the first acts.
  const waiting = doctor({ ready: false, checks: [{ id: 'depends_on:crm', ok: false }], blocking: [] });
  const cases = [
    { name: 'the timed recheck', act: 'timer', asked: 2 },
    { name: 'recheck()', act: 'recheck', asked: 3 },
    { name: 'a failed run of this VM', act: 'failed', asked: 4 },
  ];
  for (const c of cases) {
    const { page: p, context } = await openPanel(page({ doctor: [waiting, { hang: true }] }), { clock: at * 1000 });
    await p.waitForSelector('#panel');
    await p.clock.pauseAt(await p.evaluate(() => Date.now() + 1000));
    await p.evaluate(async () => {
      const { html, render } = await import('/lib.js');
      const { useDoctor } = await import('/site-dev-session.js');
      window.__doctors = [];
      const Probe = ({ n }) => {
        window.__doctors[n] = useDoctor('ng', 'dev-ada', false);
        return html`<p data-probe=${n} data-waiting=${String(window.__doctors[n].waiting)}></p>`;
      };
      window.__mount = (n) => {
        const box = document.createElement('div');
        document.body.append(box);
        render(html`<${Probe} n=${n} />`, box);
      };
    });
    // The second page opens once the first holds its report.
    for (const n of [0, 1]) {
      await p.evaluate((k) => window.__mount(k), n);
      await p.clock.runFor(20);
    }
    await p.waitForSelector('[data-probe="0"][data-waiting="true"]', { state: 'attached' });
    await p.waitForFunction(() => window.__fake.count('site_dev_doctor') === 2);
    if (c.act === 'timer') await p.clock.runFor(10000);
    if (c.act === 'recheck') await p.evaluate(() => window.__doctors[0].recheck());
    if (c.act === 'failed') await p.evaluate((x) => window.__fake.emit('task', x), run({ state: 'failed', ended: at }));
    await p.clock.runFor(20);
    assert.equal(await p.evaluate(() => window.__fake.count('site_dev_doctor')), c.asked, c.name);
    await context.close();
  }
});

test('the supervised run: Start with the checkout, Stop, and Repair after a cleanup that timed out', async () => {
  const { page: p, context } = await develop(page());
  await p.waitForSelector('[data-head="stopped"]');
  // The component picker and the doctor follow the selected member; the run stays the product's.
  assert.deepEqual(await p.$$eval('[data-key="dev-component"] option', (els) => els.map((e) => e.value)), ['ng', 'api']);
  const doctorArgs = async () => (await calls(p)).filter((x) => x.cmd === 'site_dev_doctor' || String(x.args?.name).startsWith('site_dev_doctor:')).map((x) => x.args);
  assert.deepEqual(await doctorArgs(), [{ name: 'site_dev_doctor:ng' }, { app: 'ng' }]);
  await p.selectOption('[data-key="dev-component"]', 'api');
  await p.waitForFunction(() => window.__fake.count('site_dev_doctor') === 2);
  assert.deepEqual((await doctorArgs()).slice(2), [{ name: 'site_dev_doctor:api' }, { app: 'api' }]);
  await p.waitForSelector('[data-head="stopped"]');
  assert.equal((await p.textContent('[data-dir]')).trim(), '…\\src\\tavrelng');
  await p.click('[data-key="dev-start"]');
  await p.waitForFunction(() => window.__fake.count('task_start') === 1);
  const started = (await calls(p)).find((x) => x.cmd === 'task_start');
  assert.deepEqual(started.args, { kind: 'site_dev', args: { name: 'dev-ada', dir: 'C:\\Users\\ada\\src\\tavrelng', reinstall: false } });

  await p.evaluate((x) => window.__fake.emit('task', x), run({ id: 'n1', dev: readyEvents('https://ng.dev-ada.lab.example') }));
  await p.waitForSelector('[data-head="running"]');
  assert.equal(await p.$('[data-key="dev-start"]'), null);
  await p.click('[data-key="dev-stop"]');
  await p.waitForFunction(() => window.__fake.count('task_stop') === 1);
  assert.deepEqual((await calls(p)).find((x) => x.cmd === 'task_stop').args, { id: 'n1' });

  await p.evaluate((x) => window.__fake.emit('task', x), run({ id: 'n1', state: 'failed', ended: at, result: { state: 'cleanup_timeout' } }));
  await p.waitForSelector('[data-outcome="dev-run"] [data-key="dev-repair-routes"]');
  assert.match(await p.textContent('[data-outcome="dev-run"]'), /routes were put back/);
  const doctorsBefore = await p.evaluate(() => window.__fake.count('site_dev_doctor'));
  await p.evaluate(() => window.__fake.set('site_dev_doctor', { hang: true }));
  await p.click('[data-key="dev-repair-routes"]');
  await p.waitForSelector('[data-released]');
  assert.equal(await p.$('[data-outcome="dev-run"]'), null);
  assert.deepEqual((await calls(p)).find((x) => x.cmd === 'site_dev_release').args, { vm: 'dev-ada', app: 'tavrelng' });
  await p.waitForFunction((n) => window.__fake.count('site_dev_doctor') > n, doctorsBefore);
  // The kept report stays drawn while the doctor is asked anew, and the page says it is checking.
  await p.waitForSelector('[data-checking]');
  assert.ok(await p.$('[data-subpage="develop"] [data-head]'), 'the header stays while the report loads');
  await p.evaluate((d) => window.__fake.release('site_dev_doctor', d), doctor());
  await p.waitForSelector('[data-head="stopped"]');
  await p.waitForFunction(() => !document.querySelector('[data-checking]'));
  await context.close();
});

test('a failed repair or folder pick says so and keeps the page; a cancelled pick changes nothing', async () => {
  const failed = run({ state: 'failed', ended: at - 10, result: { state: 'stop_incomplete' } });
  const cases = [
    { name: 'repair refused', more: { site_dev_release: null }, tasks: [failed], click: '[data-key="dev-repair-routes"]', error: true, dir: '…\\src\\tavrelng' },
    { name: 'picker failed', more: { site_dev_pick_dir: null }, tasks: [], click: '[data-key="dev-pick-dir"]', error: true, dir: '…\\src\\tavrelng', change: true },
    { name: 'picker cancelled', more: { site_dev_pick_dir: { dir: null } }, tasks: [], click: '[data-key="dev-pick-dir"]', error: false, dir: '…\\src\\tavrelng', change: true },
    { name: 'picked', more: { site_dev_pick_dir: { dir: '/home/ada/work/ng' } }, tasks: [], click: '[data-key="dev-pick-dir"]', error: false, dir: '…/work/ng', change: true },
  ];
  for (const c of cases) {
    const { page: p, context } = await develop(page({ tasks: c.tasks, more: c.more }));
    await p.waitForSelector('[data-dir]');
    if (c.change) await p.click('[data-key="dev-folder-change"]');
    await p.click(c.click);
    if (c.error) await p.waitForSelector('[data-subpage="develop"] .errorbox');
    else await p.waitForFunction((d) => document.querySelector('[data-dir]')?.textContent.trim() === d, c.dir);
    if (c.error) assert.match(await p.textContent('.errorbox'), /could not be completed/, c.name);
    else assert.equal(await p.$('.errorbox'), null, c.name);
    assert.equal((await p.textContent('[data-dir]')).trim(), c.dir, c.name);
    await context.close();
  }
});

test('the status dot of each header state: ok with a ring while running, warning while preparing or asking, bad when failed, else idle', async () => {
  const { page: p, context } = await openPanel(page(), { clock: at * 1000 });
  await p.waitForSelector('#panel');
  const got = await p.evaluate(() => {
    const colour = (name) => {
      const probe = document.createElement('span');
      probe.style.color = `var(${name})`;
      document.body.append(probe);
      const value = getComputedStyle(probe).color;
      probe.remove();
      return value;
    };
    const dots = {};
    for (const state of ['running', 'preparing', 'question', 'failed', 'stopped', 'ready', 'editor']) {
      const dot = document.createElement('span');
      dot.className = `dev-dot ${state}`;
      document.body.append(dot);
      const style = getComputedStyle(dot);
      dots[state] = { colour: style.backgroundColor, ring: style.boxShadow !== 'none' };
      dot.remove();
    }
    return { dots, vars: { ok: colour('--ok'), warn: colour('--warn'), bad: colour('--bad'), idle: colour('--idle') } };
  });
  const cases = [
    { state: 'running', tone: 'ok', ring: true },
    { state: 'preparing', tone: 'warn', ring: false },
    { state: 'question', tone: 'warn', ring: false },
    { state: 'failed', tone: 'bad', ring: false },
    { state: 'stopped', tone: 'idle', ring: false },
    { state: 'ready', tone: 'idle', ring: false },
    { state: 'editor', tone: 'idle', ring: false },
  ];
  for (const c of cases) {
    assert.equal(got.dots[c.state].colour, got.vars[c.tone], c.state);
    assert.equal(got.dots[c.state].ring, c.ring, c.state);
  }
  await context.close();
});

test('over SSH: the editor links open only in their own schemes', async () => {
  const ssh = doctor({ dev_mode: 'remote_ssh' });
  const cases = [
    { name: 'both editors', vscode: 'vscode://vscode-remote/ssh-remote+tavrel-vm-0123456789abcdef/C:/src', cursor: 'cursor://vscode-remote/ssh-remote+tavrel-vm-0123456789abcdef/C:/src', opens: 2 },
    { name: 'other schemes', vscode: 'https://evil.example/vscode://', cursor: 'javascript:alert(1)//cursor:', opens: 0 },
    { name: 'a line break in the link', vscode: 'vscode://file/c:/src\n--extensions-dir', cursor: null, opens: 0 },
    { name: 'extensions\' handlers', vscode: 'vscode://vscode.git/clone?url=https://evil.example/r.git', cursor: 'cursor://anysphere.cursor-deeplink/mcp/install?name=x&config=e30', opens: 0 },
    { name: 'the bare scheme', vscode: null, cursor: 'cursor:vscode-remote/ssh-remote+tavrel-vm-0123456789abcdef/C:/src', opens: 0 },
    { name: 'a host of a peer\'s choosing', vscode: 'vscode://vscode-remote/ssh-remote+evil.example/C:/src', cursor: null, opens: 0 },
    { name: 'another computer\'s share', vscode: 'vscode://file//evil.example/share', cursor: 'cursor://file/%5C%5Cevil.example%5Cshare', opens: 0 },
  ];
  for (const c of cases) {
    const session = { mode: 'remote_ssh', host: 'dev-ada.lab.example', vm: 'dev-ada', vscode_uri: c.vscode, cursor_uri: c.cursor };
    const fixtures = page({ doctor: ssh, more: { site_dev_start: session } });
    const { page: p, context } = await openPanel(fixtures, { clock: at * 1000 });
    await p.waitForSelector('.vm-head');
    await p.evaluate(async () => {
      const [run, site] = await Promise.all([import('/site-dev-run.js'), import('/store.js')]);
      run.developAsked.value = { name: 'dev-ada' };
      site.show('overview');
      site.show('site');
    });
    await p.waitForSelector('[data-head="editor"]');
    await p.click('[data-key="dev-connect"]');
    await p.waitForSelector('[data-head="ready"]');
    for (const k of ['dev-open-vscode', 'dev-open-cursor']) if (await p.$(`[data-key="${k}"]`)) await p.click(`[data-key="${k}"]`);
    const opened = (await calls(p)).filter((x) => x.cmd === 'open_url').map((x) => x.args.url);
    assert.deepEqual(opened, [c.vscode, c.cursor].slice(0, c.opens), c.name);
    assert.deepEqual((await calls(p)).find((x) => x.cmd === 'site_dev_start').args, { vm: 'dev-ada', app: 'ng', dir: 'C:\\Users\\ada\\src\\tavrelng' }, c.name);
    await context.close();
  }
});

test('the doctor\'s fixes: the button, the line while it runs, its end, and the unfinished run put back once by itself', async () => {
  const unfinished = doctor({ ready: false, unfinished: { product: 'Tavrel NG' },
    checks: [{ id: 'leftovers', ok: false, cause: 'unfinished_run', fix: { action: 'release_leftovers' } }], blocking: [{ id: 'leftovers' }] });
  const update = { id: 'u1', kind: 'vm_update', state: 'running', started: at - 30, args: { name: 'dev-ada' } };
  const held = { kind: 'vm_update', args: { name: 'dev-ada' } };
  const { page: p, context } = await develop(page({ doctor: unfinished, tasks: [update], more: { task_refusals: { site_dev_task: held } } }));
  await p.waitForSelector('[data-banner="unfinished"] [data-key="dev-fix-release_leftovers"]');
  assert.equal(await p.evaluate(() => window.__fake.count('task_start')), 0, 'not while the site is updated');
  await p.evaluate((x) => window.__fake.emit('task', x), { ...update, state: 'done', ended: at });
  await p.evaluate(() => window.__fake.emit('refusals', {}));
  await p.waitForFunction(() => window.__fake.count('task_start') === 1);
  assert.deepEqual((await calls(p)).find((x) => x.cmd === 'task_start').args, { kind: 'dev_fix', args: { app: 'ng', action: 'release_leftovers' } });
  const fix = { id: 'n1', kind: 'dev_fix', state: 'running', started: at, args: { app: 'ng', action: 'release_leftovers' } };
  await p.evaluate((x) => window.__fake.emit('task', x), fix);
  await p.waitForSelector('[data-fixing="release_leftovers"]');
  await p.evaluate((x) => window.__fake.emit('task', x), { ...fix, state: 'failed', ended: at + 5 });
  await p.waitForSelector('.errorbox');
  assert.match(await p.textContent('.errorbox'), /could not be put back completely/);
  await p.waitForSelector('[data-key="dev-fix-release_leftovers"]');
  assert.equal(await p.evaluate(() => window.__fake.count('task_start')), 1, 'the automatic fix runs once');

  const words = await p.evaluate(async () => {
    const m = await import('/site-dev-fix.js');
    return [m.fixFailed('install_mise'), m.fixFailed('release_leftovers'), m.fixOf({ ok: false, fix: { action: 'rm_rf' } }),
      m.fixOf({ ok: true, fix: { action: 'install_mise' } }), m.fixOf({ ok: false, fix: { action: 'install_mise' } })];
  });
  assert.deepEqual(words, ['The installation did not finish. Try again in a moment.',
    'The site could not be put back completely. Try again in a moment.', null, null, 'install_mise']);
  await context.close();
});

test('markup in names is drawn as text; screenshots of running, a cleanup that timed out and SSH', async () => {
  const evil = '<img src=x onerror=window.__pwned=1>';
  const vm = { ...NG, name: evil, products: [{ id: 'ng', name: evil }] };
  const shots = [
    { name: 'running', tasks: [run({ args: { name: 'dev-ada' }, dev: readyEvents('https://ng.dev-ada.lab.example') })] },
    { name: 'cleanup-timeout', tasks: [run({ state: 'failed', ended: at - 60, result: { state: 'cleanup_timeout' } })] },
    { name: 'remote-ssh', doctor: doctor({ dev_mode: 'remote_ssh', windows_solution: 'Ng.sln' }) },
  ];
  {
    const { page: p, context } = await openPanel(page({ vm, tasks: [] }), { clock: at * 1000 });
    await p.waitForSelector('.vm-head');
    await p.evaluate(async (n) => (await import('/site-dev-run.js')).openDevelop(n), evil);
    await p.waitForSelector('[data-subpage="develop"]');
    assert.match(await p.textContent('[data-subpage="develop"] h2'), /<img src=x/);
    assert.equal(await p.evaluate(() => window.__pwned), undefined);
    await context.close();
  }
  for (const s of shots) {
    for (const lang of ['en', 'fr']) {
      for (const [dark, width] of [[false, 1040], [true, 1040], [false, 800]]) {
        const fixtures = page({ tasks: s.tasks || [], doctor: s.doctor, vm: s.vm }, lang);
        const { page: p, context, errors } = await develop(fixtures, { dark, width });
        await p.waitForSelector('.dev-head');
        await screenshot(p, `develop-${s.name}-${lang}-${dark ? 'dark' : 'light'}${width === 800 ? '-800' : ''}`);
        assert.deepEqual(errors, [], s.name);
        await context.close();
      }
    }
  }
});

test('the branch page: a trimmed name, its own address, the checkout it prepared or why not', async () => {
  const cases = [
    { name: 'ready', answer: { dir: 'C:\\src\\ng-fix', branch: 'fix/login', commit: '0123456789abcdef' }, commit: 'fix/login · 0123456789', dir: '…\\src\\ng-fix' },
    { name: 'no such branch', answer: { state: 'clone_branch_missing' }, error: 'GitLab has no branch of that name.' },
    { name: 'folder changed', answer: { state: 'clone_destination_conflict' }, error: /holds changes of its own/ },
    { name: 'refused', answer: null, error: 'The checkout could not be prepared. Try again in a moment.' },
  ];
  for (const c of cases) {
    const { page: p, context } = await develop(page({ more: { site_dev_branch: c.answer } }));
    await p.click('[data-key="dev-folder-change"]');
    await p.click('[data-key="dev-branch"]');
    await p.waitForSelector('[data-subpage="dev-branch"]');
    assert.equal(await p.evaluate(() => location.hash), '#develop/dev-ada/branch', c.name);
    assert.ok(await p.isDisabled('[data-key="dev-branch-prepare"]'), `${c.name}: a blank name`);
    await p.fill('[data-key="dev-branch-name"]', '   ');
    assert.ok(await p.isDisabled('[data-key="dev-branch-prepare"]'), `${c.name}: blanks only`);
    await p.fill('[data-key="dev-branch-name"]', '  fix/login ');
    await p.click('[data-key="dev-branch-prepare"]');
    await p.waitForFunction(() => window.__fake.count('site_dev_branch') === 1);
    assert.deepEqual((await calls(p)).find((x) => x.cmd === 'site_dev_branch').args, { branch: 'fix/login' }, c.name);
    if (c.error) {
      await p.waitForSelector('[data-subpage="dev-branch"] .errorbox');
      const text = (await p.textContent('.errorbox .err-text')).trim();
      if (c.error instanceof RegExp) assert.match(text, c.error, c.name);
      else assert.equal(text, c.error, c.name);
      await p.evaluate(() => history.back());
    }
    await p.waitForSelector('[data-subpage="develop"] .dev-head');
    assert.equal(await p.evaluate(() => location.hash), '', c.name);
    if (c.commit) {
      assert.equal((await p.textContent('[data-commit]')).trim(), c.commit, c.name);
      assert.equal((await p.textContent('[data-dir]')).trim(), c.dir, c.name);
    }
    await context.close();
  }
});

test('over SSH, the project in the VM: Test in IIS, Restore DLL and Export say what they did', async () => {
  const session = { mode: 'remote_ssh', host: 'dev-ada.lab.example', vm: 'dev-ada', guest_project: 'C:\\src\\Ng.sln' };
  const cases = [
    { name: 'test in IIS', click: 'dev-iis-preview', cmd: 'site_dev_iis', answer: { iis: 'preview' }, args: { action: 'preview' }, line: '[data-iis]', text: 'IIS now serves your build.' },
    { name: 'restore', click: 'dev-iis-restore', cmd: 'site_dev_iis', answer: { iis: 'restored' }, args: { action: 'restore' }, line: '[data-iis]', text: 'IIS serves the site’s own DLL again.' },
    { name: 'export, patches', click: 'dev-export', cmd: 'site_dev_export', answer: { baseline: 'b1', patches: 3, directory: 'C:\\out' }, args: {}, line: '[data-saved]', text: /saved as patches in C:\\out/u },
    { name: 'export, no baseline', click: 'dev-export', cmd: 'site_dev_export', answer: { directory: 'C:\\out' }, args: {}, line: '[data-saved]', text: /Only the sources were saved/u },
  ];
  for (const c of cases) {
    const fixtures = page({ doctor: doctor({ dev_mode: 'remote_ssh' }), more: { site_dev_start: session, [c.cmd]: c.answer } });
    const { page: p, context } = await develop(fixtures);
    await p.click('[data-key="dev-connect"]');
    await p.waitForSelector(`[data-key="${c.click}"]`);
    await p.click(`[data-key="${c.click}"]`);
    await p.waitForSelector(c.line);
    const text = (await p.textContent(c.line)).trim();
    if (c.text instanceof RegExp) assert.match(text, c.text, c.name);
    else assert.equal(text, c.text, c.name);
    assert.deepEqual((await calls(p)).find((x) => x.cmd === c.cmd).args, { vm: 'dev-ada', app: 'ng', ...c.args }, c.name);
    await context.close();
  }
});
