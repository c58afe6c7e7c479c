// The lint's own reading of scripts: which commands and parameters it passes and which it names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { loadTable, lintScript, makeParser } from './lint.mjs';

const table = loadTable(fileURLToPath(new URL('cmdlets.json', import.meta.url)));
const parser = await makeParser();
const lint = (text) => lintScript(parser, table, text, 's.ps1').map((f) => f.replace(/^s\.ps1:\d+: /, ''));

test('commands and parameters against the table', () => {
  const cases = [
    // A parameter PowerShell 7.4 has but 5.1 does not.
    ["$d = @($x | Select-Object -Unique -CaseSensitive)", ['Select-Object has no parameter -CaseSensitive']],
    // Aliases, common and should-process parameters, a unique prefix and the colon form.
    ["Remove-Item -LP $p -Recurse -Force -EA SilentlyContinue -WhatIf\nGet-Content -Path:$p -Ra", []],
    ["Get-Thing -Name x", ['Get-Thing is not in the cmdlet table']],
    // Programs run by path or by their file name carry their own options.
    ["& sc.exe stop x\nicacls $p /grant x\nC:\\tools\\a.exe -q", []],
    // The scripts' own functions take the parameters of their param() block or declaration.
    ["function Send-It {\n  param([string]$Name, [switch]$Force)\n  $Name\n}\nfunction Get-Two([int]$N) { $N }\nSend-It -Name a -Force\nSend-It -Other\nGet-Two -N 1", ['Send-It has no parameter -Other']],
    // The guest prelude's function is known without its definition.
    ["Invoke-Native 'x' { & tar.exe -x } -What y\nInvoke-Native -Bad 1", ['Invoke-Native has no parameter -Bad']],
    // Inside a script block handed to another command.
    ["Invoke-Command -VMName v -ScriptBlock { Get-Service -Name x -Nope }", ['Get-Service has no parameter -Nope']],
  ];
  for (const [script, want] of cases) assert.deepEqual(lint(script), want, script);
});
