// The fake bridge must serve exactly the core's command table: the same names and, per command, the
// same argument keys in the same order with the same optionality. The core lists its own table
// (pellora-ipc --list-commands, from the registry the window uses too).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import { COMMAND_TABLE } from './fakeBridge.js';

const ipc = process.env.PELLORA_IPC;
if (!ipc) throw new Error('PELLORA_IPC must name the pellora-ipc program');
const core = JSON.parse(execFileSync(ipc, ['--list-commands'], { encoding: 'utf8', timeout: 30_000 }));

const fakeKeys = (spec) => spec.map(([key, type]) => ({ key, optional: type.endsWith('?') }));

test('every command of the core is served by the fake bridge with the same argument keys', () => {
  for (const [name, keys] of Object.entries(core)) {
    assert.ok(Object.hasOwn(COMMAND_TABLE, name), `the fake bridge lacks ${name}`);
    assert.deepEqual(fakeKeys(COMMAND_TABLE[name]), keys, `argument keys of ${name}`);
  }
});

test('every command of the fake bridge is in the core', () => {
  const missing = Object.keys(COMMAND_TABLE).filter((name) => !Object.hasOwn(core, name));
  assert.deepEqual(missing, []);
});
