// The small pages in Chromium: the three ways to Make my site again, the Overview's hero, the
// diagnostic's wait, the language switch, and screenshots of the pages for review.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot, stringsAnswer } from './harness.mjs';
import { COMPONENTS, HEALTHY, NEEDS_YOU, SITE, context, usable } from './fixtures.mjs';

const openPanel = panels();

const asked = (page) => page.evaluate(async () => {
  const { recreateAsked } = await import('/site-recreate.js');
  const { ui } = await import('/store.js');
  return { vm: recreateAsked.peek(), tab: ui.tab.peek() };
});

test('the three Make my site again controls open its page on My site once, on their VM or the first listed', async () => {
  const failingSite = { ...NEEDS_YOU, hero: { key: 'attention', tone: 'warn' },
    groups: [{ problems: [{ id: 'site', state: 'fail', summary: 'the site does not answer' }], ok: [] }] };
  const cases = [
    { name: 'components row', tab: 'components', key: 'act-vm-image:ws2025-core', vm: 'dev-ada' },
    { name: 'status card image row', tab: 'overview', key: 'updates-site', vm: 'dev-ada' },
    { name: 'site check row', tab: 'overview', key: 'check-site-recreate', vm: null, status: failingSite },
  ];
  for (const c of cases) {
    const { page, context: ctx } = await openPanel(usable(c.status ? { status: c.status } : {}, 'en', { tab: c.tab }));
    await page.click(`[data-key="${c.key}"]`);
    await page.waitForSelector('#title:has-text("My site")');
    await page.waitForSelector('[data-subpage="recreate"]');
    assert.equal((await page.textContent('[data-subpage="recreate"] h2')).trim(), 'Make “dev-ada” again', c.name);
    // The request is read once: Back shows My site itself, and so does the next show.
    assert.deepEqual(await asked(page), { vm: undefined, tab: 'site' }, c.name);
    await page.click('[data-key="subpage-back"]');
    await page.waitForSelector('.site-body .vm-head');
    await ctx.close();
  }
});

test('the hero: the VPN\'s newer word wins over the doctor\'s until the doctor answers again', async () => {
  const cases = [
    { name: 'vpn down after doctor connected', vpn: { state: 'down' }, status: HEALTHY, hero: 'VPN off', button: 'Turn on VPN' },
    { name: 'needs login while the doctor runs', vpn: { state: 'expired', reason: 'needs_login' }, status: { hang: true }, hero: 'VPN sign-in ended', button: 'Sign in again' },
    { name: 'vpn not installed', vpn: { state: 'down', reason: 'not_installed' }, status: { hang: true }, hero: 'VPN not installed', button: 'Repair' },
    { name: 'both agree', vpn: { state: 'connected' }, status: HEALTHY, hero: 'All good', button: null },
  ];
  for (const c of cases) {
    const { page, context: ctx } = await openPanel(usable({ vpn_status: c.vpn, status: c.status, task_start: { id: 'p1' } }));
    await page.waitForSelector(`[data-item="overall"]:has-text("${c.hero}")`);
    const primary = await page.$('[data-row="hero"] button');
    assert.equal(primary ? (await primary.textContent()).trim() : null, c.button, c.name);
    await ctx.close();
  }
  const { page, context: ctx } = await openPanel(usable());
  const hero = await page.evaluate(async () => {
    const { heroOf } = await import('/overview.js');
    return heroOf({ state: 'down' }, { hero: { key: 'connected' }, vpn: { state: 'down' } }).key;
  });
  assert.equal(hero, 'connected');
  await ctx.close();
});

test('a diagnostic refused for sending too often says when to try again, in whole minutes', async () => {
  const preview = { title: 'Diagnostic of PC-1', body: 'checks: …', repo: 'lab/support', via: 'portal',
    checks: [{ id: 'session', state: 'ok' }, { id: 'netbird_connected', state: 'warn' }, { id: 'netbird_routes', state: 'fail' }, { id: 'gitlab', state: 'warn' }] };
  const cases = [
    { retry_after: 61, text: 'Try again in 2 min' },
    { retry_after: undefined, text: 'Try again in 1 min' },
  ];
  for (const c of cases) {
    const { page, context: ctx } = await openPanel(usable({ diagnostic_preview: preview,
      diagnostic_send: { failed: 'rate_limited', detail: 'HTTP 429 from the portal', retry_after: c.retry_after } }, 'en', { tab: 'diagnostic' }));
    await page.click('[data-key="prepare"]');
    await page.waitForSelector('.report');
    const order = await page.$$eval('.report > ul.checks > li', (els) => els.map((e) => e.dataset.check));
    assert.deepEqual(order, ['netbird_routes', 'netbird_connected', 'gitlab']);
    assert.match(await page.textContent('.report header'), /3 need attention/);
    await page.click('[data-key="send"]');
    await page.waitForSelector('.report .errorbox');
    assert.match(await page.textContent('.report .errorbox'), new RegExp(c.text));
    await ctx.close();
  }
});

test('choosing French on Settings saves it, asks the words again and draws Settings in French', async () => {
  const fixtures = usable({ settings_get: { settings: { language: 'system', auto_check: true, check_every_hours: 24 }, autostart: false, check_every: [1, 6, 24] },
    about: { cli: '/usr/bin/tavrel', logs: '/home/ada/.local/state/logs', settings: '/home/ada/.config/settings.json' },
    settings_set: { ok: true }, error_reports_get: { available: true, setting: false },
    strings: [stringsAnswer('en'), stringsAnswer('fr')] }, 'en', { tab: 'settings' });
  const { page, context: ctx } = await openPanel(fixtures);
  await page.waitForSelector('[data-key="language"]');
  await page.selectOption('[data-key="language"]', 'fr');
  await page.waitForSelector('#title:has-text("Réglages")');
  const sets = (await calls(page)).filter((x) => x.cmd === 'settings_set').map((x) => x.args);
  assert.deepEqual(sets, [{ changes: { language: 'fr' } }]);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'fr');
  await page.click('[data-key="auto-check"]');
  await page.waitForFunction(() => document.querySelector('[data-key="check-every"]').disabled);
  await ctx.close();
});

const SHOTS = [
  { name: 'overview-well', tab: 'overview', over: {} },
  { name: 'overview-needs-you', tab: 'overview', over: { status: NEEDS_YOU, vpn_status: { state: 'down' },
    site_state: { ...SITE, vms: [{ ...SITE.vms[0], running: false }] },
    setup_plan: { done: false, left: [{ name: 'git_identity', state: 'todo', est_seconds: 40 }, { name: 'hyperv', state: 'needs_admin', est_seconds: 170 }] } } },
  { name: 'overview-missing', tab: 'overview', over: {}, ctx: { skew: { state: 'missing', why: 'tavrel: not found on PATH' } } },
  { name: 'settings', tab: 'settings', over: { settings_get: { settings: { language: 'system', auto_check: true, check_every_hours: 6 }, autostart: true, check_every: [1, 6, 24] },
    about: { cli: '/usr/bin/tavrel', logs: '/home/ada/.local/state/ov.tavrel.desktop/logs', settings: '/home/ada/.config/ov.tavrel.desktop/settings.json' },
    error_reports_get: { available: true, setting: true } } },
  { name: 'components', tab: 'components', over: { components_list: COMPONENTS } },
  { name: 'diagnostic', tab: 'diagnostic', click: 'prepare', over: { diagnostic_preview: { title: 'Diagnostic of PC-1', body: 'OS: Debian 12\nVPN: down', repo: 'lab/support', via: 'portal',
    checks: [{ id: 'session', state: 'ok' }, { id: 'netbird_connected', state: 'warn', summary: 'netbird: disconnected' }, { id: 'gitlab', state: 'warn', action: 'connect_gitlab' }] },
    support_status: { state: 'closed' } } },
  { name: 'profile', tab: 'profile', over: { profile_connection: { byArg: 'which', answers: { '"vpn"': { state: 'connected', device: 'pc-ada', network: 'mgmt.lab' },
    '"gitlab"': { configured: true, connected: true, username: 'ada', groups: ['lab/dev'] }, '"lab"': { state: 'running', project: 'lab-ada', instance: 'eu-1' } } },
    profile_sessions: { sessions: [{ id: 's1', clients: ['tavrel-cli'], ip: '10.1.2.3', last_access: Date.UTC(2027, 0, 14, 8), offline: true, current: true },
      { id: 's2', clients: ['lab-portal'], ip: '10.1.2.9', last_access: Date.UTC(2027, 0, 13, 17), offline: false }] } } },
];

test('screenshots of the pages for review: en and fr, light and dark, wide and as an icon rail', async () => {
  for (const shot of SHOTS) {
    for (const lang of ['en', 'fr']) {
      for (const dark of [false, true]) {
        for (const width of [1040, 800]) {
          const fixtures = usable({ ...shot.over, strings: stringsAnswer(lang) }, lang, { ...(shot.ctx || {}), tab: shot.tab });
          const { page, context: ctx, errors } = await openPanel(fixtures, { width, dark, locale: lang === 'fr' ? 'fr-FR' : 'en-US' });
          await page.waitForSelector('#panel[aria-busy="false"]');
          if (shot.click) {
            await page.click(`[data-key="${shot.click}"]`);
            await page.waitForSelector('.report');
          }
          await page.evaluate(() => document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))));
          await screenshot(page, `${shot.name}-${lang}-${dark ? 'dark' : 'light'}-${width}`);
          assert.deepEqual(errors.filter((e) => !e.includes('404')), [], shot.name);
          await ctx.close();
        }
      }
    }
  }
});

test('a primary button reads at 4.5:1 or more in the light and the dark scheme', async () => {
  for (const dark of [false, true]) {
    const { page, context: ctx } = await openPanel(usable({}, 'en', { tab: 'overview' }), { dark });
    await page.waitForSelector('#title');
    const ratio = await page.evaluate(() => {
      const probe = document.createElement('button');
      probe.className = 'btn primary';
      probe.textContent = 'Probe';
      document.body.append(probe);
      const style = getComputedStyle(probe);
      const luminance = (text) => {
        const [r, g, b] = text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
          const c = v / 255;
          return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const [a, b] = [luminance(style.color), luminance(style.backgroundColor)].sort((x, y) => y - x);
      probe.remove();
      return (a + 0.05) / (b + 0.05);
    });
    assert.ok(ratio >= 4.5, `${dark ? 'dark' : 'light'} scheme: ${ratio.toFixed(2)}:1`);
    await ctx.close();
  }
});

test('cards wrap a 300-character name: nothing runs past its card, the page never scrolls sideways', async () => {
  const long = 'dev-' + 'x'.repeat(296);
  const spaced = Array.from({ length: 30 }, (_, i) => `word${i}long`).join(' ');
  const vm = { ...SITE.vms[0], name: long, url: `https://${long}.lab.example`,
    products: [{ id: 'ng', name: long, url: `https://ng.${long}.lab.example` }] };
  const status = { ...NEEDS_YOU, groups: [{ problems: [{ id: long, state: 'warn', summary: `${long} ${spaced}` }],
    ok: [{ id: 'session', state: 'ok', summary: long }] }] };
  const ws = { workspaces: [{ name: long, state: 'stopped', template: long }], opens: ['vscode'] };
  const components = { ...COMPONENTS, components: [...COMPONENTS.components,
    { id: long, installed: { key: 'plain', args: { v: long }, title: long }, status: { key: 'installed', tone: 'ok' } }] };
  const tasks = { answer: [{ id: 't1', kind: 'vm_start', args: { name: long }, state: 'running', started: 1 }] };
  const fixtures = usable({ status, site_state: { vms: [vm], reboot_pending: false }, ws_list: ws, components_list: components, tasks },
    'en', { caps: { dev_site: true, preview_vm: long } });
  for (const tab of ['overview', 'components']) {
    const { page, context: ctx } = await openPanel({ ...fixtures, context: context({ tab, caps: { dev_site: true, preview_vm: long } }) }, { width: 900 });
    await page.waitForSelector('#panel section.card');
    await page.waitForFunction(() => !document.querySelector('#panel [aria-busy="true"], #panel .spin'), null, { timeout: 5000 }).catch(() => {});
    await page.evaluate(() => document.querySelectorAll('#panel details').forEach((d) => { d.open = true; }));
    await page.evaluate(() => document.querySelectorAll('#panel [hidden]').forEach((el) => { el.hidden = false; }));
    const over = await page.evaluate(() => {
      const out = [];
      for (const card of document.querySelectorAll('#panel .card')) {
        const box = card.getBoundingClientRect();
        if (card.scrollWidth > card.clientWidth + 1) out.push(`${card.className}: scrolls ${card.scrollWidth} > ${card.clientWidth}`);
        for (const el of card.querySelectorAll('*')) {
          const r = el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0) continue;
          if (r.right > box.right + 1 || r.left < box.left - 1) {
            out.push(`${card.className} > ${el.tagName.toLowerCase()}${el.className ? `.${String(el.className).replace(/ /g, '.')}` : ''}`);
          }
        }
      }
      if (document.documentElement.scrollWidth > window.innerWidth) out.push(`page: ${document.documentElement.scrollWidth} > ${window.innerWidth}`);
      return out;
    });
    const hasLong = await page.evaluate((n) => document.querySelector('#panel').textContent.includes(n), long);
    assert.ok(hasLong, `${tab}: the long name is shown`);
    assert.deepEqual(over, [], tab);
    await screenshot(page, `long-name-${tab}`);
    await ctx.close();
  }
});

test('the words a person reads match who they are and what this PC is', async () => {
  const cases = [
    { name: 'never signed in', tab: 'overview', over: { profile_person: { signed_in: false, session: 'signed_out' } },
      key: 'session-sign-in', text: 'Sign in again' },
    { name: 'session expired', tab: 'overview', over: { profile_person: { signed_in: false, session: 'expired' } },
      key: 'session-sign-in', text: 'Sign in again' },
    { name: 'never signed in, a portal page', tab: 'profile', over: { profile_person: { signed_in: false, session: 'signed_out' } },
      key: 'session-page-sign-in', text: 'Sign in again' },
    { name: 'the support note on this system', tab: 'diagnostic', over: {}, key: 'support-start', absent: /Windows/ },
  ];
  for (const c of cases) {
    const { page, context: ctx } = await openPanel(usable(c.over, 'en', { tab: c.tab }));
    const control = await page.waitForSelector(`[data-key="${c.key}"]`);
    if (c.text) assert.equal((await control.textContent()).trim(), c.text, c.name);
    if (c.absent) assert.doesNotMatch(await page.textContent('body'), c.absent, c.name);
    await ctx.close();
  }
});

test('the Operate tabs are told apart by their own lead, and the two to come say what will come', async () => {
  const cases = [
    { tab: 'today', lead: /^Start the day here/ },
    { tab: 'sites', lead: /^Every customer site by update wave/ },
    { tab: 'apps', lead: /^Every application by customer site/ },
    { tab: 'environments', lead: /^The fleet's environments/ },
    { tab: 'changes', lead: /^The fleet’s changes, by environment/ },
    { tab: 'profiles', lead: /^Server profiles/, soon: 'Profiles come later' },
    { tab: 'fleet_settings', lead: /^The rules the whole fleet follows/, soon: 'Fleet settings come later' },
  ];
  for (const c of cases) {
    const { page, context: ctx } = await openPanel(usable({}, 'en', { tab: c.tab }));
    const lead = await page.waitForSelector('main p.lead, .lead');
    assert.match((await lead.textContent()).trim(), c.lead, c.tab);
    if (c.soon) assert.match(await page.textContent('body'), new RegExp(c.soon), c.tab);
    await ctx.close();
  }
});
