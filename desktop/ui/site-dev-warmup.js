// The development doctor's report as the Develop page shows it: the members that are still
// starting just after a stop, what blocks a start, and the way of working.

/** Seconds after a stopped run during which a member that does not answer is still starting. */
export const WARMUP_S = 60;

export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
export const list = (v) => (Array.isArray(v) ? v.filter(isObject) : []);
export const memberIds = (members) => new Set(list(members).map((m) => m.id).filter((id) => typeof id === 'string'));
export const failing = (check) => check.ok !== true;
const blocks = (check) => failing(check) && check.blocking !== false;
export const dependencyOf = (id) => (typeof id === 'string' && id.startsWith('depends_on:') ? id.slice('depends_on:'.length) : null);

/** The report without the blocking entries of `ids`, ready again when no check blocks. */
export function withoutBlocking(report, ids) {
  const blocking = list(report.blocking).filter((b) => !ids.has(b.id));
  const checks = list(report.checks);
  return { ...report, checks, blocking, ready: checks.every((c) => !blocks(c)) };
}

/** The report for a moment after the person stopped the run: its members are still starting. */
export function withRecentRun(doctor, task, members, nowS) {
  if (!isObject(doctor) || !isObject(task) || task.state !== 'stopped' || typeof task.ended !== 'number') return doctor;
  const since = nowS - task.ended;
  if (!(since >= 0 && since < WARMUP_S)) return doctor;
  const ids = memberIds(members);
  const starting = new Set();
  const checks = list(doctor.checks).map((c) => {
    if (!blocks(c) || !ids.has(dependencyOf(c.id))) return c;
    starting.add(dependencyOf(c.id));
    return { ...c, blocking: false, starting: true };
  });
  const dependsOn = list(doctor.depends_on).map((d) => (starting.has(d.app) ? { ...d, starting: true } : d));
  return withoutBlocking({ ...doctor, checks, depends_on: dependsOn }, new Set([...starting].map((app) => `depends_on:${app}`)));
}

/** The way of working the report names. */
export function devMode(doctor) {
  const pick = (v) => (typeof v === 'string' && v !== '' ? v : null);
  return (isObject(doctor) && (pick(doctor.dev_mode) || pick(doctor.recommended_mode))) || 'host_proxy';
}

/** Whether only dependencies still starting block the report, so that it is worth asking again. */
export function waitsOnDependencies(doctor) {
  const blocking = list(isObject(doctor) ? doctor.checks : null).filter(blocks);
  return blocking.length > 0 && blocking.every((c) => dependencyOf(c.id) !== null);
}

/** Whether a check blocks the supervised Start: a missing tool the run installs itself does not. */
export function checkBlocks(doctor, check) {
  if (!isObject(check) || !blocks(check)) return false;
  if (typeof check.id !== 'string' || !check.id.startsWith('toolchain:')) return true;
  const tool = check.id.slice('toolchain:'.length);
  return !list(isObject(doctor) ? doctor.toolchain : null).some((x) => x.tool === tool && x.platform_compatible === true);
}

/** Whether the report allows the supervised Start. */
export function canSupervise(doctor) {
  if (!isObject(doctor)) return false;
  if (doctor.ready === true) return true;
  const checks = list(doctor.checks);
  return checks.length > 0 && !checks.some((c) => checkBlocks(doctor, c));
}
