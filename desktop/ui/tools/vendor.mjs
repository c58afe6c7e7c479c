// Copies the page libraries from the locked node_modules into ui/vendor/<lib>/, as plain module
// files the pages load from the program's own origin:
//   node vendor.mjs            (run after `npm ci --ignore-scripts` here; the result is checked in)
// Every file lands as ".js" (the asset table hashes and types scripts by that extension), bare and
// ".mjs" imports are rewritten to the neighbouring files, source-map comments are dropped, and a
// method that the frozen base prototype already has (valueOf, toString, toJSON) is defined on a
// library's prototype instead of assigned, since an assignment throws under the freeze.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const tools = dirname(fileURLToPath(import.meta.url));
const modules = join(tools, 'node_modules');
const vendor = join(tools, '..', 'vendor');

// Each library: its folder under vendor/, the package it comes from, its files (from → to) and
// how its imports of other packages are named in vendor/.
const LIBRARIES = [
  {
    dir: 'preact',
    pkg: 'preact',
    files: [['dist/preact.mjs', 'preact.js'], ['hooks/dist/hooks.mjs', 'hooks.js']],
  },
  { dir: 'htm', pkg: 'htm', files: [['dist/htm.mjs', 'htm.js']] },
  {
    dir: 'signals',
    pkg: '@preact/signals-core',
    files: [
      ['@preact/signals-core:dist/signals-core.mjs', 'signals-core.js'],
      ['@preact/signals:dist/signals.mjs', 'signals.js'],
    ],
  },
  {
    dir: 'fluent',
    pkg: '@fluent/bundle',
    files: ['ast', 'builtins', 'bundle', 'index', 'memoizer', 'resolver', 'resource', 'scope', 'types'].map((n) => [
      `esm/${n}.js`,
      `${n}.js`,
    ]),
  },
];

// Where a bare import resolves to, relative to vendor/<dir>/.
const BARE = {
  preact: '../preact/preact.js',
  'preact/hooks': '../preact/hooks.js',
  '@preact/signals-core': '../signals/signals-core.js',
};

function packageOf(entry, lib) {
  const [pkg, file] = entry.includes(':') ? entry.split(':') : [lib.pkg, entry];
  return { pkg, file };
}

export function rewrite(text, dir) {
  let out = text.replace(/\n?\/\/# sourceMappingURL=\S*\s*$/u, '\n');
  out = out.replace(/((?:import|export)\b[^;'"]*?from\s*|import\s*\(?\s*)(["'])([^"']+)\2/gu, (all, head, q, name) => {
    let target = name;
    if (BARE[name]) {
      target = BARE[name].startsWith(`../${dir}/`) ? `./${BARE[name].slice(dir.length + 4)}` : BARE[name];
    } else if (name.startsWith('.')) {
      target = name.replace(/\.mjs$/u, '.js');
    } else {
      throw new Error(`an import of ${name} has no vendored file`);
    }
    return `${head}${q}${target}${q}`;
  });
  // X.prototype.valueOf=function(){...}; → Object.defineProperty(X.prototype,"valueOf",{...});
  out = out.replace(
    /([A-Za-z_$][\w$]*)\.prototype\.(valueOf|toString|toJSON|constructor)=(function\([^)]*\)\{[^{}]*\})/gu,
    (all, name, prop, fn) =>
      `Object.defineProperty(${name}.prototype,"${prop}",{value:${fn},writable:!0,configurable:!0})`,
  );
  return out;
}

function licenseOf(pkg) {
  const own = join(modules, pkg, 'LICENSE');
  if (existsSync(own)) return readFileSync(own, 'utf8');
  // A package that ships no LICENSE file: the text of the license it names, as Debian keeps it.
  const name = JSON.parse(readFileSync(join(modules, pkg, 'package.json'), 'utf8')).license;
  const common = join('/usr/share/common-licenses', name);
  if (!existsSync(common)) throw new Error(`${pkg} ships no LICENSE and ${common} is missing`);
  return `${pkg} is licensed under the ${name} license:\n\n${readFileSync(common, 'utf8')}`;
}

function main() {
  for (const lib of LIBRARIES) {
    const out = join(vendor, lib.dir);
    rmSync(out, { recursive: true, force: true });
    mkdirSync(out, { recursive: true });
    for (const [from, to] of lib.files) {
      const { pkg, file } = packageOf(from, lib);
      writeFileSync(join(out, to), rewrite(readFileSync(join(modules, pkg, file), 'utf8'), lib.dir));
    }
    writeFileSync(join(out, 'LICENSE'), licenseOf(lib.pkg));
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main();
