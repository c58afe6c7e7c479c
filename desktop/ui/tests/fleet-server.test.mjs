// A server's life-cycle dialog in Chromium: what opens on the choice and what on its plan, the
// applications an add offers, the typed name before a retirement, and red where it destroys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels } from './harness.mjs';
import { handMade, made, usable } from './fixtures.mjs';

const openPanel = panels();
const CAPS = { sites: true, fleet_changes: true };
// What the program answers (fixtures/fleet/): the lab's card, its roles and a plan; each case's
// steps are its own.
const CARD = made('fleet/env-lab');
const ROLES = made('fleet/roles-lab');
const plan = (steps = []) => handMade(made('fleet/plan-update'), { servers: [{ name: 'web-01', steps }], needs_approvals: 0 });

async function open(over, click) {
  const r = await openPanel(usable({ fleet_envs: { environments: [{ name: 'lab', connected: true }] }, fleet_env: CARD, fleet_roles: ROLES,
    fleet_plan: plan(), fleet_change_request: made('fleet/change-requested'), ...over }, 'en', { tab: 'environments', caps: CAPS }));
  await r.page.click('[data-env="lab"]');
  for (const k of click) await r.page.click(`[data-key="${k}"]`);
  await r.page.waitForSelector('dialog[data-dialog="kind"][open]');
  return r;
}

const planCalls = async (page) => (await calls(page)).filter((c) => c.cmd === 'fleet_plan' || c.cmd === 'fleet_change_request');

test('an add opens on the choice with what the server lacks, none ticked, and asks what was picked', async () => {
  const { page, context } = await open({}, ['add-web-03']);
  assert.equal(await page.textContent('#kind-title'), 'What will web-03 run too?');
  assert.deepEqual(await page.$$eval('[data-key^="kind-app-"]', (els) => els.map((e) => [e.dataset.key, e.checked])),
    [['kind-app-nginx', false], ['kind-app-pg', false], ['kind-app-web', false]]);
  assert.ok(await page.locator('[data-key="kind-see"]').isDisabled());
  assert.deepEqual(await planCalls(page), []);
  await page.check('[data-key="kind-app-nginx"]');
  await page.click('[data-key="kind-see"]');
  await page.waitForSelector('[data-plan]');
  await page.click('[data-key="kind-request"]');
  await page.waitForSelector('dialog[data-dialog="kind"]', { state: 'detached' });
  const ask = { env: 'lab', kind: 'add', applications: [{ name: 'nginx' }], servers: ['web-03'] };
  assert.deepEqual(await planCalls(page), [{ cmd: 'fleet_plan', args: { ask } }, { cmd: 'fleet_change_request', args: { ask } }]);
  await context.close();
});

test('maintenance opens on its plan at once for all applications; a refused plan shows only the refusal', async () => {
  const { page, context } = await open({}, ['maintenance-web-01']);
  assert.equal(await page.textContent('#kind-title'), 'Stop updating web-01 for now?');
  await page.waitForSelector('[data-plan]');
  assert.deepEqual((await planCalls(page))[0].args.ask, { env: 'lab', kind: 'pause', applications: [], servers: ['web-01'] });
  assert.equal(await page.locator('[data-key="kind-request"].danger').count(), 0);
  await context.close();
  const refused = await open({ fleet_plan: { ok: false, code: 'mystery', error: 'the portal said no' } }, ['maintenance-web-01']);
  await refused.page.waitForSelector('dialog .errorbox');
  assert.match(await refused.page.textContent('dialog .errorbox'), /the portal said no/u);
  assert.equal(await refused.page.locator('[data-plan], [data-key="kind-request"], dialog .skeleton').count(), 0);
  await refused.context.close();
});

test('retiring wants the exact name, spaces aside, and asks in red with Cancel first', async () => {
  const { page, context } = await open({}, ['server-more-web-01', 'retire-web-01']);
  await page.waitForSelector('[data-plan]');
  assert.equal(await page.textContent('#kind-title'), 'Uninstall everything from web-01?');
  const request = page.locator('[data-key="kind-request"]');
  assert.equal(await request.textContent(), 'Ask for the retirement');
  assert.match(await request.getAttribute('class'), /danger/u);
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.key), 'kind-close');
  for (const [typed, off] of [['', true], ['WEB-01', true], ['web-0', true], ['  web-01 ', false]]) {
    await page.fill('[data-key="kind-type"]', typed);
    assert.equal(await request.isDisabled(), off, JSON.stringify(typed));
  }
  assert.equal(await page.locator('[data-key="kind-edit"]').count(), 0);
  await context.close();
});

test('a role change starts on the roles, the present one disabled; a plan that uninstalls asks in red', async () => {
  const { page, context } = await open({ fleet_plan: plan([{ code: 'role', text: 'role db' }, { code: 'uninstall', text: 'uninstall web' }]) },
    ['server-more-web-01', 'role-web-01']);
  assert.equal(await page.textContent('#kind-title'), 'What role will web-01 have?');
  await page.waitForSelector('[data-key="kind-role-db"]');
  assert.ok(await page.locator('[data-key="kind-role-web"]').isDisabled());
  assert.equal(await page.locator('dialog b').count(), 0);
  await page.check('[data-key="kind-role-db"]');
  await page.click('[data-key="kind-see"]');
  await page.waitForSelector('[data-plan]');
  assert.match(await page.getAttribute('[data-key="kind-request"]', 'class'), /danger/u);
  assert.equal(await page.textContent('[data-key="kind-request"]'), 'Ask for the new role');
  assert.deepEqual((await planCalls(page))[0].args.ask, { env: 'lab', kind: 'role', applications: [], servers: ['web-01'], role: 'db' });
  await page.click('[data-key="kind-edit"]');
  assert.ok(await page.locator('[data-key="kind-role-db"]').isChecked());
  await context.close();
});

test('questions name up to three servers, more by their count; a change back names its application', async () => {
  const { page, context } = await open({}, ['add-web-03']);
  const got = await page.evaluate(async () => {
    const { question } = await import('/fleet-server.js');
    return [
      question({ kind: 'remove', servers: ['a', 'b', 'c', 'd'], applications: [{ name: 'web' }] }),
      question({ kind: 'remove', servers: ['a', 'b', 'c'], applications: [{ name: 'web' }, { name: 'api' }] }),
      question({ kind: 'back', servers: ['a'], applications: [], application: 'web' }),
      question({ kind: 'resume', servers: ['a'], applications: [] }),
      question({ kind: 'add', servers: ['a'], applications: [], role: 'web' }),
    ];
  });
  assert.deepEqual(got, ['Uninstall web from 4 servers?', 'Uninstall web and api from a, b, and c?', 'Put back the previous version of web?',
    'Update a again?', 'Add everything of the role web to a?']);
  await context.close();
});
