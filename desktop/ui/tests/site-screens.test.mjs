// Screenshots of My site's tabs and pages for review: en and fr, light and dark, wide and narrow.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { panels, screenshot, stringsAnswer } from './harness.mjs';
import { usable } from './fixtures.mjs';

const openPanel = panels();

const build = (version, over = {}) => ({ version, age_seconds: 5400, newer: false, ...over });
const vm = { name: 'dev-ada', state: 'Running', running: true, cpus: 4, memory_mib: 8192, enrolled: true, config: {}, url: 'https://dev-ada.lab.example',
  sign_in: 'syn.operator', site_users: [{ login: 'syn.operator', roles: ['admin'] }],
  apps: [{ id: 'ng', name: 'NG', current: '2.4.1', desired: 'next' }, { id: 'ng-api', name: 'NG API', current: '2.4.1', desired: 'next' },
    { id: 'kiosk', name: 'Kiosk', current: '1.0', desired: 'release' }, { id: 'proxy', name: 'Proxy', current: '0.9', desired: 'next' }],
  products: [{ id: 'ng', name: 'Tavrel NG', url: 'https://ng.example', members: ['ng', 'ng-api'], users: [{ login: 'syn.user', roles: [{ role: 'reader', instance: '/p/a' }] }] },
    { id: 'kiosk', name: 'Kiosk', members: ['kiosk'], sign_in: 'device' }],
  platform: ['proxy'] };
const LINES = { available: true, enrolled: true, rollback: { possible: true },
  apps: ['ng', 'ng-api', 'kiosk', 'proxy'].map((app) => ({ app, lines: { next: build('2.5.0', { newer: app.startsWith('ng') }), release: build('2.4.1') }, running: { line: app === 'kiosk' ? 'release' : 'next' } })) };
const READ = { plan: [{ file: 'crm.bak', path: '/in/crm.bak', database: 'crm', size_bytes: 2.5e9, header: { database: 'CRM_PROD', sql_server: '2019' } },
  { file: 'new.bak', path: '/in/new.bak', database: 'fresh', header: {} }], existing: ['crm'], server: { sql_server: '2019' }, services: ['api'], restore_point: { will_take: true } };
const DBS = { ok: true, access: { open: true }, databases: [{ name: 'crm', state: 'ONLINE', size_mb: 120, group: { id: 'ng', name: 'Tavrel NG' } },
  { name: 'scratch', state: 'ONLINE' }] };
const fixtures = (lang) => usable({ strings: stringsAnswer(lang), task_start: { id: 'read1' }, site_state: { vms: [vm], reboot_pending: false }, site_lines: LINES,
  site_db_list: DBS, site_db_login: { ok: true, host: '172.31.250.10', port: 1433, user: 'ada', tools: ['ssms'] },
  site_db_tables: { tables: [{ schema: 'dbo', name: 'orders', rows: 250 }] },
  site_db_rows: { columns: [{ name: 'id', pk: true }, { name: 'name' }], rows: [[1, 'first'], [2, null]], truncated: false },
  settings_get: { settings: { favourite_apps: ['kiosk'] } } }, lang, { tab: 'site', caps: { vm_db: true, vm_restore: true, vm_rm: true, vm_prune: true } });

const tab = (id) => async (page) => page.click(`.vm [role="tab"][data-tab="${id}"]`);
const SHOTS = [
  { name: 'site-tab-apps', go: async (page) => { await page.waitForSelector('.app-table'); await page.click('[data-key="more-ng"]'); } },
  { name: 'site-tab-data', go: tab('data') },
  { name: 'site-tab-access', go: tab('access') },
  { name: 'site-tab-maintenance', go: tab('maintenance') },
  { name: 'site-restore-proposal', go: async (page) => {
    await tab('data')(page);
    await page.click('[data-key="load-backups"]');
    await page.waitForFunction(() => window.__fake.listening('file-drop') > 0);
    await page.evaluate(() => window.__fake.emit('file-drop', { type: 'drop', paths: ['/in/crm.bak', '/in/new.bak'] }));
    await page.waitForFunction(() => window.__fake.count('task_start') === 1);
    await page.evaluate((r) => window.__fake.emit('task', { id: 'read1', kind: 'vm_restore_read', state: 'done', started: 1, ended: 2, args: { name: 'dev-ada' }, steps: [], result: r }), READ);
    await page.waitForSelector('.restore-row');
  } },
  { name: 'site-databases', go: async (page) => { await tab('data')(page); await page.click('[data-key="site-dbs-open"]'); await page.waitForSelector('.db-group'); } },
  { name: 'site-table-rows', go: async (page) => {
    await tab('data')(page);
    await page.click('[data-key="site-dbs-open"]');
    await page.click('[data-key="site-db-open-crm"]');
    await page.click('[data-key="rows-dbo.orders"]');
    await page.waitForSelector('.db-rows');
  } },
  { name: 'site-delete', go: async (page) => { await tab('maintenance')(page); await page.click('[data-key="remove"]'); await page.waitForSelector('[data-subpage="remove"]'); } },
];

test('screenshots of My site\'s tabs and pages for review', async () => {
  for (const shot of SHOTS) {
    for (const lang of ['en', 'fr']) {
      for (const dark of [false, true]) {
        for (const width of [1040, 800]) {
          const { page, context, errors } = await openPanel(fixtures(lang), { width, dark, locale: lang === 'fr' ? 'fr-FR' : 'en-US' });
          await page.waitForSelector('.vm [role="tab"]');
          await shot.go(page);
          await page.evaluate(() => document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))));
          await screenshot(page, `${shot.name}-${lang}-${dark ? 'dark' : 'light'}-${width}`);
          assert.deepEqual(errors.filter((e) => !e.includes('404')), [], shot.name);
          await context.close();
        }
      }
    }
  }
});
