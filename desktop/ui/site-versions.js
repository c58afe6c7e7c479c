// The line chooser of an application (or of a product's applications, built together) and the
// small texts of what runs and what a choice leads to.
import { html } from './lib.js';
import { t } from './store.js';
import { LINES, buildText, chosen } from './site-lines.js';

const isLine = (value) => LINES.includes(value);

/** The version a value leads to: a named version itself, a line's build, none for off. */
export function targetVersion(info, value) {
  if (value === 'off') return undefined;
  if (!isLine(value)) return value;
  return info?.lines?.[value]?.version || undefined;
}

/** A member's value: the product's when it is a line or off, else the member's own (a named
 * version belongs to one application). */
export function memberValue(site, productValue, app) {
  if (productValue === 'off' || isLine(productValue)) return productValue;
  return chosen(app, site.choices);
}

/** The chooser of the lead application's value; a change sets every application given. */
export function Selector({ site, apps, k, name }) {
  const [lead] = apps;
  const value = site.value(lead);
  const info = site.infos[lead.id];
  const options = [['off', t('site.off')]];
  for (const line of LINES) {
    const none = info && !info.lines?.[line]?.version;
    options.push([line, none ? `${line} · ${t('site.build_none')}` : line]);
  }
  if (apps.length === 1) {
    const named = (Array.isArray(lead.offered) ? lead.offered : []).filter((v) => typeof v === 'string' && !isLine(v) && v !== 'off');
    if (!isLine(value) && value !== 'off' && !named.includes(value)) named.unshift(value);
    for (const v of named) options.push([v, v]);
  }
  return html`<select class="version-select" data-key=${k} aria-label=${t('site.version_of', { app: name })}
    disabled=${!site.vm.config} value=${value}
    onChange=${(e) => site.choose(apps.map((a) => a.id), e.currentTarget.value)}>${options.map(([v, label]) => html`<option
      value=${v} selected=${v === value}>${label}</option>`)}</select>`;
}

/** The newest build of what is selected; `short` gives only its version, the rest as a tooltip. */
export function Newest({ info, value, short }) {
  if (value === 'off') return null;
  if (!isLine(value)) return html`<span class="muted">${value}</span>`;
  if (!info) return null;
  const build = info.lines?.[value];
  if (short && build?.version) return html`<span class="newest" title=${buildText(build)}>${build.version}</span>`;
  return html`<span class="newest">${buildText(build)}</span>`;
}

/** What runs: the current version, and the line it runs when that is not the one chosen. */
export function Running({ app, info, value }) {
  const line = info?.running?.line;
  return html`<span class="running">${app.current || ''}${line && line !== value
    ? html` <small class="muted">${line}</small>` : null}</span>`;
}
