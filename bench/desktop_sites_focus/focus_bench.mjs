// Measures a focus on the Sites map against a draw of the same map without focus (see focus.sh).
import { browser, openPanel, serve } from '../../desktop/ui/tests/harness.mjs';
import { usable } from '../../desktop/ui/tests/fixtures.mjs';

const kSites = 400;
const kWaves = 8;
const kEdges = 1200;

// A fixed inventory: the same map on every run.
function inventory() {
  const waves = Array.from({ length: kWaves }, (_, w) => ({ id: `w${w}`, key: ['preprod', 'core', 'field_3vm', 'field_1vm', 'lab', 'cloud_pub', 'x', 'y'][w], label: `Wave ${w + 1}` }));
  const status = ['healthy', 'attention', 'failed', 'deploying'];
  const sites = Array.from({ length: kSites }, (_, i) => ({
    id: `s${i}`, name: `Site ${i}`, env: ['prod', 'preprod', 'lab'][i % 3], country_code: 'FR', timezone: 'Europe/Paris',
    status: status[i % 4], model: '3vm', wave: `w${i % kWaves}`, profiles: ['prod'], engines: ['ov'], species: ['retail'],
    hosts: [{ name: `s${i}-core`, role: 'core', status: 'ok' }, { name: `s${i}-db`, role: 'db', status: status[(i + 1) % 4] }],
  }));
  let seed = 7;
  const next = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed;
  };
  const replication = [];
  while (replication.length < kEdges) {
    const from = next() % kSites;
    const to = next() % kSites;
    if (from !== to) replication.push({ from: `s${from}`, to: `s${to}`, kind: 'merge', databases: ['orders'] });
  }
  return { fleet_source: 'live', summary: {}, waves, sites, replication };
}

const server = await serve();
const b = await browser();
try {
  const fixtures = usable({ sites_map: inventory(), fleet_envs: { environments: [] } }, 'en',
    { tab: 'sites', caps: { sites: true }, person: { name: 'A', username: 'a', operator: true } });
  const { page } = await openPanel(b, server, fixtures, { width: 1400, height: 900 });
  await page.waitForSelector('.sites-map [data-site="s399"]');
  await page.waitForFunction(() => document.querySelectorAll('.map-lines path').length > 0);
  const result = await page.evaluate(async (n) => {
    // Renders happen at once, so that a draw can be timed where it is asked for; reading the
    // layout after it counts the style and layout work of the draw too.
    const { options } = await import('/vendor/preact/preact.js');
    options.debounceRendering = (run) => run();
    const cards = Array.from(document.querySelectorAll('[data-site]'));
    const draw = (el, type) => {
      const start = performance.now();
      el.dispatchEvent(new MouseEvent(type));
      void document.body.offsetHeight;
      return performance.now() - start;
    };
    for (let i = 0; i < 20; i += 1) {
      draw(cards[i], 'mouseenter');
      draw(cards[i], 'mouseleave');
    }
    let focused = 0;
    let plain = 0;
    for (let i = 0; i < n; i += 1) {
      focused += draw(cards[i], 'mouseenter');
      plain += draw(cards[i], 'mouseleave');
    }
    const dimmed = document.querySelectorAll('[data-rel="dim"]').length;
    return { focused: focused / n, plain: plain / n, cards: cards.length, dimmed };
  }, kSites);
  if (result.cards !== kSites || result.dimmed !== 0) throw new Error(`the map drew ${result.cards} cards, ${result.dimmed} still dimmed`);
  const ratio = result.focused / result.plain;
  console.log(`focus: ${result.focused.toFixed(2)} ms, draw without focus: ${result.plain.toFixed(2)} ms, ratio ${ratio.toFixed(2)}x per focus (aim <= 1.5x)`);
} finally {
  await b.close();
  await server.close();
}
