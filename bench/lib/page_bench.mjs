// The runner of the benchmarks that time the pages in Chromium: the panel served and opened as
// the pages' tests do, two functions timed side by side in the same page (interleaved, after a
// warm-up, so that both see the same machine), and the ratio line each benchmark prints.
import { browser, openPanel, serve } from '../../desktop/ui/tests/harness.mjs';

// Whether this is a small run: TAVREL_BENCH_SMALL is 1 (0 or unset: a full one), as
// bench/lib/bench_size.hpp reads it; any other value ends the bench with exit 2.
export function smallRun() {
  const value = process.env.TAVREL_BENCH_SMALL || '';
  if (value === '' || value === '0') return false;
  if (value === '1') return true;
  console.error(`TAVREL_BENCH_SMALL is 1 (a small run) or 0, not "${value}"`);
  process.exit(2);
}

// `full` in a full run, `small` in a small one.
export function sized(full, small) {
  return smallRun() ? small : full;
}

// The number of timed pairs: RUNS, else `fallback` (`small` in a small run).
export function runsFromEnv(fallback, small) {
  return Number(process.env.RUNS || sized(fallback, small));
}

// Serves and opens the panel with `fixtures` and `options` (as `openPanel` takes them), runs
// `body(page)` and closes the browser and the server whatever happens; `body`'s value.
export async function withPanelPage(fixtures, options, body) {
  const server = await serve();
  const b = await browser();
  try {
    const { page } = await openPanel(b, server, fixtures, options);
    return await body(page);
  } finally {
    await b.close();
    await server.close();
  }
}

// Times a pair of functions in the page. `prepare(arg)` runs in the page first and leaves the
// pair as `globalThis.benchPair = { base(i), ours(i) }`; then `warm` untimed pairs and `runs`
// timed ones follow, `i` the pair's number from 0 in each, the base first unless `oursFirst`.
// The mean milliseconds of each: { base, ours }.
export async function timePair(page, prepare, arg, { runs, warm = sized(20, 2), oursFirst = false }) {
  await page.evaluate(prepare, arg);
  return page.evaluate(({ n, w, first }) => {
    const { base, ours } = globalThis.benchPair;
    const pair = first ? [['ours', ours], ['base', base]] : [['base', base], ['ours', ours]];
    const sums = { base: 0, ours: 0 };
    const time = (fn, i) => {
      const start = performance.now();
      fn(i);
      return performance.now() - start;
    };
    for (let i = 0; i < w; i += 1) pair.forEach(([, fn]) => fn(i));
    for (let i = 0; i < n; i += 1) pair.forEach(([name, fn]) => { sums[name] += time(fn, i); });
    return { base: sums.base / n, ours: sums.ours / n };
  }, { n: runs, w: warm, first: oursFirst });
}

// "OURS: N ms, BASE: N ms, ratio N.NNx[ PER] (aim <= AIM)", the times with `digits` decimals.
export function printRatio({ ours, base, result, aim, digits = 3, per = '' }) {
  const ratio = result.ours / result.base;
  const tail = per ? ` ${per}` : '';
  console.log(`${ours}: ${result.ours.toFixed(digits)} ms, ${base}: ${result.base.toFixed(digits)} ms, ratio ${ratio.toFixed(2)}x${tail} (aim <= ${aim})`);
}
