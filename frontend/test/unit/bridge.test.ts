import { beforeEach, describe, expect, it } from 'vitest';
import * as ipc from '../../src/ipc/commands';
import { listen } from '../../src/ipc/bridge';
import { COMMAND_TABLE, createFakeBridge, rejectionFor, SERVER_IDS, type FakeBridge } from '../fakeBridge.js';

let fake: FakeBridge;
beforeEach(() => {
  fake = createFakeBridge({ storedUser: { id: '9a000000-0000-4000-8000-000000000001', email: 'user@example.com' } });
  window.__PELLORA_IPC__ = fake.bridge;
});

describe('fake core dispatch', () => {
  it('knows exactly the 42 commands', () => {
    expect(Object.keys(COMMAND_TABLE)).toHaveLength(42);
  });

  it.each([
    ['Connect', {}, 'Command Connect not found'],
    ['connect ', {}, 'Command connect  not found'],
    ['login', { email: 'a@b.c' }, 'invalid args `password` for command `login`: command login missing required key password'],
    ['connect', { entryServerId: 'abc' }, 'invalid args `entryServerId` for command `connect`: UUID parsing failed: invalid UUID text "abc"'],
    ['connect', { entryServerId: 7 }, 'invalid args `entryServerId` for command `connect`: invalid type: integer `7`, expected a UUID string'],
    ['toggle_channel_enabled', { channelId: 70000, enabled: true }, 'invalid args `channelId` for command `toggle_channel_enabled`: invalid value: integer `70000`, expected u16'],
    ['toggle_channel_enabled', { channelId: 1.5, enabled: true }, 'invalid args `channelId` for command `toggle_channel_enabled`: invalid type: floating point `1.5`, expected u16'],
    ['save_favorites', { serverIds: ['nope'] }, 'invalid args `serverIds` for command `save_favorites`: UUID parsing failed: invalid UUID text "nope"'],
    ['save_preferences', { prefs: { notifications_enabled: 'yes' } }, 'invalid args `prefs` for command `save_preferences`: invalid type: string "yes", expected a boolean'],
  ])('rejects %s %j', (cmd, args, text) => {
    expect(rejectionFor(cmd, args)).toBe(text);
  });

  it.each([
    ['connect', {}],
    ['connect', { entryServerId: null, exitServerId: null }],
    ['connect', { entryServerId: SERVER_IDS.frankfurt.toUpperCase().replace(/-/g, '') }],
    ['get_auth_state', { unrelated: true }],
    ['toggle_channel_enabled', { channelId: 65535, enabled: false }],
  ])('lets %s %j through', (cmd, args) => {
    expect(rejectionFor(cmd, args)).toBeNull();
  });

  it('answers a body failure with the bare message', async () => {
    await expect(ipc.disconnect()).rejects.toBe('Not connected');
  });
});

describe('command wrappers', () => {
  it('send the exact argument objects', async () => {
    const prefs = { theme: 'dark' };
    const recents = [{ server_id: SERVER_IDS.tokyo, city: 'Tokyo', country_code: 'JP', connected_at: 'now' }];
    const cases: [() => Promise<unknown>, string, Record<string, unknown>][] = [
      [() => ipc.login('a@b.c', ' pw '), 'login', { email: 'a@b.c', password: ' pw ' }],
      [() => ipc.signup('a@b.c', 'secret1'), 'signup', { email: 'a@b.c', password: 'secret1' }],
      [() => ipc.startOAuthFlow('apple'), 'start_oauth_flow', { provider: 'apple' }],
      [() => ipc.finishOAuthFlow('c0de'), 'finish_oauth_flow', { authCode: 'c0de' }],
      [() => ipc.connect(SERVER_IDS.tokyo), 'connect', { entryServerId: SERVER_IDS.tokyo, exitServerId: null }],
      [() => ipc.toggleChannelEnabled(3, false), 'toggle_channel_enabled', { channelId: 3, enabled: false }],
      [() => ipc.setBondingMode('Quality'), 'set_bonding_mode', { mode: 'Quality' }],
      [() => ipc.savePreferences(prefs), 'save_preferences', { prefs }],
      [() => ipc.saveFavorites([SERVER_IDS.tokyo]), 'save_favorites', { serverIds: [SERVER_IDS.tokyo] }],
      [() => ipc.saveRecents(recents), 'save_recents', { recents }],
      [() => ipc.downloadUpdate('/d/x.deb', 'x.deb'), 'download_update', { downloadUrl: '/d/x.deb', fileName: 'x.deb' }],
      [() => ipc.installUpdate('/tmp/x.deb'), 'install_update', { filePath: '/tmp/x.deb' }],
      [() => ipc.addAdblockWhitelist('a.example'), 'add_adblock_whitelist', { domain: 'a.example' }],
      [() => ipc.removeAdblockWhitelist('a.example'), 'remove_adblock_whitelist', { domain: 'a.example' }],
      [() => ipc.setAdblockFilterLevel('Strict'), 'set_adblock_filter_level', { level: 'Strict' }],
      [() => ipc.setAdblockDebugLogging(true), 'set_adblock_debug_logging', { enabled: true }],
      [() => ipc.getConnectionStatus(), 'get_connection_status', {}],
    ];
    for (const [call, cmd, args] of cases) {
      await call().catch(() => undefined);
      expect(fake.calls.at(-1)).toEqual({ cmd, args });
    }
  });

  it('cover every command of the table without a rejection by the dispatcher', async () => {
    const wrappers = Object.values(ipc).filter((f) => typeof f === 'function') as ((...a: unknown[]) => Promise<unknown>)[];
    expect(wrappers).toHaveLength(42);
    const sample: Record<string, unknown[]> = {
      login: ['user@example.com', 'correct-horse'],
      signup: ['new@example.com', 'secret1'],
      startOAuthFlow: ['google'],
      finishOAuthFlow: ['code'],
      connect: [null],
      toggleChannelEnabled: [1, true],
      setBondingMode: ['Speed'],
      savePreferences: [{}],
      saveFavorites: [[]],
      saveRecents: [[]],
      downloadUpdate: ['/x.deb', 'x.deb'],
      installUpdate: ['/tmp/x.deb'],
      addAdblockWhitelist: ['x.example'],
      removeAdblockWhitelist: ['x.example'],
      setAdblockFilterLevel: ['Basic'],
      setAdblockDebugLogging: [false],
    };
    for (const [name, wrapper] of Object.entries(ipc)) {
      const outcome = await (wrapper as (...a: unknown[]) => Promise<unknown>)(...(sample[name] ?? [])).then(
        () => 'ok',
        (e: unknown) => String(e),
      );
      expect(outcome, name).not.toMatch(/not found|invalid args/);
    }
    expect(new Set(fake.commandsCalled())).toEqual(new Set(Object.keys(COMMAND_TABLE)));
  });

  it('listen resolves with a remover that stops delivery', async () => {
    const seen: unknown[] = [];
    const off = await listen('tray-connect', (p) => seen.push(p));
    fake.emit('tray-connect');
    off();
    off();
    fake.emit('tray-connect');
    expect(seen).toEqual([null]);
  });

  it('reject with a plain text when no bridge is installed', async () => {
    delete window.__PELLORA_IPC__;
    await expect(ipc.getAuthState()).rejects.toBe('IPC bridge unavailable');
  });
});
