// The panel page's entry: the start-up, and which section panel to draw in the frame.
import { html, render, signal } from './lib.js';
import { caps, loadStrings, readContext, show, t, ui, usable, applyComponents, listen } from './store.js';
import { ErrorBox } from './kit.js';
import { onRestart, startTasks } from './tasks.js';
import { Shell, takeNav } from './shell.js';
import { PORTAL_TABS, SignInState, sessionLost } from './session.js';
import { whatsNewNotice, WhatsNew } from './whatsnew.js';
import { Overview, OverviewExtra } from './overview.js';
import { Components } from './components.js';
import { Settings } from './settings.js';
import { Profile } from './profile.js';
import { Diagnostic } from './diagnostic.js';
import { Tools } from './tools.js';
import { Site } from './site.js';
import { Environments, FleetSettings, Profiles } from './fleet.js';
import { Applications, Sites, SitesExtra } from './sites.js';

/** Each tab's words prefix, panel and top-bar extra. */
export const PANELS = {
  overview: { words: 'overview', Panel: Overview, Extra: OverviewExtra },
  components: { words: 'components', Panel: Components },
  site: { words: 'site', Panel: Site },
  today: { words: 'today', Panel: Sites, Extra: SitesExtra },
  environments: { words: 'environments', Panel: Environments },
  apps: { words: 'apps', Panel: Applications, Extra: SitesExtra },
  profiles: { words: 'profiles', Panel: Profiles },
  changes: { words: 'changes', Panel: Environments },
  fleet_settings: { words: 'fleet_settings', Panel: FleetSettings },
  sites: { words: 'sites', Panel: Sites, Extra: SitesExtra },
  diagnostic: { words: 'diagnostic', Panel: Diagnostic },
  tools: { words: 'tools', Panel: Tools },
  profile: { words: 'profile', Panel: Profile },
  settings: { words: 'settings', Panel: Settings },
  whatsnew: { words: 'whatsnew', Panel: WhatsNew },
};

/** The page's phase: "loading", "failed" or "ready". */
export const phase = signal('loading');
let mounted = false;
let tasksStarted = false;
let eventsFollowed = false;

function Page() {
  ui.words.value;
  const tab = ui.tab.value;
  const shown = ui.shown.value;
  if (phase.value === 'loading') {
    return html`<${Shell} title="Tavrel" busy=${true}><p class="status">${t('start.asking')}</p><//>`;
  }
  if (phase.value === 'failed') {
    return html`<${Shell} title="Tavrel"><${ErrorBox} message=${t('start.no_answer')} retry=${() => start(true)} /><//>`;
  }
  const panel = PANELS[tab] || PANELS.overview;
  const lostHere = PORTAL_TABS.includes(tab) && sessionLost();
  const Extra = panel.Extra;
  return html`<${Shell} title=${t(`${panel.words}.title`)} extra=${!lostHere && Extra ? html`<${Extra} />` : null}>
    ${lostHere ? html`<${SignInState} />` : html`<${panel.Panel} key=${`${tab}-${shown}`} tab=${tab} />`}<//>`;
}

function draw() {
  render(html`<${Page} />`, document.body);
}

/** Starts the page (again, with `refresh`, after an update or a retry). */
export async function start(refresh) {
  phase.value = 'loading';
  await loadStrings();
  if (!mounted) {
    takeNav();
    document.body.textContent = '';
    mounted = true;
  }
  draw();
  if (!eventsFollowed) {
    eventsFollowed = true;
    listen('tab', (event) => show(event.payload)).catch(() => {});
    listen('components', (event) => applyComponents(event.payload)).catch(() => {});
  }
  if (!tasksStarted) {
    tasksStarted = true;
    await startTasks(true).catch(() => {});
  }
  const answer = await readContext(Boolean(refresh));
  if (!answer) {
    phase.value = 'failed';
    draw();
    return;
  }
  phase.value = 'ready';
  ui.started.value = true;
  const tab = answer.tab || answer.context?.tab;
  show(usable() ? tab : 'overview');
  draw();
  if (usable() && caps().whats_new) whatsNewNotice();
}

onRestart(() => start(true));
start(false);
