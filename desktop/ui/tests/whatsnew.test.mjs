// What's new and "What changes" in Chromium: notes in the person's language, version changes in
// words, the first three notes with the rest folded, the release label, the page's cards and the
// one-time notice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { panels } from './harness.mjs';
import { COMPONENTS, usable } from './fixtures.mjs';

const openPanel = panels();

test('notes as the person reads them, in Spanish, and the release part of a version with its build', async () => {
  const { page, context } = await openPanel(usable({}, 'es', { tab: 'settings' }), { locale: 'es-ES' });
  await page.waitForFunction(() => document.documentElement.lang === 'es');
  const cases = [
    { name: 'a French line only', note: { title: 'Faster start', note: { fr: 'Démarre plus vite.' } }, text: 'Faster start', listed: true },
    { name: 'a Spanish line', note: { title: 'x', note: { es: 'Arranca antes.', en: 'Starts sooner.' } }, text: 'Arranca antes.', listed: true },
    { name: 'an English line only', note: { title: 'x', note: { en: 'Starts sooner.' } }, text: 'Starts sooner.', listed: true },
    { name: 'added', note: { title: 'dbdelve', to: '1.4' }, text: 'dbdelve 1.4 (nuevo)', listed: true },
    { name: 'removed', note: { title: 'oldtool', from: '0.9' }, text: 'oldtool 0.9 (retirado)', listed: true },
    { name: 'changed', note: { title: 'netbird', from: '0.30', to: '0.31' }, text: 'netbird 0.30 → 0.31', listed: true },
    { name: 'internal', note: { title: 'refactor', note: {} }, text: 'refactor', listed: false },
  ];
  const got = await page.evaluate(async (notes) => {
    const { buildLabel, listed, noteText } = await import('/release-notes.js');
    return { notes: notes.map((n) => [noteText(n), listed(n)]),
      labels: [buildLabel('0.7.1-rc.2+g84d849', 4354), buildLabel('0.7.1+local', null), buildLabel('0.8.0', undefined)] };
  }, cases.map((c) => c.note));
  cases.forEach((c, i) => assert.deepEqual(got.notes[i], [c.text, c.listed], c.name));
  assert.deepEqual(got.labels, ['0.7.1 · compilación 4354', '0.7.1', '0.8.0']);
  await context.close();
});

test('"What changes" on a component: three notes shown, the others folded under See all, internal ones counted', async () => {
  const note = (i) => ({ title: `change ${i}`, note: { en: `Line ${i}.` } });
  const cases = [
    { name: 'five listed, two internal', notes: [1, 2, 3, 4, 5].map(note).concat([{ title: 'a' }, { title: 'b', note: {} }]),
      shown: ['Line 1.', 'Line 2.', 'Line 3.'], folded: ['Line 4.', 'Line 5.'], summary: 'See all (5)', internal: '2 internal changes' },
    { name: 'three listed', notes: [1, 2, 3].map(note), shown: ['Line 1.', 'Line 2.', 'Line 3.'], folded: [], summary: null, internal: null },
    { name: 'internal only', notes: [{ title: 'a' }], shown: [], folded: [], summary: null, internal: null, only: 'Internal fixes and improvements' },
  ];
  for (const c of cases) {
    const listing = { ...COMPONENTS, components: [{ ...COMPONENTS.components[0], notes: c.notes }] };
    const { page, context } = await openPanel(usable({ components_list: listing }, 'en', { tab: 'components' }));
    await page.waitForSelector('[data-notes="notes-desktop"]');
    const got = await page.$eval('[data-notes="notes-desktop"]', (el) => ({
      shown: Array.from(el.querySelectorAll(':scope > ul > li'), (li) => li.textContent),
      folded: Array.from(el.querySelectorAll('details li'), (li) => li.textContent),
      summary: el.querySelector('details summary')?.textContent ?? null,
      open: el.querySelector('details')?.open ?? false,
      internal: el.querySelector('p.note')?.textContent ?? null,
      only: el.querySelector(':scope > p:not(.note)')?.textContent ?? null,
    }));
    assert.deepEqual(got, { shown: c.shown, folded: c.folded, summary: c.summary, open: false, internal: c.internal, only: c.only ?? null }, c.name);
    await context.close();
  }
});

test('the What\'s new page: the newest update open and current, the before card open only without updates; notes not known', async () => {
  const at = Date.UTC(2027, 0, 10, 12) / 1000;
  const before = { at: at - 86400 * 30, version: '0.7.0', build: 4100, lines: [], more: 12 };
  const cases = [
    { name: 'two updates', answer: { known: true, before, updates: [
      { at, version: '0.8.0-dev.5504+a84d849', build: 5504, lines: [{ title: 't', note: { en: 'Faster start.' } }], internal: 3 },
      { at: at - 86400, version: '0.7.9', build: 5400, lines: [], internal: 0 }] },
    want: { open: [true, false, false], current: 1, first: ['January 10, 2027', '0.8.0 · build 5504', '3 internal changes'],
      bodies: ['Faster start.', 'Nothing to tell for this update.', 'Nothing to tell for this update.12 more changes'] } },
    { name: 'before only', answer: { known: true, before, updates: [] }, want: { open: [true], current: 0, first: ['Before December 11, 2026'],
      bodies: ['Nothing to tell for this update.12 more changes'] } },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ whats_new: c.answer }, 'en', { tab: 'whatsnew' }));
    await page.waitForSelector('details.update');
    const got = await page.$$eval('details.update', (els) => ({ open: els.map((e) => e.open), current: els.filter((e) => e.querySelector('.chip.info')).length,
      first: els[0].querySelector('summary').textContent, bodies: els.map((e) => Array.from(e.children).slice(1).map((x) => x.textContent.trim()).join('')) }));
    assert.deepEqual(got.open, c.want.open, c.name);
    assert.equal(got.current, c.want.current, c.name);
    for (const part of c.want.first) assert.ok(got.first.includes(part), `${c.name}: ${got.first} has ${part}`);
    assert.deepEqual(got.bodies, c.want.bodies, c.name);
    await context.close();
  }
  const { page, context } = await openPanel(usable({ whats_new: { known: false } }, 'en', { tab: 'whatsnew' }));
  await page.waitForSelector('text=The notes of this release cannot be read yet.');
  await context.close();
});

test('the one-time notice after an update: the release and its first notes in the banner, asked once, none without a release', async () => {
  const cases = [
    { name: 'updated', answer: { release: '0.8.0-dev.5504+a84d849', build: 5504, lines: [{ title: 'a', note: { en: 'Faster start.' } }, 'Plain line.'] },
      banner: 'Tavrel was updated (0.8.0 · build 5504). Faster start. Plain line.' },
    { name: 'nothing to tell', answer: {}, banner: null },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ whats_new_notice: c.answer }, 'en', { tab: 'settings' }));
    await page.waitForFunction(() => window.__fake.count('whats_new_notice') === 1);
    if (c.banner) await page.waitForSelector('[data-key="notice-whatsnew"]');
    await page.waitForSelector('#title:has-text("Settings")');
    assert.equal(await page.$eval('.banner.info', (e) => e.querySelector('span').textContent).catch(() => null), c.banner, c.name);
    if (c.banner) {
      await page.click('[data-key="notice-whatsnew"]');
      await page.waitForSelector('#title:has-text("What\'s new")');
      assert.equal(await page.$('.banner.info [data-key="notice-whatsnew"]'), null, c.name);
    }
    assert.equal(await page.evaluate(() => window.__fake.count('whats_new_notice')), 1, c.name);
    await context.close();
  }
});
