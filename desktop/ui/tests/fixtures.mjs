// The fixture tables of the page tests: what a usable program answers, and variants of it.
import { readFileSync } from 'node:fs';
import { stringsAnswer } from './harness.mjs';

/** A page answer the built program gave (fixtures/<name>.json, written by the driver
 * tests/desktop/page_fixtures_test.cpp, which fails when the program answers otherwise): exactly
 * what the panel's command hands the page, a failed call as { reject: its text }. */
export function made(name) {
  return JSON.parse(readFileSync(new URL(`./fixtures/${name}.json`, import.meta.url), 'utf8'));
}

/** A made answer with members the program cannot give (the page's own cases: another id, a
 * flag the portal would set for another person...), each named in `_hand_made`. */
export function handMade(answer, extra) {
  return { ...answer, ...extra, _hand_made: Object.keys(extra) };
}

const CAPS = { vm: true, vm_config: true, components: true, report: true, links: true, whats_new: true, support: true,
  vpn: true, gitlab: true, labs: true, sessions: true, logout: true, ws: true, setup_plan: true };

export function context(over = {}) {
  return {
    context: {
      caps: { ...CAPS, ...(over.caps || {}) },
      skew: over.skew || { state: 'ok', cli: '0.8.0', app: '0.8.0' },
      person: over.person || { name: 'Ada Lovelace', username: 'ada', admin: false },
      version: { key: 'build', args: { release: '0.8.0', build: 5504 }, title: '0.8.0-dev.5504+a84d849' },
      app: '0.8.0-dev.5504+a84d849',
    },
    portal: 'https://portal.lab.example',
    tab: over.tab || 'overview',
  };
}

export const HEALTHY = {
  overall: 'ok',
  hero: { key: 'connected', tone: 'ok' },
  groups: [{ problems: [], ok: [{ id: 'session', state: 'ok' }, { id: 'netbird_connected', state: 'ok' }] }],
  needs: { lab: 'reachable' },
  vpn: { state: 'connected' },
};

export const NEEDS_YOU = {
  overall: 'warn',
  hero: { key: 'attention', tone: 'warn' },
  groups: [{ problems: [{ id: 'netbird_connected', state: 'warn', summary: 'netbird: disconnected' },
    { id: 'reboot_pending', state: 'fail', action: 'restart_pc', summary: 'Windows waits for a restart' }],
  ok: [{ id: 'session', state: 'ok' }] }],
  needs: { lab: 'unknown', vpn_ends_soon: 1893456000 + 3600 * 5 },
  vpn: { state: 'down' },
};

export const SITE = {
  vms: [{ name: 'dev-ada', state: 'Running', running: true, url: 'https://dev-ada.lab.example', enrolled: true,
    apps: [{ id: 'ng', current: '1.2' }, { id: 'api', current: '3.1' }], products: [{ id: 'ng', name: 'Tavrel NG', url: 'https://ng.dev-ada.lab.example' }] }],
  reboot_pending: false,
};

export const COMPONENTS = {
  components: [
    { id: 'desktop', installed: { key: 'release', args: { release: '0.8.0' }, title: '0.8.0' }, available: { key: 'release', args: { release: '0.8.1' }, title: '0.8.1' },
      status: { key: 'update_available', tone: 'warn' }, action: 'update', notes: [{ title: 'Faster start', note: { en: 'The app starts faster.', fr: 'L’application démarre plus vite.' } }] },
    { id: 'cli', installed: { key: 'release', args: { release: '0.8.0' }, title: '0.8.0' }, available: { key: 'release', args: { release: '0.8.0' }, title: '0.8.0' },
      status: { key: 'up_to_date', tone: 'ok' } },
    { id: 'hostonly-network', installed: { key: 'plain', args: { v: 'present' }, title: 'present' }, status: { key: 'installed', tone: 'ok' }, needs_admin: true },
    { id: 'vm-image:ws2025-core', installed: { key: 'built', args: { date: '2026-11-02' }, title: '2026-11-02' }, available: { key: 'newer_image', args: {}, title: '2026-12-01' },
      status: { key: 'update_available', tone: 'warn' }, action: 'update_vm', vm: 'dev-ada' },
    { id: 'dbdelve', status: { key: 'missing', tone: 'bad' }, state: 'missing', message: 'not installed', action: 'install' },
  ],
  pending: 2,
  vm_update: { vm: 'dev-ada' },
  channel: 'stable',
  stable: { available: true },
};

/** A fixture table of a usable program; `over` replaces entries. An array entry is a sequence of
 * answers, one a call (the last one kept); a list as the one answer goes in `{ answer: [...] }`. */
export function usable(over = {}, lang = 'en', ctx = {}) {
  return {
    strings: stringsAnswer(lang),
    tasks: { answer: [] },
    context: context(ctx),
    cached: null,
    panel_tab: true,
    status: HEALTHY,
    vpn_status: { state: 'connected' },
    site_state: SITE,
    site_check: { vms: {} },
    ws_list: { workspaces: [], opens: [] },
    setup_plan: { done: true, left: [] },
    quick_actions: { actions: [] },
    components_list: COMPONENTS,
    profile_person: { signed_in: true, name: 'Ada Lovelace', username: 'ada', email: 'ada@lab.example', roles: ['developer', 'operator'] },
    support_status: { state: 'closed' },
    whats_new_notice: {},
    ...over,
  };
}
