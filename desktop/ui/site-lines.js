// The lab's two lines of builds and the rules of what counts, for one application, as something
// to update to and as an older build.
import { t } from './store.js';

/** The lines an application can follow, in the order they are offered. */
export const LINES = ['next', 'release'];

/** A build's age in words from its age in seconds; empty when unknown. */
export function ageText(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '';
  const minutes = Math.round(seconds / 60);
  if (minutes < 1) return t('site.age_now');
  if (minutes < 60) return t('site.age_m', { n: minutes });
  if (minutes < 2880) return t('site.age_h', { n: Math.round(minutes / 60) });
  return t('site.age_d', { n: Math.round(minutes / 1440) });
}

/** A build in words: its version and age, or "no build". */
export function buildText(build) {
  if (!build || !build.version) return t('site.build_none');
  const age = ageText(build.age_seconds);
  return age ? `${build.version} · ${age}` : String(build.version);
}

function asked(app) {
  return typeof app.desired === 'string' && app.desired ? app.desired : app.current;
}

/** What the application's chooser says: the person's choice, else what the site asks, else what
 * runs, else off. */
export function chosen(app, choices) {
  const choice = choices ? choices[app.id] : undefined;
  if (typeof choice === 'string' && choice) return choice;
  if (typeof app.desired === 'string' && app.desired) return app.desired;
  if (app.current) return app.current;
  return 'off';
}

/** Whether the value leads to an older build than the one that runs. */
export function isDowngrade(info, value) {
  if (!info) return false;
  if (LINES.includes(value)) {
    const build = info.lines?.[value];
    return Boolean(build) && (build.downgrade === true || build.kind === 'downgrade');
  }
  return Array.isArray(info.older_versions) && info.older_versions.includes(value);
}

/** Whether the value is something to update to. */
export function pending(app, info, value) {
  if (!app.current || value === 'off') return false;
  if (isDowngrade(info, value)) return false;
  if (value !== asked(app)) return true;
  if (LINES.includes(value)) {
    if (!info) return false;
    const running = info.running?.line;
    return !running || running !== value || info.lines?.[value]?.newer === true;
  }
  return value !== app.current;
}
