import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { HomeScreen } from '../../src/screens/home/HomeScreen';
import { ServersScreen } from '../../src/screens/servers/ServersScreen';
import { SettingsScreen } from '../../src/screens/settings/SettingsScreen';
import { resetAppStore, useAppStore } from '../../src/store/appStore';
import { defaultServers, SERVER_IDS, type FakeBridge } from '../fakeBridge.js';
import { renderScreen } from './harness';

vi.mock('../../src/map/WorldMap', () => ({ WorldMap: () => null }));

let fake: FakeBridge;

function mount(element: React.ReactElement, options: Record<string, unknown> = {}) {
  const rendered = renderScreen(element, options);
  fake = rendered.fake;
  return rendered;
}

const flush = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));
const store = () => useAppStore.getState();

beforeEach(() => {
  resetAppStore();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

describe('dashboard', () => {
  it('connects to the best server when none is selected', async () => {
    mount(<HomeScreen />);
    await waitFor(() => expect(store().servers).toHaveLength(6));
    expect(screen.getByTestId('location-name').textContent).toBe('Auto (Best Server)');
    fireEvent.click(screen.getByRole('button', { name: 'Connect to VPN' }));
    await waitFor(() => expect(fake.callsOf('connect')).toEqual([{ entryServerId: null, exitServerId: null }]));
  });

  it('keeps sending a selected server that a refresh no longer lists', async () => {
    mount(<HomeScreen />);
    await waitFor(() => expect(store().servers).toHaveLength(6));
    act(() => store().setSelectedServerId(SERVER_IDS.tokyo));
    expect(screen.getByTestId('location-name').textContent).toBe('Tokyo, JP');
    act(() => store().setServers(defaultServers().filter((s) => s.id !== SERVER_IDS.tokyo)));
    expect(screen.getByTestId('location-name').textContent).toBe('Auto (Best Server)');
    fireEvent.click(screen.getByRole('button', { name: 'Connect to VPN' }));
    await waitFor(() => expect(fake.callsOf('connect')).toEqual([{ entryServerId: SERVER_IDS.tokyo, exitServerId: null }]));
  });

  it('ignores clicks while connecting and is disabled while disconnecting', async () => {
    mount(<HomeScreen />);
    await flush();
    act(() => store().setConnectionState('connecting'));
    const button = screen.getByRole('button', { name: 'Connect to VPN' });
    fireEvent.click(button);
    await flush();
    expect(fake.callsOf('connect')).toEqual([]);
    expect(button.getAttribute('aria-busy')).toBe('true');
    act(() => store().setConnectionState('disconnecting'));
    expect(button.hasAttribute('disabled')).toBe(true);
    expect(screen.getAllByText('Disconnecting...').length).toBeGreaterThan(0);
  });

  it('shows the reason in the Connection Error box when a connection drops by itself, not for a failed connect', async () => {
    mount(<HomeScreen />);
    await flush();
    act(() => store().setConnectionState('connecting'));
    act(() => store().setConnectionState({ error: { message: 'Tunnel error: Invalid bonding mode' } }));
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => store().setConnectionState('connected'));
    act(() => store().setConnectionState({ error: { message: 'Tunnel error: Relay connection closed' } }));
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('Connection Error');
    expect(alert.textContent).toContain('Tunnel error: Relay connection closed');
    expect(screen.getAllByText('Error').length).toBeGreaterThan(0);
  });

  it.each([
    ['None', false],
    ['Speed', true],
  ])('with bonding mode %s shows the bonding panel: %s', async (mode, shown) => {
    mount(<HomeScreen />);
    act(() => {
      store().setPreferences({ ...store().preferences, bonding_mode: mode });
      store().setConnectionState('connected');
    });
    expect(screen.queryByText('Bonding Disabled') !== null).toBe(shown);
  });

  it('fetches the location once per page life and logs a failed server fetch', async () => {
    const first = mount(<HomeScreen />);
    await waitFor(() => expect(store().userLocation?.city).toBe('Paris'));
    first.unmount();
    fake.fail('fetch_servers', 'Network error: timed out');
    render(
      <MemoryRouter>
        <HomeScreen />
      </MemoryRouter>,
    );
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Failed to fetch servers:', 'Network error: timed out'));
    expect(fake.callsOf('get_user_location')).toHaveLength(1);
  });
});

describe('server list', () => {
  it('keeps the new favourites when saving them fails', async () => {
    mount(<ServersScreen />);
    await screen.findByRole('button', { name: 'Select Tokyo server' });
    fake.fail('save_favorites', 'Cannot write favorites.json: Read-only file system');
    const row = screen.getByRole('button', { name: 'Select Tokyo server' });
    fireEvent.click(row.querySelector('.star-btn')!);
    await waitFor(() =>
      expect(console.error).toHaveBeenCalledWith('Failed to save favorites:', 'Cannot write favorites.json: Read-only file system'),
    );
    expect(store().favorites).toEqual([SERVER_IDS.tokyo]);
    expect(store().selectedServerId).toBeNull();
  });

  it('does not select rows while connected but still toggles the star', async () => {
    mount(<ServersScreen />);
    const row = await screen.findByRole('button', { name: 'Select Tokyo server' });
    act(() => store().setConnectionState('connected'));
    fireEvent.click(row);
    fireEvent.click(row.querySelector('.star-btn')!);
    expect(store().selectedServerId).toBeNull();
    expect(store().favorites).toEqual([SERVER_IDS.tokyo]);
  });

  it('shows "No relays" and zero totals for an empty list', async () => {
    mount(<ServersScreen />, { servers: [] });
    expect(await screen.findByText('No relays')).toBeTruthy();
    expect(screen.getByText('0%')).toBeTruthy();
    expect(screen.getByText('Select a server')).toBeTruthy();
  });
});

describe('settings', () => {
  it('shows Speed for a missing bonding mode and the interfaces only once a mode is chosen', async () => {
    mount(<SettingsScreen />, { preferences: { bonding_mode: undefined } });
    await waitFor(() => expect(store().preferences).not.toHaveProperty('bonding_mode'));
    const select = screen.getByLabelText('Bonding Mode') as HTMLSelectElement;
    expect(select.value).toBe('Speed');
    expect(select.id).toBe('select-Bonding-Mode');
    expect(screen.queryByText('Network Interfaces')).toBeNull();
    fireEvent.change(select, { target: { value: 'Speed' } });
    expect(await screen.findByText('Network Interfaces')).toBeTruthy();
    expect(await screen.findByText('192.0.2.10')).toBeTruthy();
    expect(screen.getAllByText('Available')).toHaveLength(2);
    await waitFor(() => expect(fake.state.preferences.bonding_mode).toBe('Speed'));
  });

  it('sends the whole preferences object on every change and keeps it when saving fails', async () => {
    mount(<SettingsScreen />);
    await flush();
    fireEvent.click(screen.getByRole('tab', { name: 'System' }));
    await flush();
    fake.fail('save_preferences', 'Cannot write preferences.json: No space left on device', true);
    fireEvent.click(screen.getByRole('switch', { name: 'Launch on startup' }));
    await waitFor(() =>
      expect(console.error).toHaveBeenCalledWith('Failed to save preferences:', 'Cannot write preferences.json: No space left on device'),
    );
    expect(store().preferences.launch_on_startup).toBe(true);
    fireEvent.click(screen.getByText('Notifications'));
    await waitFor(() => expect(fake.callsOf('save_preferences')).toHaveLength(2));
    expect(Object.keys(fake.callsOf('save_preferences')[1].prefs as object)).toEqual(Object.keys(store().preferences));
    expect(fake.state.preferences).toMatchObject({ launch_on_startup: true, notifications_enabled: false });
  });

  it.each([
    ['an update', true, null, 'v0.2.0 available'],
    ['no update', false, null, "You're up to date"],
    ['a failed check', true, 'Network error checking for updates: Resolving timed out', 'Could not check for updates'],
  ])('shows a running check in the account tab, then %s', async (_name, available, failure, outcome) => {
    const update = { update_available: available, latest_version: '0.2.0', download_url: '/u.deb', release_notes: '', file_name: 'u.deb', file_size: 1 };
    mount(<SettingsScreen />, { updateInfo: update });
    if (failure) fake.fail('check_for_updates', failure);
    fireEvent.click(screen.getByRole('tab', { name: 'Account' }));
    expect(screen.getByText('Not checked yet')).toBeTruthy();
    expect(screen.getByText(`Version ${__APP_VERSION__}`)).toBeTruthy();
    fake.gate('check_for_updates');
    fireEvent.click(screen.getByRole('button', { name: 'Check for Updates' }));
    expect(await screen.findByText('Checking for updates...')).toBeTruthy();
    const busy = screen.getByRole('button', { name: 'Checking...' });
    expect(busy.hasAttribute('disabled')).toBe(true);
    fireEvent.click(busy);
    fake.ungate('check_for_updates');
    expect(await screen.findByText(outcome)).toBeTruthy();
    expect(fake.callsOf('check_for_updates')).toHaveLength(1);
    expect(screen.getByRole('button', { name: 'Check for Updates' }).hasAttribute('disabled')).toBe(false);
    if (failure) expect(console.error).toHaveBeenCalledWith('Update check failed:', failure);
  });

  it('shows Kill Switch and Custom DNS Servers as not available, whatever was stored, and saves nothing', async () => {
    mount(<SettingsScreen />, { preferences: { kill_switch_enabled: true, custom_dns: '9.9.9.9' } });
    await waitFor(() => expect(store().preferences.custom_dns).toBe('9.9.9.9'));
    fireEvent.click(screen.getByRole('tab', { name: 'Security' }));
    const killSwitch = screen.getByRole('switch', { name: 'Kill Switch' });
    const dns = screen.getByLabelText('Custom DNS Servers') as HTMLInputElement;
    expect(killSwitch.hasAttribute('disabled')).toBe(true);
    expect(killSwitch.getAttribute('aria-checked')).toBe('false');
    expect(dns.disabled).toBe(true);
    expect(dns.value).toBe('');
    expect(screen.getAllByText('Not available in this version')).toHaveLength(2);
    fireEvent.click(screen.getByText('Kill Switch'));
    fireEvent.change(dns, { target: { value: '1.1.1.1' } });
    await flush();
    expect(fake.callsOf('save_preferences')).toEqual([]);
  });

  it('saves the theme choice', async () => {
    mount(<SettingsScreen />);
    fireEvent.click(screen.getByRole('tab', { name: 'Appearance' }));
    fireEvent.change(screen.getByLabelText('Color Scheme'), { target: { value: 'light' } });
    expect(store().preferences.theme).toBe('light');
    await waitFor(() => expect(fake.state.preferences.theme).toBe('light'));
  });
});
