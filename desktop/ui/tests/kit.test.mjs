// The page kit and words in Chromium: controls held while their work runs and the focus given
// back, a command's answer for a panel, counts written without grouping, and times in words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { panels, uiDir } from './harness.mjs';
import { SITE, usable } from './fixtures.mjs';

const openPanel = panels();
const kNow = Date.UTC(2027, 0, 15, 9, 30);

async function ready(lang = 'en') {
  const r = await openPanel(usable({}, lang, { tab: 'settings' }), { clock: kNow, frozen: true, locale: lang === 'fr' ? 'fr-FR' : 'en-US' });
  await r.page.waitForFunction((l) => document.documentElement.lang === l && document.querySelector('#panel[aria-busy="false"]'), lang);
  return r;
}

// Draws two kit buttons, "a" and "b", in a host of the panel.
async function twoButtons(page) {
  await page.evaluate(async () => {
    const { html, render } = await import('/lib.js');
    const { Button } = await import('/kit.js');
    const host = document.createElement('div');
    host.id = 'host';
    document.getElementById('panel').append(host);
    render(html`<${Button} k="a">A<//><${Button} k="b">B<//>`, host);
  });
}

test('held controls: keys wait apart, one held twice goes with the first release, the focus comes back only where it was lost', async () => {
  const { page, context } = await ready();
  await twoButtons(page);
  const disabled = () => page.evaluate(() => ['a', 'b'].map((k) => document.querySelector(`#host [data-key="${k}"]`).disabled));
  await page.evaluate(async () => {
    const { hold } = await import('/kit.js');
    window.__a1 = hold('a');
    window.__a2 = hold('a');
    hold('b');
  });
  await page.waitForFunction(() => document.querySelector('#host [data-key="b"]').disabled);
  assert.deepEqual(await disabled(), [true, true]);
  await page.evaluate(async () => (await import('/kit.js')).release(window.__a1));
  await page.waitForFunction(() => !document.querySelector('#host [data-key="a"]').disabled);
  assert.deepEqual(await disabled(), [false, true]);
  await page.evaluate(async () => (await import('/kit.js')).release('b'));
  await page.waitForFunction(() => !document.querySelector('#host [data-key="b"]').disabled);

  // The focus on "a" when it is held: disabled, the page takes it; released, "a" has it again.
  await page.focus('#host [data-key="a"]');
  await page.evaluate(async () => (await import('/kit.js')).hold('a'));
  await page.waitForFunction(() => document.querySelector('#host [data-key="a"]').disabled && document.activeElement === document.body);
  await page.evaluate(async () => (await import('/kit.js')).release('a'));
  await page.waitForFunction(() => document.activeElement?.dataset.key === 'a');
  // The person moved on to "b" meanwhile: releasing "a" leaves the focus on "b".
  await page.evaluate(async () => (await import('/kit.js')).hold('a'));
  await page.focus('#host [data-key="b"]');
  await page.evaluate(async () => {
    (await import('/kit.js')).release('a');
    await new Promise((r) => setTimeout(r, 0));
  });
  await page.waitForFunction(() => !document.querySelector('#host [data-key="a"]').disabled);
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.key), 'b');
  await context.close();
});

test('a panel\'s answer: a failure gives no data and its text, asking again clears both once it answers', async () => {
  const { page, context } = await ready();
  await page.evaluate(() => window.__fake.set('probe', { reject: 'probe: refused' }));
  await page.evaluate(async () => {
    const { html, render } = await import('/lib.js');
    const { useAnswer } = await import('/kit.js');
    const { call } = await import('/store.js');
    const host = document.createElement('div');
    host.id = 'host';
    document.getElementById('panel').append(host);
    function Probe() {
      const [data, error, ask] = useAnswer(() => call('probe', {}));
      window.__again = ask;
      return html`<p id="probe">${JSON.stringify({ data: data === undefined ? 'asking' : data, error })}</p>`;
    }
    render(html`<${Probe} />`, host);
  });
  const shown = async (want) => {
    await page.waitForFunction((w) => document.getElementById('probe')?.textContent === w, JSON.stringify(want)).catch(() => {});
    return JSON.parse(await page.textContent('#probe'));
  };
  assert.deepEqual(await shown({ data: null, error: 'probe: refused' }), { data: null, error: 'probe: refused' });
  await page.evaluate(() => window.__fake.set('probe', { answer: { n: 1 } }));
  await page.evaluate(() => window.__again());
  assert.deepEqual(await shown({ data: { n: 1 }, error: null }), { data: { n: 1 }, error: null });
  // Asked again while another question fails at the same moment: the panel keeps its own reason.
  await page.evaluate(async () => {
    window.__fake.set('probe', { reject: 'probe: refused again' });
    window.__fake.set('beside', { reject: 'beside: refused' });
    const { call } = await import('/store.js');
    window.__again();
    call('beside', {});
  });
  assert.deepEqual(await shown({ data: null, error: 'probe: refused again' }), { data: null, error: 'probe: refused again' });
  await context.close();
});

test('counts are written without grouping and keep their plural; times ahead in words', async () => {
  const cases = [
    { lang: 'en', counts: ['1 check passed', '12345 checks passed'], times: ['in 1 minute', 'tomorrow', 'in 3 days'] },
    { lang: 'fr', counts: ['1 vérification réussie', '12345 vérifications réussies'], times: ['dans 1 minute', 'demain', 'dans 3 jours'] },
  ];
  for (const c of cases) {
    const { page, context } = await ready(c.lang);
    const got = await page.evaluate(async (now) => {
      const { t, until } = await import('/store.js');
      return { counts: [t('checks.passed', { n: 1 }), t('checks.passed', { n: 12345 })],
        times: [until(now + 90), until(now + 25 * 3600), until(now + 3 * 86400 + 5)], ended: [until(now - 1), t('time.ended')] };
    }, kNow / 1000);
    assert.deepEqual(got.counts, c.counts, c.lang);
    assert.deepEqual(got.times, c.times, c.lang);
    assert.equal(got.ended[0], got.ended[1], c.lang);
    await context.close();
  }
});

test('an error box says the failure it was drawn for, after the page asked other things too', async () => {
  const cases = [
    // Settings asks the components listing beside its own questions.
    { name: 'Settings', fixtures: { settings_get: { reject: 'settings.json: permission denied' } }, tab: 'settings',
      reason: 'settings.json: permission denied' },
    { name: 'a plan of My site', tab: 'site', review: true, reason: 'portal: the plan cannot be made now',
      fixtures: { site_plan: { reject: 'portal: the plan cannot be made now' }, site_lines: { available: true, apps: [] },
        site_state: { vms: [{ ...SITE.vms[0], config: {} }], reboot_pending: false } } },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable(c.fixtures, 'en', { tab: c.tab }));
    if (c.review) {
      await page.click('[role="tab"][data-tab="maintenance"]');
      await page.click('[data-key="review"]');
    }
    await page.waitForSelector('.errorbox');
    // Another question answers, then the page draws again.
    await page.evaluate(async () => {
      await (await import('/store.js')).call('panel_tab', { tab: 'x' });
      window.__fake.emit('task', { id: 'other', kind: 'local', text: 'x', state: 'done', steps: [] });
    });
    await new Promise((r) => setTimeout(r, 100));
    assert.match(await page.textContent('.errorbox .err-text'), new RegExp(c.reason), c.name);
    await context.close();
  }
});

test('every error box and refusal of the pages is given its own failure or words, never the store\'s last one', () => {
  const raw = [];
  for (const file of readdirSync(uiDir).filter((f) => f.endsWith('.js'))) {
    const source = readFileSync(join(uiDir, file), 'utf8');
    for (const m of source.matchAll(/<\$\{ErrorBox\}([^>]*?)\/>/gsu)) {
      if (!/\b(?:error|message)=/u.test(m[1])) raw.push(`${file}: ${m[0]}`);
    }
    // A refusal made of a failed question takes that question's own text (`answerOf`).
    for (const m of source.matchAll(/error: (?:plain\()?failure\(\)/gu)) raw.push(`${file}: ${m[0]}`);
  }
  assert.deepEqual(raw, []);
});

test('every switch of the pages and the wizard is drawn with its track, so that it can be seen', () => {
  const bare = [];
  for (const file of readdirSync(uiDir).filter((f) => f.endsWith('.js'))) {
    const source = readFileSync(join(uiDir, file), 'utf8');
    for (const m of source.matchAll(/<label class="switch">([\s\S]*?)<\/label>/gu)) {
      if (!m[1].includes('class="track"')) bare.push(`${file}: ${m[0].slice(0, 80)}`);
    }
  }
  assert.deepEqual(bare, []);
});
