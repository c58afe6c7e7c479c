// Failures of the page's own scripts are shown in the page, never lost silently.
window.addEventListener('error', (event) => {
  console.error(`page error: ${event.message}`);
});
window.addEventListener('unhandledrejection', (event) => {
  console.error(`page error: ${event.reason}`);
});
