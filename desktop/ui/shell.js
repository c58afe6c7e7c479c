// The frame around a section: the sidebar that follows what the command-line program can do,
// the top bar, the banner row, the toasts, the Activity drawer and the status region.
import { html, shownText, useEffect } from './lib.js';
import { caps, show, skew, t, tOr, ui, usable, versionText } from './store.js';
import { Button } from './kit.js';
import { icon } from './icons.js';
import { ActivityButton, Drawer, Toasts } from './activity.js';
import { AppUpdateAsk } from './app-update-ask.js';
import { SessionBanner, sessionLost } from './session.js';
import { SupportBanner, refreshSupport } from './support.js';
import { startTask } from './tasks.js';

let nav = [];

/** Takes the sidebar's entries from the first paint, once. */
export function takeNav() {
  if (nav.length) return nav;
  for (const li of document.querySelectorAll('.nav-list > li')) {
    const button = li.querySelector('[data-tab]');
    if (button) {
      nav.push({ tab: button.dataset.tab, ico: button.dataset.ico, needs: button.dataset.needs || null,
        admin: button.hasAttribute('data-admin') });
    } else if (li.dataset.group) nav.push({ group: li.dataset.group });
    else if (li.hasAttribute('data-spacer')) nav.push({ spacer: true });
  }
  return nav;
}

/** A person's name to show: the name, else the user name, when it is text; else none. */
export function personName(person) {
  for (const v of [person?.name, person?.username]) if (typeof v === 'string' && v.trim()) return v;
  return '';
}

/** Up to two initials of a name, upper case, each the first letter or digit of a word; "?" for a
 * name without one. */
export function initials(name) {
  const words = shownText(typeof name === 'string' ? name : '').split(/[\s._@-]+/u);
  const firsts = words.map((w) => w.match(/[\p{L}\p{N}]/u)).filter(Boolean).map((m) => m[0].toUpperCase());
  return firsts.length ? firsts.slice(0, 2).join('') : '?';
}

function isAdmin() {
  const person = ui.person.value;
  if (person && Array.isArray(person.roles)) return person.roles.includes('admin');
  return Boolean(ui.context.value?.person?.admin);
}

function fleetShown() {
  const tab = ui.tab.value;
  return tab === 'sites' || nav.some((e) => e.tab === tab && e.needs === 'sites');
}

/** Whether a sidebar entry shows. */
export function entryShows(entry) {
  if (entry.admin && !isAdmin()) return false;
  if (entry.needs === 'sites' && !fleetShown()) return false;
  if (!entry.needs) return true;
  if (!usable()) return false;
  return entry.needs === 'usable' || Boolean(caps()[entry.needs]);
}

/** The sidebar's visible entries and headings, in order. */
export function visibleNav() {
  const out = [];
  for (let i = 0; i < nav.length; i += 1) {
    const e = nav[i];
    if (e.group) {
      let any = false;
      for (let j = i + 1; j < nav.length && !nav[j].group && !nav[j].spacer; j += 1) any = any || entryShows(nav[j]);
      if (any) out.push(e);
    } else if (e.spacer) out.push(e);
    else if (entryShows(e)) out.push(e);
  }
  return out;
}

function onNavKey(event) {
  const list = Array.from(document.querySelectorAll('.sidebar .nav-list button.nav'));
  const at = list.indexOf(document.activeElement);
  let next = null;
  if (event.key === 'ArrowDown') next = list[(at + 1) % list.length];
  else if (event.key === 'ArrowUp') next = list[(at - 1 + list.length) % list.length];
  else if (event.key === 'Home') next = list[0];
  else if (event.key === 'End') next = list[list.length - 1];
  if (next) {
    event.preventDefault();
    next.focus();
  }
}

function Entry({ entry }) {
  const pill = ui.attention.value[entry.tab];
  const current = ui.started.value && ui.tab.value === entry.tab;
  return html`<li><button type="button" class=${pill ? 'nav alert' : 'nav'} data-tab=${entry.tab}
    aria-current=${current ? 'page' : undefined} title=${t(`nav.${entry.tab}`)} onClick=${() => show(entry.tab)}>
    ${icon(entry.ico)}<span class="label">${t(`nav.${entry.tab}`)}</span>
    ${pill ? html`<span class=${`pill ${pill.tone || 'warn'}`}>${pill.text}</span>` : null}</button></li>`;
}

function ProfileChip() {
  if (!usable()) return null;
  const context = ui.context.value || {};
  const person = ui.person.value || context.person || {};
  const lost = sessionLost();
  const name = personName(person) || t('profile.title');
  const roles = Array.isArray(person.roles) ? person.roles : (context.person?.admin ? ['admin'] : []);
  const role = roles.includes('admin') ? 'admin' : roles[0];
  const under = lost ? t(`session.chip.${ui.session.value}`) : role ? tOr(`role.${role}`, role) : t('profile.title');
  return html`<button type="button" class="me" data-tab="profile" title=${name} aria-current=${ui.tab.value === 'profile' ? 'page' : undefined}
    onClick=${() => show('profile')}><span id="me-avatar" class="avatar">${lost ? icon('login') : initials(personName(person))}</span>
    <span class="me-text"><span id="me-name">${name}</span><span id="me-role">${under}</span></span></button>`;
}

function VersionLine() {
  const context = ui.context.value || {};
  const words = versionText(context.version);
  return html`<p id="version" class="version" title=${context.version?.title || context.app || ''}>Tavrel ${words || context.app || ''}</p>`;
}

function Sidebar() {
  const entries = visibleNav();
  return html`<nav class="sidebar" aria-label=${t('nav.label')}>
    <div class="brand"><img src="logo.png" alt="" width="22" height="28" /><span>Tavrel</span></div>
    <ul class="nav-list" onKeyDown=${onNavKey}>${entries.map((e) => (e.group
      ? html`<li class="nav-group" data-group=${e.group}>${t(`nav.group.${e.group}`)}</li>`
      : e.spacer ? html`<li class="nav-spacer"></li>` : html`<${Entry} key=${e.tab} entry=${e} />`))}</ul>
    <${ProfileChip} /><${VersionLine} /></nav>`;
}

function SkewBanner() {
  const s = skew();
  if (!s || s.state === 'ok' || s.state === 'unchecked' || ui.tab.value === 'overview') return null;
  if (s.state === 'outdated') {
    return html`<div class="banner warn" role="status"><span>${t('banner.outdated', { cli: s.cli || '', app: s.app || '' })}</span>
      <${Button} k="banner-update" primary task="update" onClick=${(e) => startTask('update', {}, { from: e })}>${t('action.update_tavrel')}<//></div>`;
  }
  return html`<div class="banner bad" role="alert"><span>${t('banner.missing', { why: s.why || '' })}</span></div>`;
}

function NoticeBanner() {
  const notice = ui.notice.value;
  if (!notice) return null;
  return html`<div class="banner info" role="status"><span>${notice}</span>
    <${Button} k="notice-whatsnew" onClick=${() => {
      ui.notice.value = null;
      show('whatsnew');
    }}>${t('whatsnew.see')}<//>
    <${Button} k="notice-dismiss" ghost onClick=${() => {
      ui.notice.value = null;
    }}>${t('common.dismiss')}<//></div>`;
}

function Banners() {
  const s = skew();
  const skewShown = s && s.state !== 'ok' && s.state !== 'unchecked' && ui.tab.value !== 'overview';
  return html`<div id="banner" class="banners">${skewShown ? html`<${SkewBanner} />` : html`<${NoticeBanner} />`}
    <${SessionBanner} /><${SupportBanner} /></div>`;
}

/** The frame around a section. */
export function Shell({ title, extra, busy, children }) {
  const context = ui.context.value;
  const shown = ui.shown.value;
  useEffect(() => {
    if (usable()) refreshSupport(false);
  }, [context, shown]);
  return html`<div class="app"><${Sidebar} />
    <div id="main" class="main"><header class="topbar"><h1 id="title">${title}</h1>
      <div id="topbar-extra">${extra || null}</div><${ActivityButton} /></header>
      <${Banners} />
      <section id="panel" class="panel" aria-busy=${busy ? 'true' : 'false'}>${children}</section>
      <${Toasts} /></div>
    <${Drawer} /><${AppUpdateAsk} /></div>
    <div id="live" class="sr" role="status" aria-live="polite">${ui.live.value}</div>`;
}
