// Measures the page's words path against a bare Fluent parse of the same catalogues (see words.sh).
import { stringsAnswer } from '../../desktop/ui/tests/harness.mjs';
import { printRatio, runsFromEnv, timePair, withPanelPage } from '../lib/page_bench.mjs';

const runs = runsFromEnv(200, 5);
const answer = stringsAnswer('fr');
await withPanelPage({ strings: answer }, { path: '/wizard.html' }, async (page) => {
  const result = await timePair(page, async (a) => {
    const { load } = await import('/words.js');
    const { FluentBundle, FluentResource } = await import('/vendor/fluent/index.js');
    const base = () => {
      for (const [lang, text] of [['fr', a.ftl], ['en', a.fallback]]) {
        new FluentBundle(lang, { useIsolating: false }).addResource(new FluentResource(text));
      }
    };
    globalThis.benchPair = { base, ours: () => load(a) };
  }, answer, { runs });
  printRatio({ ours: 'words.load', base: 'bare Fluent parse', result, aim: '1.3x' });
});
