// A fleet change's page in Chromium: the progress followed live (one line per step and server,
// other changes' events ignored, the ended change's own progress), the decisions and what they
// send, and only the actions the answer gives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot } from './harness.mjs';
import { handMade, made, usable } from './fixtures.mjs';

const openPanel = panels();
const CAPS = { sites: true, fleet_changes: true };
// What the program answers (fixtures/fleet/): a change running, the same change ended as its
// follow answers it, one awaiting approval and one that may be cancelled, the decisions on them.
const RUNNING = made('fleet/change-running');
const DONE = made('fleet/change-done');
const WAITING = made('fleet/change-awaiting');
const CANCELABLE = made('fleet/change-cancelable');
// The card lists the shown change as the portal's card does; the rest of the card is the program's.
const cardOf = (c) => handMade(made('fleet/env-preprod'), { changes: [{ id: c.id, state: c.state, summary: c.plan.summary }] });
const ID = String(RUNNING.id);

async function changePage(over = {}, shown = RUNNING) {
  const r = await openPanel(usable({ fleet_envs: { environments: [{ name: 'preprod', connected: true }] }, fleet_env: cardOf(shown),
    fleet_change_show: shown, fleet_change_follow: { hang: true }, fleet_change_unfollow: null, ...over }, 'en', { tab: 'environments', caps: CAPS }));
  await r.page.click('[data-env="preprod"]');
  await r.page.click(`[data-key="change-open-${shown.id}"]`);
  await r.page.waitForSelector('[data-subpage="change"]');
  return r;
}

const lines = (page) => page.$$eval('[data-step]', (els) => els.map((e) => `${e.dataset.step}:${e.dataset.stepStatus}:${e.textContent}`));
const count = (page, cmd) => page.evaluate((c) => window.__fake.count(c), cmd);

test('the progress followed live: one line per step and server, other changes ignored, the ended change\'s own progress after', async () => {
  const { page, context, errors } = await changePage();
  await page.waitForFunction(() => window.__fake.count('fleet_change_follow') === 1);
  assert.deepEqual(await lines(page), ['commit:ok:Change written · written', 'apply:running:Applying to the environment · applying web']);
  // The follow's own events as the panel sends them, with another change's and another
  // environment's between them.
  const followed = made('fleet/change-follow-events').map((e) => e.payload);
  await page.evaluate(({ followed, id }) => {
    const emit = (p) => window.__fake.emit('fleet-progress', p);
    emit(followed[0]);
    emit({ env: 'preprod', id: `${id}2`, entry: { step: 'server', server: 'other-id', status: 'running' } });
    emit({ env: 'lab', id, entry: { step: 'server', server: 'other-env', status: 'running' } });
    emit(followed[1]);
    emit({ env: 'preprod', id, entry: { step: 'server', server: 'web-02', status: 'running' } });
    emit({ env: 'preprod', id, entry: { step: 'server', server: 'web-01', status: 'ok', text: '<i>up</i>' } });
  }, { followed, id: ID });
  await page.waitForFunction(() => document.querySelectorAll('[data-step]').length === 4);
  assert.deepEqual(await lines(page), ['commit:ok:Change written · written', 'apply:ok:Applying to the environment',
    'server:ok:On web-01 · <i>up</i>', 'server:running:On web-02']);
  assert.equal(await page.locator('[data-section="change-progress"] i').count(), 0);
  assert.match(await page.textContent('[data-subpage="change"] > p.muted'), /by ops2, .* · approved by ops1, /u);
  await screenshot(page, 'fleet-change-running-en-light');
  // The follow answers the ended change: its progress alone, and the follow is let go.
  await page.evaluate((done) => window.__fake.release('fleet_change_follow', done), DONE);
  await page.waitForSelector('[data-change-state="done"]');
  assert.deepEqual(await lines(page), ['commit:ok:Change written · written', 'apply:ok:Applying to the environment', 'server:ok:On web-01']);
  await page.waitForFunction(() => window.__fake.count('fleet_change_unfollow') === 1);
  assert.match(await page.textContent('[data-section="change-result"]'), /Result: failed.*web-01 done · 1\.5\.0 installed.*web-02 failed · <b>install did not finish<\/b>/su);
  assert.equal(await page.locator('[data-result-server="web-02"].bad-text').count(), 1);
  assert.equal(await page.textContent('[data-key="change-undo"]'), 'Put back the previous version');
  assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  await context.close();
});

test('leaving a followed change lets the follow go', async () => {
  const { page, context } = await changePage();
  await page.waitForFunction(() => window.__fake.count('fleet_change_follow') === 1);
  await page.click('[data-key="change-back-env"]');
  await page.waitForSelector('[data-server], .site-group, .env-head');
  await page.waitForFunction(() => window.__fake.count('fleet_change_unfollow') === 1);
  // An event after it went changes nothing and breaks nothing.
  await page.evaluate((id) => window.__fake.emit('fleet-progress', { env: 'preprod', id, entry: { step: 'x' } }), ID);
  assert.equal(await page.locator('[data-subpage="change"]').count(), 0);
  await context.close();
});

// Each action flag false: its control absent. [flags, keys present, keys absent, muted line]
const FLAGS = [
  [{ state: 'awaiting_approval', can_approve: true, can_cancel: true, can_move: true }, ['change-approve', 'change-reject', 'change-cancel'], ['change-undo', 'change-move'], false],
  [{ state: 'awaiting_approval', can_approve: false, can_cancel: false }, [], ['change-approve', 'change-reject', 'change-cancel', 'change-undo'], true],
  [{ state: 'done', undo: { kind: 'unretire', servers: ['db-9'] } }, ['change-undo'], ['change-approve', 'change-cancel'], false],
];

test('only the actions the answer gives; no Move without a calendar; details open only an https address', async () => {
  for (const [flags, present, absent, other] of FLAGS) {
    const c = { ...RUNNING, progress: [], ...flags };
    const { page, context } = await changePage({ fleet_change_show: c });
    for (const k of present) assert.equal(await page.locator(`[data-key="${k}"]`).count(), 1, `${flags.state} offers ${k}`);
    for (const k of absent) assert.equal(await page.locator(`[data-key="${k}"]`).count(), 0, `${flags.state} hides ${k}`);
    assert.equal((await page.textContent('[data-subpage="change"]')).includes('Waiting for someone else to approve it.'), other);
    if (flags.undo) assert.equal(await page.textContent('[data-key="change-undo"]'), 'Bring it back');
    await context.close();
  }
  const https = await changePage({ fleet_change_show: { ...RUNNING, state: 'done' }, open_url: null });
  await https.page.click('[data-key="change-details"]');
  assert.deepEqual((await calls(https.page)).filter((c) => c.cmd === 'open_url').map((c) => c.args), [{ url: RUNNING.details.merge_request_url }]);
  await https.context.close();
  for (const url of ['http://gitlab.example/mr/9', 'javascript:alert(1)', 'https://x y']) {
    const r = await changePage({ fleet_change_show: { ...RUNNING, state: 'done', details: { merge_request_url: url } } });
    assert.equal(await r.page.locator('[data-key="change-details"]').count(), 0, url);
    await r.context.close();
  }
});

test('decisions: approve at once, reject only with a reason, cancel after asking; a stale change is asked again', async () => {
  const rejected = made('fleet/decide-reject');
  const { page, context } = await changePage({ fleet_change_decide: [made('fleet/decide-wrong-state'), rejected] }, WAITING);
  assert.equal((await page.textContent('[data-key="change-approve"]')).trim(), 'Approve');
  await page.click('[data-key="change-approve"]');
  await page.waitForSelector('[data-subpage="change"] .errorbox');
  assert.match(await page.textContent('[data-subpage="change"] .errorbox'), /The change has moved on meanwhile/u);
  await page.waitForFunction(() => window.__fake.count('fleet_change_show') === 2);

  await page.click('[data-key="change-reject"]');
  await page.waitForSelector('dialog[data-dialog="reject"][open]');
  await page.fill('[data-key="reject-reason"]', '   ');
  await page.click('[data-key="reject-yes"]');
  assert.ok(await page.locator('dialog[data-dialog="reject"][open]').isVisible());
  assert.equal(await page.getAttribute('[data-key="reject-reason"]', 'maxlength'), '500');
  await page.fill('[data-key="reject-reason"]', '  <b>no</b> ');
  await page.click('[data-key="reject-yes"]');
  await page.waitForSelector('[data-change-state="rejected"]');
  assert.match(await page.textContent('.bad-text'), /rejected by dev1: <b>no<\/b>/u);
  const decided = (await calls(page)).filter((c) => c.cmd === 'fleet_change_decide').map((c) => c.args);
  const id = String(WAITING.id);
  assert.deepEqual(decided, [{ env: 'preprod', id, decision: 'approve', reason: null }, { env: 'preprod', id, decision: 'reject', reason: '<b>no</b>' }]);
  await context.close();

  const second = await changePage({ fleet_change_decide: [made('fleet/decide-wrong-state'), made('fleet/decide-cancel')] }, CANCELABLE);
  await second.page.click('[data-key="change-cancel"]');
  await second.page.waitForSelector('dialog.confirm[open]');
  assert.match(await second.page.textContent('dialog.confirm'), /Deploy web 1\.5\.0 to Pre-production/u);
  await second.page.click('[data-key="cancel-change-yes"]');
  await second.page.waitForSelector('[data-subpage="change"] .errorbox');
  assert.match(await second.page.textContent('[data-subpage="change"] .errorbox'), /The change has moved on meanwhile/u);
  await second.page.waitForFunction(() => window.__fake.count('fleet_change_show') === 2);
  await second.page.click('[data-key="change-cancel"]');
  await second.page.waitForSelector('dialog.confirm[open]');
  await second.page.click('[data-key="cancel-change-yes"]');
  await second.page.waitForSelector('[data-change-state="cancelled"]');
  assert.deepEqual((await calls(second.page)).filter((c) => c.cmd === 'fleet_change_decide').map((c) => c.args.decision), ['cancel', 'cancel']);
  await second.context.close();
});

// A second press while the portal decides would send a second decision.
test('a decision holds the control that asked, disabled, until the portal answers', async () => {
  const cases = [
    { name: 'approve', shown: WAITING, key: 'change-approve', ask: (page) => page.click('[data-key="change-approve"]') },
    { name: 'reject', shown: WAITING, key: 'change-reject', ask: async (page) => {
      await page.click('[data-key="change-reject"]');
      await page.fill('[data-key="reject-reason"]', 'not now');
      await page.click('[data-key="reject-yes"]');
    } },
    { name: 'cancel', shown: CANCELABLE, key: 'change-cancel', ask: async (page) => {
      await page.click('[data-key="change-cancel"]');
      await page.click('[data-key="cancel-change-yes"]');
    } },
  ];
  for (const c of cases) {
    const { page, context } = await changePage({ fleet_change_decide: { hang: true } }, c.shown);
    await c.ask(page);
    await page.waitForSelector(`[data-key="${c.key}"]:disabled`);
    assert.equal(await count(page, 'fleet_change_decide'), 1, c.name);
    await page.evaluate((a) => window.__fake.release('fleet_change_decide', a), made('fleet/decide-wrong-state'));
    await page.waitForSelector(`[data-key="${c.key}"]:enabled`);
    await context.close();
  }
});

test('an undo opens the life-cycle dialog with its body, and the change it asks opens on its page', async () => {
  const asked = made('fleet/change-requested');
  const { page, context } = await changePage({ fleet_change_show: [DONE, made('fleet/change-awaiting')],
    fleet_plan: made('fleet/plan-update'), fleet_change_request: asked });
  await page.click('[data-key="change-undo"]');
  await page.waitForSelector('dialog[data-dialog="kind"] [data-plan]');
  assert.equal(await page.textContent('#kind-title'), 'Put back the previous version of web?');
  assert.equal(await page.locator('[data-key="kind-edit"]').count(), 0);
  await page.click('[data-key="kind-request"]');
  await page.waitForSelector('[data-change-state="awaiting_approval"]');
  const sent = (await calls(page)).filter((c) => ['fleet_plan', 'fleet_change_request', 'fleet_change_show', 'fleet_roles'].includes(c.cmd));
  const ask = { env: 'preprod', kind: 'back', applications: [], servers: ['web-01', 'web-02'], application: 'web' };
  assert.deepEqual(sent.map((c) => [c.cmd, c.args]), [['fleet_change_show', { env: 'preprod', id: ID }], ['fleet_plan', { ask }],
    ['fleet_change_request', { ask }], ['fleet_change_show', { env: 'preprod', id: String(asked.id) }]]);
  await context.close();
});
