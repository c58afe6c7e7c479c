// A peer's text in Chromium: what it holds that does not show as itself (a right-to-left
// override, a bell, a terminal's escape) is taken out before the page shows it, as the tray's
// menu does, and a word longer than the room it gets wraps or is cut, never running out of the
// sidebar or past the window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { panels, screenshot } from './harness.mjs';
import { NEEDS_YOU, usable } from './fixtures.mjs';

const openPanel = panels();

const kOverride = '\u202E';
const kPop = '\u202C';
const kBell = '\u0007';
const kEscape = '\u001B';
// Two words of 400 characters in all: the initials are their first letters, never the "<".
const kLongName = `<${'x'.repeat(200)} ${'Z'.repeat(198)}`;

function hidden(text) {
  return /[\u0000-\u0008\u000B-\u001F\u007F-\u009F\u200B-\u200F\u202A-\u202E\u2066-\u2069]/u.test(text);
}

test('a check summary shows its text as text, and a long name stays in the sidebar', async () => {
  const summary = `${kOverride}evil${kPop} mirror ${kBell}down${kEscape}[2J`;
  const status = { ...NEEDS_YOU, groups: [{ problems: [{ id: 'mirror', state: 'warn', summary }], ok: [] }] };
  const { page, context, errors } = await openPanel(usable({
    status,
    profile_person: { signed_in: true, name: kLongName, username: 'ada', roles: ['developer'] },
  }, 'en', { person: { name: kLongName, username: 'ada', admin: false } }));
  await page.waitForSelector('text=mirror');
  const row = await page.textContent('#panel');
  assert.ok(row.includes('evil mirror down[2J'), row);
  assert.ok(!hidden(row), JSON.stringify(row));
  await page.waitForSelector('#me-avatar:has-text("XZ")');
  assert.equal((await page.textContent('#me-avatar')).trim(), 'XZ');
  const sidebar = await page.locator('.sidebar').boundingBox();
  const name = await page.locator('#me-name').boundingBox();
  const main = await page.locator('#main').boundingBox();
  assert.ok(name.x + name.width <= sidebar.x + sidebar.width, `the name ends at ${name.x + name.width}, the sidebar at ${sidebar.x + sidebar.width}`);
  assert.ok(main.x >= sidebar.x + sidebar.width - 1, `the main column starts at ${main.x}`);
  // The whole name is there for the pointer.
  assert.equal(await page.getAttribute('.me', 'title'), kLongName);
  await screenshot(page, 'peer-text-overview');
  assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  await context.close();
});

test('a long word of the program\'s wraps inside the banner and the error box, within the window', async () => {
  const word = `${'W'.repeat(400)}${kBell}${kOverride}gnp.exe`;
  const cases = [
    { box: '.banner.warn', fixtures: usable({}, 'en', { skew: { state: 'outdated', cli: word, app: '0.8.0' } }), tab: 'settings' },
    { box: '.errorbox', fixtures: usable({ components_list: { reject: `the mirror said ${word}` } }, 'en', { tab: 'components' }) },
  ];
  for (const c of cases) {
    const { page, context, errors } = await openPanel(c.fixtures);
    if (c.tab) await page.click(`button.nav[data-tab="${c.tab}"]`);
    await page.waitForSelector(c.box);
    const width = await page.evaluate(() => document.documentElement.clientWidth);
    const shown = await page.locator(c.box).boundingBox();
    assert.ok(shown.x + shown.width <= width, `${c.box} ends at ${shown.x + shown.width} of ${width}`);
    const text = await page.textContent(c.box);
    assert.ok(text.includes('gnp.exe') && !hidden(text), JSON.stringify(text.slice(-60)));
    await screenshot(page, `peer-text${c.box.replace('.', '-').replace('.', '-')}`);
    assert.deepEqual(errors.filter((e) => !e.includes('404')), [], c.box);
    await context.close();
  }
});

test('a peer\'s long word wraps inside the Activity drawer, a toast and the profile\'s facts', async () => {
  const word = `${'W'.repeat(300)}${kBell}${kOverride}gnp.exe`;
  const emitFailed = (page) => page.evaluate((w) => {
    const at = Date.now() / 1000;
    window.__fake.emit('task', { id: 't1', kind: 'vm_start', args: { name: w }, state: 'failed', started: at, ended: at,
      steps: [], result: { error: `the mirror said ${w}` } });
  }, word);
  const cases = [
    { name: 'toast', box: '.toast', fixtures: usable({}, 'en', { tab: 'settings' }), act: emitFailed },
    { name: 'drawer', box: '.drawer', fixtures: usable({}, 'en', { tab: 'settings' }),
      act: async (page) => { await emitFailed(page); await page.click('button:has-text("Activity")'); } },
    { name: 'facts', box: '.facts', fixtures: usable({ profile_person: { signed_in: true, name: 'Ada', username: word,
      email: `ada@${word}`, roles: [word] } }, 'en', { tab: 'profile' }) },
  ];
  for (const c of cases) {
    const { page, context, errors } = await openPanel(c.fixtures);
    await page.waitForSelector('#title');
    if (c.act) await c.act(page);
    await page.waitForSelector(`${c.box}:has-text("WWWWWWWWWW")`);
    const fits = await page.$eval(c.box, (el) => ({ scroll: el.scrollWidth, client: el.clientWidth,
      right: el.getBoundingClientRect().right, window: document.documentElement.clientWidth }));
    assert.ok(fits.scroll <= fits.client + 1 && fits.right <= fits.window, `${c.name}: ${JSON.stringify(fits)}`);
    assert.ok(!hidden(await page.textContent(c.box)), c.name);
    await screenshot(page, `peer-text-${c.name}`);
    assert.deepEqual(errors.filter((e) => !e.includes('404')), [], c.name);
    await context.close();
  }
});
