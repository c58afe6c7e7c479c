// The frame in Chromium: the sidebar against what the program can do, the start-up phases, the
// language the page asks for, and the page's safety under the program's policy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join, sep } from 'node:path';
import { calls, panels, stringsAnswer, uiDir } from './harness.mjs';
import { context, usable } from './fixtures.mjs';

const openPanel = panels();

const navTabs = (page) => page.$$eval('.sidebar button.nav', (els) => els.map((e) => e.dataset.tab));
const groups = (page) => page.$$eval('.sidebar [data-group]', (els) => els.map((e) => e.dataset.group));

test('the sidebar follows the capabilities, the version skew, the admin role and the fleet pages', async () => {
  const cases = [
    { name: 'usable', ctx: {}, tabs: ['overview', 'site', 'components', 'diagnostic', 'tools', 'whatsnew', 'settings'],
      groups: ['mywork', 'pc'], chip: true },
    { name: 'few capabilities', ctx: { caps: { vm: false, report: false, links: false, whats_new: false } },
      tabs: ['overview', 'components', 'settings'], groups: ['pc'], chip: true },
    { name: 'outdated', ctx: { skew: { state: 'outdated', cli: '0.7.0', app: '0.8.0' } }, tabs: ['overview', 'settings'], groups: [], chip: false },
    { name: 'missing', ctx: { skew: { state: 'missing', why: 'not found' } }, tabs: ['overview', 'settings'], groups: [], chip: false },
    { name: 'fleet page, not admin', ctx: { tab: 'today', caps: { sites: true } },
      tabs: ['overview', 'site', 'today', 'environments', 'apps', 'profiles', 'changes', 'components', 'diagnostic', 'tools', 'whatsnew', 'settings'],
      groups: ['mywork', 'operate', 'pc'], chip: true },
    { name: 'fleet page, admin', ctx: { tab: 'sites', caps: { sites: true } }, person: ['admin'],
      tabs: ['overview', 'site', 'today', 'environments', 'apps', 'profiles', 'changes', 'fleet_settings', 'components', 'diagnostic', 'tools', 'whatsnew', 'settings'],
      groups: ['mywork', 'operate', 'pc'], chip: true },
    { name: 'admin off a fleet page', ctx: { caps: { sites: true } }, person: ['admin'],
      tabs: ['overview', 'site', 'components', 'diagnostic', 'tools', 'whatsnew', 'settings'], groups: ['mywork', 'pc'], chip: true },
  ];
  for (const c of cases) {
    const over = c.person ? { profile_person: { signed_in: true, name: 'Ada', username: 'ada', roles: c.person } } : {};
    const { page, context: ctx, errors } = await openPanel(usable(over, 'en', c.ctx));
    await page.waitForSelector('#version:has-text("0.8.0")');
    if (c.person) await page.waitForFunction(() => document.querySelector('#me-role')?.textContent === 'Administrator');
    assert.deepEqual(await navTabs(page), c.tabs, c.name);
    assert.deepEqual(await groups(page), c.groups, c.name);
    assert.equal(await page.$('.sidebar .me') !== null, c.chip, c.name);
    assert.deepEqual(errors.filter((e) => !e.includes('404')), [], c.name);
    await ctx.close();
  }
});

test('an outdated program shows the banner on every page but the Overview, whose update starts the task', async () => {
  const { page, context: ctx } = await openPanel(usable({ task_start: { id: 't1' } }, 'en',
    { skew: { state: 'outdated', cli: '0.7.0', app: '0.8.0' } }));
  await page.waitForSelector('[data-section="status"], .install');
  assert.equal(await page.$('[data-key="banner-update"]'), null);
  await page.click('button.nav[data-tab="settings"]');
  await page.waitForSelector('[data-key="banner-update"]');
  assert.match(await page.textContent('#banner'), /tavrel 0\.7\.0 is older than this app \(0\.8\.0\)/);
  await page.click('[data-key="banner-update"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  const start = (await calls(page)).find((x) => x.cmd === 'task_start');
  assert.deepEqual(start.args, { kind: 'update', args: {} });
  await ctx.close();
});

test('the start-up: a tab the tray names, an unknown one, a program that does not answer and Retry', async () => {
  const { page, context: ctx } = await openPanel(usable({ context: [{ reject: 'tavrel: no answer' }, context({ tab: 'settings' })] }));
  await page.waitForSelector('text=tavrel did not answer.');
  assert.equal(await page.textContent('#title'), 'Tavrel');
  await page.click('[data-key="retry"]');
  await page.waitForSelector('#title:has-text("Settings")');
  const contexts = (await calls(page)).filter((x) => x.cmd === 'context').map((x) => x.args.refresh);
  assert.deepEqual(contexts, [false, true]);
  await page.evaluate(() => window.__fake.emit('tab', 'no-such-tab'));
  await page.waitForSelector('#title:has-text("Overview")');
  await page.evaluate(() => window.__fake.emit('tab', 'tools'));
  await page.waitForSelector('#title:has-text("Tools")');
  const tabs = (await calls(page)).filter((x) => x.cmd === 'panel_tab').map((x) => x.args.tab);
  assert.deepEqual(tabs.slice(-3), ['settings', 'overview', 'tools']);
  await ctx.close();
});

test('the page asks the words in the browser\'s languages and takes the answered one', async () => {
  const cases = [
    { locale: 'fr-CA', lang: 'fr', first: 'fr-CA', title: "Vue d'ensemble" },
    { locale: 'es-ES', lang: 'es', first: 'es-ES', title: 'Resumen' },
    { locale: 'de-DE', lang: 'en', first: 'de-DE', title: 'Overview' },
  ];
  for (const c of cases) {
    const fixtures = usable({ strings: stringsAnswer(c.lang) });
    const { page, context: ctx } = await openPanel(fixtures, { locale: c.locale });
    await page.waitForSelector(`#title:has-text("${c.title}")`);
    const strings = (await calls(page)).find((x) => x.cmd === 'strings');
    assert.equal(strings.args.languages[0], c.first, c.locale);
    assert.equal(await page.evaluate(() => document.documentElement.lang), c.lang, c.locale);
    await ctx.close();
  }
});

// Stands in for a web view that gives fewer languages than Chromium does.
function webViewLanguages({ languages, language }) {
  Object.defineProperty(Navigator.prototype, 'languages', { get: () => languages, configurable: true });
  Object.defineProperty(Navigator.prototype, 'language', { get: () => language, configurable: true });
}

test('without a list of languages the page asks in its one language, and without one in English', async () => {
  const cases = [
    { name: 'a list', view: { languages: ['fr-CA', 'de'], language: 'fr-CA' }, asked: ['fr-CA', 'de'], lang: 'fr' },
    { name: 'an empty list', view: { languages: [], language: 'es-ES' }, asked: ['es-ES'], lang: 'es' },
    { name: 'no list', view: { languages: undefined, language: 'es-MX' }, asked: ['es-MX'], lang: 'es' },
    { name: 'nothing', view: { languages: [], language: '' }, asked: ['en'], lang: 'en' },
  ];
  for (const c of cases) {
    const { page, context: ctx } = await openPanel(usable({ strings: stringsAnswer(c.lang) }), { init: [webViewLanguages, c.view] });
    await page.waitForFunction((l) => document.documentElement.lang === l, c.lang);
    assert.deepEqual((await calls(page)).find((x) => x.cmd === 'strings').args.languages, c.asked, c.name);
    await ctx.close();
  }
});

// Every library file the pages ship, as the page names it.
function vendorFiles() {
  const root = join(uiDir, 'vendor');
  return readdirSync(root, { recursive: true }).filter((f) => f.endsWith('.js')).map((f) => f.split(sep).join('/')).sort();
}

test('under the policy: no inline script, no fetch, no assignment over the frozen prototype, outside text as text', async () => {
  const hostile = '<img src=x onerror="window.__owned=1">dev';
  const site = { vms: [{ name: hostile, running: false, state: 'Off' }], reboot_pending: false };
  const { page, context: ctx, errors } = await openPanel(usable({ site_state: site }));
  await page.waitForSelector('.session h2');
  assert.equal(await page.textContent('.session h2'), hostile);
  assert.equal(await page.$('.session h2 img'), null);
  const probe = await page.evaluate(async (vendor) => {
    const s = document.createElement('script');
    s.textContent = 'window.__inline = true';
    document.head.append(s);
    let fetched = 'allowed';
    try {
      await fetch('/style.css');
    } catch {
      fetched = 'refused';
    }
    let assigned = 'allowed';
    try {
      (() => {
        'use strict';
        const o = {};
        o.toString = () => 'x';
      })();
    } catch {
      assigned = 'threw';
    }
    const loaded = [];
    for (const v of vendor) loaded.push(typeof (await import(`/vendor/${v}`)) === 'object');
    return { inline: Boolean(window.__inline), fetched, assigned, loaded, owned: Boolean(window.__owned), seen: [...window.__seen] };
  }, vendorFiles());
  assert.equal(probe.loaded.length, vendorFiles().length);
  assert.equal(probe.inline, false);
  assert.equal(probe.fetched, 'refused');
  assert.equal(probe.assigned, 'threw');
  assert.ok(probe.loaded.every(Boolean));
  assert.equal(probe.owned, false);
  assert.ok(probe.seen.some((s) => s.startsWith('policy: script-src')), probe.seen.join('\n'));
  assert.ok(probe.seen.some((s) => s.startsWith('policy: connect-src')), probe.seen.join('\n'));
  assert.deepEqual(errors.filter((e) => !e.includes('404') && !e.includes('Content Security Policy') && !e.includes('Refused')), []);
  await ctx.close();
});

test('page errors are handed to the program one at a time, cut to their first 1,000 characters', async () => {
  const { page, context: ctx } = await openPanel(usable({ report_ui_error: { hang: true } }, 'en', { tab: 'settings' }));
  await page.waitForSelector('#title:has-text("Settings")');
  await page.evaluate(() => {
    setTimeout(() => {
      throw new Error('x'.repeat(5000));
    });
    setTimeout(() => {
      throw new Error('second');
    });
    setTimeout(() => Promise.reject(new Error('third')));
    // Timers run in order: this one fires once the three errors were thrown and handled.
    window.__thrown = new Promise((r) => setTimeout(r));
  });
  await page.evaluate(() => window.__thrown);
  await page.waitForFunction(() => window.__fake.count('report_ui_error') >= 1);
  const reports = (await calls(page)).filter((x) => x.cmd === 'report_ui_error');
  assert.equal(reports.length, 1);
  assert.equal(reports[0].args.kind, 'error');
  assert.equal(reports[0].args.message, 'x'.repeat(1000));
  assert.match(reports[0].args.stack, /^Error: x+/);
  await ctx.close();
});
