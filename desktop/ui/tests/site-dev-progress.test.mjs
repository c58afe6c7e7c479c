// A development run's events folded into its progress, in Chromium: addresses that are not plain
// https dropped, repeated lines counted, a chatty service losing only its own lines, the stop's
// exits on standard error, the reinstall question and the known agents' names only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels } from './harness.mjs';
import { usable } from './fixtures.mjs';

const openPanel = panels();

const ev = (key, args) => ({ key, args });
const log = (service, line, stream = 'stdout', over = {}) => ev('dev.log', { service, stream, line, ...over });

// Folds each case's events in the page and hands back what `pick` takes of the progress.
async function fold(page, cases) {
  return page.evaluate(async (list) => {
    const m = await import('/site-dev-progress.js');
    return list.map((c) => {
      const p = c.task ? m.taskProgress(c.task) : c.events.reduce(m.reduceDevProgress, m.initialDevProgress());
      return JSON.parse(JSON.stringify(p));
    });
  }, cases.map(({ events, task }) => ({ events, task })));
}

test('services, addresses, phases and readiness', async () => {
  const { page, context } = await openPanel(usable());
  const cases = [
    { name: 'an https address kept normalised', events: [ev('dev.service', { service: 'api', state: 'running', url: 'https://API.dev-ada.lab.example' })],
      check: (p) => assert.deepEqual(p.services.api, { state: 'running', url: 'https://api.dev-ada.lab.example/' }) },
    { name: 'plain http dropped', events: [ev('dev.service', { service: 'api', state: 'running', url: 'http://api.example' })],
      check: (p) => assert.deepEqual(p.services.api, { state: 'running', url: null }) },
    { name: 'credentials, query or fragment dropped', events: [
      ev('dev.service', { service: 'a', state: 'running', url: 'https://u:p@x.example' }), ev('dev.service', { service: 'b', state: 'running', url: 'https://x.example/?t=1' }),
      ev('dev.service', { service: 'c', state: 'running', url: 'https://x.example/#f' }), ev('dev.service', { service: 'd', state: 'running', url: 'javascript:alert(1)' })],
    check: (p) => assert.deepEqual(['a', 'b', 'c', 'd'].map((s) => p.services[s].url), [null, null, null, null]) },
    { name: 'a bad service name or state ignored', events: [ev('dev.service', { service: '-x', state: 'running' }), ev('dev.service', { service: 'ok', state: 'weird' }),
      ev('dev.service', { service: '<img src=x onerror=alert(1)>', state: 'running' })],
    check: (p) => assert.deepEqual(p.services, {}) },
    { name: 'phases by key and service', events: [ev('dev.dependencies', { state: 'started', service: 'api' }), ev('dev.clone', { state: 'done' }),
      ev('dev.route', { state: 'bogus' }), ev('dev.start', { state: 'started', service: 'bad name' })],
    check: (p) => assert.deepEqual(p.phases, { 'dev.dependencies:api': { key: 'dev.dependencies', state: 'started', service: 'api' },
      'dev.clone': { key: 'dev.clone', state: 'done', service: null } }) },
    { name: 'ready with its users', events: [ev('dev.ready', { services: [{ service: 'web', url: 'https://web.example' }, { service: '' }],
      test_users: [{ login: 'syn.user' }, { login: 'bad login' }, 'syn.reader'] })],
    check: (p) => {
      assert.equal(p.ready, true);
      assert.deepEqual(p.users, ['syn.user', 'syn.reader']);
      assert.deepEqual(p.services, { web: { state: 'running', url: 'https://web.example/' } });
    } },
    { name: 'known agents and files only', events: [ev('dev.agents', { conflicts: ['AGENTS.md', 'evil.md'], unsupported: ['amp', 'zzz'], codex: true,
      kept_agents_md: true, notes: 'AGENTS.tavrel.md' })],
    check: (p) => {
      assert.deepEqual([p.agentConflicts, p.unsupportedAgents, p.agentsNotes, p.codexTrust, p.claudeApproval], [['AGENTS.md'], ['amp'], 'AGENTS.tavrel.md', true, false]);
    } },
    { name: 'events that are not records', events: [null, 'x', 3, [1], ev('dev.defender', { state: 'scanned' })],
      check: (p) => assert.equal(p.defenderScans, true) },
  ];
  const got = await fold(page, cases);
  cases.forEach((c, i) => c.check(got[i], c.name));
  await context.close();
});

test('the output: repeats counted, bounds per service and in all, long lines cut', async () => {
  const { page, context } = await openPanel(usable());
  const many = (service, n, from = 0) => Array.from({ length: n }, (_, i) => log(service, `${service} ${from + i}`));
  const cases = [
    { name: 'the same line 40 times', events: Array.from({ length: 40 }, () => log('api', 'tick')),
      check: (p) => assert.deepEqual(p.logs.map((l) => [l.line, l.count]), [['tick', 40]]) },
    { name: 'a different line in between', events: [log('api', 'tick'), log('api', 'tock'), log('api', 'tick')],
      check: (p) => assert.deepEqual(p.logs.map((l) => [l.line, l.count]), [['tick', 1], ['tock', 1], ['tick', 1]]) },
    { name: 'another stream is another line', events: [log('api', 'tick'), log('api', 'tick', 'stderr')],
      check: (p) => assert.equal(p.logs.length, 2) },
    { name: 'skipped lines start a new one', events: [log('api', 'tick'), log('api', 'tick', 'stdout', { skipped: 12 })],
      check: (p) => assert.deepEqual(p.logs.map((l) => l.skipped), [0, 12]) },
    { name: 'a 151st line drops the service\'s own oldest', events: [log('web', 'quiet'), ...many('api', 151)],
      check: (p) => {
        assert.deepEqual(p.logs.filter((l) => l.service === 'web').map((l) => l.line), ['quiet']);
        assert.equal(p.logs.filter((l) => l.service === 'api').length, 150);
        assert.equal(p.logs.find((l) => l.service === 'api').line, 'api 1');
      } },
    { name: '601 lines of five services drop the oldest of all', events: [...many('a', 120), ...many('b', 120), ...many('c', 120), ...many('d', 120), ...many('e', 121)],
      check: (p) => {
        assert.equal(p.logs.length, 600);
        assert.equal(p.logs[0].line, 'a 1');
      } },
    { name: 'a long line cut', events: [log('api', 'x'.repeat(5000))], check: (p) => assert.equal(p.logs[0].line.length, 4096) },
    { name: 'no line text', events: [ev('dev.log', { service: 'api', stream: 'stdout', line: 5 }), ev('dev.log', { service: 'api', stream: 'tty', line: 'x' })],
      check: (p) => assert.deepEqual(p.logs, []) },
  ];
  const got = await fold(page, cases);
  cases.forEach((c, i) => c.check(got[i], c.name));
  await context.close();
});

test('the end of a run: closing, a requested stop, the reinstall question', async () => {
  const { page, context } = await openPanel(usable());
  const run = [ev('dev.dependencies', { state: 'started', service: 'api' }), ev('dev.dependencies', { state: 'failed', service: 'web' }),
    ev('dev.start', { state: 'started' }), ev('dev.service', { service: 'api', state: 'running' }), ev('dev.service', { service: 'web', state: 'starting' }),
    log('api', 'api exited (1)', 'stderr'), log('api', 'real failure', 'stderr')];
  const question = { state: 'dependencies_reinstall_required', service: 'web', replaces: 'node_modules', runs_scripts: true, actions: ['reinstall'] };
  const cases = [
    { name: 'stopped as asked', task: { state: 'stopped', dev: { events: run.slice(0, 5), logs: run.slice(5) }, result: { stopped: true } },
      check: (p) => {
        assert.equal(p.stopped, true);
        assert.equal(p.ready, false);
        assert.deepEqual(Object.values(p.services).map((s) => s.state), ['stopped', 'stopped']);
        assert.deepEqual(p.logs.map((l) => l.stream), ['stdout', 'stderr']);
        assert.deepEqual(Object.values(p.phases).map((x) => x.state), ['failed', 'failed', 'stopped']);
      } },
    { name: 'failed with the reinstall question', task: { state: 'failed', dev: { events: run.slice(0, 5), logs: [] }, result: question },
      check: (p) => {
        assert.deepEqual(p.reinstall, { service: 'web' });
        assert.equal(p.phases['dev.dependencies:web'].state, 'question');
        assert.equal(p.stopped, false);
      } },
    { name: 'a question missing its reinstall action is a plain failure', task: { state: 'failed', dev: { events: run.slice(0, 2) }, result: { ...question, actions: [] } },
      check: (p) => {
        assert.equal(p.reinstall, null);
        assert.equal(p.phases['dev.dependencies:web'].state, 'failed');
      } },
    { name: 'still running: not closed', task: { state: 'running', dev: { events: run.slice(0, 5) } },
      check: (p) => assert.equal(p.services.api.state, 'running') },
  ];
  const got = await fold(page, cases);
  cases.forEach((c, i) => c.check(got[i], c.name));
  await context.close();
});

test('the Services tab: services with Open only for a safe address, a failed one\'s last lines, output as text, the preparation', async () => {
  const { page, context } = await openPanel(usable({ open_url: {} }));
  const task = { state: 'running', dev: { events: [
    ev('dev.service', { service: 'docs', state: 'site', url: 'https://docs.example' }),
    ev('dev.service', { service: 'api', state: 'failed', url: 'http://api.example' }),
    ev('dev.service', { service: 'web', state: 'running', url: 'https://web.example' }),
    ev('dev.clone', { state: 'done' }), ev('dev.start', { state: 'started', service: 'web' })],
  logs: [...Array.from({ length: 7 }, (_, i) => log('api', `api line ${i}`)), log('web', '<img src=x onerror=alert(1)>'), log('web', '<img src=x onerror=alert(1)>')] } };
  await page.evaluate(async (x) => {
    const { html, render } = await import('/lib.js');
    const { taskProgress } = await import('/site-dev-progress.js');
    const { DevProgress } = await import('/site-dev-progress-view.js');
    const box = document.createElement('div');
    box.id = 'dev';
    document.body.append(box);
    render(html`<${DevProgress} progress=${taskProgress(x)} />`, box);
  }, task);
  assert.deepEqual(await page.$$eval('#dev [data-service]', (els) => els.map((e) => e.dataset.service)), ['api', 'web', 'docs']);
  assert.deepEqual(await page.$$eval('#dev [data-key^="open-service-"]', (els) => els.map((e) => e.dataset.key)), ['open-service-web', 'open-service-docs']);
  assert.deepEqual(await page.$$eval('#dev [data-service="api"] .dev-tail li', (els) => els.map((e) => e.textContent)),
    ['api line 2', 'api line 3', 'api line 4', 'api line 5', 'api line 6']);
  assert.equal(await page.$('#dev img'), null);
  assert.ok((await page.$eval('#dev .dev-output', (e) => e.textContent)).includes('<img src=x onerror=alert(1)>'));
  assert.ok((await page.$eval('#dev .dev-output', (e) => e.textContent)).includes('×2'));
  assert.equal(await page.$eval('#dev .dev-phases', (e) => e.open), true);
  await page.click('#dev [data-key="open-service-web"]');
  await page.waitForFunction(() => window.__fake.count('open_url') === 1);
  const wheres = await page.evaluate(async () => {
    const { failureWhere, failureText } = await import('/site-dev-progress-view.js');
    const { taskProgress } = await import('/site-dev-progress.js');
    const p = taskProgress({ state: 'failed', dev: { events: [{ key: 'dev.clone', args: { state: 'failed' } }, { key: 'dev.dependencies', args: { state: 'failed', service: 'web' } }] } });
    return [failureWhere({}, p), failureWhere({ phase: 'route', service: 'api' }, p), failureWhere({ phase: 'other' }, p),
      failureText({ error: 'npm failed', reason: 'disk full', next: 'tavrel dev web' }), failureText({ error: ' ', reason: 'x' })];
  });
  assert.deepEqual(wheres, ['Install dependencies · web', 'Connect the site · api', 'web', 'npm failed — disk full', 'x']);
  await context.close();
});

test('the Defender banner: only after a scan and with a folder; the click starts the exclusion, which then says it is done', async () => {
  const cases = [
    { name: 'no scan', scans: false, dir: 'C:\\src\\ng', tasks: [], banner: null, asks: false },
    { name: 'no folder', scans: true, dir: '  ', tasks: [], banner: null, asks: false },
    { name: 'asks', scans: true, dir: 'C:\\src\\ng', tasks: [], banner: 'warn', key: true, asks: true },
    { name: 'waiting for Windows', scans: true, dir: 'C:\\src\\ng', tasks: [{ id: 'd', kind: 'dev_defender', state: 'running', started: 2, args: { dir: 'C:\\src\\ng' }, steps: [] }],
      banner: 'warn', key: false, asks: true },
    { name: 'failed', scans: true, dir: 'C:\\src\\ng', tasks: [{ id: 'd', kind: 'dev_defender', state: 'failed', started: 2, ended: 3, args: { dir: 'C:\\src\\ng' }, steps: [] }],
      banner: 'warn', key: true, asks: true, text: /could not be left out/u },
    { name: 'done for another folder', scans: true, dir: 'C:\\src\\ng', tasks: [{ id: 'd', kind: 'dev_defender', state: 'done', started: 2, ended: 3, args: { dir: 'D:\\x' }, steps: [] }],
      banner: 'warn', key: true, asks: true },
    { name: 'done', scans: true, dir: 'C:\\src\\ng', tasks: [{ id: 'd', kind: 'dev_defender', state: 'done', started: 2, ended: 3, args: { dir: 'C:\\src\\ng' }, steps: [] }],
      banner: 'info', key: false, asks: false },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ tasks: { answer: c.tasks }, task_start: { id: 'd2' } }));
    await page.waitForFunction(() => window.__fake.count('tasks') >= 1);
    const asks = await page.evaluate(async (x) => {
      const { html, render } = await import('/lib.js');
      const { DefenderBanner, defenderAsks } = await import('/site-dev-defender.js');
      const { tasks } = await import('/tasks.js');
      await new Promise((r) => { const w = () => (Object.keys(tasks.value).length >= x.n ? r() : setTimeout(w, 10)); w(); });
      const box = document.createElement('div');
      box.id = 'dev';
      document.body.append(box);
      const progress = { defenderScans: x.scans };
      render(html`<${DefenderBanner} progress=${progress} dir=${x.dir} />`, box);
      return defenderAsks(progress, x.dir);
    }, { scans: c.scans, dir: c.dir, n: c.tasks.length });
    assert.equal(asks, c.asks, c.name);
    const banner = await page.$eval('#dev', (e) => e.querySelector('[data-banner]')?.className.replace('banner', '').trim() ?? null);
    assert.equal(banner, c.banner, c.name);
    if (c.banner) assert.equal(Boolean(await page.$('#dev [data-key="dev-defender"]')), c.key, c.name);
    if (c.text) assert.match(await page.$eval('#dev', (e) => e.textContent), c.text, c.name);
    if (c.name === 'asks') {
      await page.click('#dev [data-key="dev-defender"]');
      await page.waitForFunction(() => window.__fake.count('task_start') === 1);
      assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: 'dev_defender', args: { dir: 'C:\\src\\ng' } });
    }
    await context.close();
  }
});
