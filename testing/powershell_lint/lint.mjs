// The cmdlet lint: tokenises PowerShell scripts with a real PowerShell grammar and fails on a
// command or a parameter that the table (cmdlets.json) does not hold for Windows PowerShell 5.1
// and the modules of the Windows releases the scripts run on. The scripts' own functions count
// with the parameters of their param() blocks. Names only: values, parameter sets and .NET calls
// are not checked, so a clean run does not mean a script runs on 5.1.
//
//   node lint.mjs scripts TABLE FILE_OR_FOLDER...   lint the .ps1 files
//   node lint.mjs sources TABLE ROOT CAPTURED...    every Verb-Noun name in the PowerShell text of
//                                                   the program's sources is in the table and in
//                                                   a script the tests produced (CAPTURED)
// Exit 0 when clean, 1 with one line per finding, 2 on a usage error.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Parser, Language } from 'web-tree-sitter';

const here = fileURLToPath(new URL('.', import.meta.url));

function usage() {
  process.stderr.write('usage: lint.mjs scripts TABLE FILE_OR_FOLDER... | sources TABLE ROOT CAPTURED...\n');
  process.exit(2);
}

export function loadTable(file) {
  const raw = JSON.parse(readFileSync(file, 'utf8'));
  const lower = (list) => new Set((list || []).map((n) => n.toLowerCase()));
  const cmdlets = new Map();
  for (const [name, entry] of Object.entries(raw.cmdlets)) {
    const params = lower(entry.parameters);
    for (const p of raw.common_parameters) params.add(p.toLowerCase());
    if (entry.should_process) for (const p of raw.should_process_parameters) params.add(p.toLowerCase());
    cmdlets.set(name.toLowerCase(), { name, module: entry.module, params });
  }
  const aliases = new Map(Object.entries(raw.aliases || {}).map(([a, c]) => [a.toLowerCase(), c]));
  // Functions a host defines before the script it runs (the guest prelude's Invoke-Native).
  const prelude = new Map(Object.entries(raw.prelude_functions || {}).map(
    ([name, entry]) => [name.toLowerCase(), { name, params: lower(entry.parameters) }]));
  const notCaptured = new Map(Object.entries(raw.not_captured || {}));
  return { cmdlets, aliases, prelude, notCaptured, programs: lower(raw.programs), notCommands: lower(raw.not_commands) };
}

function* walk(node) {
  yield node;
  for (const child of node.namedChildren) yield* walk(child);
}

function line(node) {
  return node.startPosition.row + 1;
}

// The script's own functions, by lower-case name: the variables of their param() block or of
// their declaration's parentheses.
function scriptFunctions(root) {
  const functions = new Map();
  for (const node of walk(root)) {
    if (node.type !== 'function_statement') continue;
    const nameNode = node.namedChildren.find((c) => c.type === 'function_name');
    if (!nameNode) continue;
    const params = new Set();
    const body = node.namedChildren.find((c) => c.type === 'script_block');
    const lists = [
      ...node.namedChildren.filter((c) => c.type === 'function_parameter_declaration'),
      ...(body ? body.namedChildren.filter((c) => c.type === 'param_block') : []),
    ];
    for (const list of lists)
      for (const p of walk(list))
        if (p.type === 'script_parameter') {
          const variable = p.namedChildren.find((c) => c.type === 'variable');
          if (variable) params.add(variable.text.replace(/^\$/, '').toLowerCase());
        }
    functions.set(nameNode.text.toLowerCase(), { name: nameNode.text, params });
  }
  return functions;
}

// A name that PowerShell runs as a program rather than a command: a path or a file with an
// extension ("sc.exe", "C:\x\y.exe").
function isProgramPath(name) {
  return /[\\/]/.test(name) || /\.(exe|cmd|bat|com)$/i.test(name);
}

function matchParameter(params, given) {
  if (params.has(given)) return true;
  // PowerShell takes any prefix that names exactly one parameter.
  let hits = 0;
  for (const p of params) if (p.startsWith(given)) hits += 1;
  return hits === 1;
}

export function lintScript(parser, table, text, where, notes = []) {
  const findings = [];
  const tree = parser.parse(text);
  const functions = scriptFunctions(tree.rootNode);
  for (const node of walk(tree.rootNode)) {
    // The grammar does not read every form PowerShell does (a bare "-" argument, a list of bare
    // words); what it cannot read is said, not failed, and the commands inside are still checked.
    if (node.type === 'ERROR' || node.isMissing) {
      notes.push(`${where}:${line(node)}: note: the grammar cannot read: ${node.text.slice(0, 60).replace(/\s+/g, ' ')}`);
      continue;
    }
    if (node.type !== 'command') continue;
    const nameNode = node.namedChildren.find((c) => c.type === 'command_name');
    if (!nameNode) continue;  // & $program, . $file: no name to check
    const name = nameNode.text;
    const key = name.toLowerCase();
    let params = null;
    let shown = name;
    if (functions.has(key) || table.prelude.has(key)) {
      params = (functions.get(key) || table.prelude.get(key)).params;
    } else {
      const target = table.aliases.get(key);
      const cmdlet = table.cmdlets.get((target || name).toLowerCase());
      if (cmdlet) {
        params = cmdlet.params;
        shown = cmdlet.name;
      } else if (table.programs.has(key) || isProgramPath(name)) {
        continue;
      } else {
        findings.push(`${where}:${line(nameNode)}: ${name} is not in the cmdlet table`);
        continue;
      }
    }
    const elements = node.namedChildren.find((c) => c.type === 'command_elements');
    if (!elements) continue;
    for (const element of elements.namedChildren) {
      if (element.type !== 'command_parameter') continue;
      const given = element.text.replace(/^-+/, '').replace(/:$/, '').toLowerCase();
      if (given === '' || /^[0-9]/.test(given)) continue;
      if (!matchParameter(params, given))
        findings.push(`${where}:${line(element)}: ${shown} has no parameter -${element.text.replace(/^-+/, '').replace(/:$/, '')}`);
    }
  }
  return findings;
}

function ps1Files(path) {
  const stat = statSync(path);
  if (!stat.isDirectory()) return [path];
  return readdirSync(path).sort().flatMap((name) => ps1Files(join(path, name))).filter((f) => f.endsWith('.ps1'));
}

export async function makeParser() {
  await Parser.init();
  const language = await Language.load(
    join(here, 'node_modules', 'tree-sitter-powershell', 'tree-sitter-powershell.wasm'));
  const parser = new Parser();
  parser.setLanguage(language);
  return parser;
}

// The C++ sources of the programs (not their tests) that hold PowerShell text.
function sourceFiles(root) {
  const out = [];
  const visit = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      if (name === 'node_modules' || name === 'testdata') continue;
      if (statSync(path).isDirectory()) visit(path);
      else if (/\.(cpp|hpp)$/.test(name) && !/_test\.cpp$/.test(name)) out.push(path);
    }
  };
  for (const top of ['cli', 'devkit', 'desktop']) visit(join(root, top));
  return out;
}

const kVerbNoun = /(?<![A-Za-z0-9_$.-])(Add|Clear|Compare|Complete|Compress|Confirm|ConvertFrom|ConvertTo|Copy|Disable|Disconnect|Dismount|Enable|Enter|Exit|Expand|Export|Find|ForEach|Format|Get|Grant|Group|Import|Initialize|Install|Invoke|Join|Measure|Mount|Move|New|Out|Read|Receive|Register|Remove|Rename|Repair|Reset|Resize|Resolve|Restart|Restore|Resume|Revoke|Save|Select|Send|Set|Sort|Split|Start|Stop|Suspend|Tee|Test|Unblock|Uninstall|Unregister|Update|Wait|Where|Write)-[A-Z][A-Za-z]+(?![A-Za-z0-9_-])/g;

export function lintSources(table, root, captured) {
  const findings = [];
  const files = sourceFiles(root)
    .map((file) => ({ file, text: readFileSync(file, 'utf8') }))
    .filter(({ text }) => /ErrorActionPreference|powershell/i.test(text));
  // The scripts' own functions, wherever they are defined.
  const defined = new Set(table.prelude.keys());
  for (const { text } of files)
    for (const m of text.matchAll(/\bfunction\s+([A-Za-z]+-[A-Za-z]+)/g)) defined.add(m[1].toLowerCase());
  for (const { file, text } of files) {
    const relFile = relative(root, file);
    const seen = new Set();
    text.split('\n').forEach((sourceLine, index) => {
      if (/^\s*\/\//.test(sourceLine)) return;  // a comment names what it likes
      for (const match of sourceLine.matchAll(kVerbNoun)) {
        const name = match[0];
        const key = name.toLowerCase();
        if (seen.has(name) || table.notCommands.has(key) || defined.has(key)) continue;
        seen.add(name);
        const where = `${relative(root, file)}:${index + 1}`;
        const cmdlet = table.cmdlets.get(key);
        if (!cmdlet) {
          findings.push(`${where}: ${name} is not in the cmdlet table`);
        } else if (table.notCaptured.has(relFile)) {
          // No test hands this text to a fake: the parameters written after the name on the
          // same line, up to the end of its command, are checked instead.
          const rest = sourceLine.slice(match.index + name.length).split(/[|;}{)"]/)[0];
          for (const p of rest.matchAll(/(?<![\w-])-([A-Za-z][A-Za-z0-9_]*)/g))
            if (!matchParameter(cmdlet.params, p[1].toLowerCase()))
              findings.push(`${where}: ${cmdlet.name} has no parameter -${p[1]}`);
        } else if (!captured.includes(name)) {
          findings.push(`${where}: ${name} is in no script the tests produced: run its builder in a test that reaches a fake, or list the file under not_captured with the reason`);
        }
      }
    });
  }
  return findings;
}

async function main() {
  const [mode, tableFile, ...rest] = process.argv.slice(2);
  if (!mode || !tableFile || rest.length === 0) usage();
  const table = loadTable(tableFile);
  let findings = [];
  if (mode === 'scripts') {
    const parser = await makeParser();
    const files = rest.flatMap(ps1Files);
    if (files.length === 0) {
      process.stderr.write('no .ps1 file to lint\n');
      process.exit(1);
    }
    const notes = [];
    for (const file of files) findings.push(...lintScript(parser, table, readFileSync(file, 'utf8'), file, notes));
    for (const n of notes) process.stderr.write(n + '\n');
  } else if (mode === 'sources') {
    const [root, ...capturedPaths] = rest;
    const captured = capturedPaths.flatMap(ps1Files).map((f) => readFileSync(f, 'utf8')).join('\n');
    findings = lintSources(table, root, captured);
  } else {
    usage();
  }
  for (const f of findings) process.stdout.write(f + '\n');
  process.exit(findings.length === 0 ? 0 : 1);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) await main();
