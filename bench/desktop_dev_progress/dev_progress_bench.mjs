// Measures a development run's progress fold against a parse of its task record (see dev_progress.sh).
import { printRatio, runsFromEnv, timePair, withPanelPage } from '../lib/page_bench.mjs';

const runs = runsFromEnv(200, 5);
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

await withPanelPage({}, {}, async (page) => {
  const result = await timePair(page, async (record) => {
    const { taskProgress } = await import('/site-dev-progress.js');
    const parsed = JSON.parse(record);
    globalThis.benchPair = { base: () => JSON.parse(record), ours: () => taskProgress(parsed) };
  }, text, { runs });
  printRatio({ ours: 'taskProgress', base: 'JSON.parse of the task', result, aim: '1.3x' });
});
