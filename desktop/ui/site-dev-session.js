// The development doctor of the selected application: one question in flight per application,
// the panel's kept report drawn meanwhile, a report blocked only by dependencies asked again, and
// the checks a run of this VM answers itself.
import { useEffect, useRef, useState } from './lib.js';
import { call } from './store.js';
import { useTaskEnd } from './tasks.js';
import { dependencyOf, failing, isObject, list, memberIds, waitsOnDependencies, withoutBlocking } from './site-dev-warmup.js';

/** Milliseconds before a report waiting on dependencies is asked again, and how often. */
export const kRecheckMs = 10000;
export const kRechecks = 2;

/** The report while this VM's run goes on: what the run itself serves is not a failure. */
export function withOwnRun(doctor, running, members) {
  if (!isObject(doctor) || !running) return doctor;
  const ids = memberIds(members);
  const marked = new Set();
  const checks = list(doctor.checks).map((c) => {
    if (!failing(c) || !(c.id === 'stale_routes' || ids.has(dependencyOf(c.id)))) return c;
    marked.add(c.id);
    return { ...c, ok: true, hint: '', own_run: true };
  });
  const dependsOn = list(doctor.depends_on).map((d) => (ids.has(d.app) && (d.healthy === false || d.service_running === false)
    ? { ...d, healthy: true, own_run: true } : d));
  return withoutBlocking({ ...doctor, checks, depends_on: dependsOn }, marked);
}

const inFlight = new Map();

function askDoctor(app, fresh) {
  if (!fresh && inFlight.has(app)) return inFlight.get(app);
  const asked = call('site_dev_doctor', { app }).finally(() => {
    if (inFlight.get(app) === asked) inFlight.delete(app);
  });
  inFlight.set(app, asked);
  return asked;
}

/** The doctor's report of `app` on the VM `vm`: {doctor, loading, error, waiting, recheck, setDoctor, setError}. */
export function useDoctor(app, vm, running, onSwitch) {
  const [state, setState] = useState({ doctor: null, loading: true, error: null, waiting: false });
  const current = useRef(app);
  const rechecks = useRef(0);
  const timer = useRef(null);
  const askedWhileRunning = useRef(false);
  current.current = app;

  const ask = async (fresh) => {
    const asked = app;
    askedWhileRunning.current = Boolean(running);
    clearTimeout(timer.current);
    setState((s) => ({ ...s, loading: true, error: null, waiting: false }));
    const doctor = await askDoctor(asked, fresh);
    if (current.current !== asked) return;
    if (!doctor) {
      setState((s) => ({ ...s, loading: false, error: 'site.dev.operation_failed' }));
      return;
    }
    const again = waitsOnDependencies(doctor) && rechecks.current < kRechecks;
    if (!again) rechecks.current = 0;
    setState({ doctor, loading: false, error: null, waiting: again });
    if (again) {
      // A timed recheck is a second ask like any other: it waits on one already in flight.
      timer.current = setTimeout(() => {
        rechecks.current += 1;
        ask(false);
      }, kRecheckMs);
    }
  };

  useEffect(() => {
    rechecks.current = 0;
    setState({ doctor: null, loading: true, error: null, waiting: false });
    if (onSwitch) onSwitch();
    call('cached', { name: `site_dev_doctor:${app}` }).then((kept) => {
      const data = kept?.data;
      if (current.current !== app || !data || data.vm !== vm) return;
      setState((s) => (s.doctor || !s.loading ? s : { ...s, doctor: data }));
    });
    ask(false);
    return () => clearTimeout(timer.current);
  }, [app, vm]);

  useTaskEnd((task) => {
    if (task.kind !== 'site_dev' || task.args?.name !== vm) return;
    if (askedWhileRunning.current || task.state === 'failed') ask(true);
  });

  return {
    ...state,
    recheck: () => {
      rechecks.current = 0;
      ask(true);
    },
    setDoctor: (doctor) => setState((s) => ({ ...s, doctor, error: null })),
    setError: (error) => setState((s) => ({ ...s, error })),
  };
}
