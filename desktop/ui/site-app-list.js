// The Applications tab: one compact row per product the VM runs, with what runs, what is pending
// and its Update, filtered by a search text and by "only with updates".
import { html, signal, useEffect, useState } from './lib.js';
import { t } from './store.js';
import { Button } from './kit.js';
import { memberValue } from './site-versions.js';
import { favouritesFirst, loadFavourites } from './site-favourites.js';
import { AppRow, rowFacts } from './site-row.js';
export { AppRow, MUTATING, siteMutating, rowFacts } from './site-row.js';

const search = signal('');
const onlyDue = signal(false);

/** The rows of the VM's products. */
export function appRows(site) {
  const products = Array.isArray(site.vm.products) ? site.vm.products : [];
  return products.map((p) => rowFacts(site, p)).filter(Boolean);
}

function matches(row, text) {
  if (!text) return true;
  const low = text.toLowerCase();
  const inText = (s) => typeof s === 'string' && s.toLowerCase().includes(low);
  return inText(row.p.name) || row.apps.some((a) => inText(a.name) || inText(a.id));
}

/** The Applications tab. */
export function AppList({ site, rows, onDevelop }) {
  const { vm } = site;
  const [opened, setOpened] = useState(() => new Set());
  useEffect(() => {
    loadFavourites();
  }, []);
  const toggle = (id) => setOpened((was) => {
    const next = new Set(was);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    return next;
  });
  if (!Array.isArray(vm.apps) || vm.apps.length === 0) return html`<p class="note">${t('site.apps_when_started')}</p>`;
  const text = search.value.trim();
  const shown = favouritesFirst(rows.filter((r) => matches(r, text) && (!onlyDue.value || r.due)), (r) => r.p.id);
  const nDue = rows.filter((r) => r.due).length;
  return html`<div class="site-apps">
    ${site.known ? null : html`<p class="note" data-note="unknown">${t('site.apps_unknown')}</p>`}
    ${site.lines === undefined ? html`<p class="note" data-note="checking">${t('site.lines_checking')}</p>` : null}
    ${site.lines && site.lines.available !== true ? html`<p class="note" data-note="off">${t('site.lines_off', { why: String(site.lines.why || '') })}</p>` : null}
    <div class="row filters"><input type="search" data-key="app-search" placeholder=${t('site.find')} aria-label=${t('site.find')}
        value=${search.value} onInput=${(e) => { search.value = e.currentTarget.value; }} />
      <label><input type="checkbox" data-key="only-due" checked=${onlyDue.value}
        onChange=${(e) => { onlyDue.value = e.currentTarget.checked; }} /> ${t('site.only_updates', { n: nDue })}</label></div>
    ${shown.length === 0 ? html`<p class="note">${t('site.no_match')}</p>` : html`<table class="app-table">
      <caption class="sr">${t('site.tab.apps')}</caption>
      <thead><tr><th>${t('site.col.app')}</th><th>${vm.running ? t('site.col.running') : t('site.col.installed')}</th>
        <th>${t('site.col.status')}</th><th><span class="sr">${t('site.col.actions')}</span></th></tr></thead>
      <tbody>${shown.map((row) => html`<${AppRow} key=${row.p.id} site=${site} row=${row} onDevelop=${onDevelop}
        open=${opened.has(row.p.id)} onToggle=${() => toggle(row.p.id)} />`)}</tbody></table>`}
    ${site.readable ? html`<p class="note">${t('site.lines_hint')}</p>` : null}
    <${Button} k="add-app" ico="plus" disabled title=${t('site.add_app_soon')}>${t('site.add_app')}<//></div>`;
}

/** The platform's applications that run on the VM. */
export function platformApps(vm) {
  const ids = Array.isArray(vm.platform) ? vm.platform : [];
  const apps = Array.isArray(vm.apps) ? vm.apps : [];
  return ids.map((id) => apps.find((a) => a.id === id)).filter((a) => a && a.current);
}

/** The number of updates: the product rows due and the platform's applications due. */
export function updateCount(site, rows) {
  const platform = platformApps(site.vm).filter((a) => site.due(a, memberValue(site, site.value(a), a)));
  return rows.filter((r) => r.due).length + platform.length;
}

