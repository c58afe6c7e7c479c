// The fleet views' shared pieces in Chromium: wall times read in the environment's zone whatever
// the web view's own zone, a choice of start judged against the calendar, and the portal's texts
// and refusals said in the page's words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { panels } from './harness.mjs';
import { usable } from './fixtures.mjs';

const openPanel = panels();
const kLocales = { en: 'en-US', fr: 'fr-FR', es: 'es-ES' };

async function ready(lang = 'en', opts = {}) {
  const r = await openPanel(usable({}, lang, { tab: 'settings', caps: opts.caps }), { locale: kLocales[lang], ...opts });
  await r.page.waitForFunction((l) => document.documentElement.lang === l && document.querySelector('#panel[aria-busy="false"]'), lang);
  return r;
}

// The portal's reading of wall times: a skipped hour moves forward, a repeated hour is the earlier.
const INSTANTS = [
  ['2024-03-31T02:30', 'Europe/Paris', '2024-03-31T01:30:00Z'],
  ['2024-10-27T02:30', 'Europe/Paris', '2024-10-27T00:30:00Z'],
  ['2024-11-03T01:30', 'America/New_York', '2024-11-03T05:30:00Z'],
  ['2024-03-10T02:30', 'America/New_York', '2024-03-10T07:30:00Z'],
  ['2024-07-01T12:00', 'Europe/Paris', '2024-07-01T10:00:00Z'],
  ['2024-01-15T23:59', 'America/New_York', '2024-01-16T04:59:00Z'],
  ['2024-01-15T12:00', 'Pacific/Auckland', '2024-01-14T23:00:00Z'],
  ['2024-01-15T12:00:00', 'Europe/Paris', null],
  ['2024-01-15 12:00', 'Europe/Paris', null],
  ['2024-02-30T12:00', 'Europe/Paris', null],
  ['-2024-01-15T12:00', 'Europe/Paris', null],
  ['2024-01-15T12:00', 'Not/AZone', null],
];

for (const [zone, clock] of [
  ['Pacific/Auckland', Date.UTC(2024, 2, 31, 0, 59)],
  ['UTC', Date.UTC(2024, 9, 27, 0, 59)],
  ['America/New_York', Date.UTC(2024, 10, 3, 5, 59)],
]) {
  test(`wall times are read in the environment's zone, the page's own being ${zone}`, async () => {
    const { page, context } = await ready('en', { timezoneId: zone, clock });
    const got = await page.evaluate(async (cases) => {
      const { toInstant, localOf } = await import('/fleet-time.js');
      return {
        instants: cases.map(([local, z]) => toInstant(local, z)),
        // Back again: the instant's wall time in its zone is the one asked (skipped ones moved).
        walls: cases.map(([local, z]) => {
          const at = toInstant(local, z);
          return at ? localOf(at, z) : null;
        }),
      };
    }, INSTANTS);
    assert.deepEqual(got.instants, INSTANTS.map((c) => c[2]));
    assert.deepEqual(got.walls, ['2024-03-31T03:30', '2024-10-27T02:30', '2024-11-03T01:30', '2024-03-10T03:30',
      '2024-07-01T12:00', '2024-01-15T23:59', '2024-01-15T12:00', null, null, null, null, null]);
    await context.close();
  });
}

const NOW = Date.UTC(2027, 0, 15, 9, 30); // a Friday, 10:30 in Paris
const day = (d, h, m = 0) => new Date(Date.UTC(2027, 0, d, h, m)).toISOString().replace('.000Z', 'Z');
const CALENDAR = {
  time_zone: 'Europe/Paris',
  to: '2027-02-14T09:30:00Z',
  windows: [{ days: ['fri', 'sat', 'sun'], start: '21:00', end: '23:00' }],
  openings: [15, 16, 17].map((d) => ({ starts_at: day(d, 20), ends_at: day(d, 22) })),
  freezes: [{ id: 'f1', starts_at: day(16, 0), ends_at: day(17, 0), reason: 'sales' }],
};
const NO_WINDOWS = { time_zone: 'Europe/Paris', windows: [], openings: [], freezes: [] };
// Daily openings, the first ones each frozen: the search gives up after its 20th try.
const chained = (frozen) => ({
  time_zone: 'UTC',
  windows: [{ days: ['mon'], start: '10:00', end: '11:00' }],
  openings: Array.from({ length: 25 }, (_, i) => ({ starts_at: day(16 + i, 10), ends_at: day(16 + i, 11) })),
  freezes: Array.from({ length: frozen }, (_, i) => ({ id: `f${i}`, starts_at: day(16 + i, 9), ends_at: day(16 + i, 12), reason: 'r' })),
});

const RESOLVE = [
  // [name, choice, calendar, kind, now, answer]
  ['no calendar', { how: 'now' }, null, 'deploy', NOW, { soon: true }],
  ['no time picked', { how: 'at', local: '' }, CALENDAR, 'deploy', NOW, { incomplete: true }],
  ['three minutes ago', { how: 'at', local: '2027-01-15T10:27' }, NO_WINDOWS, 'deploy', NOW, { problem: { code: 'bad_time', params: {} } }],
  ['one minute ago', { how: 'at', local: '2027-01-15T10:29' }, NO_WINDOWS, 'deploy', NOW, { start: '2027-01-15T09:29:00Z' }],
  ['90 days ahead', { how: 'at', local: '2027-04-15T11:30' }, NO_WINDOWS, 'deploy', NOW, { start: '2027-04-15T09:30:00Z' }],
  ['91 days ahead', { how: 'at', local: '2027-04-16T11:30' }, NO_WINDOWS, 'deploy', NOW, { problem: { code: 'bad_time', params: {} } }],
  ['inside a window', { how: 'at', local: '2027-01-15T21:30' }, CALENDAR, 'deploy', NOW, { start: '2027-01-15T20:30:00Z' }],
  ['outside the windows', { how: 'at', local: '2027-01-15T12:00' }, CALENDAR, 'deploy', NOW,
    { problem: { code: 'outside_window', params: { next: '2027-01-15T20:00:00Z' } } }],
  ['after the last opening', { how: 'at', local: '2027-01-18T12:00' }, CALENDAR, 'deploy', NOW,
    { problem: { code: 'outside_window', params: { next: 'none' } } }],
  ['past what the calendar knows', { how: 'at', local: '2027-03-01T12:00' }, CALENDAR, 'deploy', NOW, { start: '2027-03-01T11:00:00Z' }],
  ['inside a freeze', { how: 'at', local: '2027-01-16T21:30' }, CALENDAR, 'deploy', NOW,
    { problem: { code: 'frozen', params: { until: '2027-01-17T00:00:00Z', reason: 'sales' } } }],
  ['a back inside a freeze', { how: 'at', local: '2027-01-16T21:30' }, CALENDAR, 'back', NOW, { start: '2027-01-16T20:30:00Z' }],
  ['a pause outside the windows', { how: 'at', local: '2027-01-15T12:00' }, CALENDAR, 'pause', NOW, { start: '2027-01-15T11:00:00Z' }],
  ['next window', { how: 'next_window' }, CALENDAR, 'deploy', NOW, { window: true, start: '2027-01-15T20:00:00Z' }],
  ['next window past a freeze', { how: 'next_window' }, CALENDAR, 'deploy', Date.parse(day(16, 10)), { window: true, start: '2027-01-17T20:00:00Z' }],
  ['next window of a back ignores freezes', { how: 'next_window' }, CALENDAR, 'back', Date.parse(day(16, 10)), { window: true, start: '2027-01-16T20:00:00Z' }],
  ['next window without windows', { how: 'next_window' }, NO_WINDOWS, 'deploy', NOW, { problem: { code: 'no_windows', params: {} } }],
  ['next window found at the 20th try', { how: 'next_window' }, chained(19), 'deploy', NOW, { window: true, start: day(16 + 19, 10) }],
  ['next window given up after 20 tries', { how: 'next_window' }, chained(20), 'deploy', NOW, { window: true, start: null }],
  ['now, outside the windows', { how: 'now' }, CALENDAR, 'deploy', NOW, { window: true, start: '2027-01-15T20:00:00Z' }],
  ['now, inside a window', { how: 'now' }, CALENDAR, 'deploy', Date.parse(day(15, 20, 30)), { soon: true }],
  ['now, inside a freeze', { how: 'now' }, CALENDAR, 'deploy', Date.parse(day(16, 10)),
    { problem: { code: 'frozen', params: { until: '2027-01-17T00:00:00Z', reason: 'sales' } } }],
  ['now, a back inside a freeze', { how: 'now' }, CALENDAR, 'back', Date.parse(day(16, 10)), { soon: true }],
  ['now, without windows', { how: 'now' }, NO_WINDOWS, 'deploy', NOW, { soon: true }],
];

test('a choice of start against the calendar: bounds, windows, freezes and the kinds that skip them', async () => {
  const { page, context } = await ready('en', { timezoneId: 'Pacific/Auckland' });
  const got = await page.evaluate(async (cases) => {
    const { resolve, whenOf } = await import('/fleet-time.js');
    return {
      resolved: cases.map(([, choice, cal, kind, now]) => resolve(choice, cal, kind, now)),
      when: [{ how: 'now' }, { how: 'next_window' }, { how: 'at', local: '2024-10-27T02:30' }, { how: 'at', local: '2024-03-10T02:30' }]
        .map((c, i) => whenOf(c, i === 3 ? { time_zone: 'America/New_York' } : {})),
    };
  }, RESOLVE);
  RESOLVE.forEach(([name, , , , , answer], i) => assert.deepEqual(got.resolved[i], answer, name));
  // Without a zone the calendar is Paris's; an instant goes in UTC without milliseconds.
  assert.deepEqual(got.when, ['now', 'next_window', { at: '2024-10-27T00:30:00Z' }, { at: '2024-03-10T07:30:00Z' }]);
  await context.close();
});

test('times in words in the environment\'s zone, in en, fr and es, whatever the page\'s zone', async () => {
  const seen = {};
  for (const [lang, zone] of [['en', 'UTC'], ['fr', 'Pacific/Auckland'], ['es', 'America/New_York']]) {
    const { page, context } = await ready(lang, { timezoneId: zone });
    seen[lang] = await page.evaluate(async () => {
      const { atWords, hourWords, dayWords, weekday, DAYS, dayOf } = await import('/fleet-time.js');
      const at = '2026-12-12T01:30:00Z';
      return { at: atWords(at, 'Europe/Paris'), hour: hourWords(at, 'America/New_York'), day: dayWords(at, 'Europe/Paris'),
        week: DAYS.map(weekday), dayOf: dayOf(at, 'America/New_York'), bad: atWords('soon', 'Europe/Paris') };
    });
    await context.close();
  }
  assert.equal(seen.es.at, 'sábado, 12 de diciembre, 02:30');
  assert.equal(seen.en.at, 'Saturday, December 12 at 02:30');
  assert.equal(seen.fr.at, 'samedi 12 décembre à 02:30');
  for (const lang of ['en', 'fr', 'es']) {
    assert.equal(seen[lang].hour, '20:30', lang);
    assert.equal(seen[lang].dayOf, '2026-12-11', lang);
    assert.equal(seen[lang].bad, '', lang);
  }
  assert.equal(seen.en.day, 'Saturday, December 12');
  assert.deepEqual(seen.en.week, ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']);
  assert.equal(seen.fr.week[0], 'lun.');
});

const SAY = [
  // [name, said, words]
  ['null', null, ''],
  ['plain text', 'merged <b>now</b>', 'merged <b>now</b>'],
  ['an update is a deploy', { code: 'update', params: { application: 'web', version: '1.5.0', environment: 'preprod' }, text: 'update web' },
    'Deploy web 1.5.0 to Pre-production'],
  ['a pause without servers is the step', { code: 'pause', params: { application: 'web' }, text: 'pause web' }, 'Pause the updates of web'],
  ['a pause with servers', { code: 'pause', params: { applications: ['web', 'api'], servers: ['web-01', 'web-02', 'web-03'] }, text: 'x' },
    'Pause the updates of web and api on web-01, web-02, and web-03'],
  ['all applications', { code: 'resume', params: { applications: 'all', servers: 'web-01' }, text: 'x' },
    'Resume the updates of all applications on web-01'],
  ['an application of another environment', { code: 'pause', params: { applications: 'web (production), api', servers: 'db-1' }, text: 'x' },
    'Pause the updates of web (Production), api on db-1'],
  ['a count chooses its plural', { code: 'update_many', params: { count: '1', applications: ['web'], environment: 'lab' }, text: 'x' },
    'Deploy one application to Lab: web'],
  ['an unknown code', { code: 'unheard_of', params: {}, text: 'the portal\'s <i>words</i>' }, 'the portal\'s <i>words</i>'],
  ['words missing a value', { code: 'retire', params: {}, text: 'retire it' }, 'retire it'],
  ['no text at all', { code: 'unheard_of' }, ''],
];

test('the portal\'s texts and refusals in the page\'s words, with their fallbacks', async () => {
  const { page, context } = await ready('en', { timezoneId: 'Pacific/Auckland' });
  const got = await page.evaluate(async (cases) => {
    const k = await import('/fleet-kit.js');
    return {
      say: cases.map(([, s]) => k.say(s, 'Europe/Paris')),
      env: [['production', 'Prod (EU)'], ['staging', 'Staging'], ['staging', ''], [undefined, undefined]].map(([n, l]) => k.envName(n, l)),
      code: ['update', 'back', 'pause'].map(k.codeOf),
      environments: k.wordsOf({ environments: 'lab, , production', count: '12', next: 'none', until: '2026-12-12T01:30:00Z' }, 'Europe/Paris'),
      frozen: k.said({ ok: false, code: 'frozen', error: 'frozen until 2026-12-12T01:30:00Z', detail: { params: { until: '2026-12-12T01:30:00Z', reason: 'sales' } } }, 'Europe/Paris'),
      unknown: k.said({ ok: false, code: 'mystery', error: 'the portal refused', detail: {} }, 'Europe/Paris'),
      unfilled: k.said({ ok: false, code: 'frozen', error: 'frozen, no reason given', detail: { params: {} } }, 'Europe/Paris'),
      tones: ['awaiting_approval', 'approved', 'running', 'done', 'failed', 'rejected', 'cancelled', 'expired'].map(k.stateTone),
      may: [k.may({ actions: ['retire'] }, 'retire'), k.may({ actions: ['retire'] }, 'forget'), k.may({}, 'retire'), k.may(null, 'retire')],
    };
  }, SAY);
  SAY.forEach(([name, , words], i) => assert.equal(got.say[i], words, name));
  assert.deepEqual(got.env, ['Production', 'Staging', 'staging', '']);
  assert.deepEqual(got.code, ['deploy', 'back', 'pause']);
  assert.deepEqual(got.environments, { environments: 'Lab and Production', count: 12, next: 'in more than 90 days', until: 'Saturday, December 12 at 02:30' });
  assert.equal(got.frozen, 'Frozen until Saturday, December 12 at 02:30: sales');
  assert.equal(got.unknown, 'the portal refused');
  assert.equal(got.unfilled, 'frozen, no reason given');
  assert.deepEqual(got.tones, ['warn', 'info', 'info', 'ok', 'bad', 'idle', 'idle', 'idle']);
  assert.deepEqual(got.may, [true, false, false, false]);
  await context.close();
});

test('the chips and lines of a change draw the portal\'s words as text, and nothing when there is nothing to say', async () => {
  const { page, context } = await ready('fr', { timezoneId: 'UTC', caps: { fleet_changes: true } });
  const got = await page.evaluate(async () => {
    const { html, render } = await import('/lib.js');
    const k = await import('/fleet-kit.js');
    const host = document.createElement('div');
    document.getElementById('panel').append(host);
    const draw = (node) => {
      render(node, host);
      return { text: host.textContent, html: host.innerHTML, tags: host.querySelectorAll('b, img, script').length };
    };
    const c = { schedule: { how: 'next_window', at: '2026-12-12T01:30:00Z' }, waiting: { code: 'moved_needs_approval', text: '<b>moved</b>' } };
    return {
      canSee: k.canSee(),
      chips: [draw(html`<${k.StateChip} state="failed" />`), draw(html`<${k.StateChip} state="<b>odd</b>" />`),
        draw(html`<${k.ServerState} state="ok" />`), draw(html`<${k.ServerState} state="on_fire" />`), draw(html`<${k.ServerState} state="retiring" />`)],
      schedule: draw(html`<${k.Schedule} c=${c} zone="Europe/Paris" />`),
      atSchedule: draw(html`<${k.Schedule} c=${{ schedule: { at: '2026-12-12T01:30:00Z' } }} zone="Europe/Paris" />`),
      noSchedule: draw(html`<${k.Schedule} c=${{ schedule: { how: 'at' } }} zone="Europe/Paris" />`),
      waiting: draw(html`<${k.Waiting} c=${{ waiting: { code: 'odd', text: '<img src=x onerror=alert(1)>' } }} zone="UTC" />`),
      waitingWords: draw(html`<${k.Waiting} c=${c} zone="UTC" />`),
      problems: draw(html`<${k.FleetProblems} problems=${[{ path: 'hosts/web-01.yaml', line: 4, message: '<b>bad</b> key' }, { path: 'fleet.yaml', message: 'unreadable' }]} />`),
      noProblems: draw(html`<${k.FleetProblems} problems=${[]} />`),
      sentence: k.sentence({ plan: { summary: { code: 'forget', params: { server: 'web-01' }, text: 'x' } } }, 'UTC'),
    };
  });
  assert.equal(got.canSee, true);
  assert.deepEqual(got.chips.map((c) => c.text), ['Échoué', '<b>odd</b>', '', 'on_fire', 'En retrait']);
  assert.match(got.chips[0].html, /chip bad/u);
  assert.match(got.chips[3].html, /chip bad/u);
  assert.match(got.chips[4].html, /chip info/u);
  assert.equal(got.chips[1].tags, 0);
  assert.equal(got.schedule.text, 'Prochaine fenêtre de maintenance : samedi 12 décembre à 02:30');
  assert.match(got.schedule.html, /data-schedule="next_window"/u);
  assert.equal(got.atSchedule.text, 'Commence le samedi 12 décembre à 02:30');
  assert.equal(got.noSchedule.text, '');
  assert.equal(got.waiting.text, '<img src=x onerror=alert(1)>');
  assert.equal(got.waiting.tags, 0);
  assert.equal(got.waitingWords.text, 'Déplacé : il faut une nouvelle approbation');
  assert.match(got.waitingWords.html, /data-waiting="moved_needs_approval"/u);
  assert.match(got.problems.text, /^ ?2 fichiers de la flotte n’ont pas pu être lus/u);
  assert.match(got.problems.text, /hosts\/web-01\.yaml:4: <b>bad<\/b> key/u);
  assert.match(got.problems.text, /fleet\.yaml: unreadable/u);
  assert.equal(got.problems.tags, 0);
  assert.equal(got.noProblems.text, '');
  assert.equal(got.sentence, 'Oublier web-01');
  await context.close();
});
