import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { noticeFor } from '../../src/app/desktop';
import type { ConnectionInfo, RecentConnection } from '../../src/ipc/types';
import { routeHops } from '../../src/lib/mapMath';
import { HomeScreen } from '../../src/screens/home/HomeScreen';
import { ServersScreen } from '../../src/screens/servers/ServersScreen';
import { SettingsScreen } from '../../src/screens/settings/SettingsScreen';
import { resetAppStore, useAppStore } from '../../src/store/appStore';
import { MAX_RECENTS, withRecent } from '../../src/store/connection';
import { defaultServers, SERVER_IDS, type FakeBridge } from '../fakeBridge.js';
import { quietConsole, renderApp, renderScreen, USER } from './harness';

vi.mock('../../src/map/WorldMap', () => ({ WorldMap: () => null }));

let fake: FakeBridge;
const store = () => useAppStore.getState();
const flush = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));
const startApp = (options: Record<string, unknown> = {}) => (fake = renderApp(options).fake);
const mountScreen = (element: React.ReactElement, options: Record<string, unknown> = {}) =>
  (fake = renderScreen(element, options).fake);

const recent = (server_id: string, city = 'Somewhere'): RecentConnection => ({
  server_id,
  city,
  country_code: 'XX',
  connected_at: '2026-01-01T00:00:00.000Z',
});

function info(entry: string, exit = entry, path: string[] = [entry]): ConnectionInfo {
  const summary = (id: string) => {
    const s = defaultServers().find((server) => server.id === id);
    return { id, hostname: s?.hostname ?? 'unknown', city: s?.city ?? 'unknown', region: s?.region ?? 'unknown', country_code: s?.country_code ?? '??' };
  };
  return {
    session_id: '7c000000-0000-4000-8000-000000000001',
    assigned_ip: '10.66.0.2',
    server_public_key: 'key',
    endpoint: '203.0.113.10:51820',
    entry_server: summary(entry),
    exit_server: summary(exit),
    relay_path: path,
    dns: [],
    bonding_enabled: false,
    bonding_session_token: null,
  };
}

beforeEach(() => {
  resetAppStore();
  quietConsole();
});

describe('auto-connect on launch', () => {
  it.each([
    ['the last server when the switch is on', { storedUser: USER, auto: true, recents: [recent(SERVER_IDS.tokyo), recent(SERVER_IDS.frankfurt)] }, [SERVER_IDS.tokyo]],
    ['Auto without a recent connection', { storedUser: USER, auto: true, recents: [] }, [null]],
    ['nothing when the switch is off', { storedUser: USER, auto: false, recents: [recent(SERVER_IDS.tokyo)] }, []],
    ['nothing without a stored sign-in', { storedUser: null, auto: true, recents: [recent(SERVER_IDS.tokyo)] }, []],
  ])('connects to %s', async (_name, { storedUser, auto, recents }, expected) => {
    startApp({ storedUser, recents, preferences: { auto_connect_on_launch: auto } });
    await waitFor(() => expect(fake.commandsCalled()).toContain('get_connection_status'));
    await flush();
    await flush();
    expect(fake.callsOf('connect').map((args) => args.entryServerId)).toEqual(expected);
    if (expected[0]) expect(store().selectedServerId).toBe(expected[0]);
  });

  it('does not connect again when the core is already connected', async () => {
    startApp({ storedUser: USER, preferences: { auto_connect_on_launch: true } });
    fake.state.connection = 'connected';
    fake.state.info = info(SERVER_IDS.amsterdam);
    await waitFor(() => expect(store().connectionInfo?.entry_server.city).toBe('Amsterdam'));
    await flush();
    expect(fake.callsOf('connect')).toEqual([]);
  });
});

describe('recent connections', () => {
  it('puts the newest first, keeps one entry per server and at most the bound', () => {
    const older = Array.from({ length: MAX_RECENTS }, (_, i) => recent(`00000000-0000-4000-8000-${String(i + 1).padStart(12, '0')}`));
    const now = new Date('2026-02-03T04:05:06Z');
    const fresh = withRecent(older, info(SERVER_IDS.frankfurt), now);
    expect(fresh).toHaveLength(MAX_RECENTS);
    expect(fresh[0]).toEqual({ server_id: SERVER_IDS.frankfurt, city: 'Frankfurt', country_code: 'DE', connected_at: '2026-02-03T04:05:06.000Z' });
    expect(fresh[1]).toEqual(older[0]);
    const again = withRecent([recent(SERVER_IDS.tokyo), ...fresh], info(SERVER_IDS.frankfurt.toUpperCase()), now);
    expect(again.map((r) => r.server_id.toLowerCase()).filter((id) => id === SERVER_IDS.frankfurt)).toHaveLength(1);
    expect(again[1].server_id).toBe(SERVER_IDS.tokyo);
  });

  it('stores the relay of each successful connect, lists it under Recent and keeps failed connects out', async () => {
    mountScreen(<ServersScreen />);
    await waitFor(() => expect(store().servers).toHaveLength(6));
    expect(screen.queryByRole('button', { name: /^Recent/ })).toBeNull();
    await act(async () => {
      const { connectTo } = await import('../../src/store/connection');
      await connectTo(null);
    });
    await waitFor(() => expect(fake.state.recents.map((r: RecentConnection) => r.server_id)).toEqual([SERVER_IDS.frankfurt]));
    const head = await screen.findByRole('button', { name: /^Recent/ });
    expect(within(head.closest('section')!).getByRole('button', { name: 'Select Frankfurt server' })).toBeTruthy();
    fake.fail('connect', 'Network error: 500', true);
    fake.state.connection = 'disconnected';
    await act(async () => {
      const { connectTo } = await import('../../src/store/connection');
      await connectTo(SERVER_IDS.tokyo).catch(() => undefined);
    });
    expect(fake.callsOf('save_recents')).toHaveLength(1);
  });
});

describe('the relay in use', () => {
  it('is named on the dashboard and in the server list when connected on Auto, and forgotten on disconnect', async () => {
    startApp({ storedUser: USER });
    await waitFor(() => expect(fake.listenerCount('connection-state-changed')).toBe(1));
    await waitFor(() => expect(screen.getByTestId('location-name').textContent).toBe('Auto (Best Server)'));
    fireEvent.click(screen.getByRole('button', { name: 'Connect to VPN' }));
    await waitFor(() => expect(screen.getByTestId('location-name').textContent).toBe('Frankfurt, DE'));
    expect(store().selectedServerId).toBeNull();
    expect(store().connectionInfo?.entry_server.id).toBe(SERVER_IDS.frankfurt);
    fake.emit('connection-state-changed', 'disconnecting');
    fake.emit('connection-state-changed', 'disconnected');
    await waitFor(() => expect(store().connectionInfo).toBeNull());
    expect(screen.getByTestId('location-name').textContent).toBe('Auto (Best Server)');
  });

  it('is marked in the server list and shown in the detail panel without a selection', async () => {
    mountScreen(<ServersScreen />);
    await waitFor(() => expect(store().servers).toHaveLength(6));
    act(() => {
      store().setConnectionState('connected');
      store().setConnectionInfo(info(SERVER_IDS.amsterdam));
    });
    const row = screen.getAllByRole('button', { name: 'Select Amsterdam server' })[0];
    expect(within(row).getByText('Connected')).toBeTruthy();
    expect(row.className).toContain('in-use');
    expect(within(screen.getByTestId('server-detail')).getByText('Amsterdam')).toBeTruthy();
    expect(screen.getAllByText('Connected')).toHaveLength(2);
  });

  it('forgets the connection on sign-out', async () => {
    startApp({ storedUser: USER });
    await waitFor(() => expect(fake.listenerCount('connection-state-changed')).toBe(1));
    fireEvent.click(screen.getByRole('button', { name: 'Connect to VPN' }));
    await waitFor(() => expect(store().connectionInfo).not.toBeNull());
    await act(async () => {
      const { signOut } = await import('../../src/store/actions');
      await signOut();
    });
    expect(store().connectionInfo).toBeNull();
    expect(store().connectionStats).toBeNull();
  });

  it('takes the details of a connection the page did not start from the status', async () => {
    startApp({ storedUser: USER });
    await waitFor(() => expect(fake.listenerCount('connection-state-changed')).toBe(1));
    fake.state.connection = 'connected';
    fake.state.info = info(SERVER_IDS.newYork);
    fake.emit('connection-state-changed', 'connected');
    await waitFor(() => expect(store().connectionInfo?.entry_server.city).toBe('New York'));
    expect(store().connectionStats).not.toBeNull();
  });
});

describe('notifications', () => {
  it.each([
    ['connecting', 'connected', { summary: 'Connected', body: 'Pellora is connected to Frankfurt, DE' }],
    ['connected', 'disconnected', { summary: 'Disconnected', body: 'Pellora is disconnected' }],
    ['disconnecting', 'disconnected', { summary: 'Disconnected', body: 'Pellora is disconnected' }],
    ['connecting', { error: { message: 'No answer from the relay' } }, { summary: 'Connection error', body: 'No answer from the relay' }],
    ['disconnected', 'connecting', null],
    ['connected', 'disconnecting', null],
    [{ error: { message: 'x' } }, 'disconnected', null],
    ['connected', 'connected', null],
  ] as const)('from %j to %j tells %j', (previous, next, expected) => {
    expect(noticeFor(previous, next, info(SERVER_IDS.frankfurt))).toEqual(expected);
  });

  it.each([
    ['on with a notification service', true, {}, ['Connected', 'Disconnected']],
    ['off', false, {}, []],
    ['on without a notification service', true, { notifications: false }, []],
  ])('are shown on connect and disconnect only when %s', async (_name, enabled, desktop, expected) => {
    startApp({ storedUser: USER, preferences: { notifications_enabled: enabled }, desktop });
    await waitFor(() => expect(fake.listenerCount('connection-state-changed')).toBe(1));
    await waitFor(() => expect(store().desktopFeatures).not.toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Connect to VPN' }));
    await waitFor(() => expect(store().connectionState).toBe('connected'));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Disconnect from VPN' }));
    await waitFor(() => expect(store().connectionState).toBe('disconnected'));
    await flush();
    expect(fake.state.notifications.map((n: { summary: string }) => n.summary)).toEqual(expected);
  });
});

describe('desktop switches', () => {
  it('writes and removes the autostart entry with the switch', async () => {
    mountScreen(<SettingsScreen />);
    fireEvent.click(screen.getByRole('tab', { name: 'System' }));
    await waitFor(() => expect(screen.getByRole('switch', { name: 'Launch on startup' }).hasAttribute('disabled')).toBe(false));
    fireEvent.click(screen.getByRole('switch', { name: 'Launch on startup' }));
    await waitFor(() => expect(fake.state.autostart).toBe(true));
    expect(fake.state.preferences.launch_on_startup).toBe(true);
    fireEvent.click(screen.getByRole('switch', { name: 'Launch on startup' }));
    await waitFor(() => expect(fake.state.autostart).toBe(false));
  });

  it('brings the autostart entry in line with the setting at start-up', async () => {
    startApp({ storedUser: USER, preferences: { launch_on_startup: true }, autostart: false });
    await waitFor(() => expect(fake.state.autostart).toBe(true));
  });

  it.each([
    ['a shell without desktop services', null, ['Launch on startup', 'Notifications']],
    ['a desktop without a notification service', { notifications: false }, ['Notifications']],
  ])('shows what %s lacks as not available', async (_name, desktop, unavailable) => {
    mountScreen(<SettingsScreen />, { desktop });
    fireEvent.click(screen.getByRole('tab', { name: 'System' }));
    await flush();
    for (const label of ['Launch on startup', 'Minimize to tray', 'Notifications']) {
      const row = screen.getByRole('switch', { name: label }).closest('.settings-row') as HTMLElement;
      const off = unavailable.includes(label);
      expect(row.classList.contains('unavailable')).toBe(off);
      expect(within(row).queryByText('Not available on this desktop') !== null).toBe(off);
    }
  });
});

describe('route on the map', () => {
  const user = { latitude: 48.85, longitude: 2.35, city: 'Paris', country_code: 'FR' };
  const servers = defaultServers();
  const roles = (i: ConnectionInfo) => routeHops(i, servers, user).map((hop) => [hop.role, hop.serverId]);
  it.each([
    ['one server', info(SERVER_IDS.frankfurt), [['YOU', null], ['SERVER', SERVER_IDS.frankfurt]]],
    [
      'a multi-hop path with a known middle relay',
      info(SERVER_IDS.frankfurt, SERVER_IDS.newYork, [SERVER_IDS.frankfurt, SERVER_IDS.amsterdam, '00000000-0000-4000-8000-00000000dead', SERVER_IDS.newYork]),
      [['YOU', null], ['GUARD', SERVER_IDS.frankfurt], ['RELAY', SERVER_IDS.amsterdam], ['EXIT', SERVER_IDS.newYork]],
    ],
    ['two hops with a two-entry path', info(SERVER_IDS.frankfurt, SERVER_IDS.tokyo, [SERVER_IDS.frankfurt, SERVER_IDS.tokyo]), [['YOU', null], ['GUARD', SERVER_IDS.frankfurt], ['EXIT', SERVER_IDS.tokyo]]],
    ['an entry server the list does not hold', info('00000000-0000-4000-8000-00000000beef'), []],
  ])('for %s', (_name, connection, expected) => {
    expect(roles(connection)).toEqual(expected);
  });
});

describe('dashboard connect', () => {
  it('records the connect answer from the dashboard button', async () => {
    mountScreen(<HomeScreen />);
    await waitFor(() => expect(store().servers).toHaveLength(6));
    act(() => store().setSelectedServerId(SERVER_IDS.tokyo));
    fireEvent.click(screen.getByRole('button', { name: 'Connect to VPN' }));
    await waitFor(() => expect(store().connectionInfo?.entry_server.id).toBe(SERVER_IDS.tokyo));
    await waitFor(() => expect(fake.state.recents[0]?.server_id).toBe(SERVER_IDS.tokyo));
  });
});
