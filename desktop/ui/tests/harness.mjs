// The page tests' harness: a small server of desktop/ui with the program's own security policy,
// Debian's Chromium driven by playwright-core, and a fake bridge installed before the page that
// records every command, answers from the test's fixture table and freezes the base prototype as
// the program does.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';

const require = createRequire(import.meta.url);
const here = dirname(fileURLToPath(import.meta.url));
export const uiDir = join(here, '..');
const driver = join(uiDir, 'tools', 'node_modules', 'playwright-core');
if (!existsSync(driver)) throw new Error('the pages\' tools are not installed: run npm ci --ignore-scripts in desktop/ui/tools');
const { chromium } = require(driver);

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

function policy() {
  const tool = process.env.TAVREL_DESKTOP_POLICY;
  if (!tool) throw new Error('TAVREL_DESKTOP_POLICY names no policy program: run these tests through CTest');
  return execFileSync(tool, { encoding: 'utf8' }).trim();
}

/** Where the screenshots for review go. */
export const screensDir = process.env.TAVREL_DESKTOP_SCREENS || join(uiDir, '..', '..', 'build', 'desktop-screens');

/** Serves desktop/ui on a loopback port; `extra` maps paths to [type, body] served beside it. */
export async function serve(extra = {}) {
  const csp = policy();
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (extra[path]) {
      const [type, body] = extra[path];
      res.writeHead(200, { 'content-type': type, 'content-security-policy': csp });
      res.end(body);
      return;
    }
    const file = normalize(join(uiDir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(uiDir) || file.startsWith(join(uiDir, 'tools') + '/') || !existsSync(file)) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    const type = TYPES[extname(file)] || 'application/octet-stream';
    const headers = { 'content-type': type };
    // The panel's files do not change during a run: a kept page loads them from its cache, and
    // its renderer compiles them once.
    if (type !== 'text/html') headers['cache-control'] = 'max-age=3600';
    if (type === 'text/html') headers['content-security-policy'] = csp;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)), csp };
}

/** Starts Debian's Chromium; a missing one fails naming its package. */
export async function browser() {
  const path = '/usr/bin/chromium';
  if (!existsSync(path)) throw new Error('chromium is missing: install the Debian package chromium');
  return chromium.launch({ executablePath: path, args: ['--no-sandbox', '--disable-gpu'] });
}

// Runs in the page before anything else: the fake bridge.
function fakeBridge(table) {
  const calls = [];
  const listeners = new Map();
  const fixtures = new Map(Object.entries(table));
  const hanging = [];
  const answer = (cmd, args) => {
    let entry = fixtures.get(cmd);
    if (Array.isArray(entry)) entry = entry.length > 1 ? entry.shift() : entry[0];
    if (entry && entry.byArg) {
      const key = JSON.stringify(args[entry.byArg]);
      entry = Object.hasOwn(entry.answers, key) ? entry.answers[key] : entry.otherwise;
    }
    if (entry === undefined) return Promise.reject(new Error(`no command ${cmd}`));
    if (entry && entry.hang) return new Promise((resolve) => hanging.push({ cmd, resolve }));
    if (entry && typeof entry.reject === 'string') return Promise.reject(entry.reject);
    const value = entry && Object.hasOwn(entry, 'answer') ? entry.answer : entry;
    return Promise.resolve(JSON.parse(JSON.stringify(value ?? null)));
  };
  const fake = Object.freeze({
    calls,
    set(cmd, entry) { fixtures.set(cmd, entry); },
    count(cmd) { return calls.filter((c) => c.cmd === cmd).length; },
    // Answers the oldest call of `cmd` still held by a { hang: true } fixture.
    release(cmd, value) {
      const at = hanging.findIndex((h) => h.cmd === cmd);
      if (at >= 0) hanging.splice(at, 1)[0].resolve(JSON.parse(JSON.stringify(value ?? null)));
    },
    emit(event, payload) { for (const h of listeners.get(event) || []) h({ event, payload }); },
    // How many handlers the page has for `event`: a page listens once its effect ran, after it drew.
    listening(event) { return (listeners.get(event) || new Set()).size; },
  });
  const bridge = Object.freeze({
    invoke(cmd, args = {}) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      return answer(cmd, args);
    },
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return Promise.resolve(() => listeners.get(event).delete(fn));
    },
  });
  Object.defineProperty(window, '__TAVREL__', { value: bridge });
  Object.defineProperty(window, '__fake', { value: fake });
  const seen = [];
  Object.defineProperty(window, '__seen', { value: seen });
  window.addEventListener('error', (e) => seen.push(`error: ${e.message}`));
  document.addEventListener('securitypolicyviolation', (e) => seen.push(`policy: ${e.violatedDirective}`));
  Object.freeze(Object.prototype);
}

// Pages without a clock are kept and used again, by browser and by options: a new page costs
// about 150 ms of the driver's work before it loads anything, and its own renderer compiles every
// module of the panel again. The panel keeps nothing in storage; a page given back has lost its
// listeners and its init scripts and shows about:blank, with the pointer off the page, before it
// is handed out again. A clock is its context's, so a page with one gets a context of its own.
const kept = new WeakMap();

function keptPages(b, options) {
  if (!kept.has(b)) kept.set(b, new Map());
  const byOptions = kept.get(b);
  const key = JSON.stringify(options);
  if (!byOptions.has(key)) {
    const entry = { context: b.newContext(options), free: [] };
    entry.context.then((context) => context.on('close', () => byOptions.delete(key)), () => byOptions.delete(key));
    byOptions.set(key, entry);
  }
  return byOptions.get(key);
}

async function givenBack(entry, page, scripts) {
  try {
    await page.removeAllListeners();
    for (const script of scripts) await script.dispose();
    await page.mouse.move(-1, -1);
    await page.goto('about:blank');
    entry.free.push(page);
  } catch {
    await page.close().catch(() => {});
  }
}

/** A page of the panel with its fixtures; `opts`: `locale`, `clock` (install page.clock first;
 * with `frozen` the time stays there, so a time the page computes does not depend on the load),
 * `width`, `height`, `dark`, `timezoneId` (the page's own zone), `init` ([fn, arg] run in the page
 * before anything else). The answer's `context.close()` ends the page: with a clock, its own
 * context closes; otherwise the page is given back to be used again. */
export async function openPanel(b, server, fixtures, opts = {}) {
  const options = {
    locale: opts.locale || 'en-US',
    viewport: { width: opts.width || 1040, height: opts.height || 720 },
    colorScheme: opts.dark ? 'dark' : 'light',
    reducedMotion: 'reduce',
    ...(opts.timezoneId ? { timezoneId: opts.timezoneId } : {}),
  };
  const own = opts.clock ? await b.newContext(options) : null;
  const entry = own ? null : keptPages(b, options);
  const page = own ? await own.newPage() : entry.free.pop() || (await (await entry.context).newPage());
  const scripts = [];
  let closed = false;
  const context = own || { close: () => (closed ? Promise.resolve() : ((closed = true), givenBack(entry, page, scripts))) };
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  if (opts.clock) await page.clock.install({ time: opts.clock });
  if (opts.clock && opts.frozen) await page.clock.setFixedTime(opts.clock);
  if (opts.init) scripts.push(await page.addInitScript(...opts.init));
  scripts.push(await page.addInitScript(fakeBridge, fixtures));
  await page.goto(`${server.origin}${opts.path || '/index.html'}`);
  return { page, context, errors };
}

/** For a file of tests: the server and the browser start before its tests and stop after them;
 * the answer opens a page of the panel with its fixtures (see `openPanel`). */
export function panels() {
  let server;
  let b;
  before(async () => {
    server = await serve();
    b = await browser();
  });
  after(async () => {
    await b?.close();
    await server?.close();
  });
  return (fixtures, opts) => openPanel(b, server, fixtures, opts);
}

/** Shows or hides the page as the window does. */
export function setVisibility(page, state) {
  return page.evaluate((s) => {
    Object.defineProperty(document, 'visibilityState', { value: s, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
}

/** The commands the page invoked, in order. */
export function calls(page) {
  return page.evaluate(() => window.__fake.calls.map((c) => ({ cmd: c.cmd, args: c.args })));
}

/** Saves a screenshot for review under the build folder. */
export async function screenshot(page, name) {
  mkdirSync(screensDir, { recursive: true });
  await page.screenshot({ path: join(screensDir, `${name}.png`), fullPage: false });
}

/** The words of the catalogues, for the `strings` fixture. */
export function stringsAnswer(lang = 'en') {
  const dir = join(uiDir, '..', 'src', 'words', 'catalogues');
  return { lang, ftl: readFileSync(join(dir, `${lang}.ftl`), 'utf8'), fallback: readFileSync(join(dir, 'en.ftl'), 'utf8') };
}
