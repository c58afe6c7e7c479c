// Formats messages of the desktop catalogues with the pages' Fluent formatter, for the check
// that the program's own formatter gives the same text:
//   node format_messages.mjs REQUEST.json
// REQUEST: {"catalogues": {"en": PATH, ...}, "messages": {ID: {VAR: VALUE, ...}, ...}}; numbers
// are numbers, texts texts. Prints {"en": {ID: TEXT, ...}, ...}.
import { readFileSync } from 'node:fs';
import { FluentBundle, FluentNumber, FluentResource } from '@fluent/bundle';

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = {};
for (const [lang, path] of Object.entries(request.catalogues)) {
  const bundle = new FluentBundle(lang, { useIsolating: false });
  bundle.addResource(new FluentResource(readFileSync(path, 'utf8')));
  out[lang] = {};
  for (const [id, vars] of Object.entries(request.messages)) {
    const message = bundle.getMessage(id);
    if (!message || !message.value) continue;
    const args = {};
    for (const [name, value] of Object.entries(vars)) {
      args[name] = typeof value === 'number' ? new FluentNumber(value, { useGrouping: false }) : value;
    }
    out[lang][id] = bundle.formatPattern(message.value, args, []);
  }
}
process.stdout.write(JSON.stringify(out));
