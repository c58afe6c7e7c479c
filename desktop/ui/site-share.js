// Share: the app's own share link, offered only on the VM paired with this PC's connector.
import { html } from './lib.js';
import { call, caps, t } from './store.js';
import { Button } from './kit.js';

/** The Share button for a VM, or nothing. */
export function shareSite(name) {
  if (!name || caps().preview_vm !== name) return null;
  return html`<${Button} k="site-share" onClick=${() => call('open_url', { url: 'tavrel:share' })}>${t('site.share')}<//>`;
}
