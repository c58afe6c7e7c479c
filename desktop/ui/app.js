// The panel page's entry; the page families fill it.
import { loadWords } from './words.js';

const root = document.getElementById('app');
loadWords()
  .then((words) => {
    document.documentElement.lang = words.lang;
    root.textContent = 'Tavrel';
  })
  .catch((error) => {
    root.textContent = String(error);
  });
