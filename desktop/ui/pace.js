// The page's timers run only while the window can be seen; the root element says when it is
// hidden, so that every animation pauses.
const root = () => document.documentElement;

function markVisibility() {
  if (document.visibilityState === 'hidden') root().setAttribute('data-paused', '');
  else root().removeAttribute('data-paused');
}
document.addEventListener('visibilitychange', markVisibility);
markVisibility();

/** Runs `fn` every `ms` while the page is visible; a page shown again after `ms` or more runs it
 * at once. Gives the function that ends it. */
export function every(ms, fn) {
  let last = Date.now();
  let timer = null;
  const tick = () => {
    last = Date.now();
    fn();
  };
  const start = () => {
    if (timer === null) timer = setInterval(tick, ms);
  };
  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const onVisibility = () => {
    if (document.visibilityState === 'hidden') {
      stop();
      return;
    }
    if (timer !== null) return;
    if (Date.now() - last >= ms) tick();
    start();
  };
  document.addEventListener('visibilitychange', onVisibility);
  if (document.visibilityState !== 'hidden') start();
  return () => {
    stop();
    document.removeEventListener('visibilitychange', onVisibility);
  };
}
