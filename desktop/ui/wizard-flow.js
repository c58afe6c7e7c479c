// What the wizard page does: reads the plan, opens where it says, runs setup and then the site,
// follows the run's events and chooses the failure, restart and done screens.
import { batch } from './lib.js';
import {
  addRow, adminItems, browser, call, disk, from, groups, has, isWindows, logLine, notice, phase, plan, pull, railDone,
  railFromPlan, railStep, resetRun, run, say, setRail, show, signin, site, t, view, vm,
} from './wizard-store.js';

const PHASE_OF_KEY = {
  'vm.creating': 2, 'vm.hostonly_adapter': 2, 'vm.starting': 2,
  'vm.waiting_guest': 3, 'vm.rotating_admin': 3, 'vm.site_users': 3, 'vm.hostonly_address': 3, 'vm.wait_address': 3,
};

const text = (error) => String(error && error.message ? error.message : error);

export function showLoading(title) {
  show('loading', { title });
}

export async function replan() {
  showLoading(t('wizard.title'));
  let answer;
  try {
    answer = await call('wizard_plan', { from: from.peek() });
  } catch (error) {
    if (from.peek()) show('lab', { error: t('wizard.lab.unreachable'), details: text(error) });
    else show('noplan', { error: text(error) });
    return;
  }
  batch(() => {
    plan.value = answer;
    const memory = answer.memory || {};
    const chosen = typeof memory.vm === 'boolean' ? memory.vm : typeof answer.developer === 'boolean' ? answer.developer : false;
    vm.value = !!answer.vm_possible && chosen;
    if (Array.isArray(answer.groups)) railFromPlan();
  });
  const screen = answer.screen;
  if (screen === 'needs_from') {
    // The kept address was tried and is not the lab: say so, with the reason, and let it be mended.
    return show('lab', answer.tried ? { error: t('wizard.lab.unreachable'), details: answer.error || '' } : {});
  }
  if (screen === 'workspace') {
    railDone();
    return show('workspace', {});
  }
  if (screen === 'reboot') return show('reboot', { kind: answer.sign_out === true && answer.reboot !== true ? 'sign_out' : 'reboot' });
  if (screen === 'done' && !(vm.peek() && answer.vm_left === true)) return showDone(false);
  if (answer.go_on === true) return startClicked();
  return show('welcome', {});
}

export function setFrom(value) {
  from.value = value;
  return replan();
}

export function startClicked() {
  if (adminItems().length) return show('admin', {});
  return begin();
}

export async function begin() {
  const p = plan.peek() || {};
  const vmtoolsLeft = (p.groups || []).some((g) => g.id === 'vmtools' && g.state !== 'done');
  if (p.setup_left === true || (vm.peek() && vmtoolsLeft)) {
    const done = await runSetup();
    if (!done) return;
  }
  if (vm.peek() && p.vm_left !== false) return showDownload();
  return showDone(false);
}

export function showProgress() {
  notice.value = null;
  show('progress', {});
}

/** One setup run; true when it ended done. */
export async function runSetup() {
  resetRun();
  run.running = 'setup';
  showProgress();
  let result;
  try {
    result = await call('wizard_start', { vm: vm.peek(), from: from.peek() });
  } catch (error) {
    result = { outcome: 'failed', cause: 'step', error: text(error) };
  }
  run.running = null;
  const outcome = result && result.outcome;
  if (outcome === 'done') {
    railDone(vm.peek() ? 'git' : undefined);
    return true;
  }
  if (outcome === 'cancelled' && run.restart) {
    run.restart = false;
    return runSetup();
  }
  if (outcome === 'cancelled') {
    await replan();
    return false;
  }
  if (outcome === 'reboot' || outcome === 'sign_out') {
    showReboot(outcome);
    return false;
  }
  showFailure(result || {}, runSetup);
  return false;
}

export async function showDownload(gib) {
  const memoryGib = Number.isInteger(gib) ? gib : null;
  batch(() => {
    pull.value = null;
    phase.value = 0;
  });
  let answer = {};
  try {
    answer = (await call('wizard_disk')) || {};
  } catch {
    answer = {};
  }
  disk.value = answer;
  const p = plan.peek() || {};
  const need = (p.disk_needed && Number(p.disk_needed.bytes)) || 0;
  if (typeof answer.free_bytes === 'number' && need && answer.free_bytes < need) {
    setRail('site', 'fail');
    return show('nospace', { need });
  }
  phase.value = 1;
  run.running = 'site';
  setRail('site', 'now');
  show('download', {});
  let result;
  try {
    result = await call('wizard_site', { memoryGib });
  } catch (error) {
    result = { outcome: 'failed', group: 'site', step: 'vm_up', cause: 'step', error: text(error) };
  }
  run.running = null;
  const outcome = result && result.outcome;
  if (outcome === 'done') {
    site.value = result;
    const warning = result.enrolled === false || !!result.warning;
    return showDone(warning);
  }
  if (outcome === 'cancelled') return show('paused', {});
  if (outcome === 'reboot' || outcome === 'sign_out') return showReboot(outcome);
  const retry = result && result.cause === 'no_network'
    ? async () => { if (await runSetup()) await showDownload(); }
    : () => showDownload();
  return showFailure(result || {}, retry);
}

export function showFailure(result, retry) {
  const group = result.group || 'vpn';
  setRail(group, 'fail');
  const what = t(`wizard.group.${group}`);
  const cause = result.cause && has(`wizard.cause.${result.cause}.title`) ? result.cause : 'step';
  show('failure', { result, retry, group, what, cause });
  say(t(`wizard.cause.${cause}.title`, { what }));
}

export function showReboot(kind) {
  setRail(vm.peek() ? 'vmtools' : 'git', 'reboot');
  show('reboot', { kind });
}

export async function showDone(partial) {
  if (!partial) railDone();
  const title = t(partial ? 'wizard.partial.title' : 'wizard.done.title');
  showLoading(title);
  let finished = {};
  try {
    finished = (await call('wizard_finished')) || {};
  } catch {
    finished = {};
  }
  show('done', { partial, title, finished });
  say(title);
}

export function cancel() {
  return call('wizard_cancel').catch(() => {});
}

export function signInAgain() {
  run.restart = true;
  return cancel();
}

/** One "wizard" event of the run. */
export function onEvent(payload) {
  if (!payload || typeof payload !== 'object') return;
  if (payload.message) logLine(`${payload.kind}${payload.name ? ` ${payload.name}` : ''}: ${payload.message}`);
  const on = view.peek().name;
  switch (payload.kind) {
    case 'step': {
      addRow(payload.name, payload.state);
      railStep(payload.group, payload.state);
      const back = (on === 'signin' && payload.name === 'login') ||
        (on === 'browser' && (payload.name === 'netbird' || (payload.group && payload.group !== 'vpn')));
      if (back) {
        batch(() => {
          signin.value = null;
          browser.value = null;
        });
        show('progress', {});
      }
      break;
    }
    case 'admin': {
      const title = t(isWindows() ? 'wizard.admin.now_windows' : 'wizard.admin.now');
      if (on === 'progress') notice.value = { title, windows: isWindows(), since: Date.now() };
      say(title);
      break;
    }
    case 'signin': {
      const seconds = typeof payload.expires_in === 'number' ? payload.expires_in : 600;
      signin.value = { ...payload, until: Date.now() + seconds * 1000 };
      setRail('account', 'now');
      show('signin', {});
      say(t('wizard.signin.title'));
      break;
    }
    case 'browser':
      browser.value = payload;
      setRail('vpn', 'now');
      show('browser', {});
      say(t('wizard.browser.title'));
      break;
    case 'progress': {
      if (run.running !== 'site') break;
      const row = PHASE_OF_KEY[payload.key];
      if (row !== undefined) {
        if (phase.peek() < row) phase.value = row;
      } else if (payload.phase === 'downloading' || payload.phase === 'decoding') {
        pull.value = { phase: payload.phase, done: Number(payload.done) || 0, total: Number(payload.total) || 0, rate: Number(payload.rate) || 0 };
      }
      setRail('site', 'now');
      break;
    }
    default:
      break;
  }
}

export { groups };
