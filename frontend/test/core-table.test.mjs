// The fake bridge must serve exactly the core's command table: the same names and, per command, the
// same argument keys in the same order with the same optionality. The core lists its own table
// (pellora-ipc --list-commands, from the registry the window uses too).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import { COMMAND_TABLE } from './fakeBridge.js';

// Commands missing from the listed table. The ad-block commands are registered only beside an ad-block
// service, which the listing does not build (it needs a root-owned data directory and touches the
// firewall); their names are checked against this bridge by the core's ad-block command tests. The
// check below fails once a listed name is in the listed table.
const NOT_IN_THE_CORE_YET = [
  'enable_adblock',
  'disable_adblock',
  'get_adblock_status',
  'get_adblock_whitelist',
  'add_adblock_whitelist',
  'remove_adblock_whitelist',
  'update_adblock_filters',
  'get_adblock_filter_level',
  'set_adblock_filter_level',
  'get_adblock_stats',
  'reset_adblock_stats',
  'get_adblock_debug_logging',
  'set_adblock_debug_logging',
  'install_adblock_ca',
  'get_adblock_ca_path',
];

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

test('every command of the fake bridge is in the core or listed as not in the core yet', () => {
  const missing = Object.keys(COMMAND_TABLE).filter((name) => !Object.hasOwn(core, name));
  assert.deepEqual(missing.sort(), [...NOT_IN_THE_CORE_YET].sort());
});

test('the list of commands not in the core yet names only fake-bridge commands the core lacks', () => {
  for (const name of NOT_IN_THE_CORE_YET) {
    assert.ok(Object.hasOwn(COMMAND_TABLE, name), `${name} is not a fake-bridge command`);
    assert.ok(!Object.hasOwn(core, name), `the core has ${name} now: remove it from NOT_IN_THE_CORE_YET`);
  }
});
