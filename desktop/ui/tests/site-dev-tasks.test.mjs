// The Develop page's Database tab in Chromium: one part per service with its own runs, a write
// asked first behind a restore point that Undo puts back, the migrations view and its reading,
// the editor link of a new revision, and the tab's badge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot } from './harness.mjs';
import { at, developer, doctor, page } from './site-dev-fixtures.mjs';

const openPanel = panels();
const develop = developer(openPanel);

const API = [
  { name: 'seed', service: 'api', db: 'write', description: 'Load the seed data' },
  { name: 'lint', service: 'api', description: 'Check the code' },
];
const NG_TASKS = [
  { name: 'history', service: 'ng' }, { name: 'current', service: 'ng' }, { name: 'migrate', service: 'ng', db: 'write' },
  { name: 'revision', service: 'ng', description: 'alembic revision --autogenerate', params: [{ name: 'message', required: true }] },
  { name: 'downgrade', service: 'ng', db: 'write' }, { name: 'check', service: 'ng', description: 'Check the migrations' },
];
const rev = (n, over = {}) => ({ rev: `r${String(n).padStart(3, '0')}`, message: `step ${n}`, date: '2027-01-10', parent: n > 1 ? `r${String(n - 1).padStart(3, '0')}` : null, ...over });
const MIG = {
  ok: true, service: 'ng', current_known: true, current: rev(3), pending: [rev(4), rev(5)],
  history: [rev(5), rev(4), rev(3, { current: true }), rev(2), rev(1)], output: [],
};
const output = [{ line: 'ok' }];
const tabs = (tasks, mig = MIG, more = {}, over = {}, lang = 'en') => page({
  doctor: doctor({ tasks }),
  more: { site_dev_migrations: mig, site_dev_task: { output, ok: true, exit_status: 0 }, ...more },
  ...over,
}, lang);
const count = (p, cmd) => p.evaluate((c) => window.__fake.count(c), cmd);
const argsOf = async (p, cmd) => (await calls(p)).filter((x) => x.cmd === cmd).map((x) => x.args);

test('two services: a task of one disables the other\'s controls until it answers, and each part keeps its own result', async () => {
  const { page: p, context } = await develop(tabs([...API, ...NG_TASKS], MIG, { site_dev_task: { hang: true } }), { tab: 'database' });
  await p.waitForSelector('[data-service-tasks="api"] [data-key="dev-task-api-lint"]:enabled');
  assert.deepEqual(await p.$$eval('[data-service-tasks] h4', (els) => els.map((e) => e.textContent)), ['api', 'ng'], 'each part named');
  await p.waitForSelector('[data-key="dev-mig-ng-apply"]:enabled');
  await p.click('[data-key="dev-task-api-lint"]');
  await p.waitForSelector('[data-run="dev-run-api"] [data-running]');
  assert.equal((await p.textContent('[data-run="dev-run-api"] [data-running]')).trim(), 'Check the code: running…');
  for (const k of ['dev-task-api-lint', 'dev-task-api-seed', 'dev-mig-ng-apply', 'dev-mig-ng-reread']) {
    assert.ok(await p.isDisabled(`[data-key="${k}"]`), `${k} waits`);
  }
  assert.deepEqual((await argsOf(p, 'site_dev_task'))[0],
    { vm: 'dev-ada', app: 'api', dir: 'C:\\Users\\ada\\src\\tavrelng', task: 'lint', params: {}, no_restore_point: false });
  await p.evaluate(() => window.__fake.release('site_dev_task', { ok: false, exit_status: 3, error: 'lint found 2 problems\ntavrel dev api --task lint', output: [{ line: 'a.py:1 E501' }] }));
  await p.waitForSelector('[data-key="dev-mig-ng-apply"]:enabled');
  assert.equal((await p.textContent('[data-run="dev-run-api"] [data-result] p')).trim(), 'Check the code failed (code 3).');
  assert.equal((await p.textContent('[data-run="dev-run-api"] .err-text')).trim(), 'lint found 2 problems', 'the command line is removed');
  assert.equal(await p.getAttribute('[data-run="dev-run-api"] details.dev-raw', 'open'), '', 'the output of a failed run is open');
  assert.equal(await p.$('[data-run="dev-run-ng"] [data-result]'), null, 'the other part shows nothing of it');
  await context.close();
});

test('a write asks first; a refused restore point offers to run without one, which leaves no Undo', async () => {
  const refused = { state: 'restore_point_unavailable', reason: 'The VM has no room for a checkpoint.', error: 'x' };
  const cases = [
    { name: 'with a restore point', answers: [{ ok: true, output, restore_point: { id: 'rp-1' } }], undo: true, calls: [false] },
    { name: 'restore point refused, run without', answers: [refused, { ok: true, output }], without: true, undo: false, calls: [false, true],
      error: 'No restore point could be taken, so nothing ran. The VM has no room for a checkpoint.' },
    { name: 'nothing to go back to', answers: [{ state: 'no_restore_point', reason: '' }], undo: false, calls: [false], error: 'There is no restore point to go back to.' },
    { name: 'an unknown refusal', answers: [{ state: 'busy', reason: 'Another task runs.' }], undo: false, calls: [false], error: 'Another task runs.' },
    { name: 'no answer', answers: [null], undo: false, calls: [false], error: 'no command' },
  ];
  for (const c of cases) {
    const more = { site_dev_task: c.answers[0] === null ? undefined : c.answers };
    const { page: p, context } = await develop(tabs(API, MIG, more), { tab: 'database' });
    await p.click('[data-key="dev-task-api-seed"]');
    await p.waitForSelector('[data-ask="dev-task-api-ask-yes"]');
    assert.match(await p.textContent('[data-ask="dev-task-api-ask-yes"]'), /A restore point of the databases is taken first/u, c.name);
    assert.equal(await count(p, 'site_dev_task'), 0, `${c.name}: nothing runs before the answer`);
    await p.click('[data-key="dev-task-api-ask-yes"]');
    await p.waitForFunction(() => window.__fake.count('site_dev_task') === 1);
    if (c.error) {
      await p.waitForSelector('[data-run="dev-run-api"] .errorbox');
      assert.match((await p.textContent('[data-run="dev-run-api"] .err-text')).trim(), new RegExp(c.error.replace(/[.]/gu, '\\.'), 'u'), c.name);
    }
    assert.equal(Boolean(await p.$('[data-offer]')), Boolean(c.without), `${c.name}: the offer`);
    if (c.without) {
      await p.click('[data-key="dev-run-api-without"]');
      await p.waitForSelector('[data-ask="dev-run-api-without-yes"]');
      assert.match(await p.textContent('[data-ask="dev-run-api-without-yes"]'), /cannot be undone from here/u, c.name);
      await p.click('[data-key="dev-run-api-without-yes"]');
      await p.waitForSelector('[data-run="dev-run-api"] [data-result="ok"]');
    }
    if (c.undo) await p.waitForSelector('[data-undo] [data-key="dev-run-api-undo"]');
    assert.equal(Boolean(await p.$('[data-undo]')), c.undo, `${c.name}: Undo`);
    assert.deepEqual((await argsOf(p, 'site_dev_task')).map((x) => x.no_restore_point), c.calls, c.name);
    await context.close();
  }
});

test('a task button reads the page\'s words for the task, else its description, else its name', async () => {
  // Without `current`, a service's `history` is a task button like any other.
  const rows = [
    { task: { name: 'history', service: 'api' }, label: 'History' },
    { task: { name: 'migrate', service: 'api', db: 'write', description: 'alembic upgrade head' }, label: 'Apply migrations' },
    { task: { name: 'lint', service: 'api', description: 'Check the code' }, label: 'Check the code' },
    { task: { name: 'fmt', service: 'api' }, label: 'fmt' },
  ];
  const { page: p, context } = await develop(tabs(rows.map((r) => r.task)), { tab: 'database' });
  await p.waitForSelector('[data-key="dev-task-api-fmt"]');
  const got = await p.$$eval('[data-service-tasks="api"] [data-key^="dev-task-api-"]', (els) => els.map((e) => e.textContent.trim()));
  assert.deepEqual(got, rows.map((r) => r.label));
  await context.close();
});

test('migrations: Apply asks with the list, Undo puts the databases back and names them, and both read the migrations again', async () => {
  const more = {
    site_dev_task: { ok: true, output, restore_point: { id: 'rp-7', taken: '2027-01-15T09:00:00Z' } },
    site_dev_task_undo: { ok: true, restored: { databases: ['ng', 'ng_audit'] } },
  };
  const { page: p, context } = await develop(tabs(NG_TASKS, MIG, more), { tab: 'database' });
  await p.waitForSelector('[data-mig="current"]');
  assert.equal((await p.textContent('[data-mig="current"] code')).trim(), 'r003 · step 3 · 2027-01-10');
  assert.equal((await p.textContent('[data-mig="current"] .chip')).trim(), '2 to apply');
  const reads = await count(p, 'site_dev_migrations');
  await p.click('[data-key="dev-mig-ng-apply"]');
  await p.waitForSelector('[data-ask="dev-mig-ng-ask-yes"]');
  assert.deepEqual(await p.$$eval('[data-ask="dev-mig-ng-ask-yes"] li', (els) => els.map((e) => e.textContent.trim())), ['r004 · step 4 · 2027-01-10', 'r005 · step 5 · 2027-01-10']);
  await p.click('[data-key="dev-mig-ng-ask-yes"]');
  await p.waitForSelector('[data-key="dev-run-ng-undo"]');
  await p.waitForFunction((n) => window.__fake.count('site_dev_migrations') === n + 1, reads);
  assert.equal((await argsOf(p, 'site_dev_task'))[0].task, 'migrate');

  await p.click('[data-key="dev-run-ng-undo"]');
  await p.waitForSelector('[data-ask="dev-run-ng-undo-yes"]');
  assert.equal(await p.evaluate(() => document.activeElement?.dataset.key), 'dev-run-ng-undo-yes-no', 'Change nothing has the focus');
  assert.equal((await p.textContent('[data-key="dev-run-ng-undo-yes-no"]')).trim(), 'Change nothing');
  await p.click('[data-key="dev-run-ng-undo-yes"]');
  await p.waitForSelector('[data-restored]');
  assert.equal((await p.textContent('[data-restored]')).trim(), 'The databases were put back: ng, ng_audit.');
  assert.deepEqual((await argsOf(p, 'site_dev_task_undo'))[0], { vm: 'dev-ada', app: 'ng', dir: 'C:\\Users\\ada\\src\\tavrelng', restore_point: 'rp-7' });
  assert.equal(await p.$('[data-undo]'), null, 'Undo is gone');
  await p.waitForFunction((n) => window.__fake.count('site_dev_migrations') === n + 2, reads);
  await context.close();
});

test('a folder typed is read once, half a second after the last key; without a folder nothing can run', async () => {
  const { page: p, context } = await develop(tabs(NG_TASKS, MIG, {}, { dir: null }), { tab: 'database' });
  await p.waitForSelector('[data-note="select-folder"]');
  assert.ok(await p.isDisabled('[data-key="dev-mig-ng-reread"]'));
  assert.ok(await p.isDisabled('[data-key="dev-mig-ng-create"]'));
  assert.equal(await count(p, 'site_dev_migrations'), 0);
  // The page's time stands still: each key is 100 ms after the one before, whatever the load.
  await p.clock.pauseAt((at + 60) * 1000);
  for (const typed of ['C', 'C:', 'C:\\', 'C:\\src', 'C:\\src\\ng']) {
    await p.fill('[data-key="dev-dir"]', typed);
    await p.clock.runFor(100);
  }
  await p.clock.runFor(350);
  assert.equal(await count(p, 'site_dev_migrations'), 0, 'not before half a second');
  await p.clock.runFor(100);
  await p.waitForFunction(() => window.__fake.count('site_dev_migrations') === 1);
  await p.clock.resume();
  await p.waitForSelector('[data-mig="current"]');
  await p.click('[data-key="dev-mig-ng-reread"]');
  await p.waitForFunction(() => window.__fake.count('site_dev_migrations') === 2);
  assert.deepEqual((await argsOf(p, 'site_dev_migrations')).map((x) => x.dir), ['C:\\src\\ng', 'C:\\src\\ng'], 'only the whole folder is read');
  await context.close();
});

test('the state line, its fixes and the Database badge, by what the migrations answer', async () => {
  const unknown = (reason, over = {}) => ({ ...MIG, pending: [], current_known: false, current: null, current_reason: reason,
    current_cause: 'Login failed for user \'ada\'.\ntavrel vm db dev-ada --json', current_output: [{ line: 'E: login' }], ...over });
  const cases = [
    { name: 'up to date', mig: { ...MIG, pending: [] }, line: /Current migration: r003/u, badge: 0 },
    { name: 'pending', mig: MIG, line: /2 to apply/u, badge: 1 },
    { name: 'none applied', mig: { ...MIG, current: null, pending: [] }, line: /No migration was applied yet/u, badge: 0 },
    { name: 'login failed', mig: unknown('login_failed'), line: /the database refused your login/u, fix: /renews your SQL password; then read the migrations of ng/u, badge: 1 },
    { name: 'driver, by a component', mig: unknown('odbc_driver_missing', { current_driver: 'ODBC Driver 17 for SQL Server', current_install: { component: 'msodbcsql' } }),
      line: /the ODBC Driver 17 for SQL Server is not installed/u, fix: /Install the msodbcsql component/u, badge: 1 },
    { name: 'driver, by commands', mig: unknown('odbc_driver_missing', { current_install: { package: 'msodbcsql18', commands: ['sudo apt-get install msodbcsql18'] } }),
      line: /the ODBC Driver 18 for SQL Server is not installed/u, fix: /Install msodbcsql18 with these commands/u, badge: 1 },
    { name: 'driver, by Microsoft\'s page', mig: unknown('odbc_driver_missing', { current_install: { url: 'https://go.microsoft.com/fwlink/?linkid=2249004' } }),
      line: /is not installed/u, fix: /Install Microsoft’s ODBC driver/u, opens: 'https://go.microsoft.com/fwlink/?linkid=2249004', badge: 1 },
    { name: 'another reason', mig: unknown('timeout'), line: /The current migration is unknown\./u, fix: /what ng printed/u, badge: 1 },
    { name: 'not read', mig: null, line: /The migrations could not be read/u, badge: 1 },
  ];
  for (const c of cases) {
    const { page: p, context } = await develop(tabs(NG_TASKS, c.mig), { tab: 'checks' });
    await p.waitForSelector('[data-migrations="ng"] [data-mig]:not([data-mig="loading"])', { state: 'attached' });
    assert.match(await p.textContent('[data-migrations="ng"] [data-mig]'), c.line, c.name);
    const badge = await p.$eval('.dev-tabs [data-tab="database"]', (e) => (e.querySelector('.badge') ? Number.parseInt(e.querySelector('.badge').firstChild.textContent, 10) : 0));
    assert.equal(badge, c.badge, `${c.name}: the badge, read while the tab is hidden`);
    if (c.fix) {
      assert.match(await p.textContent('[data-migrations="ng"] [data-fix]'), c.fix, c.name);
      assert.doesNotMatch(await p.textContent('[data-migrations="ng"]'), /tavrel vm db/u, `${c.name}: no command line in the cause`);
    }
    if (c.opens) {
      await p.click('.dev-tabs [data-tab="database"]');
      await p.click('[data-key="dev-mig-driver-ng"]');
      assert.deepEqual((await argsOf(p, 'open_url')).map((x) => x.url), [c.opens], c.name);
    }
    await context.close();
  }
});

test('the history shows ten of 25 until all are asked; Go back one migration names the revision it returns to', async () => {
  const history = Array.from({ length: 25 }, (_, i) => rev(25 - i));
  const cases = [
    { name: 'a parent', mig: { ...MIG, current: rev(25), pending: [], history }, body: 'The database goes back from r025 to r024.' },
    { name: 'the first revision', mig: { ...MIG, current: rev(1), pending: [], history: [rev(1)] }, body: 'The database goes back from r001 to before any migration.' },
    { name: 'not in the history', mig: { ...MIG, current: rev(9), pending: [], history: [rev(1)] }, body: /r009 is not in the history/u },
  ];
  for (const c of cases) {
    const { page: p, context } = await develop(tabs(NG_TASKS, c.mig), { tab: 'database' });
    await p.waitForSelector('[data-mig="current"]');
    if (c.mig.history.length === 25) {
      await p.click('[data-key="dev-mig-ng-history"]');
      assert.equal(await p.$$eval('[data-timeline] li', (els) => els.length), 10);
      assert.equal((await p.textContent('[data-key="dev-mig-ng-all"]')).trim(), 'Show all 25');
      await p.click('[data-key="dev-mig-ng-all"]');
      assert.equal(await p.$$eval('[data-timeline] li', (els) => els.length), 25);
      assert.equal((await p.textContent('[data-key="dev-mig-ng-all"]')).trim(), 'Show fewer');
    }
    await p.click('.dev-more > summary');
    await p.click('[data-key="dev-mig-ng-downgrade"]');
    await p.waitForSelector('[data-ask="dev-mig-ng-downgrade-yes"]');
    const body = (await p.textContent('[data-ask="dev-mig-ng-downgrade-yes"] span')).trim();
    if (c.body instanceof RegExp) assert.match(body, c.body, c.name);
    else assert.equal(body, c.body, c.name);
    await p.click('[data-key="dev-mig-ng-downgrade-yes"]');
    await p.waitForFunction(() => window.__fake.count('site_dev_task') === 1);
    assert.equal((await argsOf(p, 'site_dev_task'))[0].task, 'downgrade', c.name);
    await context.close();
  }
});

test('a new revision opens in the editor only as a file of the checkout', async () => {
  const links = [
    { path: 'migrations/versions/0a1_add users.py', dir: 'C:\\Users\\ada\\src\\ng\\', want: 'vscode://file/C:/Users/ada/src/ng/migrations/versions/0a1_add%20users.py' },
    { path: 'C:\\src\\ng\\m\\v.py', dir: 'C:\\x', want: 'vscode://file/C:/src/ng/m/v.py' },
    { path: '/home/ada/ng/m/v.py', dir: '/home/ada/ng', want: 'vscode://file/home/ada/ng/m/v.py' },
    // A "#" or "?" in a folder's name stays part of the path, not a fragment or a query of the link.
    { path: 'm/v.py', dir: 'C:\\src\\c#\\what?', want: 'vscode://file/C:/src/c%23/what%3F/m/v.py' },
    { path: '/home/ada/100%/v.py', dir: '/x', want: 'vscode://file/home/ada/100%25/v.py' },
    { path: 'https://evil.example/v.py', dir: 'C:\\x', want: null },
    { path: 'javascript:alert(1)', dir: 'C:\\x', want: null },
    { path: 'm/v.py\n--install-extension evil', dir: 'C:\\x', want: null },
    { path: '', dir: 'C:\\x', want: null },
  ];
  const { page: p, context } = await develop(tabs(NG_TASKS, MIG, {
    site_dev_task: [{ ok: true, output, generated: ['migrations/versions/0a1_add_users.py'] }, { ok: true, output, generated: ['https://evil.example/v.py'] }],
  }), { tab: 'database' });
  const got = await p.evaluate(async (cases) => {
    const m = await import('/site-dev-migrations.js');
    return cases.map((c) => m.editorFileLink(c.path, c.dir));
  }, links);
  assert.deepEqual(got, links.map((c) => c.want));

  await p.waitForSelector('[data-key="dev-mig-ng-create"]');
  assert.ok(await p.isDisabled('[data-key="dev-mig-ng-create"]'), 'a message is required');
  assert.match(await p.textContent('[data-revision]'), /written from the changes of your models/u);
  await p.fill('[data-key="dev-mig-ng-create-message"]', '  add users ');
  await p.click('[data-key="dev-mig-ng-create"]');
  await p.waitForSelector('[data-key="dev-mig-ng-open-editor"]');
  assert.deepEqual((await argsOf(p, 'site_dev_task'))[0].params, { message: 'add users' });
  await p.click('[data-key="dev-mig-ng-open-editor"]');
  assert.deepEqual((await argsOf(p, 'open_url')).map((x) => x.url), ['vscode://file/C:/Users/ada/src/tavrelng/migrations/versions/0a1_add_users.py']);

  await p.fill('[data-key="dev-mig-ng-create-message"]', 'again');
  await p.click('[data-key="dev-mig-ng-create"]');
  await p.waitForFunction(() => document.querySelector('[data-generated] code')?.textContent === 'https://evil.example/v.py');
  assert.equal(await p.$('[data-key="dev-mig-ng-open-editor"]'), null, 'another scheme opens nothing');
  assert.equal((await argsOf(p, 'open_url')).length, 1);
  await context.close();
});

test('markup in names is drawn as text; screenshots of the Database tab with tasks and migrations', async () => {
  const evil = '<img src=x onerror=window.__pwned=1>';
  {
    const tasks = [{ name: 'seed', service: evil, description: evil, db: 'write' }, { name: 'lint', service: 'api' }];
    const { page: p, context, errors } = await develop(tabs(tasks, { ...MIG, current: rev(3, { message: evil }) }), { tab: 'database' });
    await p.waitForSelector('[data-service-tasks] h4');
    assert.match(await p.textContent('[data-dev-tasks]'), /<img src=x onerror/u);
    await p.click('[data-key="dev-regenerate-open"]');
    assert.equal(await p.$('[data-dev-tasks] img'), null);
    assert.equal(await p.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    await context.close();
  }
  for (const lang of ['en', 'fr']) {
    for (const [dark, width] of [[false, 1040], [true, 1040], [false, 800]]) {
      const { page: p, context, errors } = await develop(tabs([...NG_TASKS, ...API], MIG, {}, {}, lang), { tab: 'database', dark, width });
      await p.waitForSelector('[data-mig="current"]');
      await p.click('[data-key="dev-mig-ng-history"]');
      await screenshot(p, `develop-database-${lang}-${dark ? 'dark' : 'light'}${width === 800 ? '-800' : ''}`);
      assert.deepEqual(errors, [], lang);
      await context.close();
    }
  }
});

test('a restore of the site in another process turns the tasks off, and the door\'s refusal at the act is said', async () => {
  const restore = { kind: 'vm_restore', args: { name: 'dev-ada' } };
  const refused = { ok: false, busy: restore };
  const { page: p, context } = await develop(tabs(API, MIG, { task_refusals: { site_dev_task: restore }, site_dev_task: refused }), { tab: 'database' });
  await p.waitForSelector('[data-service-tasks="api"] [data-key="dev-task-api-lint"]');
  // No task of this panel runs: the session's door alone says the site is busy.
  await p.waitForSelector('[data-key="dev-task-api-lint"]:disabled');
  await p.evaluate(() => window.__fake.emit('refusals', {}));
  await p.waitForSelector('[data-key="dev-task-api-lint"]:enabled');
  // Another process took the VM between the word and the press: the door refuses the run itself.
  await p.click('[data-key="dev-task-api-lint"]');
  await p.waitForSelector('[data-run="dev-run-api"] .err-text');
  assert.equal((await p.textContent('[data-run="dev-run-api"] .err-text')).trim(), 'Your site is busy: Restoring the databases');
  assert.equal(await p.$('[data-run="dev-run-api"] [data-result]'), null, 'no result of a run that did not happen');
  await p.evaluate((x) => window.__fake.emit('refusals', { site_dev_task: x }), restore);
  await p.waitForSelector('[data-key="dev-task-api-lint"]:disabled');
  await screenshot(p, 'site-dev-tasks-door-busy');
  await context.close();
});
