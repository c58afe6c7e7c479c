// Regenerate my environment in Chromium: the plan asked first without changing anything, one
// confirm that only an idle site allows, what each part did (the part it stopped at added when the
// answer leaves it out), refusals in the page's words and the program's reasons without commands;
// and the Develop button of an application row, which opens Develop for that very product.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot } from './harness.mjs';
import { SITE, usable } from './fixtures.mjs';

// Chromium asks for /favicon.ico by itself, and the pages have none; a module that did not load
// also fails its import, which is an error of its own.
const notFavicon = (e) => !/^Failed to load resource: the server responded with a status of 404/u.test(e);

const openPanel = panels();
const evil = '<img src=x onerror=window.__pwned=1>';

const PLAN = { plan: [{ part: 'checkpoint', will: true }, { part: 'sql_login', will: true }, { part: 'ruriva', will: true }] };
const DONE = { ok: true, steps: [{ part: 'checkpoint', outcome: 'done' }, { part: 'sql_login', outcome: 'done' },
  { part: 'ruriva', outcome: 'skipped', why: 'No project of yours in the registry. Next: tavrel ruriva login' }] };

async function mount(page, props) {
  await page.waitForSelector('#panel');
  await page.evaluate(async (props) => {
    const { html, render } = await import('/lib.js');
    const { RegeneratePage } = await import('/site-dev-regenerate.js');
    const box = document.createElement('div');
    box.id = 't';
    document.body.append(box);
    let now = { ...props, onBack: () => { window.__back = (window.__back || 0) + 1; } };
    window.__draw = (over = {}) => {
      now = { ...now, ...over };
      render(over.closed ? null : html`<${RegeneratePage} ...${now} />`, box);
    };
    window.__draw();
  }, props);
}

const text = (p, sel) => p.$eval(sel, (e) => e.textContent.trim());
const argsOf = async (p) => (await calls(p)).filter((x) => x.cmd === 'site_dev_regenerate').map((x) => x.args);

test('the plan: each part with what it renews, the parts left out with their reasons, and Regenerate only when something will be renewed', async () => {
  const cases = [
    { name: 'all three', answer: PLAN, parts: ['checkpoint:true', 'sql_login:true', 'ruriva:true'], enabled: true },
    { name: 'every part skipped', answer: { plan: [
      { part: 'checkpoint', will: false, why: 'The VM is off.' },
      { part: 'sql_login', will: false, why: 'No SQL login of yours yet.\nrun: tavrel vm db login dev-ada' },
      { part: 'ruriva', will: false, why: 'No registry project.' }] },
    parts: ['checkpoint:false', 'sql_login:false', 'ruriva:false'], enabled: false, nothing: true,
    whys: ['The VM is off.', 'No SQL login of yours yet.', 'No registry project.'] },
    { name: 'a part this page does not know', answer: { plan: [{ part: evil, will: true }] }, parts: [`${evil}:true`], enabled: true, names: [evil] },
    { name: 'no plan in the answer', answer: { ok: false }, error: 'The development action could not be completed. Check your site and try again.' },
    { name: 'refused', answer: { reject: 'regenerate failed: the portal did not answer\nnext: tavrel login' }, error: 'regenerate failed: the portal did not answer' },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ site_dev_regenerate: c.answer }));
    await mount(page, { vm: 'dev-ada', busy: false });
    await page.waitForSelector(c.error ? '#t .errorbox' : '#t [data-plan="parts"]');
    assert.deepEqual(await argsOf(page), [{ vm: 'dev-ada', confirm: false }], c.name);
    if (c.error) {
      assert.equal(await text(page, '#t .err-text'), c.error, c.name);
      assert.equal(await page.$('#t [data-key="dev-regenerate"]'), null, c.name);
      await context.close();
      continue;
    }
    assert.deepEqual(await page.$$eval('#t [data-part]', (els) => els.map((e) => `${e.dataset.part}:${e.dataset.will}`)), c.parts, c.name);
    assert.equal(await page.isEnabled('#t [data-key="dev-regenerate"]'), c.enabled, c.name);
    assert.equal(Boolean(await page.$('#t [data-plan="nothing"]')), Boolean(c.nothing), c.name);
    if (c.whys) assert.deepEqual(await page.$$eval('#t [data-why]', (els) => els.map((e) => e.textContent)), c.whys, c.name);
    if (c.nothing) assert.equal((await page.$$('#t [data-part] .chip')).length, 3, `${c.name}: each says "Not this time"`);
    if (c.names) assert.deepEqual(await page.$$eval('#t [data-part] strong', (els) => els.map((e) => e.textContent)), c.names, c.name);
    assert.equal(await page.$('#t img'), null, c.name);
    if (!c.enabled) {
      await page.click('#t [data-key="dev-regenerate"]', { force: true });
      assert.equal((await argsOf(page)).length, 1, `${c.name}: a disabled Regenerate renews nothing`);
    }
    await context.close();
  }
});

test('one confirm renews; what each part did, refusals in the page\'s words and the part it stopped at', async () => {
  const cases = [
    { name: 'all renewed', answer: DONE, ok: true, title: 'Your environment was regenerated.',
      steps: ['checkpoint:done:Done', 'sql_login:done:Done', 'ruriva:skipped:Skipped'], whys: ['No project of yours in the registry.'], button: false },
    { name: 'a run is active', answer: { ok: false, state: 'dev_running', steps: [] }, error: 'Stop development first: a development run is active.', button: true },
    { name: 'another regeneration', answer: { ok: false, state: 'regenerate_busy', hint: 'wait' }, error: /already running/, button: true },
    { name: 'stopped at the SQL password', answer: { ok: false, failed: 'sql_login', steps: [{ part: 'checkpoint', outcome: 'done' }], hint: 'SQL Server refused the new password.\ntavrel vm db login' },
      title: 'The regeneration stopped at SQL password.', steps: ['checkpoint:done:Done', 'sql_login:failed:Failed'], error: 'SQL Server refused the new password.', button: true },
    { name: 'not ok, nothing said', answer: { ok: false }, error: 'The regeneration did not finish. Try again in a moment.', button: true },
    { name: 'no answer', answer: { reject: 'the tray is gone' }, error: 'the tray is gone', button: true },
  ];
  for (const c of cases) {
    const held = !c.answer.reject;
    const { page, context } = await openPanel(usable({ site_dev_regenerate: [PLAN, held ? { hang: true } : c.answer] }));
    await mount(page, { vm: '-dev-ada', busy: false });
    await page.click('#t [data-key="dev-regenerate"]');
    if (held) {
      await page.waitForSelector('#t [data-plan="running"]');
      assert.ok(await page.isDisabled('#t [data-key="dev-regenerate"]'), `${c.name}: one confirm at a time`);
      assert.ok(await page.isDisabled('#t [data-key="subpage-back"]'), `${c.name}: Back waits for the run`);
      await page.click('#t [data-key="dev-regenerate"]', { force: true });
      await page.evaluate((a) => window.__fake.release('site_dev_regenerate', a), c.answer);
    }
    assert.deepEqual(await argsOf(page), [{ vm: '-dev-ada', confirm: false }, { vm: '-dev-ada', confirm: true }], `${c.name}: one confirm, the VM's name as data`);
    await page.waitForSelector('#t [data-outcome], #t .errorbox');
    assert.ok(await page.isEnabled('#t [data-key="subpage-back"]'), c.name);
    if (c.title) {
      assert.equal(await text(page, '#t [data-outcome] > p'), c.title, c.name);
      assert.equal(await page.$eval('#t [data-outcome]', (e) => e.getAttribute('role')), 'status', c.name);
      assert.deepEqual(await page.$$eval('#t [data-step]', (els) => els.map((e) => `${e.dataset.step}:${e.dataset.outcome}:${e.querySelector('.chip').textContent}`)), c.steps, c.name);
    } else {
      assert.equal(await page.$('#t [data-outcome]'), null, `${c.name}: a refusal that renewed nothing lists no steps`);
    }
    if (c.whys) assert.deepEqual(await page.$$eval('#t [data-step] [data-why]', (els) => els.map((e) => e.textContent)), c.whys, c.name);
    if (c.error) {
      const err = await text(page, '#t .err-text');
      if (c.error instanceof RegExp) assert.match(err, c.error, c.name);
      else assert.equal(err, c.error, c.name);
    } else {
      assert.equal(await page.$('#t .errorbox'), null, c.name);
    }
    assert.equal(Boolean(await page.$('#t [data-key="dev-regenerate"]')), c.button, c.name);
    await context.close();
  }
});

test('nothing starts while the site is busy; an answer for a VM no longer shown, or after Back, is dropped', async () => {
  const { page, context } = await openPanel(usable({ site_dev_regenerate: { byArg: 'vm', answers: { '"dev-old"': { hang: true } }, otherwise: PLAN } }));
  await mount(page, { vm: 'dev-old', busy: true });
  await page.waitForSelector('#t [data-plan="asking"]');
  await page.evaluate(() => window.__draw({ vm: 'dev-ada' }));
  await page.waitForSelector('#t [data-plan="parts"]');
  await page.evaluate(() => window.__fake.release('site_dev_regenerate', { plan: [{ part: 'old', will: true }] }));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await page.$$eval('#t [data-part]', (els) => els.map((e) => e.dataset.part)), ['checkpoint', 'sql_login', 'ruriva']);
  assert.ok(await page.isDisabled('#t [data-key="dev-regenerate"]'));
  assert.match(await text(page, '#t [data-plan="busy"]'), /Wait until the development run/);
  await page.evaluate(() => window.__draw({ busy: false }));
  await page.waitForSelector('#t [data-key="dev-regenerate"]:enabled');
  assert.equal(await page.$('#t [data-plan="busy"]'), null);
  await page.click('#t [data-key="subpage-back"]');
  assert.equal(await page.evaluate(() => window.__back), 1);
  // Closed while its plan is asked: the late answer draws nothing and breaks nothing.
  await page.evaluate(() => window.__fake.set('site_dev_regenerate', { hang: true }));
  await page.evaluate(() => window.__draw({ vm: 'dev-late' }));
  await page.waitForFunction(() => window.__fake.count('site_dev_regenerate') === 3);
  await page.evaluate(() => window.__draw({ closed: true }));
  await page.evaluate(() => {
    window.__fake.release('site_dev_regenerate', { plan: [{ part: 'late', will: true }] });
    return new Promise((r) => setTimeout(r, 0));
  });
  assert.equal(await page.$eval('#t', (e) => e.textContent), '');
  await context.close();
});

test('an application row\'s Develop opens Develop for that product and its applications', async () => {
  const vm = { ...SITE.vms[0], apps: [{ id: 'ng', current: '1.2' }, { id: 'crm-web', name: 'CRM web', current: '2.0' }, { id: 'crm-api', name: 'CRM API', current: '2.0' }],
    products: [{ id: 'ng', name: 'Tavrel NG', members: ['ng'] }, { id: 'crm', name: 'CRM', members: ['crm-web', 'crm-api'] }] };
  const { page, context } = await openPanel(usable({ site_state: { vms: [vm] }, site_lines: { available: false }, site_dev_doctor: { vm: 'dev-ada', ready: true, dev_mode: 'host_proxy', checks: [] },
    site_dev_default_dir: { dir: null } }, 'en', { tab: 'site', caps: { dev_site: true } }));
  await page.waitForSelector('[data-key="dev-crm"]');
  await page.click('[data-key="dev-crm"]');
  await page.waitForSelector('[data-subpage="develop"][data-vm="dev-ada"]');
  assert.equal(await text(page, '[data-subpage="develop"] h2'), 'Develop “CRM”');
  assert.deepEqual(await page.$$eval('[data-key="dev-component"] option', (els) => els.map((e) => `${e.value}:${e.textContent}`)), ['crm-web:CRM web', 'crm-api:CRM API']);
  await page.waitForFunction(() => window.__fake.count('site_dev_doctor') >= 1);
  assert.deepEqual((await calls(page)).find((x) => x.cmd === 'site_dev_doctor').args, { app: 'crm-web' });
  await context.close();
});

test('screenshots of Regenerate\'s plan and outcome in en and fr, light and dark, at 1040×720 and 800 wide', async () => {
  const plan = { plan: [{ part: 'checkpoint', will: true }, { part: 'sql_login', will: true }, { part: 'ruriva', will: false, why: 'No project of yours in the registry yet.' }] };
  for (const shot of ['plan', 'done']) {
    for (const lang of ['en', 'fr']) {
      for (const [dark, width] of [[false, 1040], [true, 1040], [false, 800], [true, 800]]) {
        const { page, context, errors } = await openPanel(usable({ site_dev_regenerate: [plan, DONE] }, lang, { tab: 'site' }), { dark, width });
        await page.waitForSelector('#panel');
        await page.evaluate(async () => {
          const { html, render } = await import('/lib.js');
          const { t } = await import('/store.js');
          const { Shell } = await import('/shell.js');
          const { RegeneratePage } = await import('/site-dev-regenerate.js');
          render(html`<${Shell} title=${t('site.title')}><${RegeneratePage} vm="dev-ada" busy=${false} onBack=${() => {}} /><//>`, document.body);
        });
        await page.waitForSelector('[data-plan="parts"]');
        if (shot === 'done') {
          await page.click('[data-key="dev-regenerate"]');
          await page.waitForSelector('[data-outcome="regenerate"]');
        }
        await screenshot(page, `develop-regenerate-${shot}-${lang}-${dark ? 'dark' : 'light'}${width === 800 ? '-800' : ''}`);
        assert.deepEqual(errors.filter(notFavicon), [], `${shot} ${lang} ${width}`);
        await context.close();
      }
    }
  }
});
