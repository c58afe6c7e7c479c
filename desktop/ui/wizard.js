// The setup wizard page's entry: the words, the page, the run's events and the plan.
import { html, listen, render } from './lib.js';
import { load, preferredLanguages } from './words.js';
import { call, focusWasInScreen, live, setWords, show, t, view } from './wizard-store.js';
import { Rail, useHeadingFocus } from './wizard-ui.js';
import { onEvent, replan } from './wizard-flow.js';
import { Admin, Done, Failure, Lab, Loading, NoPlan, NoSpace, Paused, Reboot, Terminal, Welcome, Workspace } from './wizard-screens.js';
import { Browser, Download, Progress, SignIn } from './wizard-live.js';

const SCREENS = {
  loading: Loading, noplan: NoPlan, lab: Lab, workspace: Workspace, welcome: Welcome, terminal: Terminal, admin: Admin,
  progress: Progress, signin: SignIn, browser: Browser, download: Download, nospace: NoSpace, paused: Paused,
  failure: Failure, reboot: Reboot, done: Done,
};

const Screen = () => {
  const v = view.value;
  const ref = useHeadingFocus(v.seq, focusWasInScreen);
  const Shown = SCREENS[v.name];
  return html`<main class="screen" ref=${ref} aria-busy=${Shown ? null : 'true'}>${Shown ? html`<${Shown} key=${v.seq} ...${v.props} />` : null}</main>`;
};

const App = () => html`<aside class="side"><div class="brand"><img src="logo.png" alt="" /><span>Tavrel</span></div>
  <p class="subtitle">${t('wizard.title')}</p><${Rail} /><p class="note">${t('wizard.close_note')}</p></aside>
  <${Screen} /><div class="live" aria-live="polite" role="status">${live.value}</div>`;

let mounted = false;
function mount() {
  if (mounted) return;
  mounted = true;
  document.body.replaceChildren();
  render(html`<${App} />`, document.body);
}

async function start() {
  try {
    const answer = await call('wizard_strings', { languages: preferredLanguages() });
    const words = load(answer);
    setWords(words);
    document.documentElement.lang = words.lang;
    mount();
    await listen('wizard', (e) => onEvent(e && e.payload));
    await replan();
  } catch (error) {
    mount();
    show('noplan', { error: String(error && error.message ? error.message : error) });
  }
}

start();
