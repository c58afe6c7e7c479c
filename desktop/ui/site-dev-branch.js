// The page that prepares a separate checkout of a GitLab branch for the supervised run. It has
// its own address fragment, so the window's Back leaves it as the page's Back does.
import { html, useEffect, useRef, useState } from './lib.js';
import { call, t } from './store.js';
import { Button, ErrorBox, whileBusy } from './kit.js';

const routeOf = (vm) => `#develop/${encodeURIComponent(vm)}/branch`;
const bare = () => `${location.pathname}${location.search}`;

/** Whether the VM's branch page shows, with its opener and closer. */
export function useBranchPage(vm) {
  const route = routeOf(vm);
  const [shown, setShown] = useState(() => location.hash === route);
  useEffect(() => {
    const follow = () => setShown(location.hash === route);
    window.addEventListener('hashchange', follow);
    follow();
    return () => {
      window.removeEventListener('hashchange', follow);
      if (location.hash === route) history.replaceState(null, '', bare());
    };
  }, [route]);
  return {
    shown,
    open: () => {
      location.hash = route;
      setShown(true);
    },
    close: () => {
      if (location.hash === route) history.replaceState(null, '', bare());
      setShown(false);
    },
  };
}

const kRefusals = { clone_branch_missing: 'site.dev.branch_missing', clone_destination_conflict: 'site.dev.branch_changed' };

/** The branch page. */
export function BranchPage({ onBack, onReady, disabled }) {
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const alive = useRef(true);
  useEffect(() => () => {
    alive.current = false;
  }, []);
  const blank = name.trim() === '';
  const prepare = async (e) => {
    if (blank || busy || disabled) return;
    setBusy(true);
    setError(null);
    const answer = await whileBusy(e, () => call('site_dev_branch', { branch: name.trim() }));
    if (!alive.current) return;
    setBusy(false);
    if (typeof answer?.dir === 'string' && answer.dir) onReady({ dir: answer.dir, branch: answer.branch, commit: answer.commit });
    else setError(t(kRefusals[answer?.state] || 'site.dev.branch_failed'));
  };
  return html`<div class="subpage" data-subpage="dev-branch">
    <${Button} k="subpage-back" ghost ico="arrow-left" disabled=${busy} onClick=${onBack}>${t('site.dev.regenerate_back')}<//>
    <h2>${t('site.dev.branch')}</h2><p class="lead">${t('site.dev.branch_help')}</p>
    <form class="card" onSubmit=${(e) => { e.preventDefault(); prepare('dev-branch-prepare'); }}>
      <label>${t('site.dev.branch_name')} <input type="text" data-key="dev-branch-name" required placeholder="fix/example"
        autocapitalize="off" autocomplete="off" spellcheck=${false} value=${name} onInput=${(e) => setName(e.currentTarget.value)} /></label>
      <div class="row"><${Button} k="dev-branch-prepare" primary disabled=${busy || disabled || blank} onClick=${prepare}>${t('site.dev.branch_prepare')}<//></div>
      ${busy ? html`<p class="note" role="status">${t('site.dev.branch_busy')}</p>` : null}</form>
    ${error ? html`<${ErrorBox} message=${error} />` : null}</div>`;
}
