// The panel page's one store: what the program answered (the context, the kept answers of each
// data source, the components listing) and the page's own state, all as signals. It is the one
// place that invokes the program's commands and follows its events.
import { signal, batch, invoke, listen as bridgeListen } from './lib.js';
import { load, preferredLanguages } from './words.js';

/** The page's tabs, in order. */
export const TABS = ['overview', 'components', 'site', 'today', 'environments', 'apps', 'profiles', 'changes',
  'fleet_settings', 'sites', 'diagnostic', 'tools', 'profile', 'settings', 'whatsnew'];

/** The page's own signals. */
export const ui = {
  words: signal(null),
  lang: signal('en'),
  started: signal(false),
  context: signal(null),
  portal: signal(null),
  tab: signal('overview'),
  shown: signal(0),
  setupResult: signal(null),
  components: signal(null),
  componentsError: signal(null),
  componentsChecking: signal(false),
  person: signal(null),
  session: signal(null),
  notice: signal(null),
  attention: signal({}),
  live: signal(''),
};

const SOURCES = {
  status: ['status', 30],
  vpn: ['vpn_status', 30],
  site: ['site_state', 30],
  sites: ['sites_map', 60],
  site_check: ['site_check', 120],
  setup_plan: ['setup_plan', 60],
  quick: ['quick_actions', 300],
  ws: ['ws_list', 30],
  vm_defaults: ['vm_defaults', 300],
};

/** How long `status` and `vpn` may take before the page stops waiting, in milliseconds. */
export const kRaceMs = 15000;
/** How long a components listing stays fresh, in milliseconds. */
export const kComponentsFreshMs = 600000;
const kLoginMark = '(next: tavrel login';

function makeSource(name) {
  return {
    name,
    command: SOURCES[name][0],
    maxAge: SOURCES[name][1],
    data: signal(undefined),
    at: signal(0),
    error: signal(null),
    checking: signal(false),
    stale: signal(false),
    inFlight: null,
  };
}

/** The data sources by name. */
export const sources = Object.fromEntries(Object.keys(SOURCES).map((n) => [n, makeSource(n)]));

let lastError = null;
let loginNeeded = () => {};
let componentsDirty = false;
let componentsInFlight = null;

function errorText(error) {
  if (error == null) return 'failed';
  if (typeof error === 'string') return error;
  if (typeof error.message === 'string' && error.message) return error.message;
  return String(error);
}

function noteFailure(text) {
  lastError = text;
  if (typeof text === 'string' && text.includes(kLoginMark)) loginNeeded(text);
}

const failures = new WeakMap();

/** Runs a command: its answer, or null on failure (then `failure()` says why). */
export function call(command, args) {
  const request = answerOf(command, args).then((answer) => {
    if (answer.error !== null) failures.set(request, answer.error);
    return answer.data;
  });
  return request;
}

/** The failure's text of one `call` (by the promise it gave), once it ended; else undefined. */
export function failureOf(request) {
  return failures.get(request);
}

/** Runs a command as `call` does, its failure's text kept with its answer: {data, error}, where
 * `data` is null on failure. For a page that asks several things at once, whose `failure()` may
 * be another question's by the time it reads it. */
export async function answerOf(command, args) {
  lastError = null;
  try {
    return { data: await invoke(command, args || {}), error: null };
  } catch (error) {
    const text = errorText(error);
    noteFailure(text);
    return { data: null, error: text };
  }
}

/** A command the page asks in the background: its answer, or null on failure, which is nobody's
 * to show (`failure()` keeps the last failure of a command the person waits for). */
export async function quietCall(command, args) {
  try {
    return await invoke(command, args || {});
  } catch {
    return null;
  }
}

/** The text of the last failure of `call`. */
export function failure() {
  return lastError;
}

/** Sets what runs when a command says the portal session is needed. */
export function onLoginNeeded(fn) {
  loginNeeded = typeof fn === 'function' ? fn : () => {};
}

/** The bridge's event listening, passed through. */
export function listen(event, handler) {
  return bridgeListen(event, handler);
}

function race(promise, ms, text) {
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ timedOut: text }), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function ask(source) {
  const request = invoke(source.command, {}).then(
    (data) => ({ data }),
    (error) => ({ failed: errorText(error) }),
  );
  if (source.name !== 'status' && source.name !== 'vpn') return request;
  const answer = await race(request, kRaceMs, null);
  if ('timedOut' in answer) return { failed: t('overview.timeout') };
  return answer;
}

/** A source's data, stale while it is asked again; `maxAge` 0 forces a new request. */
export function refresh(name, maxAge) {
  const source = sources[name];
  if (!source) return Promise.resolve(undefined);
  const forced = maxAge === 0;
  if (!forced && source.inFlight) return source.inFlight;
  const limit = (maxAge == null ? source.maxAge : maxAge) * 1000;
  const request = (async () => {
    source.checking.value = true;
    if (!forced) {
      const kept = await call('cached', { name });
      if (kept && typeof kept === 'object' && 'data' in kept) {
        const age = Number(kept.age) || 0;
        batch(() => {
          source.data.value = kept.data;
          source.stale.value = Boolean(kept.stale);
          source.at.value = Date.now() - age * 1000;
          source.error.value = kept.data == null ? kept.error || null : null;
        });
        if (!kept.stale && age * 1000 < limit) return source.data.peek();
      }
    }
    const answer = await ask(source);
    if ('failed' in answer) {
      noteFailure(answer.failed);
      batch(() => {
        if (source.data.peek() === undefined) source.data.value = null;
        source.error.value = answer.failed;
      });
    } else {
      batch(() => {
        source.data.value = answer.data;
        source.at.value = Date.now();
        source.stale.value = false;
        source.error.value = null;
      });
    }
    return source.data.peek();
  })();
  source.inFlight = request;
  request.finally(() => {
    if (source.inFlight === request) {
      source.inFlight = null;
      source.checking.value = false;
    }
  });
  return request;
}

/** Refreshes the site check without waiting for it; the refresh of the VM listing. */
export function refreshSite(maxAge) {
  refresh('site_check', maxAge);
  return refresh('site', maxAge);
}

/** A VM of the listing with what the site check said of it laid over it (running VMs only). */
export function checkedVm(vm) {
  if (!vm || !vm.running) return vm;
  const checked = sources.site_check.data.value;
  const extra = checked && checked.vms && checked.vms[vm.name];
  return extra ? { ...vm, ...extra } : vm;
}

/** The components listing (`asked`: the person asked; `check`: look for newer versions too). */
export function componentsListing(asked, check) {
  const forced = Boolean(asked) || componentsDirty;
  componentsDirty = false;
  const kept = ui.components.peek();
  if (!forced) {
    if (kept && Date.now() - kept.at < kComponentsFreshMs) return Promise.resolve(kept.data);
    if (componentsInFlight) return componentsInFlight;
  }
  const request = (async () => {
    if (!forced) {
      const cached = await call('cached', { name: 'components' });
      if (cached && cached.data != null && (Number(cached.age) || 0) * 1000 < kComponentsFreshMs) {
        ui.components.value = { at: Date.now() - (Number(cached.age) || 0) * 1000, data: cached.data };
        return cached.data;
      }
    }
    ui.componentsChecking.value = true;
    const data = await call('components_list', { check: Boolean(check) });
    batch(() => {
      if (data != null) {
        ui.components.value = { at: Date.now(), data };
        ui.componentsError.value = null;
      } else {
        ui.componentsError.value = failure() || 'failed';
      }
      ui.componentsChecking.value = false;
    });
    return data;
  })();
  componentsInFlight = request;
  request.finally(() => {
    if (componentsInFlight === request) componentsInFlight = null;
  });
  return request;
}

/** Takes a listing that the tray pushed (`at` in Unix seconds, `data`). */
export function applyComponents(payload) {
  if (!payload || payload.data == null) return;
  const at = typeof payload.at === 'number' && payload.at > 0 ? payload.at * 1000 : Date.now();
  ui.components.value = { at, data: payload.data };
}

/** Forgets the listing after an update, so that the next request goes to the program. */
export function componentsChanged() {
  componentsDirty = true;
}

/** Asks `context` and keeps its context and portal; the answer or null. */
export async function readContext(refreshIt) {
  const answer = await call('context', { refresh: Boolean(refreshIt) });
  if (answer && typeof answer === 'object') {
    batch(() => {
      ui.context.value = answer.context || answer;
      if (answer.portal) ui.portal.value = answer.portal;
    });
    return answer;
  }
  return null;
}

let scrollMain = () => {
  const main = document.getElementById('main');
  if (main) main.scrollTop = 0;
};

/** Shows a tab (an unknown one is the Overview) and tells the tray. */
export function show(tab) {
  const next = TABS.includes(tab) ? tab : 'overview';
  batch(() => {
    ui.tab.value = next;
    ui.shown.value = ui.shown.peek() + 1;
  });
  invoke('panel_tab', { tab: next }).catch(() => {});
  scrollMain();
}

/** Whether the command-line program can be used by this app. */
export function usable() {
  const state = skew()?.state;
  return state === 'ok' || state === 'unchecked';
}

/** The capability flags of the command-line program. */
export function caps() {
  return ui.context.value?.caps || {};
}

/** The version skew, or null. */
export function skew() {
  return ui.context.value?.skew || null;
}

let announceTimer = null;
/** Says a line in the status region, so that a repeated line is heard again. */
export function announce(text) {
  ui.live.value = '';
  clearTimeout(announceTimer);
  announceTimer = setTimeout(() => {
    ui.live.value = String(text || '');
  }, 30);
}

/** Sets (or, with empty text, clears) a sidebar pill. */
export function setAttention(tab, text, tone) {
  const now = ui.attention.peek();
  const have = now[tab];
  if ((!have && !text) || (have && have.text === text && have.tone === tone)) return;
  const next = { ...now };
  if (text) next[tab] = { text, tone };
  else delete next[tab];
  ui.attention.value = next;
}

/** A message in the page's language (the key itself while no words are loaded). */
export function t(key, args) {
  const words = ui.words.value;
  return words ? words.t(key, args) : String(key);
}

/** Whether the catalogue has the key. */
export function has(key) {
  const words = ui.words.value;
  return words ? words.has(key) : false;
}

/** The message, or `otherwise` when the catalogue lacks the key. */
export function tOr(key, otherwise, args) {
  return has(key) ? t(key, args) : otherwise;
}

/** Asks the program for the words and keeps them; true when it answered. */
export async function loadStrings() {
  const answer = await call('strings', { languages: preferredLanguages() });
  if (!answer) return false;
  const words = load(answer);
  batch(() => {
    ui.words.value = words;
    ui.lang.value = words.lang;
  });
  document.documentElement.lang = words.lang;
  return true;
}

function toDate(at) {
  if (typeof at === 'number') return new Date(at * 1000);
  if (typeof at === 'string' && at) return new Date(at);
  return null;
}

/** Hour and minute, two digits each. */
export function clock(date) {
  return new Intl.DateTimeFormat(ui.lang.value, { hour: '2-digit', minute: '2-digit', hour12: false }).format(date);
}

/** A date and time in words, from Unix seconds or an ISO text; empty when invalid. */
export function when(at) {
  const date = toDate(at);
  if (!date || Number.isNaN(date.getTime())) return '';
  return new Intl.DateTimeFormat(ui.lang.value, { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}

/** How long until Unix time `at`, in words. */
export function until(at) {
  const left = Math.round(Number(at) - Date.now() / 1000);
  if (!(left > 0)) return t('time.ended');
  const format = new Intl.RelativeTimeFormat(ui.lang.value, { numeric: 'auto' });
  if (left >= 86400) return format.format(Math.floor(left / 86400), 'day');
  if (left >= 3600) return format.format(Math.floor(left / 3600), 'hour');
  return format.format(Math.max(1, Math.floor(left / 60)), 'minute');
}

const DAYS = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'];
/** When an end comes, by day: today, tomorrow or a weekday, with its time. */
export function endsOn(at) {
  const end = new Date(Number(at) * 1000);
  const today = new Date();
  const midnight = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((midnight(end) - midnight(today)) / 86400000);
  const day = days === 0 ? 'today' : days === 1 ? 'tomorrow' : DAYS[end.getDay()];
  return t('tray-ends-on', { day, time: clock(end) });
}

/** A version in words (`version.<key>` with its arguments); empty without one. */
export function versionText(v) {
  if (!v || !v.key) return '';
  return t(`version.${v.key}`, v.args || {});
}
