// The page store in Chromium: shared requests, kept answers drawn then replaced, the sign-in hook,
// the race of the status questions, the components listing's freshness, and the portal session's
// banner and sign-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { panels } from './harness.mjs';
import { HEALTHY, usable } from './fixtures.mjs';

const openPanel = panels();

const kNow = Date.UTC(2027, 0, 15, 9, 30);
const cachedBy = (answers) => ({ byArg: 'name', answers: Object.fromEntries(Object.entries(answers).map(([k, v]) => [JSON.stringify(k), v])), otherwise: null });

async function ready(over = {}, opts = {}) {
  const r = await openPanel(usable(over, 'en', { tab: 'settings' }), opts);
  await r.page.waitForSelector('#title:has-text("Settings")');
  return r;
}

const source = (page, name) => page.evaluate(async (n) => {
  const { sources } = await import('/store.js');
  const s = sources[n];
  return { data: s.data.peek(), stale: s.stale.peek(), error: s.error.peek() };
}, name);

test('two panels asking one source at once make one request', async () => {
  const { page, context } = await ready({ ws_list: { workspaces: [{ name: 'a' }] } });
  const answers = await page.evaluate(async () => {
    const { refresh } = await import('/store.js');
    return Promise.all([refresh('ws'), refresh('ws')]);
  });
  assert.deepEqual(answers[0], answers[1]);
  assert.equal(await page.evaluate(() => window.__fake.count('ws_list')), 1);
  await context.close();
});

test('a kept answer is drawn at once, replaced by the new one, and kept beside a failure', async () => {
  const kept = { data: { workspaces: [{ name: 'kept' }] }, age: 5, stale: true };
  const cases = [
    { name: 'replaced', ws: { workspaces: [{ name: 'new' }] }, data: 'new', stale: false, error: null },
    { name: 'failure', ws: { reject: 'the portal did not answer' }, data: 'kept', stale: true, error: 'the portal did not answer' },
    { name: 'nothing kept, failure', cached: null, ws: { reject: 'boom' }, data: null, stale: false, error: 'boom' },
  ];
  for (const c of cases) {
    const { page, context } = await ready({ cached: cachedBy({ ws: c.cached === null ? null : kept }), ws_list: { hang: true } });
    page.evaluate(async () => (await import('/store.js')).refresh('ws')).catch(() => {});
    if (c.cached !== null) {
      await page.waitForFunction(() => window.__fake.count('ws_list') === 1);
      const drawn = await source(page, 'ws');
      assert.equal(drawn.data.workspaces[0].name, 'kept', c.name);
      assert.equal(drawn.stale, true, c.name);
    }
    await page.evaluate((ws) => window.__fake.set('ws_list', ws), c.ws);
    await page.evaluate(async () => (await import('/store.js')).refresh('ws', 0));
    const after = await source(page, 'ws');
    assert.equal(c.data === null ? after.data : after.data.workspaces[0].name, c.data, c.name);
    assert.equal(after.stale, c.stale, c.name);
    assert.equal(after.error, c.error, c.name);
    await context.close();
  }
});

test('failures asking for the sign-in ask who is signed in once, and not again once lost', async () => {
  const login = 'your session ended (next: tavrel login)';
  const { page, context } = await ready({ sites_map: { reject: login }, vm_defaults: { reject: login } });
  await page.waitForFunction(() => window.__fake.count('profile_person') >= 1);
  const before = await page.evaluate(() => window.__fake.count('profile_person'));
  await page.evaluate(() => window.__fake.set('profile_person', { signed_in: false, session: 'expired' }));
  await page.evaluate(async () => {
    const { call } = await import('/store.js');
    await Promise.all([call('sites_map'), call('vm_defaults')]);
  });
  await page.waitForSelector('[data-key="session-sign-in"]');
  assert.equal(await page.evaluate(() => window.__fake.count('profile_person')), before + 1);
  await page.evaluate(async () => (await import('/store.js')).call('sites_map'));
  assert.equal(await page.evaluate(() => window.__fake.count('profile_person')), before + 1);
  assert.match(await page.textContent('#banner'), /Your session expired/);
  await context.close();
});

test('a status question that hangs gives up after 15 s with the timeout words', async () => {
  const { page, context } = await ready({ status: { hang: true }, vpn_status: { hang: true } }, { clock: kNow });
  const pending = page.evaluate(async () => {
    const { refresh } = await import('/store.js');
    return Promise.all([refresh('status', 0), refresh('vpn', 0)]);
  });
  await page.waitForFunction(() => window.__fake.count('vpn_status') === 1);
  await page.clock.runFor(14000);
  assert.equal((await source(page, 'status')).error, null);
  await page.clock.runFor(1500);
  await pending;
  for (const name of ['status', 'vpn']) {
    const s = await source(page, name);
    assert.equal(s.data, null, name);
    assert.equal(s.error, 'The check is taking too long. Try again.', name);
  }
  await context.close();
});

test('the components listing is read once in 10 minutes, again after that or after an update', async () => {
  const { page, context } = await ready({}, { clock: kNow });
  const ask = () => page.evaluate(async () => (await import('/store.js')).componentsListing(false, false));
  const count = () => page.evaluate(() => window.__fake.count('components_list'));
  await ask();
  const first = await count();
  await ask();
  assert.equal(await count(), first);
  await page.clock.runFor(9 * 60000);
  await ask();
  assert.equal(await count(), first);
  await page.evaluate(async () => (await import('/store.js')).componentsChanged());
  await ask();
  assert.equal(await count(), first + 1);
  await page.clock.runFor(10 * 60000 + 1000);
  await ask();
  assert.equal(await count(), first + 2);
  await context.close();
});

test('the lost session\'s banner: not where the page says it already, none for a missing program', async () => {
  const expired = { signed_in: false, session: 'expired' };
  const hero = { ...HEALTHY, overall: 'warn', hero: { key: 'session_expired', tone: 'warn', primary: 'sign_in' } };
  const cases = [
    { name: 'overview, the hero offers the sign-in', tab: 'overview', over: { status: hero }, banner: false, asked: true },
    { name: 'overview, the hero does not', tab: 'overview', over: {}, banner: true, asked: true },
    { name: 'components', tab: 'components', over: {}, banner: true, asked: true },
    { name: 'my profile says it itself', tab: 'profile', over: {}, banner: false, asked: true },
    { name: 'program missing', tab: 'overview', over: {}, ctx: { skew: { state: 'missing' } }, banner: false, asked: false },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ profile_person: expired, ...c.over }, 'en', { ...(c.ctx || {}), tab: c.tab }));
    await page.waitForSelector('#panel[aria-busy="false"]');
    if (c.asked) await page.waitForFunction(() => window.__fake.count('profile_person') >= 1);
    if (c.banner) await page.waitForSelector('.session-banner');
    if (c.tab === 'profile') await page.waitForSelector('[data-key="session-page-sign-in"]');
    if (c.over.status) await page.waitForSelector('[data-key="primary-sign_in"]');
    assert.equal(await page.$('.session-banner') !== null, c.banner, c.name);
    assert.equal(await page.evaluate(() => window.__fake.count('profile_person')) > 0, c.asked, c.name);
    await context.close();
  }
});

test('a sign-in that fails changes nothing; one that ends well asks again, redraws and runs each waiting function once', async () => {
  const { page, context } = await openPanel(usable({ profile_person: { signed_in: false, session: 'expired' } }, 'en', { tab: 'components' }));
  await page.waitForSelector('.session-banner');
  await page.evaluate(async () => {
    const { whenSignedIn } = await import('/session.js');
    window.__after = [];
    whenSignedIn(() => window.__after.push('a'));
    whenSignedIn(() => window.__after.push('b'));
  });
  const people = () => page.evaluate(() => window.__fake.count('profile_person'));
  const before = await people();
  const lists = await page.evaluate(() => window.__fake.count('components_list'));
  const at = await page.evaluate(() => Date.now() / 1000);
  const emit = (x) => page.evaluate((task) => window.__fake.emit('task', task), x);
  await emit({ id: 'si1', kind: 'sign_in', args: {}, state: 'running', started: at });
  await emit({ id: 'si1', kind: 'sign_in', args: {}, state: 'failed', started: at, ended: at + 1 });
  await page.waitForSelector('.toast[data-toast="si1"]');
  assert.equal(await people(), before);
  assert.deepEqual(await page.evaluate(() => window.__after), []);
  await page.evaluate(() => window.__fake.set('profile_person', { signed_in: true, name: 'Ada Lovelace', username: 'ada', roles: ['developer'] }));
  await emit({ id: 'si2', kind: 'sign_in', args: {}, state: 'running', started: at + 2 });
  await emit({ id: 'si2', kind: 'sign_in', args: {}, state: 'done', started: at + 2, ended: at + 3 });
  await page.waitForSelector('.session-banner', { state: 'detached' });
  await page.waitForFunction(() => window.__after.length === 2);
  assert.deepEqual(await page.evaluate(() => window.__after.sort()), ['a', 'b']);
  assert.equal(await people(), before + 1);
  await page.waitForFunction((n) => window.__fake.count('components_list') > n, lists);
  await context.close();
});
