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

/** An https address without credentials, query or fragment, normalised; else null. */
export function safeAddress(value) {
  if (typeof value !== 'string' || value.length > 2048) return null;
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

function addLine(state, args) {
  const line = args.line.slice(0, kLineChars);
  const skipped = Number.isSafeInteger(args.skipped) && args.skipped > 0 && args.skipped <= 9999999 ? args.skipped : 0;
  const logs = state.logs;
  let newest = -1;
  for (let i = logs.length - 1; i >= 0; i -= 1) {
    if (logs[i].service === args.service) {
      newest = i;
      break;
    }
  }
  if (newest >= 0 && skipped === 0 && logs[newest].stream === args.stream && logs[newest].line === line) {
    const next = logs.slice();
    next[newest] = { ...logs[newest], count: logs[newest].count + 1 };
    return { ...state, logs: next };
  }
  let next = logs;
  if (logs.filter((l) => l.service === args.service).length >= kServiceLines) {
    const oldest = logs.findIndex((l) => l.service === args.service);
    next = logs.filter((_, i) => i !== oldest);
  } else if (logs.length >= kAllLines) {
    next = logs.slice(1);
  }
  return { ...state, logs: [...next, { service: args.service, stream: args.stream, line, skipped, count: 1 }] };
}

/** One event folded into the progress. */
export function reduceDevProgress(state, event) {
  if (!isObject(event)) return state;
  if (event.type === 'result') return ended(state, event);
  const args = isObject(event.args) ? event.args : {};
  const { key } = event;
  if (PHASES.includes(key)) {
    if (!PHASE_STATES.includes(args.state) || (args.service !== undefined && args.service !== null && !serviceName(args.service))) return state;
    const service = serviceName(args.service) ? args.service : null;
    const id = service ? `${key}:${service}` : key;
    return { ...state, phases: { ...state.phases, [id]: { key, state: args.state, service } } };
  }
  if (key === 'dev.service') {
    if (!serviceName(args.service) || !SERVICE_STATES.includes(args.state)) return state;
    return { ...state, services: { ...state.services, [args.service]: { state: args.state, url: safeAddress(args.url) } } };
  }
  if (key === 'dev.log') {
    if (!serviceName(args.service) || (args.stream !== 'stdout' && args.stream !== 'stderr') || typeof args.line !== 'string') return state;
    return addLine(state, args);
  }
  if (key === 'dev.ready') {
    if (!Array.isArray(args.services) || !Array.isArray(args.test_users)) return state;
    const services = { ...state.services };
    for (const item of args.services) {
      if (isObject(item) && serviceName(item.service)) services[item.service] = { state: 'running', url: safeAddress(item.url) };
    }
    const users = args.test_users.map((u) => (isObject(u) ? u.login : u)).filter(login);
    return { ...state, services, users, ready: true };
  }
  if (key === 'dev.defender' && args.state === 'scanned') return { ...state, defenderScans: true };
  if (key === 'dev.agents' && Array.isArray(args.conflicts)) {
    const names = (list, known) => (Array.isArray(list) ? list.filter((x) => known.includes(x)) : []);
    return { ...state, unsupportedAgents: names(args.unsupported, AGENTS), agentConflicts: names(args.conflicts, AGENT_FILES),
      agentsNotes: args.kept_agents_md === true && args.notes === 'AGENTS.tavrel.md' ? args.notes : null,
      codexTrust: args.codex === true, claudeApproval: args.claude === true };
  }
  return state;
}

/** The progress of a `site_dev` task: its events, then its logs, then its end when it ended. */
export function taskProgress(task) {
  let state = initialDevProgress();
  const dev = isObject(task?.dev) ? task.dev : {};
  for (const e of Array.isArray(dev.events) ? dev.events : []) state = reduceDevProgress(state, e);
  for (const e of Array.isArray(dev.logs) ? dev.logs : []) state = reduceDevProgress(state, e);
  if (task && task.state !== 'running') state = reduceDevProgress(state, { type: 'result', ok: task.state === 'stopped', data: task.result });
  return state;
}

/** A service's last lines, newest last. */
export function lastLines(progress, service, count = 5) {
  return progress.logs.filter((l) => l.service === service).slice(-count);
}
