// An application row's details: what it is, the line to test, its components with the version
// an update leads to, and its test users.
import { html } from './lib.js';
import { t } from './store.js';
import { Newest, Running, Selector, targetVersion } from './site-versions.js';
import { CardUsers } from './site-users.js';

/** The version a member's value leads to, when it exists and differs from what runs. */
export function VersionShift({ site, app, value }) {
  const to = targetVersion(site.infos[app.id], value);
  if (!to || to === app.current) return null;
  const due = site.due(app, value);
  return html` <span aria-hidden="true">→</span> <span class=${due ? 'shift pending' : 'shift'}>${to}</span>`;
}

/** The details of a row. */
export function AppMore({ site, row }) {
  const { p, apps } = row;
  return html`<div class="app-more" data-more=${p.id}>
    ${p.about ? html`<p>${p.about}</p>` : null}
    <div class="more-line"><span class="label">${t('site.col.wanted')}</span>
      <div class="row"><${Selector} site=${site} apps=${apps} k=${`version-${p.id}`} name=${p.name || p.id} />
      <${Newest} info=${site.infos[apps[0].id]} value=${row.value} /></div></div>
    ${apps.length >= 2 ? html`<div class="more-line"><span class="label">${t('site.components', { n: apps.length })}</span>
      <ul>${apps.map((a, i) => html`<li data-app=${a.id}>${a.name || a.id}: <${Running} app=${a} info=${site.infos[a.id]} value=${row.values[i]} />
        <${VersionShift} site=${site} app=${a} value=${row.values[i]} /></li>`)}</ul></div>` : null}
    <${CardUsers} p=${p} vm=${site.vm} open /></div>`;
}
