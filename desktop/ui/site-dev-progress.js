// A supervised development run's typed events folded, in order, into one progress object: its
// preparation phases, its services with their addresses, each service's output (bounded), its
// readiness with the test users and its notes. Presentation only: the tray decides the task's life.

const PHASES = ['dev.clone', 'dev.toolchain', 'dev.dependencies', 'dev.route', 'dev.start'];
const PHASE_STATES = ['started', 'done', 'failed'];
const SERVICE_STATES = ['starting', 'running', 'failed', 'stopped', 'site'];
const AGENTS = ['agy', 'pi', 'copilot', 'amp', 'droid', 'grok', 'kimi', 'qwen', 'hermes', 'pellow'];
const AGENT_FILES = ['AGENTS.md', 'CLAUDE.md', 'GEMINI.md', 'QWEN.md', '.mcp.json', '.codex/config.toml', '.gemini/settings.json',
  '.cursor/mcp.json', '.omp/mcp.json', '.pi/mcp.json', '.amp/settings.json', '.factory/mcp.json', '.grok/config.toml',
  '.kimi-code/mcp.json', '.qwen/settings.json', 'opencode.json', 'opencode.jsonc', 'AGENTS.tavrel.md'];

/** Lines kept per service and in all, and the length of one line. */
export const kServiceLines = 150;
export const kAllLines = 600;
export const kLineChars = 4096;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const serviceName = (v) => typeof v === 'string' && /^[a-z0-9][a-z0-9_-]{0,63}$/iu.test(v);
const login = (v) => typeof v === 'string' && /^[a-z0-9_.@-]{1,128}$/iu.test(v);

const kAddresses = new Map();

/** An https address without credentials, query or fragment, normalised; else null. */
export function safeAddress(value) {
  if (typeof value !== 'string' || value.length > 2048) return null;
  if (kAddresses.has(value)) return kAddresses.get(value);
  const safe = parseAddress(value);
  if (kAddresses.size >= 256) kAddresses.clear();
  kAddresses.set(value, safe);
  return safe;
}

function parseAddress(value) {
  let url;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' || url.username || url.password || url.search || url.hash) return null;
  return url.href;
}

/** The progress before any event. */
export function initialDevProgress() {
  return { phases: {}, services: {}, logs: [], ready: false, users: [], stopped: false, reinstall: null, defenderScans: false,
    agentConflicts: [], unsupportedAgents: [], codexTrust: false, claudeApproval: false };
}

function isReinstallQuestion(data) {
  return isObject(data) && data.state === 'dependencies_reinstall_required' && serviceName(data.service) && data.replaces === 'node_modules'
    && data.runs_scripts === true && Array.isArray(data.actions) && data.actions.includes('reinstall');
}

const kStopExit = /command finished with error|exited \(\d+\)|exited with (code|status) \d+/iu;

function ended(state, event) {
  const phases = {};
  const failedKeys = new Set(Object.values(state.phases).filter((p) => p.service && p.state === 'failed').map((p) => p.key));
  for (const [id, p] of Object.entries(state.phases)) {
    phases[id] = p.state === 'started' ? { ...p, state: failedKeys.has(p.key) ? 'failed' : 'stopped' } : p;
  }
  const services = {};
  for (const [name, s] of Object.entries(state.services)) {
    services[name] = s.state === 'starting' || s.state === 'running' ? { ...s, state: 'stopped' } : s;
  }
  let next = { ...state, phases, services, ready: false };
  const data = event.data;
  if (event.ok === true && isObject(data) && data.stopped === true) {
    const logs = next.logs.map((l) => (l.stream === 'stderr' && services[l.service]?.state === 'stopped' && kStopExit.test(l.line)
      ? { ...l, stream: 'stdout' } : l));
    next = { ...next, stopped: true, logs };
  } else if (event.ok === false && isReinstallQuestion(data)) {
    const questioned = {};
    for (const [id, p] of Object.entries(next.phases)) questioned[id] = p.key === 'dev.dependencies' && p.state === 'failed' ? { ...p, state: 'question' } : p;
    next = { ...next, phases: questioned, reinstall: { service: data.service } };
  }
  return next;
}

// The fold works on a draft it owns: the counts per service and each service's newest line are
// kept beside it, so that a run at its bounds folds in linear time.
function draftOf(state) {
  const draft = { ...state, phases: { ...state.phases }, services: { ...state.services }, logs: state.logs.slice(), counts: new Map(), newest: new Map() };
  indexLines(draft);
  return draft;
}

function indexLines(draft) {
  draft.counts.clear();
  draft.newest.clear();
  draft.logs.forEach((l, i) => {
    draft.counts.set(l.service, (draft.counts.get(l.service) || 0) + 1);
    draft.newest.set(l.service, i);
  });
}

function stateOf(draft) {
  const { counts, newest, ...state } = draft;
  return state;
}

function addLine(draft, args) {
  const line = args.line.length > kLineChars ? args.line.slice(0, kLineChars) : args.line;
  const skipped = Number.isSafeInteger(args.skipped) && args.skipped > 0 && args.skipped <= 9999999 ? args.skipped : 0;
  const { logs } = draft;
  const at = draft.newest.get(args.service);
  if (at !== undefined && skipped === 0 && logs[at].stream === args.stream && logs[at].line === line) {
    logs[at] = { ...logs[at], count: logs[at].count + 1 };
    return;
  }
  if ((draft.counts.get(args.service) || 0) >= kServiceLines) {
    logs.splice(logs.findIndex((l) => l.service === args.service), 1);
    indexLines(draft);
  } else if (logs.length >= kAllLines) {
    logs.shift();
    indexLines(draft);
  }
  logs.push({ service: args.service, stream: args.stream, line, skipped, count: 1 });
  draft.counts.set(args.service, (draft.counts.get(args.service) || 0) + 1);
  draft.newest.set(args.service, logs.length - 1);
}

function apply(draft, event) {
  if (!isObject(event)) return draft;
  if (event.type === 'result') {
    const next = draftOf(ended(stateOf(draft), event));
    return next;
  }
  const args = isObject(event.args) ? event.args : {};
  const { key } = event;
  if (PHASES.includes(key)) {
    if (!PHASE_STATES.includes(args.state) || (args.service !== undefined && args.service !== null && !serviceName(args.service))) return draft;
    const service = serviceName(args.service) ? args.service : null;
    draft.phases[service ? `${key}:${service}` : key] = { key, state: args.state, service };
  } else if (key === 'dev.service') {
    if (serviceName(args.service) && SERVICE_STATES.includes(args.state)) draft.services[args.service] = { state: args.state, url: safeAddress(args.url) };
  } else if (key === 'dev.log') {
    if (serviceName(args.service) && (args.stream === 'stdout' || args.stream === 'stderr') && typeof args.line === 'string') addLine(draft, args);
  } else if (key === 'dev.ready') {
    if (!Array.isArray(args.services) || !Array.isArray(args.test_users)) return draft;
    for (const item of args.services) {
      if (isObject(item) && serviceName(item.service)) draft.services[item.service] = { state: 'running', url: safeAddress(item.url) };
    }
    draft.users = args.test_users.map((u) => (isObject(u) ? u.login : u)).filter(login);
    draft.ready = true;
  } else if (key === 'dev.defender' && args.state === 'scanned') {
    draft.defenderScans = true;
  } else if (key === 'dev.agents' && Array.isArray(args.conflicts)) {
    const names = (list, known) => (Array.isArray(list) ? list.filter((x) => known.includes(x)) : []);
    draft.unsupportedAgents = names(args.unsupported, AGENTS);
    draft.agentConflicts = names(args.conflicts, AGENT_FILES);
    draft.agentsNotes = args.kept_agents_md === true && args.notes === 'AGENTS.tavrel.md' ? args.notes : null;
    draft.codexTrust = args.codex === true;
    draft.claudeApproval = args.claude === true;
  }
  return draft;
}

/** One event folded into the progress; the state given is left as it was. */
export function reduceDevProgress(state, event) {
  if (!isObject(event)) return state;
  return stateOf(apply(draftOf(state), event));
}

/** The progress of a `site_dev` task: its events, then its logs, then its end when it ended. */
export function taskProgress(task) {
  let draft = draftOf(initialDevProgress());
  const dev = isObject(task?.dev) ? task.dev : {};
  for (const e of Array.isArray(dev.events) ? dev.events : []) draft = apply(draft, e);
  for (const e of Array.isArray(dev.logs) ? dev.logs : []) draft = apply(draft, e);
  if (task && task.state !== 'running') draft = apply(draft, { type: 'result', ok: task.state === 'stopped', data: task.result });
  return stateOf(draft);
}

/** A service's last lines, newest last. */
export function lastLines(progress, service, count = 5) {
  return progress.logs.filter((l) => l.service === service).slice(-count);
}
