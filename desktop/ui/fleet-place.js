// The fleet's places: where servers stand (a country, a time zone, a weekend and office hours,
// a label in three languages). The portal owns their checks and delivery: a saved place comes
// back as a merge request to review, or as nothing changed.
import { html, useEffect, useState } from './lib.js';
import { answerOf, call, t, ui } from './store.js';
import { Button, ErrorBox, Skeleton, useAnswer } from './kit.js';
import { every } from './pace.js';
import { envName, FleetProblems } from './fleet-kit.js';
import { DAYS, hourWords, weekday } from './fleet-time.js';

/** The officially assigned ISO 3166-1 alpha-2 codes. */
export const COUNTRIES = Object.freeze(('AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS BT BV BW BY BZ '
  + 'CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES ET FI FJ FK FM FO FR GA GB GD GE GF GG GH '
  + 'GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU ID IE IL IM IN IO IQ IR IS IT JE JM JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC '
  + 'LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO MP MQ MR MS MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE '
  + 'PF PG PH PK PL PM PN PR PS PT PW PY QA RE RO RS RU RW SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV SX SY SZ TC TD TF TG TH TJ TK '
  + 'TL TM TN TO TR TT TV TW TZ UA UG UM US UY UZ VA VC VE VG VI VN VU WF WS YE YT ZA ZM ZW').split(' '));

/** A country's name in the page's language; the code itself when there is none or it is malformed. */
export function countryName(code) {
  if (typeof code !== 'string' || !/^[A-Za-z]{2}$/u.test(code)) return String(code ?? '');
  try {
    return new Intl.DisplayNames([ui.lang.value || 'en'], { type: 'region', fallback: 'code' }).of(code.toUpperCase()) || code;
  } catch {
    return code;
  }
}

/** Whether the web view knows the zone. */
export function validZone(zone) {
  if (typeof zone !== 'string' || !zone.trim()) return false;
  try {
    new Intl.DateTimeFormat('en', { timeZone: zone }).format(0);
    return true;
  } catch {
    return false;
  }
}

/** A place's name for people: its label in the page's language, else English, else its id. */
export function placeName(p) {
  const label = p && p.label && typeof p.label === 'object' ? p.label : {};
  return label[ui.lang.value] || label.en || (p && p.id) || '';
}

const active = (p) => !p.simulates && Array.isArray(p.environments) && p.environments.length > 0;

/** Opens a place: a ghost Edit button named for assistive technology. */
export function EditPlace({ id, place, placeName: name, onOpen }) {
  return html`<${Button} k=${`place-edit-${id}`} ghost label=${t('place.edit_name', { place: String(name ?? id) })}
    onClick=${() => onOpen(place || id)}>${t('place.edit')}<//>`;
}

function PlaceRow({ p, onOpen }) {
  const hours = p.office_hours ? `${p.office_hours.from}–${p.office_hours.to}` : t('place.hours_missing');
  const envs = Array.isArray(p.environments) && p.environments.length
    ? t('place.environments', { environments: p.environments.map((e) => envName(e)).join(', ') }) : t('place.no_environments');
  const n = Array.isArray(p.servers) ? p.servers.length : 0;
  return html`<li class="place-row" data-place=${p.id}><div><strong>${placeName(p)}</strong>
    <p class="muted">${countryName(p.country)} · ${String(p.time_zone ?? '')} · ${hours}</p>
    <p class="muted">${t('place.servers', { n })} · ${envs}</p></div>
    <${EditPlace} id=${p.id} place=${p} placeName=${placeName(p)} onOpen=${onOpen} /></li>`;
}

/** The section of places closing the Environments tab. */
export function PlacesSection({ onOpen }) {
  const [data] = useAnswer(() => call('fleet_places', {}));
  if (!data) return null;
  const places = Array.isArray(data.places) ? data.places : Array.isArray(data) ? data : [];
  const problems = Array.isArray(data.problems) ? data.problems : [];
  if (!places.length && !problems.length) return null;
  const others = places.filter((p) => !active(p));
  return html`<section data-section="places"><h2>${t('place.places')}</h2><${FleetProblems} problems=${problems} />
    <ul class="places">${places.filter(active).map((p) => html`<${PlaceRow} key=${p.id} p=${p} onOpen=${onOpen} />`)}</ul>
    ${others.length ? html`<details class="lab-places"><summary>${t('place.lab', { n: others.length })}</summary>
      <ul class="places">${others.map((p) => html`<${PlaceRow} key=${p.id} p=${p} onOpen=${onOpen} />`)}</ul></details>` : null}</section>`;
}

const fieldsOf = (p) => ({
  label: { es: p.label?.es ?? '', en: p.label?.en ?? '', fr: p.label?.fr ?? '' },
  country: p.country ?? '',
  time_zone: p.time_zone ?? '',
  weekend: Array.isArray(p.weekend) ? DAYS.filter((d) => p.weekend.includes(d)) : [],
  office_hours: p.office_hours ? { from: p.office_hours.from, to: p.office_hours.to } : null,
});

function zones() {
  try {
    return Intl.supportedValuesOf('timeZone');
  } catch {
    return [];
  }
}

function PlaceForm({ id, place, onBack }) {
  const [fields, setFields] = useState(() => fieldsOf(place));
  const [sending, setSending] = useState(false);
  const [failed, setFailed] = useState(null);
  const [saved, setSaved] = useState(null);
  const [now, setNow] = useState(Date.now());
  useEffect(() => every(60000, () => setNow(Date.now())), []);
  const set = (change) => setFields((f) => ({ ...f, ...change }));
  const save = async () => {
    setSending(true);
    setFailed(null);
    const { data: answer, error } = await answerOf('fleet_place_set', { id, fields });
    setSending(false);
    // A save that changes nothing is answered with null: saved, with nothing proposed.
    if (error !== null) setFailed(error);
    else setSaved(answer ?? {});
  };
  if (saved) {
    const url = typeof saved.url === 'string' && /^https:\/\/\S+$/iu.test(saved.url) ? saved.url : '';
    return html`<div class="card" data-place-saved>
      ${url ? html`<p><a href="#" data-key="place-proposed" onClick=${(e) => { e.preventDefault(); call('open_url', { url }); }}>${t('place.proposed',
        { iid: String(saved.iid ?? '') })}</a></p>` : html`<p>${t('place.unchanged')}</p>`}
      <${Button} k="place-done" primary onClick=${onBack}>${t('place.done')}<//></div>`;
  }
  const zoneOk = validZone(fields.time_zone);
  return html`${failed !== null ? html`<${ErrorBox} error=${failed} />` : null}<div class="card place-form">
    <fieldset><legend>${t('place.labels')}</legend>${['es', 'en', 'fr'].map((l) => html`<label>${l.toUpperCase()}
      <input type="text" required data-key=${`place-label-${l}`} value=${fields.label[l]}
        onInput=${(e) => { const v = e.currentTarget.value; setFields((f) => ({ ...f, label: { ...f.label, [l]: v } })); }} /></label>`)}</fieldset>
    <label>${t('place.country')}<select data-key="place-country" value=${fields.country} onChange=${(e) => set({ country: e.currentTarget.value })}>
      ${COUNTRIES.map((c) => html`<option value=${c}>${countryName(c)}</option>`)}</select></label>
    <label>${t('place.zone')}<input type="text" required list="place-zones" data-key="place-zone" value=${fields.time_zone}
      onInput=${(e) => set({ time_zone: e.currentTarget.value })} /></label>
    <datalist id="place-zones">${zones().map((z) => html`<option value=${z}></option>`)}</datalist>
    ${zoneOk ? html`<p class="muted" data-local-time>${t('place.local_time', { time: hourWords(now, fields.time_zone) })}</p>` : null}
    <fieldset><legend>${t('place.weekend')}</legend>${DAYS.map((d) => html`<label class="check"><input type="checkbox" data-key=${`place-${d}`}
      checked=${fields.weekend.includes(d)} onChange=${(e) => { const on = e.currentTarget.checked; setFields((f) => ({ ...f,
        weekend: DAYS.filter((x) => (x === d ? on : f.weekend.includes(x))) })); }} /> ${weekday(d)}</label>`)}</fieldset>
    <fieldset><legend>${t('place.office_hours')}</legend>
      <label class="check"><input type="checkbox" data-key="place-hours" checked=${Boolean(fields.office_hours)}
        onChange=${(e) => set({ office_hours: e.currentTarget.checked ? { from: '09:00', to: '17:00' } : null })} /> ${t('place.hours_set')}</label>
      ${fields.office_hours ? html`<div class="row"><label>${t('place.from')} <input type="time" required data-key="place-from" value=${fields.office_hours.from}
          onInput=${(e) => { const v = e.currentTarget.value; setFields((f) => ({ ...f, office_hours: { ...f.office_hours, from: v } })); }} /></label>
        <label>${t('place.to')} <input type="time" required data-key="place-to" value=${fields.office_hours.to}
          onInput=${(e) => { const v = e.currentTarget.value; setFields((f) => ({ ...f, office_hours: { ...f.office_hours, to: v } })); }} /></label></div>`
        : html`<p class="muted">${t('place.not_set')}</p>`}</fieldset>
    <div class="row end"><${Button} k="place-cancel" ghost onClick=${onBack}>${t('common.cancel')}<//>
      <${Button} k="place-save" primary disabled=${sending} onClick=${save}>${t(sending ? 'place.saving' : 'place.save')}<//></div></div>`;
}

/** A place's page: its form and where it is used. */
export function PlacePage({ id, place, backLabel, onBack }) {
  const [asked, error, ask] = useAnswer(() => (place ? Promise.resolve(place) : call('fleet_place', { id })));
  const p = asked;
  const bar = html`<div class="subpage-bar"><${Button} k="subpage-back" ghost onClick=${onBack}>${backLabel || t('place.back_places')}<//></div>`;
  if (p === undefined) return html`${bar}<${Skeleton} lines=${4} />`;
  if (p === null) return html`${bar}<${ErrorBox} message=${error || t('place.not_found', { id: String(id) })} retry=${() => ask()} />`;
  const envs = Array.isArray(p.environments) ? p.environments : [];
  const servers = Array.isArray(p.servers) ? p.servers : [];
  const sub = [p.country ? countryName(p.country) : '', p.time_zone || ''].filter(Boolean).join(' · ');
  return html`${bar}<section data-subpage="place" data-place=${p.id ?? id}><h2>${placeName(p)}</h2>${sub ? html`<p class="muted">${sub}</p>` : null}
    <${PlaceForm} id=${p.id ?? id} place=${p} onBack=${onBack} />
    <h3>${t('place.used_title')}</h3>
    ${!envs.length && !servers.length ? html`<p class="muted">${t('place.used_none')}</p>` : html`<ul>
      ${envs.length ? html`<li>${t('place.used_environments', { environments: envs.map((e) => envName(e)).join(', ') })}</li>` : null}
      ${servers.length ? html`<li>${t('place.used_servers', { servers: servers.join(', ') })}</li>` : null}</ul>`}</section>`;
}
