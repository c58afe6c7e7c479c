// Every uncaught failure of a page's scripts is handed to the program, which reports it when
// error reports are on. One report at a time: what fails while one is handed over is dropped.
(() => {
  let sending = false;
  const text = (value) => {
    try {
      return String(value);
    } catch {
      return 'unknown';
    }
  };
  const report = (kind, reason) => {
    try {
      const bridge = window.__TAVREL__;
      if (!bridge || sending) return;
      let message = reason && reason.message ? reason.message : reason;
      message = text(message == null || message === '' ? 'unknown' : message).slice(0, 1000);
      const stack = reason && typeof reason.stack === 'string' ? reason.stack.slice(0, 8000) : null;
      sending = true;
      Promise.resolve()
        .then(() => bridge.invoke('report_ui_error', { kind, message, stack }))
        .catch(() => {})
        .finally(() => {
          sending = false;
        });
    } catch {
      sending = false;
    }
  };
  window.addEventListener('error', (event) => report('error', event.error || event.message));
  window.addEventListener('unhandledrejection', (event) => report('unhandledrejection', event.reason));
})();
