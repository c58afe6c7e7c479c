// The Help and diagnostic page in Chromium: the report's checks, remote help's clock, log and
// Copy, Connect GitLab's polling; with them the in-page tabs and the command menu's keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { panels, setVisibility } from './harness.mjs';
import { usable } from './fixtures.mjs';

const openPanel = panels();

const kNow = Date.UTC(2027, 0, 15, 9, 30);

test('a remote help session that ends while the window shows: the banner goes at the next tick and the state is asked', async () => {
  const open = { state: 'open', expires_at: kNow / 1000 + 20, connect: 'ssh -p 2222 help@pc', events: [], events_known: true };
  const { page, context } = await openPanel(usable({ support_status: open }, 'en', { tab: 'settings' }), { clock: kNow });
  await page.waitForSelector('[data-key="support-stop-banner"]');
  assert.match(await page.textContent('.support-banner'), /until 09:30 \(1 min left\)/);
  const asked = await page.evaluate(() => window.__fake.count('support_status'));
  await page.evaluate(() => window.__fake.set('support_status', { state: 'closed' }));
  await page.clock.runFor(15000);
  assert.ok(await page.$('[data-key="support-stop-banner"]'));
  await page.clock.runFor(15000);
  await page.waitForSelector('[data-key="support-stop-banner"]', { state: 'detached' });
  assert.equal(await page.evaluate(() => window.__fake.count('support_status')), asked + 1);
  await context.close();
});

test('Connect GitLab asks every 4 s and at once when the window comes back, then sets the git identity', async () => {
  const failing = { id: 'gitlab', state: 'warn', action: 'connect_gitlab', summary: 'gitlab: not linked' };
  const preview = { title: 'x', body: 'y', repo: 'lab/support', via: 'portal', checks: [failing] };
  const { page, context } = await openPanel(usable({ diagnostic_preview: preview, gitlab_connect: { opened: true },
    profile_connection: { byArg: 'which', answers: { '"gitlab"': { connected: false }, '"git_identity"': { ok: true } } } }, 'en', { tab: 'diagnostic' }),
  { clock: kNow });
  await page.click('[data-key="prepare"]');
  await page.click('[data-key="connect-gitlab"]');
  await page.waitForSelector('[data-key="connect-gitlab-waiting"]');
  const polls = () => page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'profile_connection' && c.args.which === 'gitlab').length);
  await page.clock.runFor(8100);
  assert.equal(await polls(), 2);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'profile_connection').length === 3);
  await page.evaluate(() => window.__fake.set('profile_connection', { byArg: 'which',
    answers: { '"gitlab"': { connected: true }, '"git_identity"': { ok: true } } }));
  await page.clock.runFor(4000);
  await page.waitForSelector('.toast:has-text("GitLab connected")');
  const whiches = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'profile_connection').map((c) => c.args.which));
  assert.deepEqual(whiches.slice(-2), ['gitlab', 'git_identity']);
  assert.equal(await page.evaluate(() => window.__fake.count('diagnostic_preview')), 2);
  await context.close();
});

test('a consent never given stops being asked after 10 minutes', async () => {
  const preview = { title: 'x', body: 'y', repo: 'r', via: 'portal', checks: [{ id: 'gitlab', state: 'warn', action: 'connect_gitlab' }] };
  const { page, context } = await openPanel(usable({ diagnostic_preview: preview, gitlab_connect: { opened: true },
    profile_connection: { connected: false } }, 'en', { tab: 'diagnostic' }), { clock: kNow });
  await page.click('[data-key="prepare"]');
  await page.click('[data-key="connect-gitlab"]');
  await page.waitForSelector('[data-key="connect-gitlab-waiting"]');
  await page.clock.runFor(10 * 60000 + 4000);
  await page.waitForSelector('[data-key="connect-gitlab-waiting"]', { state: 'detached' });
  const count = await page.evaluate(() => window.__fake.count('profile_connection'));
  await page.clock.runFor(60000);
  assert.equal(await page.evaluate(() => window.__fake.count('profile_connection')), count);
  await context.close();
});

test('in-page tabs move with the arrows, Home and End; the command menu opens on Down and closes on Esc', async () => {
  const { page, context } = await openPanel(usable({}, 'en', { tab: 'settings' }));
  await page.waitForSelector('#title:has-text("Settings")');
  await page.evaluate(async () => {
    const { html, render, useState } = await import('/lib.js');
    const { Tabs } = await import('/tabs.js');
    const { MoreMenu } = await import('/menu.js');
    const host = document.createElement('div');
    host.id = 'host';
    document.getElementById('panel').append(host);
    window.__ran = [];
    function Demo() {
      const [tab, setTab] = useState('a');
      return html`<${Tabs} k="demo" label="Demo" selected=${tab} onSelect=${setTab}
        tabs=${[{ id: 'a', label: 'A' }, { id: 'b', label: 'B' }, { id: 'c', label: 'C' }]}
        panels=${{ a: html`<p>panel a</p>`, b: html`<p>panel b</p>`, c: html`<p>panel c</p>` }} />
        <${MoreMenu} k="more" label="More" items=${[{ k: 'one', label: 'One', onClick: () => window.__ran.push('one') },
          { k: 'two', label: 'Two', disabled: true }, { k: 'three', label: 'Three', onClick: () => window.__ran.push('three') }]} />`;
    }
    render(html`<${Demo} />`, host);
  });
  const selected = () => page.evaluate(() => [document.activeElement?.id, document.querySelector('[role="tab"][aria-selected="true"]')?.id,
    Array.from(document.querySelectorAll('#host [role="tabpanel"]')).filter((p) => !p.hidden).map((p) => p.id)]);
  await page.focus('#demo-tab-a');
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction(() => document.activeElement?.id === 'demo-tab-c');
  assert.deepEqual(await selected(), ['demo-tab-c', 'demo-tab-c', ['demo-panel-c']]);
  await page.keyboard.press('Home');
  await page.waitForFunction(() => document.activeElement?.id === 'demo-tab-a');
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.activeElement?.id === 'demo-tab-b');
  assert.deepEqual(await selected(), ['demo-tab-b', 'demo-tab-b', ['demo-panel-b']]);
  await page.focus('[data-key="more"]');
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => document.activeElement?.dataset.key === 'one');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.key), 'three');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.key), 'more');
  assert.equal(await page.evaluate(() => document.getElementById('more-menu').matches(':popover-open')), false);
  await page.keyboard.press('Enter');
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => window.__ran), ['three']);
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.key), 'more');
  await context.close();
});

const kFrom = 'tavrel support connect from ';

test('the remote help log: one row for a support connection\'s connect, command and disconnect, two for anything else', async () => {
  const { page, context } = await openPanel(usable({}, 'en', { tab: 'settings' }));
  await page.waitForSelector('#title:has-text("Settings")');
  const rows = (events) => page.evaluate(async (list) => (await import('/support.js')).eventRows(list), events);
  const ev = (id, kind, detail, at = id * 60) => ({ id, kind, detail, at });
  const cases = [
    { name: 'connect, command, disconnect of one device',
      events: [ev(1, 'connected', `${kFrom}laptop-7`), ev(2, 'command', 'systemctl status'), ev(3, 'disconnected', `${kFrom}laptop-7`)],
      want: [{ id: 2, kind: 'command', detail: 'systemctl status', at: 60, by: 'laptop-7' }] },
    { name: 'connected then disconnected',
      events: [ev(1, 'connected', `${kFrom}laptop-7`), ev(2, 'disconnected', `${kFrom}laptop-7`)],
      want: [ev(1, 'connected', `${kFrom}laptop-7`), ev(2, 'disconnected', `${kFrom}laptop-7`)] },
    { name: 'disconnected by another device',
      events: [ev(1, 'connected', `${kFrom}laptop-7`), ev(2, 'command', 'ls'), ev(3, 'disconnected', `${kFrom}other`)],
      want: [ev(1, 'connected', `${kFrom}laptop-7`), ev(2, 'command', 'ls'), ev(3, 'disconnected', `${kFrom}other`)] },
    { name: 'a connection not made by the support connect',
      events: [ev(1, 'connected', 'ssh from 10.0.0.4'), ev(2, 'command', 'ls'), ev(3, 'disconnected', 'ssh from 10.0.0.4')],
      want: [ev(1, 'connected', 'ssh from 10.0.0.4'), ev(2, 'command', 'ls'), ev(3, 'disconnected', 'ssh from 10.0.0.4')] },
    { name: 'two folded connections in a row',
      events: [ev(1, 'connected', `${kFrom}a`), ev(2, 'command', 'x'), ev(3, 'disconnected', `${kFrom}a`),
        ev(4, 'connected', `${kFrom}b`), ev(5, 'command', 'y'), ev(6, 'disconnected', `${kFrom}b`)],
      want: [{ ...ev(2, 'command', 'x'), at: 60, by: 'a' }, { ...ev(5, 'command', 'y'), at: 240, by: 'b' }] },
    { name: 'no log', events: undefined, want: [] },
  ];
  for (const c of cases) assert.deepEqual(await rows(c.events), c.want, c.name);
  await context.close();
});

test('an open session: Copy hands the command to the clipboard, the log is drawn as rows and a long detail opens in place', async () => {
  const script = `Get-ChildItem C:\\ -Recurse | ${'Select-Object Name; '.repeat(10)}`;
  const open = { state: 'open', connect: 'ssh -p 2222 help@pc', events_known: true, events: [
    { id: 1, kind: 'connected', detail: `${kFrom}laptop-7`, at: kNow / 1000 - 600 },
    { id: 2, kind: 'command', detail: script, at: kNow / 1000 - 590 },
    { id: 3, kind: 'disconnected', detail: `${kFrom}laptop-7`, at: kNow / 1000 - 580 },
    { id: 4, kind: 'reboot', detail: '<b>bold</b>', at: kNow / 1000 - 60 }] };
  const { page, context } = await openPanel(usable({ support_status: open, copy_text: { ok: true } }, 'en', { tab: 'diagnostic' }), { clock: kNow });
  await page.waitForSelector('[data-key="support-copy"]');
  await page.click('[data-key="support-copy"]');
  await page.waitForSelector('.toast:has-text("Command copied")');
  assert.deepEqual((await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'copy_text').map((c) => c.args))),
    [{ text: 'ssh -p 2222 help@pc' }]);
  const cells = await page.$$eval('table.events tr', (trs) => trs.map((tr) => Array.from(tr.cells, (td) => td.textContent.trim())));
  assert.equal(cells.length, 2);
  assert.deepEqual(cells[0].slice(0, 2), ['09:20', 'Command · laptop-7']);
  assert.deepEqual(cells[1], ['09:29', 'reboot', '<b>bold</b>']);
  assert.equal(await page.getAttribute('table.events time', 'datetime'), new Date(kNow - 600000).toISOString());
  assert.equal(await page.getAttribute('.clamp', 'aria-expanded'), 'false');
  await page.click('.clamp');
  assert.equal(await page.getAttribute('.clamp', 'aria-expanded'), 'true');
  await page.focus('.clamp');
  await page.keyboard.press('Enter');
  assert.equal(await page.getAttribute('.clamp', 'aria-expanded'), 'false');
  await context.close();
});

test('a log that cannot be read is never shown as nobody having connected', async () => {
  const base = { state: 'open', connect: '', events: [] };
  const cases = [
    { name: 'expired session', over: { events_known: false, events_error: 'session_expired' }, words: 'your session expired', signIn: true },
    { name: 'unreachable', over: { events_known: false }, words: 'cannot be read right now', signIn: false },
    { name: 'empty', over: { events_known: true }, words: 'Nobody has connected yet.', signIn: false },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ support_status: { ...base, ...c.over } }, 'en', { tab: 'diagnostic' }), { clock: kNow });
    await page.waitForSelector('[data-key="support-stop"]');
    const card = await page.textContent('.support-card');
    assert.ok(card.includes(c.words), c.name);
    assert.equal(card.includes('Nobody has connected yet.'), c.name === 'empty', c.name);
    assert.equal(await page.$('[data-key="support-copy"]'), null, c.name);
    assert.equal(await page.$('[data-key="support-sign-in"]') !== null, c.signIn, c.name);
    await context.close();
  }
});

test('a sign-in that ends well asks the remote help state again at once: the log it could not read shows', async () => {
  const expired = { state: 'open', connect: '', events: [], events_known: false, events_error: 'session_expired' };
  const { page, context } = await openPanel(usable({ support_status: expired, task_start: { id: 'si1' } }, 'en', { tab: 'diagnostic' }), { clock: kNow });
  await page.waitForSelector('[data-key="support-sign-in"]');
  await page.evaluate(() => window.__fake.set('support_status', { state: 'open', connect: '', events: [], events_known: true }));
  const at = kNow / 1000;
  await page.evaluate((x) => window.__fake.emit('task', x), { id: 'si1', kind: 'sign_in', args: {}, state: 'running', started: at });
  await page.evaluate((x) => window.__fake.emit('task', x), { id: 'si1', kind: 'sign_in', args: {}, state: 'done', started: at, ended: at });
  await page.waitForSelector('.support-card:has-text("Nobody has connected yet.")', { timeout: 5000 });
  assert.equal(await page.$('[data-key="support-sign-in"]'), null);
  await context.close();
});

test('Stop now on the banner of any page: once the closing ends, the state is asked at once and the banner goes', async () => {
  const open = { state: 'open', connect: '', events: [], events_known: true };
  const { page, context } = await openPanel(usable({ support_status: open, task_start: { id: 'sc1' } }, 'en', { tab: 'settings' }), { clock: kNow });
  await page.click('[data-key="support-stop-banner"]');
  await page.waitForFunction(() => window.__fake.count('task_start') === 1);
  const asked = await page.evaluate(() => window.__fake.count('support_status'));
  await page.evaluate(() => window.__fake.set('support_status', { state: 'closed' }));
  const at = kNow / 1000;
  await page.evaluate((x) => window.__fake.emit('task', x), { id: 'sc1', kind: 'support_close', args: {}, state: 'running', started: at });
  await page.evaluate((x) => window.__fake.emit('task', x), { id: 'sc1', kind: 'support_close', args: {}, state: 'done', started: at, ended: at });
  await page.waitForSelector('[data-key="support-stop-banner"]', { state: 'detached', timeout: 5000 });
  assert.equal(await page.evaluate(() => window.__fake.count('support_status')), asked + 1);
  await context.close();
});

test('a hidden window asks nothing of remote help; shown again it ticks once, and a session that ended meanwhile is asked at once', async () => {
  const cases = [
    { name: 'still open', over: {}, askedOnShow: 0, banner: true },
    { name: 'ended while hidden', over: { expires_at: kNow / 1000 + 120 }, askedOnShow: 1, banner: false },
  ];
  for (const c of cases) {
    const open = { state: 'open', connect: '', events: [], events_known: true, ...c.over };
    const { page, context } = await openPanel(usable({ support_status: open }, 'en', { tab: 'settings' }), { clock: kNow });
    await page.waitForSelector('[data-key="support-stop-banner"]');
    const asked = () => page.evaluate(() => window.__fake.count('support_status'));
    const before = await asked();
    await setVisibility(page, 'hidden');
    await page.evaluate(() => window.__fake.set('support_status', { state: 'closed' }));
    await page.clock.runFor(10 * 60000);
    assert.equal(await asked(), before, c.name);
    await setVisibility(page, 'visible');
    if (c.askedOnShow) await page.waitForFunction((n) => window.__fake.count('support_status') === n, before + 1);
    assert.equal(await asked(), before + c.askedOnShow, c.name);
    if (!c.banner) await page.waitForSelector('[data-key="support-stop-banner"]', { state: 'detached' });
    else assert.ok(await page.$('[data-key="support-stop-banner"]'), c.name);
    await context.close();
  }
});

test('the diagnostic report: failures before warnings with their count, fine checks folded, only those that passed counted as passed, every check passed said so', async () => {
  const check = (id, state) => ({ id, state, summary: `${id}: ${state}` });
  const cases = [
    { name: 'one failure, two warnings', checks: [check('disk', 'warn'), check('session', 'fail'), check('clock', 'warn'), check('vpn', 'ok')],
      want: { problems: ['session', 'disk', 'clock'], chips: ['3 need attention', '1 check passed'], allFine: false, fine: 'Fine checks (1)' } },
    { name: 'no problem, one skipped: the skipped one folded but not counted as passed', checks: [check('vpn', 'ok'), check('disk', 'skip')],
      want: { problems: [], chips: ['1 check passed'], allFine: true, fine: 'Fine checks (2)' } },
    { name: 'a warning, the rest skipped: no passed chip', checks: [check('disk', 'warn'), check('vpn', 'skip'), check('git_helper', 'skip')],
      want: { problems: ['disk'], chips: ['1 needs attention'], allFine: false, fine: 'Fine checks (2)' } },
  ];
  for (const c of cases) {
    const preview = { title: 'Diagnostic of PC-1', body: 'OS: Debian 12', repo: 'lab/support', via: 'portal', checks: c.checks };
    const { page, context } = await openPanel(usable({ diagnostic_preview: preview }, 'en', { tab: 'diagnostic' }));
    await page.click('[data-key="prepare"]');
    await page.waitForSelector('.report');
    const got = await page.$eval('.report', (el) => ({
      problems: Array.from(el.querySelectorAll(':scope > ul.checks > li'), (li) => li.dataset.check),
      chips: Array.from(el.querySelectorAll('header .chip'), (x) => x.textContent.trim()),
      allFine: el.textContent.includes('Every check passed.'),
      fine: el.querySelector(':scope > details:not(.what) > summary')?.textContent ?? null,
    }));
    assert.deepEqual(got, c.want, c.name);
    await context.close();
  }
});

test('Send gives back the report it was shown; checks that changed meanwhile bring the new report to look over, and that one is sent', async () => {
  const shown = { title: 'Desktop diagnostic: connected', body: 'one', repo: 'lab/support', via: 'gitlab', checks: [{ id: 'vpn', state: 'ok' }] };
  const now = { ...shown, title: 'Desktop diagnostic: degraded', body: 'two', via: 'portal', overall: 'degraded',
    checks: [{ id: 'git', state: 'fail', summary: 'cannot reach build7' }], changed: true };
  const { page, context } = await openPanel(usable({ diagnostic_preview: shown,
    diagnostic_send: [now, { url: 'https://g/1', created: true, via: 'portal' }] }, 'en', { tab: 'diagnostic' }));
  await page.click('[data-key="prepare"]');
  await page.waitForSelector('.report');
  await page.click('[data-key="send"]');
  await page.waitForSelector('[data-note="changed"]');
  assert.match(await page.textContent('.report pre'), /^two$/);
  assert.ok(await page.$('.report [data-key="send"]'), 'not sent: Send is offered again');
  assert.ok(!(await page.$('[data-key="issue"]')));
  await page.click('[data-key="send"]');
  await page.waitForSelector('[data-key="issue"]');
  const sends = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'diagnostic_send').map((c) => c.args));
  assert.deepEqual(sends, [{ title: shown.title, body: 'one', via: 'gitlab' }, { title: now.title, body: 'two', via: 'portal' }]);
  await context.close();
});
