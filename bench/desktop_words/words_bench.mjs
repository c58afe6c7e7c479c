// Measures the page's words path against a bare Fluent parse of the same catalogues (see words.sh).
import { browser, openPanel, serve, stringsAnswer } from '../../desktop/ui/tests/harness.mjs';

const runs = Number(process.env.RUNS || 200);
const server = await serve();
const b = await browser();
try {
  const answer = stringsAnswer('fr');
  const { page } = await openPanel(b, server, { strings: answer }, { path: '/wizard.html' });
  const result = await page.evaluate(async ({ answer: a, runs: n }) => {
    const { load } = await import('/words.js');
    const { FluentBundle, FluentResource } = await import('/vendor/fluent/index.js');
    const bare = () => {
      for (const [lang, text] of [['fr', a.ftl], ['en', a.fallback]]) {
        new FluentBundle(lang, { useIsolating: false }).addResource(new FluentResource(text));
      }
    };
    const ours = () => load(a);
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
  }, { answer, runs });
  const ratio = result.mine / result.base;
  console.log(`words.load: ${result.mine.toFixed(3)} ms, bare Fluent parse: ${result.base.toFixed(3)} ms, ratio ${ratio.toFixed(2)}x (aim <= 1.3x)`);
} finally {
  await b.close();
  await server.close();
}
