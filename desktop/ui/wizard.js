// The setup wizard page's entry; the wizard's screens fill it.
import { invoke } from './lib.js';

const root = document.getElementById('wizard');
invoke('wizard_strings', { languages: Array.from(navigator.languages || []) })
  .then((words) => {
    document.documentElement.lang = words.lang;
    root.textContent = 'Tavrel';
  })
  .catch((error) => {
    root.textContent = String(error);
  });
