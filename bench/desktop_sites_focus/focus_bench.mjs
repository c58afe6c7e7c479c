// Measures a focus on the Sites map against a draw of the same map without focus (see focus.sh).
import { usable } from '../../desktop/ui/tests/fixtures.mjs';
import { printRatio, sized, timePair, withPanelPage } from '../lib/page_bench.mjs';

const kSites = sized(400, 40);
const kWaves = 8;
const kEdges = sized(1200, 120);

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

const fixtures = usable({ sites_map: inventory(), fleet_envs: { environments: [] } }, 'en',
  { tab: 'sites', caps: { sites: true }, person: { name: 'A', username: 'a', operator: true } });
await withPanelPage(fixtures, { width: 1400, height: 900 }, async (page) => {
  await page.waitForSelector(`.sites-map [data-site="s${kSites - 1}"]`);
  await page.waitForFunction(() => document.querySelectorAll('.map-lines path').length > 0);
  // Each site focused, then left: the focus is ours, the draw it leaves the base.
  const result = await timePair(page, async () => {
    // Renders happen at once, so that a draw can be timed where it is asked for; reading the
    // layout after it counts the style and layout work of the draw too.
    const { options } = await import('/vendor/preact/preact.js');
    options.debounceRendering = (run) => run();
    const cards = Array.from(document.querySelectorAll('[data-site]'));
    const draw = (el, type) => {
      el.dispatchEvent(new MouseEvent(type));
      void document.body.offsetHeight;
    };
    globalThis.benchPair = { ours: (i) => draw(cards[i], 'mouseenter'), base: (i) => draw(cards[i], 'mouseleave') };
  }, null, { runs: kSites, oursFirst: true });
  const { cards, dimmed } = await page.evaluate(() => ({
    cards: document.querySelectorAll('[data-site]').length,
    dimmed: document.querySelectorAll('[data-rel="dim"]').length,
  }));
  if (cards !== kSites || dimmed !== 0) throw new Error(`the map drew ${cards} cards, ${dimmed} still dimmed`);
  printRatio({ ours: 'focus', base: 'draw without focus', result, aim: '1.5x', digits: 2, per: 'per focus' });
});
