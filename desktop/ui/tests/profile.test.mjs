// My profile in Chromium: signing out here or everywhere, revoking another session, the questions
// asked first, the connections and the fleet entry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels } from './harness.mjs';
import { usable } from './fixtures.mjs';

const openPanel = panels();

const PERSON = { signed_in: true, name: 'Ada Lovelace', username: 'ada', email: 'ada@lab.example', roles: ['developer'] };
const SESSIONS = { sessions: [{ id: 'here', clients: ['tavrel-cli'], current: true, offline: true },
  { id: 'there', clients: ['lab-portal'], ip: '10.0.0.9' }] };

function profilePage(over = {}) {
  return openPanel(usable({ profile_person: PERSON, profile_connection: { connected: false }, profile_sessions: SESSIONS, ...over },
    'en', { tab: 'profile' }));
}

test('signing out, here or everywhere: asked first, then the context is read again and the page shows the sign-in', async () => {
  const cases = [
    { name: 'here', open: 'sign-out', yes: 'sign-out-yes', cmd: 'sign_out', toast: 'Signed out' },
    { name: 'everywhere', open: 'sign-out-everywhere', yes: 'sign-out-everywhere-yes', cmd: 'sign_out_everywhere', toast: 'Signed out everywhere' },
  ];
  for (const c of cases) {
    const { page, context } = await profilePage({ [c.cmd]: { ok: true } });
    await page.waitForSelector('.person');
    await page.click(`[data-key="${c.open}"]`);
    await page.waitForSelector(`[data-key="${c.yes}"]`);
    await page.waitForFunction((k) => document.activeElement?.dataset.key === k, c.yes, { timeout: 3000 });
    assert.equal(await page.evaluate((cmd) => window.__fake.count(cmd), c.cmd), 0, c.name);
    await page.evaluate(() => window.__fake.set('profile_person', { signed_in: false, session: 'signed_out' }));
    await page.click(`[data-key="${c.yes}"]`);
    await page.waitForSelector(`.toast:has-text("${c.toast}")`);
    await page.waitForSelector('[data-key="session-page-sign-in"]');
    assert.equal(await page.textContent('#me-role'), 'Not signed in', c.name);
    const got = await calls(page);
    assert.equal(got.filter((x) => x.cmd === c.cmd).length, 1, c.name);
    assert.deepEqual(got.filter((x) => x.cmd === 'context').map((x) => x.args.refresh), [false, true], c.name);
    await context.close();
  }
});

test('a sign-out that fails says why and changes nothing else', async () => {
  const { page, context } = await profilePage({ sign_out: { reject: 'portal unreachable' } });
  await page.click('[data-key="sign-out"]');
  await page.click('[data-key="sign-out-yes"]');
  await page.waitForSelector('.toast:has-text("portal unreachable")');
  assert.ok(await page.$('.person'));
  assert.equal(await page.evaluate(() => window.__fake.count('context')), 1);
  await context.close();
});

test('revoking another session: asked first, one question at a time, then the list is read again; a failed one keeps it', async () => {
  const cases = [
    { name: 'revoked', answer: { ok: true }, toast: 'Session', lists: 2 },
    { name: 'refused', answer: { reject: 'no such session' }, toast: 'no such session', lists: 1 },
  ];
  for (const c of cases) {
    const { page, context } = await profilePage({ session_revoke: c.answer });
    await page.click('[data-key="revoke-there"]');
    await page.waitForSelector('[data-key="session-revoke-yes"]');
    await page.click('[data-key="sign-out"]');
    await page.waitForSelector('[data-key="sign-out-yes"]');
    assert.equal(await page.$$eval('.askfirst', (els) => els.length), 1, c.name);
    // A question's button is the primary one, as every question of the pages draws it.
    assert.equal(await page.$eval('[data-key="sign-out-yes"]', (el) => el.className), 'btn primary', c.name);
    await page.click('[data-key="revoke-there"]');
    await page.click('[data-key="session-revoke-yes"]');
    await page.waitForSelector(`.toast:has-text("${c.toast}")`);
    await page.waitForFunction((n) => window.__fake.count('profile_sessions') === n, c.lists);
    assert.deepEqual((await calls(page)).filter((x) => x.cmd === 'session_revoke').map((x) => x.args), [{ id: 'there' }], c.name);
    assert.ok(await page.$('[data-key="revoke-there"]'), c.name);
    assert.equal(await page.$('.askfirst'), null, c.name);
    await context.close();
  }
});

test('the connections: one row per capability whose command answered, the portal session always', async () => {
  const vpn = { state: 'connected', device: 'pc-ada', network: 'mgmt.lab' };
  const gitlab = { configured: true, connected: true, username: 'ada', groups: ['lab/dev'] };
  const lab = { state: 'running', project: 'lab-ada', instance: 'eu-1' };
  const cases = [
    { name: 'capabilities off', caps: { vpn: false, gitlab: false, labs: false }, answers: { '"vpn"': vpn, '"gitlab"': gitlab, '"lab"': lab },
      rows: ['Portal session'], asked: 0 },
    { name: 'the VPN fails', caps: {}, answers: { '"gitlab"': gitlab, '"lab"': lab },
      rows: ['Portal session', 'GitLab account', 'My lab'], asked: 3 },
    { name: 'all answer', caps: {}, answers: { '"vpn"': vpn, '"gitlab"': gitlab, '"lab"': lab },
      rows: ['Portal session', 'This PC on the VPN', 'GitLab account', 'My lab'], asked: 3 },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ profile_person: PERSON, profile_sessions: SESSIONS,
      profile_connection: { byArg: 'which', answers: c.answers, otherwise: { reject: 'vpn: not reachable' } } }, 'en', { tab: 'profile', caps: c.caps }));
    await page.waitForSelector('.person');
    await page.waitForFunction(() => !document.querySelector('.card:not(.person) .connections')?.textContent.includes('Loading'));
    const rows = await page.$$eval('section.card:nth-of-type(2) .connections > li strong', (els) => els.map((e) => e.textContent));
    assert.deepEqual(rows, c.rows, c.name);
    assert.equal(await page.evaluate(() => window.__fake.count('profile_connection')), c.asked, c.name);
    await context.close();
  }
});

test('the VPN row says its state in words, the state itself when the catalogue lacks it, else "?"', async () => {
  const cases = [
    { name: 'not installed', vpn: { reason: 'not_installed' }, value: '?' },
    { name: 'no state at all', vpn: {}, value: '?' },
    { name: 'off', vpn: { state: 'down' }, value: 'Off' },
    { name: 'a state the catalogue lacks', vpn: { state: 'rekeying' }, value: 'rekeying' },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ profile_person: PERSON, profile_sessions: SESSIONS,
      profile_connection: { byArg: 'which', answers: { '"vpn"': c.vpn }, otherwise: { reject: 'x' } } }, 'en', { tab: 'profile' }));
    await page.waitForSelector('.connection:has-text("This PC on the VPN") strong');
    await page.waitForFunction(() => !document.querySelector('.connections')?.textContent.includes('Loading'));
    const value = await page.textContent('.connection:has-text("This PC on the VPN") > div > div');
    assert.equal(value.trim(), c.value, c.name);
    await context.close();
  }
});

test('disconnecting GitLab is asked first, then My profile is read again', async () => {
  const { page, context } = await profilePage({ gitlab_disconnect: { ok: true },
    profile_connection: { byArg: 'which', answers: { '"gitlab"': { configured: true, connected: true, username: 'ada' } }, otherwise: { reject: 'x' } } });
  await page.click('[data-key="gitlab-disconnect"]');
  await page.waitForSelector('[data-key="gitlab-disconnect-yes"]');
  assert.equal(await page.evaluate(() => window.__fake.count('gitlab_disconnect')), 0);
  const people = await page.evaluate(() => window.__fake.count('profile_person'));
  await page.click('[data-key="gitlab-disconnect-yes"]');
  await page.waitForSelector('.toast:has-text("GitLab")');
  await page.waitForFunction((n) => window.__fake.count('profile_person') > n, people);
  assert.equal(await page.evaluate(() => window.__fake.count('gitlab_disconnect')), 1);
  await context.close();
});

test('My profile: Manage fleet for an operator with the fleet, no Revoke on this PC\'s session', async () => {
  const cases = [
    { roles: ['developer', 'operator'], sites: true, fleet: true },
    { roles: ['developer'], sites: true, fleet: false },
    { roles: ['admin'], sites: false, fleet: false },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({
      profile_person: { signed_in: true, name: 'Ada Lovelace', username: 'ada', roles: c.roles },
      profile_connection: { connected: false },
      profile_sessions: { sessions: [{ id: 'here', clients: ['tavrel-cli'], current: true, offline: true }, { id: 'there', clients: ['lab-portal'] }] },
    }, 'en', { tab: 'profile', caps: { sites: c.sites } }));
    await page.waitForSelector('.person');
    assert.equal(await page.$('[data-key="open-fleet"]') !== null, c.fleet, c.roles.join());
    await page.waitForSelector('[data-key="revoke-there"]');
    assert.equal(await page.$('[data-key="revoke-here"]'), null);
    await context.close();
  }
});

test('a name, user name or address that is not text shows as none, on the chip and on My profile', async () => {
  const cases = [
    { name: 'a name object', person: { name: { first: 'Ada' }, username: 'ada' }, shown: 'ada', initials: 'A' },
    { name: 'nothing in text', person: { name: { first: 'Ada' }, username: 7, email: ['a@b'] }, shown: '', initials: '?' },
  ];
  for (const c of cases) {
    const { page, context } = await profilePage({ profile_person: { signed_in: true, roles: ['developer'], ...c.person } });
    await page.waitForSelector('.person');
    const got = await page.evaluate(() => ({ chip: document.getElementById('me-name').textContent, avatar: document.getElementById('me-avatar').textContent,
      heading: document.querySelector('.person h2').textContent, card: document.querySelector('.person').textContent }));
    assert.equal(got.chip, c.shown || 'My profile', c.name);
    assert.deepEqual([got.avatar, got.heading], [c.initials, c.shown], c.name);
    assert.doesNotMatch(got.card, /object|\[O|a@b|\b7\b/, c.name);
    await context.close();
  }
});
