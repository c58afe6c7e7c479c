// The Tools page in Chromium: the portal's tools in groups with the catalogue's words first, and
// the tools on this computer whatever the portal answered; the marks, who may use a tool, and the
// command menu kept inside the window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels } from './harness.mjs';
import { COMPONENTS, usable } from './fixtures.mjs';

const openPanel = panels();

const dbdelve = (row) => ({ ...COMPONENTS, components: [...COMPONENTS.components.filter((c) => c.id !== 'dbdelve'), ...(row ? [{ id: 'dbdelve', ...row }] : [])] });
const GROUPS = { groups: [
  { id: 'code', tools: [{ id: 'gitlab', name: 'Our Git', description: 'git hosting', url: 'https://git.lab.example', audience: [] }] },
  { id: 'lab-extras', tools: [{ id: 'wiki', name: '  # lab wiki', description: 'Notes', url: 'https://wiki.lab.example', audience: ['operator', 'admin'] }] },
  { id: 'other', tools: [] }] };

test('the Tools page: the portal\'s groups, then this computer\'s tools whatever the portal answered', async () => {
  const cases = [
    { name: 'listed, DBDelve installed', tools: GROUPS, row: { status: { key: 'up_to_date', tone: 'ok' } },
      want: { sections: ['Code', 'lab-extras', 'On this computer'], cards: [['gitlab', 'Gl', 'GitLab', 'The code, its reviews and pipelines.', 'Everyone'],
        ['wiki', 'La', '  # lab wiki', 'Notes', 'Operators and admins'], ['dbdelve', 'Db', 'DBDelve', 'Browse the databases of your site.', null]], lead: 'none' },
      press: 'dbdelve-open', start: { kind: 'db_open', args: {} } },
    { name: 'nothing listed, DBDelve installed', tools: { groups: [] }, row: { status: { key: 'up_to_date', tone: 'ok' } },
      want: { sections: ['On this computer'], cards: [['dbdelve', 'Db', 'DBDelve', 'Browse the databases of your site.', null]], lead: 'No tool is listed for you.' },
      press: 'dbdelve-open', start: { kind: 'db_open', args: {} } },
    { name: 'the portal fails, DBDelve missing', tools: { reject: 'portal: 502' }, row: { status: { key: 'missing', tone: 'bad' }, action: 'install' },
      want: { sections: ['On this computer'], cards: [['dbdelve', 'Db', 'DBDelve', 'Browse the databases of your site.', null]],
        lead: 'The portal did not list your tools. Check the Overview, or sign in again.' },
      press: 'dbdelve-fix', start: { kind: 'components_update', args: { rollback: false, ids: ['dbdelve'] } } },
    { name: 'nothing listed, no DBDelve', tools: { groups: [] }, row: null, want: { sections: [], cards: [], lead: 'No tool is listed for you.' } },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ tools_list: c.tools, components_list: dbdelve(c.row), task_start: { id: 't1' } }, 'en', { tab: 'tools' }));
    await page.waitForSelector('#title:has-text("Tools")');
    await page.waitForFunction(() => window.__fake.count('components_list') === 1 && !document.querySelector('#panel .skeleton'));
    if (c.row) await page.waitForSelector('[data-tool="dbdelve"]');
    const got = await page.evaluate(() => ({
      sections: Array.from(document.querySelectorAll('#panel section > h2'), (h) => h.textContent),
      cards: Array.from(document.querySelectorAll('#panel .card.tool'), (card) => [card.dataset.tool, card.querySelector('.mark').textContent,
        card.querySelector('strong').textContent, card.querySelector('p:not(.note)')?.textContent ?? null, card.querySelector('p.note')?.textContent ?? null]),
      text: document.getElementById('panel').textContent,
    }));
    assert.deepEqual(got.sections, c.want.sections, c.name);
    assert.deepEqual(got.cards, c.want.cards, c.name);
    if (c.want.lead !== 'none') assert.ok(got.text.includes(c.want.lead), c.name);
    if (c.press) {
      await page.click(`[data-key="${c.press}"]`);
      await page.waitForFunction(() => window.__fake.count('task_start') === 1);
      assert.deepEqual((await calls(page)).find((x) => x.cmd === 'task_start').args, c.start, c.name);
    }
    await context.close();
  }
});

test('tool marks, who may use a tool, and a menu kept inside the window', async () => {
  const { page, context } = await openPanel(usable({}, 'fr', { tab: 'settings' }), { locale: 'fr-FR' });
  await page.waitForSelector('#title:has-text("Réglages")');
  const got = await page.evaluate(async () => {
    const { markOf, audienceText } = await import('/tools.js');
    const { placeMenu } = await import('/menu.js');
    return {
      marks: [markOf('gitlab', 'GitLab'), markOf('x', '  ★ éclair 9'), markOf('wiki2', ''), markOf('grafana', 'Grafana')],
      who: [audienceText(['operator', 'admin']), audienceText([]), audienceText(undefined)],
      right: placeMenu({ left: 980, right: 1030, top: 10, bottom: 40 }, { width: 200, height: 100 }, { width: 1040, height: 720 }),
      bottom: placeMenu({ left: 100, right: 150, top: 680, bottom: 710 }, { width: 200, height: 100 }, { width: 1040, height: 720 }),
      left: placeMenu({ left: 0, right: 40, top: 10, bottom: 40 }, { width: 200, height: 100 }, { width: 1040, height: 720 }),
    };
  });
  assert.deepEqual(got.marks, ['Gl', 'Éc', 'Wi', 'Gf']);
  assert.deepEqual(got.who, ['Opérateurs et administrateurs', 'Tout le monde', '']);
  assert.deepEqual(got.right, { left: 830, top: 44 });
  assert.deepEqual(got.bottom, { left: 8, top: 576 });
  assert.deepEqual(got.left, { left: 8, top: 44 });
  await context.close();
});
