// Load backups in Chromium: paths from the window's drag and drop, the picker and typed text; one
// read at a time for the current list; the proposal's rows, renames and refusals; Restore's maps;
// and what follows a restore.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels } from './harness.mjs';
import { usable } from './fixtures.mjs';

const openPanel = panels();

const at = 1893456000;
const vm = { name: 'dev-ada', state: 'Running', running: true, enrolled: true, config: {}, apps: [] };
const site = (over = {}) => usable({ task_start: { id: 'read1' }, site_state: { vms: [vm], reboot_pending: false },
  site_lines: { available: true, apps: [] }, ...over }, 'en', { tab: 'site', caps: { vm_restore: true } });
const text = (s) => s.replace(/[\u2068\u2069]/gu, '').replace(/\s+/gu, ' ').trim();
const drop = (page, type, paths) => page.evaluate(([ty, p]) => window.__fake.emit('file-drop', { type: ty, paths: p }), [type, paths]);
const readArgs = async (page) => (await calls(page)).filter((x) => x.cmd === 'task_start' && x.args.kind === 'vm_restore_read').map((x) => x.args.args.files);
const ended = (id, kind, result, state = 'done') => ({ id, kind, state, started: at, ended: at + 1, args: { name: 'dev-ada' }, steps: [], result });

async function openRestore(page) {
  await page.click('.vm [role="tab"][data-tab="data"]');
  await page.click('[data-key="load-backups"]');
  await page.waitForSelector('[data-subpage="restore"]');
  // A drop sent before the page listens would be lost.
  await page.waitForFunction(() => window.__fake.listening('file-drop') > 0);
}

test('paths added: dropped (a leave before the drop cancels nothing), picked and typed; refusals by base name', async () => {
  const { page, context } = await openPanel(site({ site_pick_baks: { files: ['C:\\dumps\\crm.BAK', 'C:\\dumps\\notes.txt'] } }));
  await openRestore(page);
  const cases = [
    { name: 'drag over the window marks the zone', step: () => drop(page, 'enter', []), zone: 'over', reads: [] },
    { name: 'a leave before the drop', step: () => drop(page, 'leave', []), zone: 'idle', reads: [] },
    { name: 'the drop', step: () => drop(page, 'drop', ['/home/ada/a.bak', ' ', '/home/ada/readme.md']), zone: 'idle',
      reads: [['/home/ada/a.bak']], note: 'Not a .bak or .zip backup: readme.md' },
  ];
  for (const c of cases) {
    await c.step();
    await page.waitForSelector(`[data-drop="${c.zone}"]`);
    await page.waitForFunction((n) => window.__fake.calls.filter((x) => x.cmd === 'task_start').length === n, c.reads.length);
    assert.deepEqual(await readArgs(page), c.reads, c.name);
    if (c.note) assert.equal(text(await page.$eval('[data-note="restore"]', (e) => e.textContent)), c.note, c.name);
  }
  // The read runs (the picker waits for it): a list changed meanwhile waits for its end, then the whole list is read.
  await page.evaluate(() => window.__fake.emit('task', { id: 'read1', kind: 'vm_restore_read', state: 'running', started: 1, args: { name: 'dev-ada' }, steps: [] }));
  assert.equal(await page.$eval('[data-key="restore-pick"]', (b) => b.disabled), true);
  await page.fill('[data-key="restore-manual"]', '  /srv/b.zip ');
  await page.press('[data-key="restore-manual"]', 'Enter');
  await drop(page, 'drop', ['C:\\dumps\\crm.BAK']);
  await drop(page, 'drop', ['C:\\dumps\\crm.BAK']);
  assert.deepEqual(await readArgs(page), [['/home/ada/a.bak']]);
  await page.evaluate(() => window.__fake.set('task_start', { id: 'read2' }));
  await page.evaluate(() => window.__fake.emit('task', { id: 'read1', kind: 'vm_restore_read', state: 'done', started: 1, ended: 2, args: { name: 'dev-ada' }, steps: [],
    result: { plan: [] } }));
  await page.waitForFunction(() => window.__fake.calls.filter((x) => x.cmd === 'task_start').length === 2);
  assert.deepEqual(await readArgs(page), [['/home/ada/a.bak'], ['/home/ada/a.bak', '/srv/b.zip', 'C:\\dumps\\crm.BAK']]);
  // The picker gives a listed backup again and a text file: the list stays, nothing is read again.
  await page.evaluate(() => window.__fake.emit('task', { id: 'read2', kind: 'vm_restore_read', state: 'done', started: 3, ended: 4, args: { name: 'dev-ada' }, steps: [],
    result: { plan: [] } }));
  await page.click('[data-key="restore-pick"]');
  await page.waitForFunction(() => window.__fake.count('site_pick_baks') === 1);
  await page.waitForSelector('[data-note="restore"]');
  assert.equal(text(await page.$eval('[data-note="restore"]', (e) => e.textContent)), 'Not a .bak or .zip backup: notes.txt');
  assert.equal(await page.evaluate(() => window.__fake.count('task_start')), 2);
  assert.equal(await page.$eval('[data-key="restore-add"]', (b) => b.disabled), true);
  await context.close();
});

const PLAN = {
  plan: [
    { file: 'crm.bak', path: '/in/crm.bak', database: 'crm', size_bytes: 2.5e9, header: { database: 'CRM_PROD', sql_server: '2019' } },
    { file: 'hr.bak', path: '/in/both.zip', database: 'hr', header: {} },
    { file: 'pay.bak', path: '/in/both.zip', database: 'pay', header: {} },
    { file: 'new <img src=x onerror=alert(1)>.bak', path: '/in/x.bak', database: 'fresh', header: {} },
  ],
  existing: ['CRM', 'hr'], server: { sql_server: '2019' }, services: ['api', 'ng'], restore_point: { will_take: true },
};

test('the proposal: what each backup does, renames in maps, and removing a .bak of a .zip removes the archive', async () => {
  const { page, context } = await openPanel(site({ task_start: [{ id: 'read1' }, { id: 'read2' }, { id: 'rs1' }] }));
  await openRestore(page);
  await drop(page, 'drop', ['/in/crm.bak', '/in/both.zip', '/in/x.bak']);
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  await page.evaluate((r) => window.__fake.emit('task', { id: 'read1', kind: 'vm_restore_read', state: 'done', started: 1, ended: 2, args: { name: 'dev-ada' },
    steps: [], result: r }), PLAN);
  await page.waitForSelector('.restore-row');
  const chips = () => page.$$eval('.restore-row', (els) => els.map((e) => [e.dataset.file, e.querySelector('.chip').textContent.replace(/[\u2068\u2069]/gu, '')]));
  const cases = [
    { name: 'as proposed', want: [['crm.bak', 'Replaces crm: its current data is lost (a restore point is kept)'],
      ['hr.bak', 'Replaces hr: its current data is lost (a restore point is kept)'], ['pay.bak', 'New database pay'],
      ['new <img src=x onerror=alert(1)>.bak', 'New database fresh']], enabled: true },
    { name: 'a name starting with a digit', file: 'pay.bak', type: '9pay', want: [['pay.bak', 'Letters, digits, _ and - only, not starting with a digit']], enabled: false },
    { name: 'renamed', file: 'pay.bak', type: 'payroll', want: [['pay.bak', 'New database payroll']], enabled: true },
  ];
  for (const c of cases) {
    if (c.file) await page.fill(`.restore-row[data-file="${c.file}"] input`, c.type);
    const got = await chips();
    for (const w of c.want) assert.deepEqual(got.find((g) => g[0] === w[0]), w, c.name);
    assert.equal(await page.$eval('[data-key="restore-confirm"]', (b) => b.disabled), !c.enabled, c.name);
  }
  assert.equal(await page.$('.restore-plan img'), null);
  assert.match(text(await page.$eval('[data-key="restore-confirm"]', (b) => b.textContent)), /^Restore 4 backups$/u);
  await page.click('[data-key="restore-confirm"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 2);
  assert.deepEqual((await calls(page)).filter((x) => x.cmd === 'task_start')[1].args, { kind: 'vm_restore',
    args: { name: 'dev-ada', files: ['/in/crm.bak', '/in/both.zip', '/in/x.bak'], maps: ['pay.bak=payroll'] } });
  await context.close();

  const second = await openPanel(site({ task_start: [{ id: 'read1' }, { id: 'read2' }] }));
  await openRestore(second.page);
  await drop(second.page, 'drop', ['/in/crm.bak', '/in/both.zip', '/in/x.bak']);
  await second.page.waitForFunction(() => window.__fake.count('task_start') === 1);
  await second.page.evaluate((r) => window.__fake.emit('task', { id: 'read1', kind: 'vm_restore_read', state: 'done', started: 1, ended: 2, args: { name: 'dev-ada' },
    steps: [], result: r }), PLAN);
  await second.page.click('.restore-row[data-file="hr.bak"] button');
  await second.page.waitForFunction(() => window.__fake.count('task_start') === 2);
  assert.deepEqual((await readArgs(second.page))[1], ['/in/crm.bak', '/in/x.bak']);
  await second.context.close();
});

test('refusals in words, a failed read with Retry, and what follows a restore', async () => {
  const refused = { ...PLAN, plan: [{ ...PLAN.plan[0], refused: { code: 'newer_version' }, header: { sql_server: '2022' } },
    { ...PLAN.plan[2], refused: { code: 'not_full', message: 'differential\ntavrel vm restore --full' } }] };
  const { page, context } = await openPanel(site({ task_start: [{ id: 'read1' }, { id: 'read2' }] }));
  await openRestore(page);
  await drop(page, 'drop', ['/in/crm.bak']);
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  await page.evaluate(() => window.__fake.emit('task', { id: 'read1', kind: 'vm_restore_read', state: 'failed', started: 1, ended: 2, args: { name: 'dev-ada' },
    steps: [], result: { error: 'the copy stopped' } }));
  await page.waitForSelector('.errorbox');
  assert.match(text(await page.$eval('.errorbox', (e) => e.textContent)), /the copy stopped/u);
  await page.click('.errorbox [data-key="retry"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 2);
  await page.evaluate((r) => window.__fake.emit('task', { id: 'read2', kind: 'vm_restore_read', state: 'done', started: 3, ended: 4, args: { name: 'dev-ada' },
    steps: [], result: r }), refused);
  await page.waitForSelector('.restore-row');
  const rows = await page.$$eval('.restore-row .chip', (els) => els.map((e) => e.textContent.replace(/[\u2068\u2069]/gu, '')));
  assert.deepEqual(rows, ['crm.bak was made by SQL Server 2022; your site has SQL Server 2019, which cannot read it. Ask for a backup made on SQL Server 2019 or older.',
    'pay.bak is not a full backup: differential'], 'refusal words');
  assert.equal(await page.$eval('[data-key="restore-confirm"]', (b) => b.disabled), true);
  await context.close();
});

test('after a restore: what was restored, its warnings behind a fold, and Undo asked once for those databases', async () => {
  const cases = [
    { name: 'done', result: { ok: true, restored: [{ database: 'crm', file: 'crm.bak' }], warnings: ['slow disk'] }, banner: 'Done: the apps of “dev-ada” use the restored data.' },
    { name: 'restored, apps silent', result: { ok: false, restored: [{ database: 'crm', file: 'crm.bak' }] }, banner: 'Restored, but some apps do not answer yet.' },
    { name: 'failed', result: { ok: false, error: 'RESTORE failed\ntavrel vm restore dev-ada' }, failed: 'RESTORE failed' },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(site({ task_start: [{ id: 'read1' }, { id: 'rs1' }, { id: 'un1' }] }));
    await openRestore(page);
    await drop(page, 'drop', ['/in/crm.bak']);
    await page.waitForFunction(() => window.__fake.count('task_start') === 1);
    await page.evaluate((r) => window.__fake.emit('task', { id: 'read1', kind: 'vm_restore_read', state: 'done', started: 1, ended: 2, args: { name: 'dev-ada' },
      steps: [], result: r }), { ...PLAN, plan: [PLAN.plan[0]] });
    await page.click('[data-key="restore-confirm"]');
    await page.waitForFunction(() => window.__fake.count('task_start') === 2);
    await page.evaluate((r) => window.__fake.emit('task', { id: 'rs1', kind: 'vm_restore', state: r.ok === false && !r.restored ? 'failed' : 'done',
      started: 3, ended: 4, args: { name: 'dev-ada' }, steps: [], result: r }), c.result);
    await page.waitForSelector('[data-key="restore-undo"]');
    const after = text(await page.$eval('[data-after]', (e) => e.textContent));
    if (c.banner) assert.ok(after.startsWith(c.banner), `${c.name}: ${after}`);
    if (c.failed) assert.ok(after.includes(c.failed) && !after.includes('tavrel'), `${c.name}: ${after}`);
    assert.equal(await page.$('[data-subpage="restore"] [data-drop]'), null, c.name);
    if (!c.failed) {
      await page.click('[data-key="restore-undo"]');
      await page.waitForSelector('dialog[open]');
      await page.click('[data-key="restore-undo-confirm-yes"]');
      await page.waitForFunction(() => window.__fake.count('task_start') === 3);
      assert.deepEqual((await calls(page)).filter((x) => x.cmd === 'task_start')[2].args, { kind: 'vm_restore_undo', args: { name: 'dev-ada', databases: ['crm'] } }, c.name);
      await page.evaluate(() => window.__fake.emit('task', { id: 'un1', kind: 'vm_restore_undo', state: 'done', started: 5, ended: 6, args: { name: 'dev-ada' }, steps: [], result: { ok: true } }));
      await page.waitForSelector('[data-after="undone"]');
    }
    await context.close();
  }
});

test('sizes of backups count in 1024s, from bytes up to TB, whole from 10 and in bytes, else with one decimal', async () => {
  const { page, context } = await openPanel(site());
  const cases = [
    [512, '512 B'], [1536, '1.5 KB'], [10240, '10 KB'], [1048575, '1024 KB'], [2.5e9, '2.3 GB'], [5 * 1024 ** 5, '5120 TB'],
    [0, ''], [-1, ''], ['x', ''], [null, ''],
  ];
  const got = await page.evaluate(async (list) => {
    const { formatBytes } = await import('/site-restore.js');
    return list.map(([n]) => formatBytes(n));
  }, cases);
  cases.forEach(([n, want], i) => assert.equal(got[i], want, String(n)));
  // A row of the proposal says its size so.
  await openRestore(page);
  await drop(page, 'drop', ['/in/crm.bak']);
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  await page.evaluate((r) => window.__fake.emit('task', { id: 'read1', kind: 'vm_restore_read', state: 'done', started: 1, ended: 2, args: { name: 'dev-ada' },
    steps: [], result: r }), { plan: [{ file: 'crm.bak', path: '/in/crm.bak', database: 'crm', size_bytes: 2.5e9 }], existing: [], server: {} });
  await page.waitForSelector('.restore-row');
  assert.match(text(await page.textContent('.restore-row')), /2\.3 GB/u);
  await context.close();
});
