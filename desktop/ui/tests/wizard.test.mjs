// The setup wizard's page in Chromium: where it opens from the plan, the lab's address, the
// sign-in code, the site's download and its failures, each flow a table of cases over the fake
// bridge; screenshots of the screens for review.
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot, stringsAnswer } from './harness.mjs';

const open = panels();
const kNow = Date.UTC(2026, 0, 5, 9, 0, 0);

const GROUP_IDS = ['vpn', 'cert', 'account', 'git', 'vmtools', 'site'];
function groupsOf(states = {}) {
  return GROUP_IDS.map((id) => ({ id, state: states[id] || 'todo', est_seconds: 120, admin: id === 'vmtools', browser: id === 'vpn', steps: [] }));
}

function plan(over = {}) {
  return {
    screen: 'welcome', portal: 'https://portal.lab.example', steps: [], groups: groupsOf(over.states), admin: [], vm_admin: [],
    seconds: 480, vm_seconds: 900, disk_needed: { bytes: 6e9, source: 'image' }, setup_left: true, vm_left: true,
    reboot: false, sign_out: false, vm_possible: true, vm_why: null, developer: true, go_on: false,
    memory: { opened: true, vm: null, resume: false, restart: false, done: false }, os: 'linux', ...over,
  };
}

function wizard(over = {}, lang = 'en') {
  return { wizard_strings: stringsAnswer(lang), wizard_plan: plan(), wizard_finished: { site: null, workspace: null }, ...over };
}

const heading = (page) => page.locator('.screen h1').textContent();
const exactly = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
// Locators wait without the page's timers, which a test's clock holds.
const waitHeading = (page, text) => page.locator('.screen h1', { hasText: exactly(text) }).waitFor();
async function until(page, fn) {
  for (let i = 0; i < 100; i += 1) {
    if (await page.evaluate(fn)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`never: ${fn}`);
}
const emit = (page, payload) => page.evaluate((p) => window.__fake.emit('wizard', p), payload);
const count = (page, cmd) => page.evaluate((c) => window.__fake.count(c), cmd);

test('the start screen follows the plan', async () => {
  const cases = [
    { name: 'welcome', fixtures: wizard(), heading: 'Set up this PC', shot: 'welcome' },
    { name: 'done with the site left and chosen opens welcome',
      fixtures: wizard({ wizard_plan: plan({ screen: 'done', setup_left: false, memory: { vm: true } }) }), heading: 'Set up this PC' },
    { name: 'done without the site', fixtures: wizard({ wizard_plan: plan({ screen: 'done', setup_left: false, developer: false }) }),
      heading: 'This PC is ready' },
    { name: 'no lab address', fixtures: wizard({ wizard_plan: plan({ screen: 'needs_from', hint: 'https://get.lab.example', default_from: 'https://get.tavrel.dev' }) }),
      heading: 'Your lab’s address' },
    { name: 'workspace', fixtures: wizard({ wizard_plan: plan({ screen: 'workspace' }) }), heading: 'Nothing to set up here' },
    { name: 'sign-out first', fixtures: wizard({ wizard_plan: plan({ screen: 'reboot', sign_out: true }) }), heading: 'Sign out and back in' },
    { name: 'no words', fixtures: wizard({ wizard_strings: { reject: 'the catalogue is broken' } }), heading: 'wizard.noplan.title' },
    { name: 'no plan', fixtures: wizard({ wizard_plan: { reject: 'tavrel did not answer in time' } }), heading: 'Tavrel did not answer' },
  ];
  for (const c of cases) {
    const { page, context, errors } = await open(c.fixtures, { path: '/wizard.html' });
    await waitHeading(page, c.heading);
    if (c.name === 'no lab address') assert.equal(await page.inputValue('#lab-address'), 'https://get.lab.example', c.name);
    if (c.name === 'no plan') assert.match(await page.textContent('.technical pre'), /did not answer in time/, c.name);
    assert.deepEqual(errors.filter((e) => !e.includes('404')), [], c.name);
    await context.close();
  }
});

test('the welcome screen\'s dev site is a switch: a track that a press turns on and off', async () => {
  const { page, context } = await open(wizard(), { path: '/wizard.html' });
  await waitHeading(page, 'Set up this PC');
  const look = () => page.$eval('label.switch', (l) => {
    const track = l.querySelector('.track');
    const box = track ? track.getBoundingClientRect() : null;
    return { role: l.querySelector('input').getAttribute('role'), on: l.querySelector('input').checked,
      track: box ? [Math.round(box.width), Math.round(box.height)] : null, command: document.querySelector('code.cmd')?.textContent };
  });
  const before = await look();
  assert.deepEqual(before, { role: 'switch', on: true, track: [40, 22], command: before.command });
  await page.click('label.switch .track');
  const after = await look();
  assert.equal(after.on, false);
  assert.notEqual(after.command, before.command, 'the command follows the choice');
  await context.close();
});

test('the lab screen keeps the typed address and refuses anything but https', async () => {
  const fixtures = wizard({
    wizard_plan: { byArg: 'from', answers: { null: plan({ screen: 'needs_from', default_from: 'https://get.tavrel.dev' }) }, otherwise: { reject: 'no lab there' } },
  });
  const { page, context } = await open(fixtures, { path: '/wizard.html' });
  await waitHeading(page, 'Your lab’s address');
  assert.equal(await page.inputValue('#lab-address'), 'https://get.tavrel.dev');
  const cases = [
    { typed: 'http://get.lab.example', error: 'The address starts with https://', plans: 1 },
    { typed: 'get.lab.example', error: 'The address starts with https://', plans: 1 },
    { typed: 'https://get.lab.example', error: 'This address does not answer as a Tavrel lab.', plans: 2 },
  ];
  for (const c of cases) {
    await page.fill('#lab-address', c.typed);
    await page.click('[data-key="lab"]');
    await page.locator('.field .error', { hasText: exactly(c.error) }).waitFor();
    assert.equal(await page.inputValue('#lab-address'), c.typed, c.typed);
    await until(page, () => document.activeElement?.id === 'lab-address');
    assert.equal(await count(page, 'wizard_plan'), c.plans, c.typed);
  }
  assert.match(await page.textContent('.technical pre'), /no lab there/);
  await context.close();
});

// The shared table of addresses (the program's test reads it too): `ok` is what the program takes,
// `screen`, where given, what the screen sends on: any address the page's URL parser reads with
// the https scheme (this engine's takes white space in a host), the program then saying whether it
// takes it.
test('the lab screen sends the addresses that parse as https ones and refuses the others', async () => {
  const table = JSON.parse(readFileSync(new URL('./https-addresses.json', import.meta.url), 'utf8'));
  const fixtures = wizard({
    wizard_plan: { byArg: 'from', answers: { null: plan({ screen: 'needs_from' }) }, otherwise: { reject: 'no lab there' } },
  });
  const { page, context } = await open(fixtures, { path: '/wizard.html' });
  await waitHeading(page, 'Your lab’s address');
  let plans = 1;
  for (const row of table) {
    await page.fill('#lab-address', row.text);
    await page.click('[data-key="lab"]');
    const sent = row.screen ?? row.ok;
    if (sent) plans += 1;
    const error = sent ? 'This address does not answer as a Tavrel lab.' : 'The address starts with https://';
    await page.locator('.field .error', { hasText: exactly(error) }).waitFor();
    await page.waitForFunction((n) => window.__fake.count('wizard_plan') === n, plans);
    assert.equal(await count(page, 'wizard_plan'), plans, row.text);
  }
  await context.close();
});

test('a kept portal address that is not the lab opens the lab screen with it and why, and a corrected one plans again', async () => {
  const fixtures = wizard({
    wizard_plan: { byArg: 'from', answers: {
      null: plan({ screen: 'needs_from', tried: 'https://portal.lab.example', error: 'not a get server: HTTP 404', hint: 'https://get.old.example', default_from: 'https://get.tavrel.dev' }),
      '"https://get.lab.example"': plan(),
    }, otherwise: { reject: 'no lab there' } },
  });
  const { page, context } = await open(fixtures, { path: '/wizard.html' });
  await waitHeading(page, 'Your lab’s address');
  assert.equal(await page.inputValue('#lab-address'), 'https://portal.lab.example');
  await page.locator('.field .error', { hasText: exactly('This address does not answer as a Tavrel lab.') }).waitFor();
  assert.match(await page.textContent('.technical pre'), /not a get server: HTTP 404/);
  await screenshot(page, 'wizard-lab-kept-portal');
  await page.fill('#lab-address', 'https://get.lab.example');
  await page.click('[data-key="lab"]');
  await waitHeading(page, 'Set up this PC');
  assert.equal(await count(page, 'wizard_plan'), 2);
  await context.close();
});

test('a sign-in code counts down ten minutes and "Get a new code" starts the run again', async () => {
  const fixtures = wizard({ wizard_start: [{ hang: true }, { hang: true }], wizard_cancel: null });
  const { page, context } = await open(fixtures, { path: '/wizard.html', clock: kNow });
  await waitHeading(page, 'Set up this PC');
  await page.click('[data-key="start"]');
  await waitHeading(page, 'Setting up this PC');
  await emit(page, { kind: 'signin', url: 'https://login.lab.example/d', user_code: 'WXYZ-1234', expires_in: null, message: null });
  await waitHeading(page, 'Sign in in your browser');
  assert.equal(await page.textContent('.user-code'), 'WXYZ-1234');
  assert.match(await page.textContent('.waiting'), /10 min left/);
  await page.clock.runFor(9 * 60 * 1000);
  assert.match(await page.textContent('.waiting'), /1 min left/);
  await page.clock.runFor(61 * 1000);
  await page.waitForSelector('[data-key="again"]');
  // The cancelled run ends "cancelled": the page starts a new one at once, without the plan.
  await page.click('[data-key="again"]');
  await until(page, () => window.__fake.count('wizard_cancel') === 1);
  await page.evaluate(() => window.__fake.release('wizard_start', { outcome: 'cancelled' }));
  await until(page, () => window.__fake.count('wizard_start') >= 2);
  const names = (await calls(page)).map((c) => c.cmd);
  assert.equal(names.filter((n) => n === 'wizard_plan').length, 1);
  assert.ok(names.indexOf('wizard_cancel') < names.lastIndexOf('wizard_start'));
  await context.close();
});

test('Copy of the sign-in link copies it whole, and never one holding what the page does not show', async () => {
  const cases = [
    { name: 'a plain link', url: 'https://login.lab.example/d', copied: 1, said: 'Copied' },
    // A direction override and the end of a terminal's bracketed paste: the link read is not the one pasted.
    { name: 'hidden characters', url: 'https://login.lab.example/d\u202e\u001b[201~', copied: 0, said: 'Not copied' },
  ];
  for (const c of cases) {
    const { page, context } = await open(wizard({ wizard_start: { hang: true }, wizard_copy: { copied: true } }), { path: '/wizard.html' });
    await waitHeading(page, 'Set up this PC');
    await page.click('[data-key="start"]');
    await emit(page, { kind: 'signin', url: c.url, user_code: 'WXYZ-1234', expires_in: 600, message: null });
    await waitHeading(page, 'Sign in in your browser');
    await page.getByRole('button', { name: 'Copy the link' }).click();
    await page.locator('.live', { hasText: c.said }).waitFor();
    assert.equal(await count(page, 'wizard_copy'), c.copied, c.name);
    await context.close();
  }
});

test('the site: free space, download figures, memory and network failures', async () => {
  const siteOnly = plan({ setup_left: false, states: { vpn: 'done', cert: 'done', account: 'done', git: 'done', vmtools: 'done' }, memory: { vm: true } });
  const cases = [
    { name: 'no space', over: { wizard_disk: { free_bytes: 10e9, size_bytes: 0 }, wizard_plan: { ...siteOnly, disk_needed: { bytes: 30e9 } } },
      heading: 'Not enough free space', site: 0 },
    { name: 'memory refused', over: { wizard_disk: { free_bytes: null, size_bytes: null },
      wizard_site: [{ answer: { outcome: 'failed', group: 'site', step: 'vm_up', cause: 'memory', error: 'short', code: 1, memory: { missing_gb: 1.5, less_gib: 6 } } }, { hang: true }] },
      heading: 'This PC lacks memory for the site', click: '[data-key="less"]', then: (c) => c.filter((x) => x.cmd === 'wizard_site').at(-1).args.memoryGib === 6 },
    { name: 'no network runs setup first', over: { wizard_disk: {}, wizard_start: { hang: true },
      wizard_site: { answer: { outcome: 'failed', group: 'site', step: 'vm_up', cause: 'no_network', error: 'gone', code: 10 } } },
      heading: 'The site’s private network is missing', click: '[data-key="retry"]', then: (c) => c.at(-1).cmd === 'wizard_start' },
    { name: 'an unknown cause uses the step words', over: { wizard_disk: {}, wizard_site: { answer: { outcome: 'failed', group: 'site', cause: 'quota', error: 'x' } } },
      heading: 'Dev site could not finish', shot: 'failure' },
  ];
  for (const c of cases) {
    const { page, context } = await open(wizard({ wizard_plan: siteOnly, ...c.over }), { path: '/wizard.html' });
    await waitHeading(page, 'Set up this PC');
    await page.click('[data-key="start"]');
    await waitHeading(page, c.heading);
    if (c.site === 0) assert.equal(await count(page, 'wizard_site'), 0, c.name);
    if (c.click) {
      await page.click(c.click);
      for (let i = 0; i < 40 && !c.then(await calls(page)); i += 1) await page.waitForTimeout(50);
      assert.ok(c.then(await calls(page)), c.name);
    }
    if (c.shot) await screenshot(page, `wizard-${c.shot}-en-light`);
    await context.close();
  }
});

test('the download shows its figures and event text stays text', async () => {
  const siteOnly = plan({ setup_left: false, states: { vpn: 'done', cert: 'done', account: 'done', git: 'done', vmtools: 'done' }, memory: { vm: true } });
  const { page, context } = await open(wizard({ wizard_plan: siteOnly, wizard_disk: { free_bytes: 80e9 }, wizard_site: { hang: true } }), { path: '/wizard.html' });
  await waitHeading(page, 'Set up this PC');
  await page.click('[data-key="start"]');
  await waitHeading(page, 'Downloading your site');
  await emit(page, { kind: 'progress', phase: 'downloading', done: 1.5e9, total: 6e9, rate: 3e7, message: '<img src=x onerror="window.__owned=1">' });
  await page.locator('.amount', { hasText: '25 %' }).waitFor();
  assert.equal(await page.textContent('[data-figure="speed"]'), '30 MB/s');
  assert.equal(await page.textContent('[data-figure="left"]'), '~3 min');
  assert.equal(await page.textContent('[data-figure="done"]'), '1.5 of 6.0 GB');
  assert.match(await page.textContent('.phases li:first-child'), / · 80 GB free$/);
  // The messages take their arguments by the names the screens give them.
  const words = await page.evaluate(async () => {
    const { t } = await import('/wizard-store.js');
    return [t('wizard.site.what', { gb: '6.0', range: '20–90' }), t('wizard.signin.waiting', { min: 3 }), t('wizard.site.free', { gb: '80' })];
  });
  assert.deepEqual(words, ['Downloads 6.0 GB · 20–90 min', 'Waiting for your confirmation… (3 min left)', '80 GB free']);
  await screenshot(page, 'wizard-download-en-light');
  await emit(page, { kind: 'progress', phase: 'downloading', done: 0, total: 0, rate: 0, message: null });
  await page.waitForSelector('.bar.busy');
  assert.match(await page.textContent('.download small'), /Already downloaded/);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await context.close();
});

test('the screens for review, in English and French, light and dark', async () => {
  const screens = [
    { name: 'welcome', over: {}, heading: { en: 'Set up this PC', fr: 'Configurer ce PC' } },
    { name: 'lab', over: { wizard_plan: plan({ screen: 'needs_from', default_from: 'https://get.tavrel.dev' }) }, heading: { en: 'Your lab’s address', fr: 'L’adresse de votre labo' } },
    { name: 'admin', over: { wizard_plan: plan({ admin: [{ id: 'lab_ca', done: false }, { id: 'mystery', reason: 'A thing to do' }] }) }, start: true,
      heading: { en: 'One approval first', fr: 'D’abord une approbation' } },
    { name: 'progress', over: { wizard_start: { hang: true } }, start: true, events: [{ kind: 'step', name: 'netbird_claim', state: 'done', group: 'vpn' }, { kind: 'step', name: 'foo', state: 'fail', group: null }],
      heading: { en: 'Setting up this PC', fr: 'Configuration de ce PC' } },
    { name: 'signin', over: { wizard_start: { hang: true } }, start: true, events: [{ kind: 'signin', url: 'https://login.lab.example', user_code: 'ABCD-EFGH', expires_in: 600 }],
      heading: { en: 'Sign in in your browser', fr: 'Connectez-vous dans votre navigateur' } },
    { name: 'reboot', over: { wizard_plan: plan({ screen: 'reboot', reboot: true }) }, heading: { en: 'Restart this PC', fr: 'Redémarrer ce PC' } },
    { name: 'done', over: { wizard_plan: plan({ screen: 'done', setup_left: false, developer: false }),
      wizard_finished: { site: { name: 'dev', running: true, url: 'https://dev.lab.example' }, workspace: { name: 'main', state: 'running' } } },
      heading: { en: 'This PC is ready', fr: 'Ce PC est prêt' } },
  ];
  for (const lang of ['en', 'fr']) {
    for (const dark of [false, true]) {
      for (const s of screens) {
        const { page, context, errors } = await open(wizard(s.over, lang), { path: '/wizard.html', dark, locale: lang === 'fr' ? 'fr-FR' : 'en-US' });
        if (s.start) {
          await waitHeading(page, lang === 'fr' ? 'Configurer ce PC' : 'Set up this PC');
          await page.click('[data-key="start"]');
        }
        if (s.events) await waitHeading(page, lang === 'fr' ? 'Configuration de ce PC' : 'Setting up this PC');
        for (const e of s.events || []) await emit(page, e);
        await waitHeading(page, s.heading[lang]);
        if (s.name === 'progress') {
          await page.waitForSelector('[data-step="foo"]');
          const labels = await page.$$eval('.steps li[data-step] span:last-child', (els) => els.map((e) => e.textContent));
          assert.deepEqual(labels, lang === 'en' ? ['Netbird’s sign-in', 'foo'] : ['Connexion de Netbird', 'foo']);
        }
        if (s.name === 'admin' && lang === 'en') {
          const titles = await page.$$eval('.need strong', (els) => els.map((e) => e.textContent));
          assert.deepEqual(titles, ['The lab’s certificate', 'A thing to do']);
        }
        await page.waitForTimeout(100);
        await screenshot(page, `wizard-${s.name}-${lang}-${dark ? 'dark' : 'light'}`);
        assert.deepEqual(errors.filter((e) => !e.includes('404')), [], `${s.name} ${lang}`);
        await context.close();
      }
    }
  }
});
