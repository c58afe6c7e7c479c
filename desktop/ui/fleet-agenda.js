// The environment's calendar: its weekly windows, their openings and its freezes.
import { call, caps } from './store.js';
import { useAnswer } from './kit.js';

const kPeriodMs = 4 * 7 * 86400000;

/** [calendar, error, ask again]; the calendar is false when the program has no scheduling. */
export function useCalendar(env) {
  return useAnswer(async () => {
    if (!caps().fleet_schedule) return false;
    const to = new Date(Date.now() + kPeriodMs).toISOString().replace(/\.\d{3}Z$/u, 'Z');
    return call('fleet_calendar', { env, from: null, to });
  });
}
