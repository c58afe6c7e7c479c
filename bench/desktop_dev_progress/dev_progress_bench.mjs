// Measures a development run's progress fold against a parse of its task record (see dev_progress.sh).
import { browser, openPanel, serve } from '../../desktop/ui/tests/harness.mjs';

const runs = Number(process.env.RUNS || 200);
const services = ['api', 'web', 'worker', 'auth', 'jobs', 'mail'];
const events = [];
for (let i = 0; events.length < 256; i += 1) {
  const service = services[i % services.length];
  const key = ['dev.clone', 'dev.toolchain', 'dev.dependencies', 'dev.route', 'dev.start'][i % 5];
  events.push({ key, args: { state: i % 3 ? 'done' : 'started', service } });
  events.push({ key: 'dev.service', args: { service, state: 'running', url: `https://${service}.dev-ada.lab.example/` } });
}
const logs = Array.from({ length: 600 }, (_, i) => ({ key: 'dev.log',
  args: { service: services[i % services.length], stream: i % 7 ? 'stdout' : 'stderr', line: `[${i}] GET /api/orders?page=${i} 200 in ${i % 90} ms ${'x'.repeat(60)}` } }));
const task = { id: 'd1', kind: 'site_dev', state: 'running', started: 1, args: { name: 'dev-ada' }, steps: [], dev: { events: events.slice(0, 256), logs } };
const text = JSON.stringify(task);

const server = await serve();
const b = await browser();
try {
  const { page } = await openPanel(b, server, {});
  const result = await page.evaluate(async ({ record, n }) => {
    const { taskProgress } = await import('/site-dev-progress.js');
    const parsed = JSON.parse(record);
    const bare = () => JSON.parse(record);
    const ours = () => taskProgress(parsed);
    const time = (fn) => {
      const start = performance.now();
      fn();
      return performance.now() - start;
    };
    for (let i = 0; i < 20; i += 1) {
      bare();
      ours();
    }
    let base = 0;
    let mine = 0;
    for (let i = 0; i < n; i += 1) {
      base += time(bare);
      mine += time(ours);
    }
    return { base: base / n, mine: mine / n };
  }, { record: text, n: runs });
  const ratio = result.mine / result.base;
  console.log(`taskProgress: ${result.mine.toFixed(3)} ms, JSON.parse of the task: ${result.base.toFixed(3)} ms, ratio ${ratio.toFixed(2)}x (aim <= 1.3x)`);
} finally {
  await b.close();
  await server.close();
}
