// The page's words: the program's catalogue of the chosen language, English as the fallback.
import { FluentBundle, FluentNumber, FluentResource } from './vendor/fluent/index.js';

/** The message id of a page key: every sign but an ASCII letter, digit, "_" or "-" becomes "-". */
export function messageId(key) {
  return String(key).replace(/[^A-Za-z0-9_-]/gu, '-');
}

function bundleOf(lang, text) {
  const bundle = new FluentBundle(lang, { useIsolating: false });
  if (typeof text === 'string' && text) bundle.addResource(new FluentResource(text));
  return bundle;
}

function formatArgs(args) {
  const out = {};
  for (const [name, value] of Object.entries(args || {})) {
    out[name] = typeof value === 'number' ? new FluentNumber(value, { useGrouping: false }) : value == null ? '' : value;
  }
  return out;
}

/** The words of a `strings` answer: `lang`, `has(key)` and `t(key, args)`. */
export function load(answer) {
  const lang = answer && typeof answer.lang === 'string' ? answer.lang : 'en';
  const bundles = [bundleOf(lang, answer && answer.ftl)];
  if (lang !== 'en') bundles.push(bundleOf('en', answer && answer.fallback));
  const find = (key) => {
    const id = messageId(key);
    for (const bundle of bundles) {
      const message = bundle.getMessage(id);
      if (message && message.value) return { bundle, message };
    }
    return null;
  };
  return {
    lang,
    has: (key) => find(key) !== null,
    t(key, args) {
      const found = find(key);
      if (!found) return String(key);
      return found.bundle.formatPattern(found.message.value, formatArgs(args), []);
    },
  };
}

/** The page's preferred languages: the web view's list, else its one language, else English. */
export function preferredLanguages() {
  const list = Array.from(navigator.languages || []).filter((l) => typeof l === 'string' && l);
  if (list.length) return list;
  return [navigator.language || 'en'];
}
