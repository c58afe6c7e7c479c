// The site's databases in Chromium: the Data tab's line, the databases page (grouping in the
// language's collation, actions off for a database that is not online, the connection without
// any password, the access switch drawn again after a refusal) and the table viewer's paging.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels } from './harness.mjs';
import { usable } from './fixtures.mjs';

const openPanel = panels();

const vm = (over = {}) => ({ name: 'dev-ada', state: 'Running', running: true, enrolled: true, config: {}, apps: [], ...over });
const LIST = { ok: true, access: { open: false }, databases: [
  { name: 'zeta', state: 'ONLINE', size_mb: 12.4, group: { id: 'ng', name: 'Tavrel NG' } },
  { name: 'Alpha', state: 'ONLINE', group: { id: 'ng', name: 'Tavrel NG' } },
  { name: 'beta', state: 'RESTORING', group: { id: 'ng', name: 'Tavrel NG' } },
  { name: 'loose <img src=x onerror=alert(1)>', state: 'ONLINE' },
  { name: 'crm', state: 'ONLINE', group: { id: 'crm', name: 'CRM' }, restored: { file: 'crm.bak', at: '2027-01-15T09:30:00Z', undo: 'restore' } },
] };
const LOGIN = { ok: true, host: '172.31.250.10', port: 1433, user: 'ada', tools: ['ssms', 'dbeaver'] };
const site = (over = {}, v = vm()) => usable({ task_start: { id: 't1' }, site_state: { vms: [v], reboot_pending: false },
  site_lines: { available: true, apps: [] }, site_db_list: LIST, site_db_login: LOGIN, copy_text: {}, ...over }, 'en',
{ tab: 'site', caps: { vm_db: true, vm_restore: true } });
const text = (s) => s.replace(/[\u2068\u2069]/gu, '').replace(/\s+/gu, ' ').trim();

async function openDbs(page) {
  await page.click('.vm [role="tab"][data-tab="data"]');
  await page.click('[data-key="site-dbs-open"]');
  await page.waitForSelector('[data-subpage="dbs"]');
}

test('the Data tab\'s line: off, answered, SQL Server down with Repair, unreadable with Try again', async () => {
  const cases = [
    { name: 'off', vm: vm({ running: false, state: 'Off' }), line: 'Databases: start your site to see them', asked: 0 },
    { name: 'answered', line: 'Databases: 5 · access from this PC: closed', asked: 1 },
    { name: 'access unknown', list: { ok: true, databases: [] }, line: 'Databases: 0 · access from this PC: unknown', asked: 1 },
    { name: 'sql down', list: { ok: false, code: 'sql_down' }, line: 'Databases: SQL Server does not answer', key: 'site-db-repair', asked: 1 },
    { name: 'unreadable', list: { ok: false, code: 'other' }, line: "Your site's databases cannot be read right now.", key: 'site-db-retry', asked: 1 },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(site({ site_db_list: c.list || LIST }, c.vm || vm()));
    await page.click('.vm [role="tab"][data-tab="data"]');
    await page.waitForFunction((l) => document.querySelector('[data-db]')?.textContent.replace(/[\u2068\u2069]/gu, '').includes(l), c.line);
    assert.equal(await page.evaluate(() => window.__fake.count('site_db_list')), c.asked, c.name);
    if (c.key) assert.ok(await page.$(`[data-db="line"] [data-key="${c.key}"]`), c.name);
    await context.close();
  }
});

test('the databases page: groups in collation order, a database not online has its actions off, markup drawn as text', async () => {
  const { page, context } = await openPanel(site());
  await openDbs(page);
  await page.waitForSelector('.db-group');
  const groups = await page.$$eval('.db-group', (els) => els.map((g) => [g.querySelector('h4').textContent, Array.from(g.querySelectorAll('tr[data-db]')).map((r) => r.dataset.db)]));
  assert.deepEqual(groups, [['CRM', ['crm']], ['Tavrel NG', ['Alpha', 'beta', 'zeta']], ['Other databases', ['loose <img src=x onerror=alert(1)>']]]);
  assert.equal(await page.$('.db-list img'), null);
  const off = await page.$$eval('tr[data-db="beta"] [data-key]', (els) => els.map((b) => [b.dataset.key, b.disabled]));
  assert.deepEqual(off, [['site-db-tool-beta', true], ['site-db-copy-beta', true], ['site-db-open-beta', true]]);
  assert.equal(await page.$eval('tr[data-db="beta"] .chip.warn', (e) => e.textContent), 'RESTORING');
  assert.match(text(await page.$eval('[data-restored="crm"]', (e) => e.textContent)), /^Restored from crm\.bak on /u);
  // The connection: facts copied as text, the password only by a task; the tool chosen is used by every row.
  await page.click('[data-key="site-db-copy-server"]');
  await page.waitForFunction(() => window.__fake.count('copy_text') === 1);
  await page.selectOption('[data-key="site-db-tool"]', 'dbeaver');
  await page.selectOption('[data-key="site-db-kind"]', 'jdbc');
  await page.click('[data-key="site-db-tool-zeta"]');
  await page.click('[data-key="site-db-password"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 2);
  const log = await calls(page);
  assert.deepEqual(log.find((x) => x.cmd === 'copy_text').args, { text: '172.31.250.10,1433' });
  assert.deepEqual(log.filter((x) => x.cmd === 'task_start').map((x) => x.args), [
    { kind: 'site_db_open', args: { name: 'dev-ada', database: 'zeta', how: 'dbeaver' } },
    { kind: 'site_db_copy', args: { name: 'dev-ada', database: 'master', string: 'password' } }]);
  assert.match(text(await page.$eval('[data-key="site-db-copy-zeta"]', (b) => b.getAttribute('aria-label'))), /jdbc connection string of zeta/u);
  await context.close();
});

test('no tool found, and the access switch drawn again after a refused change', async () => {
  const { page, context } = await openPanel(site({ site_db_login: { ...LOGIN, tools: [] } }));
  await openDbs(page);
  await page.waitForSelector('.db-connection');
  assert.equal(await page.$('[data-key="site-db-tool"]'), null);
  assert.equal(await page.$('[data-key^="site-db-tool-"]'), null);
  assert.match(text(await page.$eval('.db-connection', (e) => e.textContent)), /No database tool found on this computer/u);
  await page.click('[data-key="site-db-access"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, { kind: 'site_db_access', args: { name: 'dev-ada', open: true } });
  await page.evaluate(() => window.__fake.emit('task', { id: 't1', kind: 'site_db_access', state: 'running', started: 1, args: { name: 'dev-ada', open: true }, steps: [] }));
  await page.waitForSelector('[data-key="site-db-access"][disabled]');
  const asked = await page.evaluate(() => window.__fake.count('site_db_list'));
  await page.evaluate(() => window.__fake.emit('task', { id: 't1', kind: 'site_db_access', state: 'failed', started: 1, ended: 2, args: { name: 'dev-ada', open: true }, steps: [] }));
  await page.waitForFunction((n) => window.__fake.count('site_db_list') === n + 1, asked);
  await page.waitForSelector('[data-key="site-db-access"]:not([disabled])');
  assert.equal(await page.$eval('[data-key="site-db-access"]', (b) => b.checked), false);
  await context.close();
});

test('the access switch shows as a switch beside its words, and each chooser of the connection beside its label', async () => {
  for (const width of [1040, 800]) {
    const { page, context } = await openPanel(site(), { width });
    await openDbs(page);
    await page.waitForSelector('.db-connection');
    const got = await page.evaluate(() => {
      const box = (el) => (el ? el.getBoundingClientRect() : null);
      const access = document.querySelector('.db-access');
      const track = box(access.querySelector('.switch .track'));
      const words = [...access.querySelectorAll('*')].find((e) => e.children.length === 0 && e.textContent.trim() === 'Access from this PC');
      const apart = (sel) => {
        const select = document.querySelector(sel);
        const label = box(select.closest('.fact').querySelector('.label'));
        return Math.round(box(select).left - label.right);
      };
      return { track: track && [Math.round(track.width), Math.round(track.height)], wordsOneLine: words ? box(words).height < 24 : false,
        kindGap: apart('[data-key="site-db-kind"]'), toolGap: apart('[data-key="site-db-tool"]') };
    });
    assert.deepEqual(got.track, [40, 22], `${width}: ${JSON.stringify(got)}`);
    assert.ok(got.wordsOneLine, `${width}: the switch's words on one line: ${JSON.stringify(got)}`);
    assert.ok(got.kindGap >= 8 && got.toolGap >= 8, `${width}: choosers apart from their labels: ${JSON.stringify(got)}`);
    await context.close();
  }
});

test('the table viewer: pages of 100 rows, sorting goes back to the first page, cells as text', async () => {
  const { page, context } = await openPanel(site({ site_db_tables: { tables: [{ schema: 'dbo', name: 'orders', rows: 12500 }, { schema: 'dbo', name: 'empty' }] },
    site_db_rows: { hang: true } }));
  await openDbs(page);
  await page.click('[data-key="site-db-open-zeta"]');
  await page.waitForSelector('tr[data-table="dbo.orders"]');
  assert.deepEqual(await page.$$eval('tr[data-table] td.num', (els) => els.map((e) => e.textContent)), ['12,500', '']);
  await page.click('[data-key="rows-dbo.orders"]');
  const rows = (n, from) => Array.from({ length: n }, (_, i) => [from + i, i === 0 ? null : `r${from + i}`, i === 0 ? { a: 1 } : '']);
  const answer = (n, from, truncated) => page.evaluate(([r, tr]) => window.__fake.release('site_db_rows',
    { columns: [{ name: 'id', pk: true }, { name: 'name' }, { name: 'extra' }], rows: r, truncated: tr }), [rows(n, from), truncated]);
  const steps = [
    { name: 'first page', act: null, n: 100, from: 1, truncated: true, page: { limit: 100, offset: 0 }, showing: 'Rows 1 to 100', next: true, prev: false },
    { name: 'second', act: 'rows-next', n: 100, from: 101, truncated: true, page: { limit: 100, offset: 100 }, showing: 'Rows 101 to 200', next: true, prev: true },
    { name: 'third', act: 'rows-next', n: 50, from: 201, truncated: false, page: { limit: 100, offset: 200 }, showing: 'Rows 201 to 250', next: false, prev: true },
    { name: 'ordered', act: 'sort-name', n: 100, from: 1, truncated: true, page: { limit: 100, offset: 0, order: 'name', dir: 'asc' }, showing: 'Rows 1 to 100', next: true, prev: false },
    { name: 'ordered again', act: 'sort-name', n: 100, from: 1, truncated: true, page: { limit: 100, offset: 0, order: 'name', dir: 'desc' }, showing: 'Rows 1 to 100', next: true, prev: false },
  ];
  for (const s of steps) {
    if (s.act === 'sort-name') await page.click('button[data-col="name"]');
    else if (s.act) await page.click(`[data-key="${s.act}"]`);
    await page.waitForFunction((n) => window.__fake.count('site_db_rows') === n, steps.indexOf(s) + 1);
    assert.deepEqual((await calls(page)).filter((x) => x.cmd === 'site_db_rows').at(-1).args, { vm: 'dev-ada', database: 'zeta', table: 'dbo.orders', page: s.page }, s.name);
    await answer(s.n, s.from, s.truncated);
    await page.waitForFunction((w) => document.querySelector('[data-line="showing"]')?.textContent.replace(/[\u2068\u2069]/gu, '') === w, s.showing);
    assert.equal(await page.$eval('[data-key="rows-next"]', (b) => !b.disabled), s.next, s.name);
    assert.equal(await page.$eval('[data-key="rows-prev"]', (b) => !b.disabled), s.prev, s.name);
  }
  const first = await page.$$eval('.db-rows tbody tr:first-child td', (els) => els.map((e) => e.textContent));
  assert.deepEqual(first, ['1', 'NULL', '{"a":1}']);
  assert.equal(await page.$eval('.db-rows tbody tr:nth-child(2) td:nth-child(3)', (e) => e.textContent), '');
  assert.equal(await page.$eval('th[aria-sort]', (e) => e.getAttribute('aria-sort')), 'descending');
  await context.close();
});
