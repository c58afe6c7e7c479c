// The wizard's screens while a run goes on: setup's steps, the sign-in code with its countdown,
// a page to confirm in the browser, and the site's download.
import { html, useEffect, useState } from './lib.js';
import { Btn, Callout, Chip, Foot, Frame, Grow, Icon, Spin, Technical } from './wizard-ui.js';
import { browser, call, close, copy, disk, gb, has, log, minutes, notice, number, phase, pull, rows, say, signin, t } from './wizard-store.js';
import { cancel, signInAgain } from './wizard-flow.js';

/** How long Windows may keep its approval prompt hidden before the page says so. */
export const ADMIN_HINT_MS = 20000;

const TONE = { done: 'ok', ok: 'ok', skip: 'plain', fail: 'bad', warn: 'warn', manual: 'warn' };

function stepLabel(name) {
  return has(`wizard.step.${name}`) ? t(`wizard.step.${name}`) : String(name);
}

const AdminNotice = ({ value }) => {
  const [late, setLate] = useState(false);
  useEffect(() => {
    setLate(false);
    if (!value || !value.windows) return undefined;
    const wait = Math.max(0, value.since + ADMIN_HINT_MS - Date.now());
    const timer = setTimeout(() => {
      setLate(true);
      say(t('wizard.admin.hidden_windows'));
    }, wait);
    return () => clearTimeout(timer);
  }, [value]);
  if (!value) return null;
  const hint = t(value.windows ? 'wizard.admin.hidden_windows' : 'wizard.admin.linux.hint');
  if (late) return html`<${Callout} tone="warn" icon="alert" title=${t('wizard.admin.hidden_windows.title')} body=${hint} mark="late" />`;
  return html`<${Callout} icon="lock" title=${value.title} body=${hint} mark=${value.windows ? 'soon' : 'linux'} />`;
};

export const Progress = () => html`<${Frame} title=${t('wizard.progress.title')} lead=${t('wizard.progress.lead')}>
  <ul class="card steps">${rows.value.map((r) => html`<li data-step=${r.name}>
      <${Chip} tone=${TONE[r.state] || 'plain'} label=${t(`wizard.state.${r.state}`)} /><span>${stepLabel(r.name)}</span></li>`)}
    <li class="working"><${Spin} /><span>${t('wizard.working')}</span></li></ul>
  <${AdminNotice} value=${notice.value} />
  <${Technical} lines=${log.value} />
  <${Foot}><${Btn} label=${t('wizard.cancel')} onClick=${cancel} /><${Grow} />
    <${Btn} label=${t('wizard.background')} onClick=${close} /></${Foot}></${Frame}>`;

const PageLinks = ({ url }) => html`<div class="row">
  <${Btn} icon="ext" label=${t('wizard.reopen')} onClick=${() => call('wizard_open', { url }).catch(() => {})} />
  <${Btn} icon="copy" label=${t('wizard.copy_link')} onClick=${() => copy(url)} /></div>
  <${Callout} tone="warn" icon="shield" body=${t('wizard.signin.phishing')} />`;

function secondsLeft(until) {
  return Math.round((until - Date.now()) / 1000);
}

export const SignIn = () => {
  const s = signin.value || {};
  const [left, setLeft] = useState(secondsLeft(s.until || 0));
  useEffect(() => {
    setLeft(secondsLeft(s.until || 0));
    const timer = setInterval(() => {
      const now = secondsLeft(s.until || 0);
      setLeft(now);
      if (now <= 0) clearInterval(timer);
    }, 1000);
    return () => clearInterval(timer);
  }, [s.until]);
  return html`<${Frame} title=${t('wizard.signin.title')} lead=${t('wizard.signin.lead')}>
    <div class="code-box" aria-label=${t('wizard.signin.code')}><span class="user-code">${s.user_code ? String(s.user_code) : ''}</span></div>
    ${left > 0 ? html`<p class="waiting"><${Spin} />${t('wizard.signin.waiting', { min: minutes(left) })}</p>`
      : html`<p class="error" role="alert">${t('wizard.signin.expired')}</p>
        <${Btn} kind="primary" icon="refresh" label=${t('wizard.signin.again')} onClick=${signInAgain} dataKey="again" />`}
    <${PageLinks} url=${s.url} />
    <${Foot}><${Btn} label=${t('wizard.cancel')} onClick=${cancel} /><${Grow} /><${Btn} label=${t('wizard.continue')} disabled /></${Foot}></${Frame}>`;
};

export const Browser = () => {
  const b = browser.value || {};
  return html`<${Frame} title=${t('wizard.browser.title')} lead=${t('wizard.browser.lead')}>
    <p class="waiting"><${Spin} />${t('wizard.browser.waiting')}</p>
    <${PageLinks} url=${b.url} />
    <${Foot}><${Btn} label=${t('wizard.cancel')} onClick=${cancel} /></${Foot}></${Frame}>`;
};

export const Download = () => {
  const p = pull.value || { phase: 'downloading', done: 0, total: 0, rate: 0 };
  const known = p.total > 0 && p.done > 0;
  const percent = known ? Math.floor((p.done / p.total) * 100) : null;
  const free = disk.value && typeof disk.value.free_bytes === 'number' ? disk.value.free_bytes : null;
  const labels = ['wizard.site.check', 'wizard.site.download', 'wizard.site.create', 'wizard.site.wait'];
  const at = phase.value;
  return html`<${Frame} title=${t('wizard.site.title')} lead=${t('wizard.site.lead')}>
    ${at <= 1 ? html`<div class="card download">
      <h2>${t(p.phase === 'decoding' ? 'wizard.site.decoding' : 'wizard.site.image')}</h2>
      <strong class="amount">${known ? `${percent} %` : t('wizard.working')}</strong>
      ${known ? html`<progress max="100" value=${percent}></progress>` : html`<div class="bar busy" role="progressbar"></div>`}
      ${p.total ? html`<dl class="figures">
          <div><dt>${t('wizard.site.downloaded')}</dt><dd data-figure="done">${t('wizard.site.of', { done: gb(p.done), total: gb(p.total) })}</dd></div>
          <div><dt>${t('wizard.site.speed')}</dt><dd data-figure="speed">${p.rate ? `${number(p.rate / 1e6, 0)} MB/s` : '…'}</dd></div>
          <div><dt>${t('wizard.site.left')}</dt><dd data-figure="left">${p.rate ? `~${t('wizard.minutes', { n: minutes((p.total - p.done) / p.rate) })}` : '…'}</dd></div></dl>`
        : html`<small>${t('wizard.site.already')}</small>`}</div>` : null}
    <ol class="card phases">${labels.map((key, i) => html`<li class=${i < at ? 'done' : i === at ? 'now' : 'later'}>
      ${i < at ? html`<${Chip} tone="ok" icon="check" label="" />` : i === at ? html`<${Spin} />` : html`<span class="num">${String(i + 1)}</span>`}
      <span>${t(key)}${i === 0 && free !== null ? ` · ${t('wizard.site.free', { gb: gb(free, 0) })}` : ''}</span></li>`)}</ol>
    <${Callout} icon="bell" body=${t('wizard.site.close')} />
    <${Foot}><${Btn} label=${t('wizard.pause')} onClick=${cancel} /><${Grow} /><${Btn} label=${t('wizard.background')} onClick=${close} /></${Foot}></${Frame}>`;
};

export { Icon };
