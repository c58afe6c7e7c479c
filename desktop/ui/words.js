// The page's words: the catalogue of the chosen language and English as the fallback, asked
// from the program once.
import { invoke } from './lib.js';

export async function loadWords() {
  const languages = Array.from(navigator.languages || []);
  return invoke('strings', { languages });
}
