// An environment's agenda in Chromium: its days in the environment's zone with the frozen ones
// marked, the windows in words, and what the windows and freeze dialogs send.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot } from './harness.mjs';
import { handMade, made, usable } from './fixtures.mjs';

const openPanel = panels();
const kNow = Date.UTC(2027, 0, 13, 9, 30); // a Wednesday, 10:30 in Paris
const CAPS = { sites: true, fleet_changes: true, fleet_schedule: true };
// What the program answers (fixtures/fleet/): the calendar the schedule commands left (windows
// on the weekend, a freeze from Friday 18:00 to Monday 08:00 and one ending at 00:00 of Thursday
// the 28th in Paris, two changes on Saturday asked late one first), and the schedule's answers.
const CALENDAR = made('fleet/calendar');
const [LATE, EARLY] = CALENDAR.changes.map((c) => String(c.id));
const CARD = handMade(made('fleet/env-preprod'), { changes: [], servers: [] });

async function envPage(over = {}, caps = CAPS) {
  const r = await openPanel(usable({ fleet_envs: { environments: [{ name: 'preprod', connected: true }] }, fleet_env: CARD, fleet_calendar: CALENDAR, ...over },
    'en', { tab: 'environments', caps }), { clock: kNow, frozen: true, timezoneId: 'Pacific/Auckland' });
  await r.page.click('[data-env="preprod"]');
  await r.page.waitForSelector('.env-head h2');
  return r;
}

test('the agenda: days in the zone, frozen days from a freeze\'s first to its last day, items by instant, markup as text', async () => {
  const { page, context, errors } = await envPage();
  await page.waitForSelector('[data-section="env-agenda"]');
  assert.equal(await page.textContent('[data-windows="1"]'), 'Maintenance windows: Sat, Sun 02:00–06:00 (Europe/Paris)');
  const days = await page.$$eval('[data-day]', (els) => els.map((e) => [e.dataset.day, e.dataset.frozen === 'true',
    Array.from(e.querySelectorAll('[data-item]')).map((i) => i.dataset.change || i.dataset.item)]));
  assert.deepEqual(days, [['2027-01-16', true, [EARLY, 'opening', LATE]], ['2027-01-23', false, ['opening']]]);
  assert.match(await page.textContent('[data-day="2027-01-16"]'), /^Saturday, January 16/u);
  // The fleet's sheet lays the days out: a list without bullets, a frozen day marked on its edge.
  assert.deepEqual(await page.$eval('[data-day="2027-01-16"]', (el) => [getComputedStyle(el.parentElement).listStyleType,
    getComputedStyle(el).borderLeftWidth]), ['none', '4px']);
  assert.match(await page.textContent('[data-day="2027-01-16"] [data-item="opening"]'), /Maintenance window 02:00–06:00/u);
  assert.match(await page.textContent(`[data-change="${LATE}"]`), /05:00.*<i>late one<\/i>/u);
  assert.match(await page.textContent('[data-freeze="f1"]'), /From Friday, January 15 at 18:00 until Monday, January 18 at 08:00 · <b>sales<\/b>/u);
  assert.equal(await page.locator('[data-section="env-agenda"] b, [data-section="env-agenda"] i').count(), 0);
  // Frozen days are judged by their date in the zone: a freeze ending at 00:00 covers that day too.
  const frozen = await page.evaluate(async () => {
    const { agendaDays } = await import('/fleet-agenda.js');
    const opening = (d) => ({ starts_at: `2027-01-${d}T01:00:00Z`, ends_at: `2027-01-${d}T02:00:00Z` });
    return agendaDays({ time_zone: 'Europe/Paris', openings: ['14', '15', '16', '17', '18', '19', '27', '28'].map(opening),
      freezes: [{ starts_at: '2027-01-15T17:00:00Z', ends_at: '2027-01-18T07:00:00Z' }, { starts_at: '2027-01-27T12:00:00Z', ends_at: '2027-01-27T23:00:00Z' }] })
      .filter((d) => d.frozen).map((d) => d.day);
  });
  assert.deepEqual(frozen, ['2027-01-15', '2027-01-16', '2027-01-17', '2027-01-18', '2027-01-27', '2027-01-28']);
  await page.click(`[data-key="agenda-open-${LATE}"]`);
  await page.waitForSelector('[data-subpage="change"], .errorbox');
  assert.deepEqual((await calls(page)).find((c) => c.cmd === 'fleet_change_show').args, { env: 'preprod', id: LATE });
  assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
  await context.close();
});

test('no agenda without scheduling; none to edit without the right; a quiet period in one line', async () => {
  const none = await envPage({}, { sites: true, fleet_changes: true });
  assert.equal(await none.page.locator('[data-section="env-agenda"]').count(), 0);
  assert.equal(await none.page.evaluate(() => window.__fake.count('fleet_calendar')), 0);
  await none.context.close();
  const quiet = await envPage({ fleet_calendar: handMade(CALENDAR, { windows: [], openings: [], freezes: [], changes: [], can_edit: false }) });
  await quiet.page.waitForSelector('[data-section="env-agenda"]');
  assert.match(await quiet.page.textContent('[data-section="env-agenda"]'), /No maintenance windows: changes start at any time\..*Nothing scheduled in these weeks\./su);
  assert.equal(await quiet.page.locator('[data-key="windows-edit"], [data-key="freeze-add"]').count(), 0);
  await quiet.context.close();
});

test('the windows dialog: days in week order, Save only for windows that can be, an empty list sent as it is', async () => {
  const { page, context } = await envPage({ fleet_windows_set: [{ reject: 'the portal refused <b>it</b>' }, made('fleet/windows-set')] });
  await page.click('[data-key="windows-edit"]');
  await page.waitForSelector('dialog[data-dialog="windows"][open]');
  const save = page.locator('[data-key="windows-yes"]');
  await page.check('[data-key="window-0-mon"]');
  await page.uncheck('[data-key="window-0-mon"]');
  await page.check('[data-key="window-0-mon"]');
  await page.click('[data-key="window-add"]');
  await page.fill('[data-key="window-1-end"]', '02:00');
  assert.ok(await save.isDisabled(), 'start = end');
  await page.fill('[data-key="window-1-end"]', '05:00');
  await page.uncheck('[data-key="window-1-sat"]');
  assert.ok(await save.isDisabled(), 'no day');
  await page.check('[data-key="window-1-fri"]');
  await page.fill('[data-key="windows-zone"]', '  ');
  assert.ok(await save.isDisabled(), 'no zone');
  await page.fill('[data-key="windows-zone"]', ' America/New_York ');
  await screenshot(page, 'fleet-windows-en-light');
  // A window is a framed row of plain ticks (the main sheet's check rows would draw a line above each day).
  assert.deepEqual(await page.$eval('[data-key="window-0-tue"]', (el) => [getComputedStyle(el.closest('label')).borderTopWidth,
    getComputedStyle(el.closest('fieldset')).borderTopStyle]), ['0px', 'solid']);
  await page.click('[data-key="windows-yes"]');
  await page.waitForSelector('dialog[data-dialog="windows"] .errorbox');
  assert.match(await page.textContent('dialog[data-dialog="windows"] .errorbox'), /the portal refused <b>it<\/b>/u);
  await page.click('[data-key="window-1-remove"]');
  await page.click('[data-key="window-0-remove"]');
  assert.match(await page.textContent('dialog[data-dialog="windows"]'), /No maintenance windows/u);
  await page.click('[data-key="windows-yes"]');
  await page.waitForSelector('dialog[data-dialog="windows"]', { state: 'detached' });
  const sent = (await calls(page)).filter((c) => c.cmd === 'fleet_windows_set').map((c) => c.args);
  assert.deepEqual(sent, [
    { env: 'preprod', timeZone: 'America/New_York', windows: [{ days: ['mon', 'sat', 'sun'], start: '02:00', end: '06:00' }, { days: ['fri'], start: '02:00', end: '05:00' }] },
    { env: 'preprod', timeZone: 'America/New_York', windows: [] },
  ]);
  // Done: the card and the calendar are asked again.
  await page.waitForFunction(() => window.__fake.count('fleet_calendar') === 2 && window.__fake.count('fleet_env') === 2);
  await context.close();
});

test('freezes: added with its instants in UTC and a trimmed reason, ended by id with the question kept open on a refusal', async () => {
  const { page, context } = await envPage({ fleet_freeze: [made('fleet/freeze-dash'), made('fleet/freeze-added'), made('fleet/freeze-end-unknown'), made('fleet/freeze-ended')] });
  await page.click('[data-key="freeze-add"]');
  await page.waitForSelector('dialog[data-dialog="freeze"][open]');
  assert.equal(await page.getAttribute('[data-key="freeze-since"]', 'min'), '2027-01-13T10:30');
  await page.fill('[data-key="freeze-to"]', '2027-03-28T02:30');
  assert.ok(await page.locator('[data-key="freeze-yes"]').isDisabled());
  await page.fill('[data-key="freeze-reason"]', '  -rf <b>release</b> ');
  await page.click('[data-key="freeze-yes"]');
  // The reason reaches the command as data, and the panel's refusal shows in place.
  await page.waitForSelector('dialog[data-dialog="freeze"] .errorbox');
  assert.match(await page.textContent('dialog[data-dialog="freeze"] .errorbox'), /"-rf <b>release<\/b>" is not a valid value/u);
  assert.equal(await page.locator('dialog[data-dialog="freeze"] .errorbox b').count(), 0);
  await page.fill('[data-key="freeze-reason"]', ' <b>release</b> ');
  await page.click('[data-key="freeze-yes"]');
  await page.waitForSelector('dialog[data-dialog="freeze"]', { state: 'detached' });
  await page.click('[data-key="freeze-end-f1"]');
  await page.waitForSelector('dialog[data-dialog="freeze-end"][open]');
  await page.click('[data-key="freeze-end-yes"]');
  await page.waitForSelector('dialog[data-dialog="freeze-end"] .errorbox');
  assert.match(await page.textContent('dialog[data-dialog="freeze-end"] .errorbox'), /no freeze f9/u);
  await page.click('[data-key="freeze-end-yes"]');
  await page.waitForSelector('dialog[data-dialog="freeze-end"]', { state: 'detached' });
  const sent = (await calls(page)).filter((c) => c.cmd === 'fleet_freeze').map((c) => c.args);
  // 02:30 on the day Paris skips it is read as 03:30.
  assert.deepEqual(sent, [{ env: 'preprod', id: null, from: null, to: '2027-03-28T01:30:00Z', reason: '-rf <b>release</b>' },
    { env: 'preprod', id: null, from: null, to: '2027-03-28T01:30:00Z', reason: '<b>release</b>' },
    { env: 'preprod', id: 'f1' }, { env: 'preprod', id: 'f1' }]);
  await context.close();
});
