// Develop's AI agents tab in Chromium: the run's notices and the tab's badge, the agent session
// launcher on this PC (worktrees asked once the folder settles, an answer for an old folder
// dropped) and in the VM (the person's own login only), the agents on this PC with their facts and
// the removal of an integration asked in place; names drawn as text and values kept as data.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, panels, screenshot } from './harness.mjs';
import { usable } from './fixtures.mjs';

const openPanel = panels();
const at = Date.UTC(2027, 0, 15, 9);
const evil = '<img src=x onerror=window.__pwned=1>';

const TREES = { trees: [{ path: 'C:\\src\\ng', branch: 'main' }, { path: 'C:\\src\\ng-wt', branch: null, current: true }],
  tools: { codex: true, claude: true, cursor: true, pi: false } };
const AGENTS = { agents: [
  { kind: 'claude', name: 'Claude Code', signed_in: true, connected: false, project: { ready: true, slug: 'lab/ng' }, removable: true },
  { kind: 'codex', signed_in: false, connected: 'yes', project: { ready: false } },
] };

// Draws one export of a module in a box of the page; `window.__draw(over)` draws it again with
// changed props.
async function mount(page, mod, name, props, paused) {
  await page.waitForSelector('#panel');
  // With the page's clock stopped, only `runFor` moves its timers, however loaded the machine is.
  // Effects run at the next frame of that clock.
  if (paused) await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await page.evaluate(async ({ mod, name, props }) => {
    const { html, render } = await import('/lib.js');
    const m = await import(mod);
    const box = document.createElement('div');
    box.id = 't';
    document.body.append(box);
    let now = props;
    window.__draw = (over = {}) => {
      now = { ...now, ...over };
      render(html`<${m[name]} ...${now} />`, box);
    };
    window.__draw();
  }, { mod, name, props });
  if (paused) await page.clock.runFor(20);
}

const count = (p, cmd) => p.evaluate((c) => window.__fake.count(c), cmd);
const text = (p, sel) => p.$eval(sel, (e) => e.textContent.trim());
// Chromium asks for /favicon.ico by itself, and the pages have none; a module that did not load
// also fails its import, which is an error of its own.
const notFavicon = (e) => !/^Failed to load resource: the server responded with a status of 404/u.test(e);
const argsOf = async (p, cmd) => (await calls(p)).filter((x) => x.cmd === cmd).map((x) => x.args);

test('the run\'s notices about agents, and the badge counting what needs the person', async () => {
  const none = { unsupportedAgents: [], agentConflicts: [], codexTrust: false, claudeApproval: false };
  const cases = [
    { name: 'no run', progress: null, notices: [], n: 0 },
    { name: 'nothing said', progress: none, notices: [], n: 0 },
    { name: 'unsupported agents', progress: { ...none, unsupportedAgents: ['amp', 'grok'] }, notices: ['unsupported'], n: 1, says: /amp, grok/ },
    { name: 'unsupported and conflicts', progress: { ...none, unsupportedAgents: ['pi'], agentConflicts: ['CLAUDE.md', '.mcp.json'] },
      notices: ['unsupported', 'conflicts'], n: 2, says: /CLAUDE\.md, \.mcp\.json/ },
    { name: 'hints only', progress: { ...none, agentsNotes: 'AGENTS.tavrel.md', codexTrust: true, claudeApproval: true },
      notices: ['notes', 'agent_codex_trust', 'agent_claude_approval'], n: 0, says: /AGENTS\.tavrel\.md/ },
  ];
  const { page, context } = await openPanel(usable());
  await mount(page, '/site-dev-agents.js', 'AgentNotices', { progress: null });
  for (const c of cases) {
    const got = await page.evaluate(async (progress) => {
      window.__draw({ progress });
      await new Promise((r) => setTimeout(r, 0));
      const { agentNoticeCount } = await import('/site-dev-agents.js');
      return { notices: [...document.querySelectorAll('#t [data-notice]')].map((e) => e.dataset.notice),
        text: document.getElementById('t').textContent, n: agentNoticeCount(progress) };
    }, c.progress);
    assert.deepEqual(got.notices, c.notices, c.name);
    assert.equal(got.n, c.n, c.name);
    if (c.says) assert.match(got.text, c.says, c.name);
  }
  // From the run's own event: unknown agents and files are not named.
  const n = await page.evaluate(async () => {
    const { taskProgress } = await import('/site-dev-progress.js');
    const { agentNoticeCount } = await import('/site-dev-agents.js');
    const progress = taskProgress({ state: 'running', dev: { events: [{ key: 'dev.agents', args: { unsupported: ['<b>x</b>'], conflicts: ['../etc/passwd'] } }] } });
    return agentNoticeCount(progress);
  });
  assert.equal(n, 0);
  await context.close();
});

test('a session on this PC: the worktrees of the folder once it settles, the installed agents, and what the terminal answered', async () => {
  const cases = [
    { name: 'opened', answer: { opened: true }, status: 'The terminal opened with the agent.' },
    { name: 'worktree in use', answer: { busy: true }, status: /Another session already uses this worktree/ },
    { name: 'refused', answer: null, status: /could not be opened/ },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ site_dev_targets: TREES, site_dev_terminal: c.answer }), { clock: at });
    await mount(page, '/site-dev-terminal.js', 'Terminal', { dir: 'C:\\src\\ng', vm: { name: 'dev-ada', running: true }, busy: false, preferVm: false }, true);
    await page.waitForSelector('#t [data-term="checking"]');
    await page.clock.runFor(300);
    assert.equal(await count(page, 'site_dev_targets'), 0, `${c.name}: not before 350 ms`);
    await page.clock.runFor(100);
    await page.waitForSelector('#t [data-key="dev-term-tree"]');
    assert.deepEqual(await argsOf(page, 'site_dev_targets'), [{ dir: 'C:\\src\\ng', vm: null }], c.name);
    assert.deepEqual(await page.$$eval('#t [data-key="dev-term-tree"] option', (els) => els.map((e) => e.textContent)),
      ['main · C:\\src\\ng', 'HEAD · C:\\src\\ng-wt'], c.name);
    assert.equal(await page.$eval('#t [data-key="dev-term-tree"]', (e) => e.value), 'C:\\src\\ng-wt', `${c.name}: the current worktree chosen`);
    assert.deepEqual(await page.$$eval('#t [data-key="dev-term-agent"] option', (els) => els.map((e) => e.value)), ['', 'codex', 'claude'], c.name);
    assert.ok(await page.isDisabled('#t [data-key="dev-term-open"]'), `${c.name}: no agent chosen yet`);
    assert.match(await text(page, '#t [data-term="status"]'), /not touched/, c.name);
    await page.selectOption('#t [data-key="dev-term-agent"]', 'claude');
    await page.click('#t [data-key="dev-term-open"]');
    await page.waitForFunction(() => window.__fake.count('site_dev_terminal') === 1);
    assert.deepEqual(await argsOf(page, 'site_dev_terminal'), [{ dir: 'C:\\src\\ng-wt', kind: 'claude' }], c.name);
    await page.waitForFunction(() => !document.querySelector('#t [data-term="status"]').textContent.includes('not touched'));
    const status = await text(page, '#t [data-term="status"]');
    if (c.status instanceof RegExp) assert.match(status, c.status, c.name);
    else assert.equal(status, c.status, c.name);
    await context.close();
  }
});

test('this PC without what a session needs: no folder, no worktree, no installed agent, and an answer for a folder left behind', async () => {
  const cases = [
    { name: 'no folder', dir: '  ', targets: TREES, term: 'folder', asked: 0 },
    { name: 'no worktree', dir: 'C:\\empty', targets: { trees: [], tools: { codex: true } }, term: 'folder', asked: 1 },
    { name: 'no installed agent', dir: 'C:\\src\\ng', targets: { trees: TREES.trees, tools: { cursor: true } }, term: 'no-agents', asked: 1 },
    { name: 'no answer', dir: 'C:\\src\\ng', targets: null, term: 'folder', asked: 1 },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ site_dev_targets: c.targets }), { clock: at });
    await mount(page, '/site-dev-terminal.js', 'Terminal', { dir: c.dir, vm: { name: 'dev-ada', running: true } }, true);
    await page.clock.runFor(400);
    await page.waitForSelector(`#t [data-term="${c.term}"]`);
    assert.equal(await count(page, 'site_dev_targets'), c.asked, c.name);
    assert.equal(await page.$('#t [data-key="dev-term-open"]'), null, c.name);
    await context.close();
  }
  // A folder chosen while the first folder's answer is still out: only the chosen one's is drawn.
  const { page, context } = await openPanel(usable({
    site_dev_targets: { byArg: 'dir', answers: { '"C:\\\\old"': { hang: true } }, otherwise: { trees: [{ path: '-wt', branch: evil, current: true }], tools: { pi: true } } },
    site_dev_pick_dir: { dir: '-picked' }, site_dev_terminal: { opened: true },
  }), { clock: at });
  await mount(page, '/site-dev-terminal.js', 'Terminal', { dir: 'C:\\old', vm: { name: 'dev-ada', running: true } }, true);
  await page.clock.runFor(400);
  await page.waitForFunction(() => window.__fake.count('site_dev_targets') === 1);
  await page.click('#t [data-key="dev-term-pick"]');
  await page.waitForSelector('#t [data-term="dir"][title="-picked"]');
  await page.clock.runFor(400);
  await page.waitForSelector('#t [data-key="dev-term-tree"]');
  await page.evaluate(() => window.__fake.release('site_dev_targets', { trees: [{ path: 'C:\\old', branch: 'old' }], tools: { codex: true } }));
  await page.clock.runFor(10);
  assert.deepEqual(await argsOf(page, 'site_dev_targets'), [{ dir: 'C:\\old', vm: null }, { dir: '-picked', vm: null }]);
  assert.deepEqual(await page.$$eval('#t [data-key="dev-term-tree"] option', (els) => els.map((e) => e.textContent)), [`${evil} · -wt`]);
  assert.equal(await page.$('#t img'), null);
  await page.selectOption('#t [data-key="dev-term-agent"]', 'pi');
  await page.click('#t [data-key="dev-term-open"]');
  await page.waitForFunction(() => window.__fake.count('site_dev_terminal') === 1);
  assert.deepEqual(await argsOf(page, 'site_dev_terminal'), [{ dir: '-wt', kind: 'pi' }], 'a path starting with "-" is sent as data');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await context.close();
});

test('a session in the VM: its tools checked, only the person\'s own Windows login, Remote Desktop as a task', async () => {
  const logins = [
    { user: 'Administrator', ok: false }, { user: 'ADMINISTRATOR', ok: false }, { user: '-oProxyCommand=calc', ok: false },
    { user: 'ada lovelace', ok: false }, { user: '.ada', ok: false }, { user: ' ada.l-1 ', ok: true, sent: 'ada.l-1' },
  ];
  const checks = [
    { name: 'checked', guest: { guest: { inspection: 'checked', system_tools: { codex: true, hermes: true, cursor: true } } },
      found: 'Found in the VM: Hermes, Codex.', kinds: ['hermes', 'codex'] },
    { name: 'nothing found', guest: { guest: { inspection: 'checked', system_tools: {} } }, found: 'No agent was found in the VM.', kinds: 'all' },
    { name: 'not readable', guest: { guest: { inspection: 'unreachable' } }, found: /could not be read/, kinds: 'all' },
    { name: 'no answer', guest: null, found: /could not be read/, kinds: 'all' },
  ];
  const all = ['hermes', 'codex', 'claude', 'opencode', 'pi', 'agy'];
  for (const c of checks) {
    const { page, context } = await openPanel(usable({ site_dev_targets: c.guest, site_dev_terminal: { opened: true }, task_start: { id: 'r1' } }));
    await mount(page, '/site-dev-terminal.js', 'Terminal', { dir: 'C:\\src\\ng', vm: { name: 'dev-ada', running: true }, preferVm: true });
    await page.waitForSelector('#t [data-term-on="vm"]');
    assert.deepEqual(await page.$$eval('#t [data-key="dev-term-vm-agent"] option', (els) => els.map((e) => e.value).filter(Boolean)), all, `${c.name}: before a check`);
    await page.click('#t [data-key="dev-term-inspect"]');
    await page.waitForSelector('#t [data-term="found"]');
    assert.deepEqual(await argsOf(page, 'site_dev_targets'), [{ dir: null, vm: 'dev-ada' }], c.name);
    const found = await text(page, '#t [data-term="found"]');
    if (c.found instanceof RegExp) assert.match(found, c.found, c.name);
    else assert.equal(found, c.found, c.name);
    assert.deepEqual(await page.$$eval('#t [data-key="dev-term-vm-agent"] option', (els) => els.map((e) => e.value).filter(Boolean)),
      c.kinds === 'all' ? all : c.kinds, c.name);
    if (c.name !== 'checked') {
      await context.close();
      continue;
    }
    await page.selectOption('#t [data-key="dev-term-vm-agent"]', 'codex');
    assert.equal(await text(page, '#t [data-term="command"] code'), 'tavrel work session --agent codex --pick --launch');
    for (const l of logins) {
      await page.fill('#t [data-key="dev-term-user"]', l.user);
      assert.equal(await page.isDisabled('#t [data-key="dev-term-vm-open"]'), !l.ok, l.user);
      assert.equal(Boolean(await page.$('#t [data-term="invalid"]')), !l.ok, l.user);
    }
    await page.click('#t [data-key="dev-term-vm-open"]');
    await page.waitForSelector('#t [data-term="status"]');
    assert.deepEqual(await argsOf(page, 'site_dev_terminal'), [{ vm: 'dev-ada', user: 'ada.l-1', kind: 'codex' }], 'only the valid login was sent');
    await page.click('#t [data-key="dev-term-rdp"]');
    await page.waitForFunction(() => window.__fake.count('task_start') === 1);
    assert.deepEqual(await argsOf(page, 'task_start'), [{ kind: 'vm_rdp', args: { name: 'dev-ada' } }]);
    await page.evaluate(() => window.__draw({ vm: { name: 'dev-ada', running: false } }));
    await page.waitForSelector('#t [data-term="offline"]');
    assert.equal(await page.$('#t [data-key="dev-term-vm-open"]'), null);
    await context.close();
  }
});

test('the agents on this PC: asked once the folder settles and not while a run goes on, their facts, markup as text', async () => {
  const { page, context } = await openPanel(usable({ site_dev_agents: [{ agents: [{ kind: 'pi', name: evil, signed_in: null, removable: true }] }, AGENTS] }), { clock: at });
  await mount(page, '/site-dev-agents.js', 'DevAgents', { dir: ' C:\\src\\ng ', running: false, busy: false }, true);
  await page.waitForSelector('#t [data-agent="pi"]');
  assert.deepEqual(await argsOf(page, 'site_dev_agents'), [{ dir: 'C:\\src\\ng' }], 'the first ask is at once, with the folder trimmed');
  assert.equal(await text(page, '#t [data-agent="pi"] strong'), evil);
  assert.equal(await page.$('#t img'), null);
  assert.deepEqual(await page.$$eval('#t [data-agent="pi"] .chip', (els) => els.map((e) => e.textContent)), ['Installed'], 'a fact that is not a boolean is not shown');
  for (const dir of ['C:\\src\\n', 'C:\\src\\', '']) {
    await page.evaluate((d) => window.__draw({ dir: d }), dir);
    await page.clock.runFor(300);
  }
  assert.equal(await count(page, 'site_dev_agents'), 1, 'not while the folder changes');
  await page.clock.runFor(150);
  await page.waitForSelector('#t [data-agent="claude"]');
  assert.deepEqual(await argsOf(page, 'site_dev_agents'), [{ dir: 'C:\\src\\ng' }, { dir: null }], 'a blank folder is asked as none');
  assert.deepEqual(await page.$$eval('#t [data-agent] strong', (els) => els.map((e) => e.textContent)), ['Claude Code', 'codex']);
  const chips = await page.$$eval('#t [data-agent] .chip', (els) => els.map((e) => `${e.closest('[data-agent]').dataset.agent}:${e.className.replace('chip ', '')}:${e.textContent}`));
  assert.deepEqual(chips, ['claude:ok:Installed', 'claude:ok:Signed in', 'claude:warn:Does not use Tavrel’s tools', 'claude:ok:Project lab/ng ready',
    'codex:ok:Installed', 'codex:warn:Not signed in', 'codex:warn:No project for this folder']);
  assert.equal(await page.$('#t [data-agent="codex"] [data-key^="dev-agent-unlink"]'), null, 'only a removable agent offers the removal');

  // While a run goes on, the list stays as it was and nothing is asked; its end asks at once.
  await page.evaluate(() => window.__draw({ running: true, dir: 'D:\\other' }));
  await page.clock.runFor(1000);
  assert.equal(await count(page, 'site_dev_agents'), 2);
  assert.ok(await page.isDisabled('#t [data-key="dev-agent-unlink-claude"]'), 'no removal while a run goes on');
  assert.ok(await page.$('#t [data-agent="claude"]'));
  await page.evaluate(() => window.__fake.set('site_dev_agents', { answer: { nothing: true } }));
  await page.evaluate(() => window.__draw({ running: false }));
  await page.clock.runFor(20);
  await page.waitForSelector('#t [data-agents="none"]');
  assert.deepEqual((await argsOf(page, 'site_dev_agents')).at(-1), { dir: 'D:\\other' }, 'an answer without agents is none');
  await context.close();
});

test('removing an integration asks in place; its answer says what was done, and the list is asked again', async () => {
  const cases = [
    { name: 'removed', answer: { ok: true, items: [{ outcome: 'removed' }] }, said: 'The integration was removed.' },
    { name: 'one kept', answer: { ok: true, items: [{ outcome: 'removed' }, { outcome: 'kept' }] }, said: /files you had changed were kept/ },
    { name: 'one failed', answer: { ok: true, items: [{ outcome: 'kept' }, { outcome: 'failed' }] }, said: /could not be removed completely/ },
    { name: 'not ok', answer: { ok: false, items: [] }, said: /could not be removed completely/ },
    { name: 'no answer', answer: null, said: /could not be removed completely/ },
  ];
  for (const c of cases) {
    const { page, context } = await openPanel(usable({ site_dev_agents: AGENTS, site_dev_agents_unlink: c.answer }));
    await mount(page, '/site-dev-agents.js', 'DevAgents', { dir: '', running: false, busy: false });
    await page.click('#t [data-key="dev-agent-unlink-claude"]');
    await page.waitForSelector('#t [data-ask="unlink"]');
    assert.match(await text(page, '#t [data-ask="unlink"]'), /What you changed yourself is kept/, c.name);
    await page.click('#t [data-key="dev-agent-unlink-no-claude"]');
    assert.equal(await page.$('#t [data-ask="unlink"]'), null, c.name);
    assert.equal(await count(page, 'site_dev_agents_unlink'), 0, `${c.name}: Cancel removes nothing`);
    await page.click('#t [data-key="dev-agent-unlink-claude"]');
    await page.evaluate(() => window.__draw({ busy: true }));
    assert.ok(await page.isDisabled('#t [data-key="dev-agent-unlink-yes-claude"]'), `${c.name}: disabled while busy`);
    await page.evaluate(() => window.__draw({ busy: false }));
    await page.click('#t [data-key="dev-agent-unlink-yes-claude"]');
    await page.waitForSelector('#t [data-unlinked="claude"]');
    assert.deepEqual(await argsOf(page, 'site_dev_agents_unlink'), [{ kind: 'claude' }], c.name);
    const said = await text(page, '#t [data-unlinked]');
    if (c.said instanceof RegExp) assert.match(said, c.said, c.name);
    else assert.equal(said, c.said, c.name);
    await page.waitForFunction(() => window.__fake.count('site_dev_agents') === 2);
    await context.close();
  }
});

test('screenshots of the AI agents tab in en and fr, light and dark, at 1040×720 and 800 wide', async () => {
  const progress = { unsupportedAgents: ['amp'], agentConflicts: ['CLAUDE.md'], agentsNotes: 'AGENTS.tavrel.md', codexTrust: true, claudeApproval: false };
  for (const lang of ['en', 'fr']) {
    for (const [dark, width] of [[false, 1040], [true, 1040], [false, 800], [true, 800]]) {
      const { page, context, errors } = await openPanel(usable({ site_dev_targets: TREES, site_dev_agents: AGENTS }, lang, { tab: 'site' }), { dark, width, clock: at });
      await page.waitForSelector('#panel');
      await page.evaluate(async ({ progress }) => {
        const { html, render } = await import('/lib.js');
        const { t } = await import('/store.js');
        const { Shell } = await import('/shell.js');
        const { AgentNotices, DevAgents } = await import('/site-dev-agents.js');
        const { Terminal } = await import('/site-dev-terminal.js');
        render(html`<${Shell} title=${t('site.title')}><div class="subpage" data-subpage="develop"><div class="dev-tabpanel">
          <${AgentNotices} progress=${progress} />
          <${Terminal} dir="C:\\src\\ng" vm=${{ name: 'dev-ada', running: true }} busy=${false} />
          <${DevAgents} dir="C:\\src\\ng" running=${false} busy=${false} /></div></div><//>`, document.body);
      }, { progress });
      await page.clock.runFor(400);
      await page.waitForSelector('[data-key="dev-term-tree"]');
      await page.waitForSelector('[data-agent="claude"]');
      await screenshot(page, `develop-agents-${lang}-${dark ? 'dark' : 'light'}${width === 800 ? '-800' : ''}`);
      assert.deepEqual(errors.filter(notFavicon), [], `${lang} ${width}`);
      await context.close();
    }
  }
});
