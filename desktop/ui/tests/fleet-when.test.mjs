// When a change starts, in Chromium: the choice under the plan said in words before anything is
// asked, the `when` each choice sends, and moving a change that has not started.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot } from './harness.mjs';
import { handMade, made, usable } from './fixtures.mjs';

const openPanel = panels();
const kNow = Date.UTC(2027, 0, 15, 9, 30); // 10:30 in Paris
const CAPS = { sites: true, fleet_changes: true, fleet_schedule: true };
// What the program answers (fixtures/fleet/): the calendar of windows on Friday and Saturday
// evenings with a freeze on Saturday, a change asked and shown, and one started in the next window
// and moved.
const CALENDAR = made('fleet/calendar-windows');
const SCHEDULED = made('fleet/change-scheduled');
const CARD = handMade(made('fleet/env-preprod'), { can_request: true, changes: [{ id: SCHEDULED.id, state: SCHEDULED.state, summary: SCHEDULED.plan.summary }] });
const VERSIONS = { answer: made('fleet/versions-web') };
const PLAN = made('fleet/plan-update');

async function env(over = {}, opts = {}) {
  const r = await openPanel(usable({ fleet_envs: { environments: [{ name: 'preprod', connected: true }] }, fleet_env: CARD, fleet_calendar: CALENDAR,
    fleet_versions: VERSIONS, fleet_plan: PLAN,
    fleet_change_request: made('fleet/change-next-window'), fleet_change_show: made('fleet/change-awaiting'), ...over },
  'en', { tab: 'environments', caps: CAPS }), { clock: kNow, frozen: true, timezoneId: opts.timezoneId || 'America/New_York' });
  await r.page.click('[data-env="preprod"]');
  await r.page.waitForSelector('[data-server="web-01"]');
  return r;
}

async function toPlan(page) {
  await page.click('[data-key="env-deploy"]');
  await page.selectOption('[data-key="deploy-application"]', 'web');
  await page.waitForFunction(() => document.querySelector('[data-key="deploy-version"]')?.value === '1.5.0');
  await page.click('[data-key="plan-see"]');
  await page.waitForSelector('[data-plan] ~ [data-when]');
}

const status = (page) => page.textContent('[data-when] [data-when-resolved], [data-when] [data-when-problem]');

test('the start under the plan: said before asking, a missing time or a freeze stopping the request, and what each sends', async () => {
  const sent = [];
  for (const [how, local, words, when] of [
    ['now', '', /It starts in the next window: Friday, January 15 at 21:00\./u, undefined],
    ['next_window', '', /It starts in the next window: Friday, January 15 at 21:00\./u, 'next_window'],
    ['at', '2027-01-15T21:30', /It starts on Friday, January 15 at 21:30\./u, { at: '2027-01-15T20:30:00Z' }],
  ]) {
    const { page, context } = await env();
    await toPlan(page);
    assert.match(await status(page), /It starts in the next window/u);
    if (how !== 'now') await page.check(`[data-key="when-${how}"]`);
    if (how === 'at') {
      assert.equal(await status(page), 'Pick a date and time.');
      assert.ok(await page.locator('[data-key="change-request"]').isDisabled());
      assert.equal(await page.getAttribute('[data-key="when-local"]', 'min'), '2027-01-15T10:30');
      assert.match(await page.textContent('[data-when]'), /Time in Europe\/Paris/u);
      await page.fill('[data-key="when-local"]', '2027-01-16T21:30');
      assert.equal(await page.getAttribute('[data-when-problem]', 'data-when-problem'), 'frozen');
      assert.equal(await status(page), 'Frozen until Sunday, January 17 at 01:00: <b>sales</b>');
      assert.ok(await page.locator('[data-key="change-request"]').isDisabled());
      await screenshot(page, 'fleet-change-when-frozen-en-light');
      await page.fill('[data-key="when-local"]', local);
    }
    assert.match(await status(page), words);
    await page.click('[data-key="change-request"]');
    await page.waitForSelector('[data-subpage="change"]');
    sent.push((await calls(page)).find((c) => c.cmd === 'fleet_change_request').args.ask.when);
    await context.close();
  }
  assert.deepEqual(sent, [undefined, 'next_window', { at: '2027-01-15T20:30:00Z' }]);
});

test('without weekly windows the next window cannot be picked; without scheduling no start is shown and no calendar asked', async () => {
  const bare = await env({ fleet_calendar: handMade(CALENDAR, { windows: [], openings: [] }) });
  await toPlan(bare.page);
  assert.ok(await bare.page.locator('[data-key="when-next_window"]').isDisabled());
  assert.equal(await status(bare.page), 'It starts as soon as it is approved.');
  const asked = (await calls(bare.page)).find((c) => c.cmd === 'fleet_calendar').args;
  assert.deepEqual(asked, { env: 'preprod', from: null, to: '2027-02-12T09:30:00Z' });
  await bare.context.close();

  const r = await openPanel(usable({ fleet_envs: { environments: [{ name: 'preprod', connected: true }] }, fleet_env: CARD,
    fleet_versions: VERSIONS, fleet_plan: PLAN }, 'en', { tab: 'environments', caps: { sites: true, fleet_changes: true } }));
  await r.page.click('[data-env="preprod"]');
  await r.page.click('[data-key="env-deploy"]');
  await r.page.selectOption('[data-key="deploy-application"]', 'web');
  await r.page.waitForFunction(() => document.querySelector('[data-key="deploy-version"]')?.value === '1.5.0');
  await r.page.click('[data-key="plan-see"]');
  await r.page.waitForSelector('[data-plan]');
  assert.equal(await r.page.locator('[data-when]').count(), 0);
  assert.equal(await r.page.evaluate(() => window.__fake.count('fleet_calendar')), 0);
  await r.context.close();
});

test('moving a change: an approved one warns of a new approval, now sends "now", a stale one is asked again', async () => {
  const id = String(SCHEDULED.id);
  const { page, context } = await env({ fleet_change_show: SCHEDULED, fleet_change_follow: { hang: true }, fleet_change_unfollow: null,
    fleet_change_move: [made('fleet/move-started'), made('fleet/change-moved-now')] });
  await page.click(`[data-key="change-open-${id}"]`);
  await page.click('[data-key="change-move"]');
  await page.waitForSelector('dialog[data-dialog="move"][open]');
  assert.match(await page.textContent('dialog[data-dialog="move"]'), /It is approved: once moved, it needs a new approval\./u);
  await page.check('[data-key="when-at"]');
  assert.ok(await page.locator('[data-key="move-yes"]').isDisabled());
  await page.fill('[data-key="when-local"]', '2027-01-16T21:30');
  assert.equal(await page.getAttribute('dialog[data-dialog="move"] [data-when-problem]', 'data-when-problem'), 'frozen');
  assert.ok(await page.locator('[data-key="move-yes"]').isDisabled());
  await screenshot(page, 'fleet-move-frozen-en-light');
  // The start choice is framed by the fleet's sheet, its radios plain choices without the check rows' lines.
  assert.deepEqual(await page.$eval('[data-key="when-now"]', (el) => [getComputedStyle(el.closest('label')).borderTopWidth,
    getComputedStyle(el.closest('fieldset')).borderTopStyle]), ['0px', 'solid']);
  await page.check('[data-key="when-now"]');
  await page.click('[data-key="move-yes"]');
  await page.waitForSelector('dialog[data-dialog="move"] .errorbox');
  await page.waitForFunction(() => window.__fake.count('fleet_change_show') === 2);
  await page.click('[data-key="move-yes"]');
  await page.waitForSelector('[data-change-state="awaiting_approval"]');
  assert.equal(await page.locator('dialog[data-dialog="move"]').count(), 0);
  assert.match(await page.textContent('[data-schedule="next_window"]'), /Next maintenance window: Friday, January 15 at 21:00/u);
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === 'fleet_change_move').map((c) => c.args),
    [{ env: 'preprod', id, when: 'now' }, { env: 'preprod', id, when: 'now' }]);
  await context.close();
});
