// Approving and connecting machines in Chromium: who sees the buttons, the fingerprint's tail,
// what the approval sends and says, and the enrolment line that lives only in its dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot } from './harness.mjs';
import { handMade, made, usable } from './fixtures.mjs';
import { INVENTORY, OPERATOR, SITES_CAPS, openSites } from './sites-data.mjs';

const openPanel = panels();
const kNow = Date.UTC(2027, 0, 15, 9, 30);
const kNowS = kNow / 1000;
// What the program answers (fixtures/sites/): the enrolment line, the lab's roles and sites, and
// an adoption refused and asked.
const ENROLL = made('sites/enroll-command');
const LINE = ENROLL.command;
const ROLES = made('sites/roles-lab');
const ADMIN = { name: 'Root', username: 'root', admin: true, operator: false };
const DEV = { name: 'Dev', username: 'dev', admin: false, operator: false };

const sites = (over = {}, opts = {}) => openSites(openPanel, usable, kNow, { fleet_roles: ROLES, ...over }, { timezoneId: 'UTC', ...opts });

test('the fingerprint\'s tail, the environment asked for, and the time left', async () => {
  const { page, context } = await sites();
  const got = await page.evaluate(async (now) => {
    const { endsLike, envOf } = await import('/sites-approve.js');
    const { timeLeft, fleetEnvs } = await import('/sites-connect.js');
    const fp = 'ab:cd:ef:12:34:56:78:9a';
    return {
      tails: [['56789A'], ['56:78:9a'], [' 5-6 7:8 9a '], ['3456789a'], ['6789A'], ['56789B'], ['']].map(([typed]) => endsLike(fp, typed)),
      short: endsLike('9a', '9a'),
      none: endsLike(undefined, ''),
      envs: [
        envOf({ environments: ['production'] }, { id: 'pending-1', env: 'lab' }),
        envOf({ environments: ['production', 'lab'] }, { id: 'paris', env: 'prod' }),
        envOf({ environments: [] }, { id: 'paris', env: 'prod' }),
        envOf({}, {}),
      ],
      left: [timeLeft(now + 125, now), timeLeft(now + 9, now), timeLeft(now - 30, now), timeLeft(now, now)],
      offered: [fleetEnvs({ sites: [{ id: 'pending-2', env: 'zeta' }, { id: 'x', env: 'prod', hosts: [{ environments: ['b', '', 'a', 'b'] }] }] }),
        fleetEnvs({ sites: [{ id: 'x', env: 'prod', hosts: [{ environments: [] }] }] })],
    };
  }, kNowS);
  assert.deepEqual(got.tails, [true, true, true, false, false, false, false]);
  assert.equal(got.short, false);
  assert.equal(got.none, false);
  assert.deepEqual(got.envs, ['lab', 'production', 'prod', '']);
  assert.deepEqual(got.left, ['2:05', '0:09', '0:00', '0:00']);
  assert.deepEqual(got.offered, [['a', 'b', 'zeta'], []]);
  await context.close();
});

// Who sees Approve and Connect: [person, caps, fingerprint, approve shown, connect shown].
const WHO = [
  ['operator', OPERATOR, SITES_CAPS, true, true, true],
  ['admin', ADMIN, SITES_CAPS, true, true, true],
  ['admin, no fingerprint', ADMIN, SITES_CAPS, false, false, true],
  ['developer', DEV, SITES_CAPS, true, false, false],
  ['operator without the capability', OPERATOR, { sites: true, fleet_changes: true }, true, false, false],
];

test('who sees Approve and Connect; the waiting machines are listed for everyone', async () => {
  for (const [name, person, caps, fingerprint, approve, connect] of WHO) {
    const inventory = fingerprint ? INVENTORY : { ...INVENTORY, sites: INVENTORY.sites.map((s) => (s.id === 'pending-7'
      ? { ...s, hosts: s.hosts.map((h) => ({ ...h, fingerprint: '' })) } : s)) };
    const { page, context } = await sites({ sites_map: inventory }, { person, caps });
    assert.equal(await page.locator('[data-pending-host="new-box"]').count(), 1, name);
    assert.match(await page.textContent('[data-pending-host="new-box"]'), /Waiting for approval.*asked .*box\.example/u, name);
    assert.equal(await page.locator('[data-key="approve-new-box"]').count(), approve ? 1 : 0, name);
    assert.equal(await page.locator('[data-key="sites-connect"]').count(), connect ? 1 : 0, name);
    await context.close();
  }
  // No environment to offer: no Connect even for an operator.
  const none = { ...INVENTORY, sites: INVENTORY.sites.filter((s) => !s.id.startsWith('pending-')).map((s) => ({ ...s, hosts: s.hosts.map((h) => ({ ...h, environments: [] })) })) };
  const { page, context } = await sites({ sites_map: none });
  assert.equal(await page.locator('[data-key="sites-connect"]').count(), 0);
  assert.equal(await page.locator('[data-section="sites-pending"]').count(), 0);
  await context.close();
});

test('approval: the tail warned at six characters, the plan of the role, a refusal in words, then the request', async () => {
  const { page, context, errors } = await sites({ fleet_adopt: [made('sites/adopt-mismatch'), made('sites/adopt')] });
  await page.click('[data-key="approve-new-box"]');
  await page.waitForSelector('[data-key="approve-role"]');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'approve-close');
  assert.match(await page.textContent('[data-dialog="approve"] .lead'), /join Lab as box\.example/u);
  const yes = page.locator('[data-key="approve-yes"]');
  assert.ok(await yes.isDisabled());
  await page.selectOption('[data-key="approve-site"]', 'lyon');
  await page.selectOption('[data-key="approve-role"]', 'store');
  assert.deepEqual(await page.$$eval('[data-plan-role="store"] li', (els) => els.map((e) => e.textContent)),
    ['web 1.5.0', 'api 2.0.0', 'erp: not signed']);
  assert.ok((await page.$$eval('[data-key="approve-role"] option', (els) => els.map((e) => e.textContent))).includes('store · Store <b>server</b>'));
  for (const [typed, warned] of [['12345', false], ['1234 5', false], ['123456', true], ['56:78:9', false], ['56:78:9A', false]]) {
    await page.fill('[data-key="approve-tail"]', typed);
    assert.equal(await page.locator('[data-tail-wrong]').count(), warned ? 1 : 0, typed);
    assert.equal(await page.getAttribute('[data-key="approve-tail"]', 'aria-invalid'), String(warned), typed);
  }
  assert.equal(await page.textContent('[data-fingerprint]'), 'ab:cd:ef:12:34:56:78:9a');
  assert.ok(await yes.isEnabled());
  await yes.click();
  await page.waitForSelector('[data-dialog="approve"] .errorbox');
  assert.match(await page.textContent('[data-dialog="approve"] .errorbox'), /does not match the machine's request/u);
  assert.ok(await page.locator('[data-key="approve-role"]').isVisible());
  const before = (await calls(page)).filter((c) => c.cmd === 'sites_map').length;
  await yes.click();
  await page.waitForSelector('[data-done]');
  assert.equal(await page.getAttribute('[data-done]', 'data-done'), 'opened');
  assert.match(await page.textContent('[data-done]'), /Pending approval in tavrel-fleet/u);
  assert.equal(await page.locator('[data-key="approve-yes"]').count(), 0);
  assert.equal(await page.textContent('[data-key="approve-close"]'), 'Close');
  await screenshot(page, 'sites-approve-en-light-1040');
  await page.click('[data-key="approve-mr"]');
  await page.waitForFunction((n) => window.__fake.count('sites_map') > n, before);
  const sent = await calls(page);
  assert.deepEqual(sent.filter((c) => c.cmd === 'fleet_roles').map((c) => c.args), [{ env: 'lab' }]);
  assert.deepEqual(sent.filter((c) => c.cmd === 'fleet_adopt').map((c) => c.args)[1],
    { host: 'new-box', env: 'lab', site: 'lyon', role: 'store', fingerprint: 'ab:cd:ef:12:34:56:78:9a' });
  assert.deepEqual(sent.filter((c) => c.cmd === 'open_url').map((c) => c.args), [{ url: 'https://gitlab.example/fleet/-/merge_requests/12' }]);
  assert.equal(await page.locator('[data-dialog="approve"] b').count(), 0);
  assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  await context.close();
});

test('approval answers: a preview, a link that is not https, a failed roles command', async () => {
  for (const [adopt, done, review, link] of [
    [{ ok: true, state: 'preview', mr_url: 'https://gitlab.example/mr/3', iid: 3 }, 'preview', false, true],
    [{ ok: true, state: 'existing', mr_url: 'javascript:alert(1)', iid: 4 }, 'existing', true, false],
    [{ ok: true, state: 'approved' }, 'opened', true, false],
  ]) {
    const { page, context } = await sites({ fleet_adopt: adopt });
    await page.click('[data-key="approve-new-box"]');
    await page.selectOption('[data-key="approve-site"]', 'paris');
    await page.selectOption('[data-key="approve-role"]', 'bare');
    assert.equal(await page.textContent('[data-plan-role="bare"] p'), 'Nothing: the role pins no application.');
    await page.fill('[data-key="approve-tail"]', '56789a');
    await page.click('[data-key="approve-yes"]');
    await page.waitForSelector('[data-done]');
    assert.equal(await page.getAttribute('[data-done]', 'data-done'), done);
    assert.equal(/Pending approval/u.test(await page.textContent('[data-done]')), review);
    assert.equal(await page.locator('[data-key="approve-mr"]').count(), link ? 1 : 0);
    await context.close();
  }
  const { page, context } = await sites({ fleet_roles: { reject: 'fleet roles: the portal refused (403)' } });
  await page.click('[data-key="approve-new-box"]');
  await page.waitForSelector('[data-dialog="approve"] .errorbox');
  assert.match(await page.textContent('[data-dialog="approve"] .errorbox'), /the portal refused \(403\)/u);
  assert.ok(await page.locator('[data-key="approve-yes"]').isDisabled());
  await context.close();
});

// With the page's clock paused, its effects run only as the clock moves on.
const settle = (page) => page.clock.runFor(300);

async function lineShown(page) {
  await page.click('[data-key="sites-connect"]');
  await page.waitForSelector('[data-dialog="connect"]');
  await settle(page);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'connect-get');
  assert.deepEqual(await page.$$eval('[data-key="connect-env"] option', (els) => els.map((e) => e.value)), ['lab', 'preprod', 'production']);
  await page.selectOption('[data-key="connect-env"]', 'preprod');
  await page.click('[data-key="connect-get"]');
  await page.waitForSelector('[data-line]');
  await settle(page);
}

test('connection: the line with Copy and its time left, a new one once expired, and nothing left once closed', async () => {
  // The page's clock stands still a minute on, and moves only as the test says.
  const at = kNowS + 60;
  assert.equal(ENROLL.expires_at, at + 125);
  const { page, context, errors } = await sites({ fleet_enroll_command: [ENROLL, handMade(ENROLL, { expires_at: at + 400 })],
    copy_text: [{ ok: true }, { reject: `clipboard refused: ${LINE}` }] });
  await page.clock.pauseAt(at * 1000);
  await lineShown(page);
  assert.equal(await page.textContent('[data-line]'), LINE);
  assert.equal(await page.locator('[data-key="connect-env"]').count(), 0);
  assert.equal(await page.textContent('[data-left]'), 'Expires in 2:05');
  assert.match(await page.textContent('[data-dialog="connect"]'), /It works once, on one machine\./u);
  await screenshot(page, 'sites-connect-en-light-1040');
  await page.click('[data-key="connect-copy"]');
  await page.waitForSelector('.toast:has-text("Line copied")');
  await page.click('[data-key="connect-copy"]');
  await page.waitForSelector('.toast:has-text("That did not work")');
  const toasts = await page.textContent('#toasts');
  assert.match(toasts, /clipboard refused/u);
  assert.ok(!toasts.includes('t1ck3t-SECRET'));
  await settle(page);
  await page.clock.runFor(116000);
  await page.waitForSelector('[data-left]:text-is("Expires in 0:09")');
  await page.clock.runFor(10000);
  await page.waitForSelector('[data-key="connect-again"]');
  assert.ok(await page.locator('[data-key="connect-copy"]').isDisabled());
  assert.match(await page.textContent('[data-dialog="connect"] .chip'), /Expired/u);
  await page.click('[data-key="connect-again"]');
  await page.waitForSelector('[data-key="connect-copy"]:enabled');
  await settle(page);
  await page.waitForSelector('[data-left]:text-matches("Expires in 4:3")');
  await page.click('[data-key="connect-close"]');
  await page.waitForSelector('[data-dialog="connect"]', { state: 'detached' });
  // The line is in no node, toast, drawer entry or error report once the dialog has closed.
  await page.click('#activity-button');
  await page.waitForSelector('#drawer:not([hidden])');
  assert.match(await page.textContent('#drawer'), /That did not work/u);
  const html = await page.evaluate(() => document.documentElement.outerHTML);
  assert.ok(!html.includes('t1ck3t-SECRET'));
  const sent = await calls(page);
  assert.deepEqual(sent.filter((c) => c.cmd === 'fleet_enroll_command').map((c) => c.args), [{ env: 'preprod' }, { env: 'preprod' }]);
  assert.deepEqual(sent.filter((c) => c.cmd === 'copy_text').map((c) => c.args), [{ text: LINE }, { text: LINE }]);
  for (const c of sent.filter((x) => x.cmd !== 'copy_text')) assert.ok(!JSON.stringify(c.args).includes('t1ck3t-SECRET'), c.cmd);
  assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  await context.close();
});

test('connection: a line holding what the dialog does not show is shown without it and never copied', async () => {
  // The end of a terminal's bracketed paste, a carriage return, a right-to-left override and a
  // zero-width joiner: pasted into an administrator's shell, they would run what was not read.
  const hidden = `${LINE}\u001b[201~\r\u202e\u200d`;
  const { page, context } = await sites({ fleet_enroll_command: handMade(ENROLL, { command: hidden }), copy_text: { ok: true } });
  await page.clock.pauseAt((kNowS + 60) * 1000);
  await lineShown(page);
  assert.equal(await page.textContent('[data-line]'), `${LINE}[201~`);
  await page.click('[data-key="connect-copy"]');
  await page.waitForSelector('.toast:has-text("Not copied")');
  assert.match(await page.textContent('#toasts'), /characters that are not shown/u);
  assert.equal(await page.evaluate(() => window.__fake.count('copy_text')), 0);
  await context.close();
});

test('connection refusals: in the catalogue\'s words by code, else the portal\'s text', async () => {
  for (const [answer, words] of [
    [made('sites/adopt-mismatch'), /does not match the machine's request/u],
    [{ ok: false, code: 'odd_code', error: 'the <b>environment</b> is closed' }, /the <b>environment<\/b> is closed/u],
    [{ reject: 'fleet enroll-command: the portal is away' }, /the portal is away/u],
  ]) {
    const { page, context } = await sites({ fleet_enroll_command: answer });
    await page.click('[data-key="sites-connect"]');
    await page.click('[data-key="connect-get"]');
    await page.waitForSelector('[data-dialog="connect"] .errorbox');
    assert.match(await page.textContent('[data-dialog="connect"] .errorbox'), words);
    assert.equal(await page.locator('[data-dialog="connect"] .errorbox b').count(), 0);
    assert.ok(await page.locator('[data-key="connect-get"]').isEnabled());
    await context.close();
  }
});

test('screenshots: a site\'s page, Approve and Connect, in en and fr, light and dark', async () => {
  const enroll = handMade(ENROLL, { expires_at: kNowS + 600 });
  for (const lang of ['en', 'fr']) {
    for (const dark of [false, true]) {
      for (const width of [1040, 800]) {
        const name = `${lang}-${dark ? 'dark' : 'light'}-${width}`;
        const { page, context } = await sites({ fleet_enroll_command: enroll }, { lang, dark, width });
        await page.click('[data-site="paris"]');
        await page.waitForSelector('[data-detail="paris"]');
        await screenshot(page, `sites-detail-${name}`);
        await page.click('[data-key="subpage-back"]');
        await page.click('[data-key="approve-new-box"]');
        await page.selectOption('[data-key="approve-site"]', 'paris');
        await page.selectOption('[data-key="approve-role"]', 'store');
        await page.fill('[data-key="approve-tail"]', '56789a');
        await screenshot(page, `sites-approve-${name}`);
        await page.click('[data-key="approve-close"]');
        await page.click('[data-key="sites-connect"]');
        await page.click('[data-key="connect-get"]');
        await page.waitForSelector('[data-line]');
        await screenshot(page, `sites-connect-${name}`);
        await context.close();
      }
    }
  }
});
