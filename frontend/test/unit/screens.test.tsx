import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { AuthGate } from '../../src/app/AuthGate';
import { resetAppStore, useAppStore } from '../../src/store/appStore';
import { createFakeBridge, WRONG_PASSWORD_ERROR, type FakeBridge } from '../fakeBridge.js';
import { quietConsole, renderApp } from './harness';

// The map needs real SVG layout and is exercised in chromium.
vi.mock('../../src/map/WorldMap', () => ({ WorldMap: () => null }));

const USER = { id: '9a000000-0000-4000-8000-000000000001', email: 'user@example.com' };
let fake: FakeBridge;

function start(options: Record<string, unknown> = {}) {
  fake = renderApp(options).fake;
}

const flush = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

async function startedAndSettled(options: Record<string, unknown> = {}) {
  start(options);
  await waitFor(() => expect(fake.listenerCount('force-logout')).toBe(1));
  await waitFor(() => expect(fake.commandsCalled()).toContain('get_connection_status'));
  await flush();
}

function typeCredentials(email: string, password: string) {
  fireEvent.change(screen.getByLabelText('Email address'), { target: { value: email } });
  fireEvent.change(screen.getByLabelText('Password'), { target: { value: password } });
}

const submitForm = () => fireEvent.submit(screen.getByLabelText('Email address').closest('form')!);

beforeEach(() => {
  resetAppStore();
  quietConsole();
});

describe('start-up', () => {
  it('shows the spinner, restores nothing, then the sign-in screen with the root listeners registered', async () => {
    start();
    expect(screen.getByRole('status', { name: 'Loading' })).toBeTruthy();
    await waitFor(() => expect(fake.listenerCount('force-logout')).toBe(1));
    expect(await screen.findByRole('heading', { name: 'Welcome back' })).toBeTruthy();
    await waitFor(() => expect(fake.commandsCalled()).toContain('get_connection_status'));
    expect(fake.commandsCalled().slice(0, 4)).toEqual(['get_auth_state', 'load_preferences', 'check_for_updates', 'get_connection_status']);
    for (const event of ['connection-state-changed', 'tray-connect', 'tray-disconnect', 'force-logout', 'oauth-callback']) {
      expect(fake.listenerCount(event), event).toBe(1);
    }
  });

  it('restores a stored sign-in and re-reads the connection state', async () => {
    const fakeState = { storedUser: USER };
    start(fakeState);
    fake.state.connection = 'connected';
    expect(await screen.findByText('Pellora')).toBeTruthy();
    await waitFor(() => expect(useAppStore.getState().connectionState).toBe('connected'));
    expect(useAppStore.getState().user).toEqual(USER);
    expect(screen.getByRole('button', { name: 'Minimize window' })).toBeTruthy();
  });

  it('keeps going when the restore and the preference load fail', async () => {
    fake = createFakeBridge();
    fake.fail('get_auth_state', 'Keychain error: locked');
    fake.fail('load_preferences', 'boom');
    window.__PELLORA_IPC__ = fake.bridge;
    render(
      <MemoryRouter>
        <AuthGate />
      </MemoryRouter>,
    );
    expect(await screen.findByRole('heading', { name: 'Welcome back' })).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith('Auth restore failed:', 'Keychain error: locked');
    expect(useAppStore.getState().preferences.bonding_mode).toBe('Speed');
  });

  it('takes the preferences and the update check into the store', async () => {
    const update = { update_available: true, latest_version: '0.2.0', download_url: '/u.deb', release_notes: '', file_name: 'u.deb', file_size: 10 };
    await startedAndSettled({ preferences: { theme: 'dark' }, updateInfo: update });
    expect(useAppStore.getState().preferences.theme).toBe('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(useAppStore.getState().updateInfo).toEqual(update);
    expect(useAppStore.getState().updateCheck).toBe('done');
    expect(console.log).toHaveBeenCalledWith('Update available: v0.2.0');
  });

  it('records a start-up update check as running, then as failed', async () => {
    start({ storedUser: USER });
    fake.gate('check_for_updates');  // asked only once the sign-in has been restored
    fake.fail('check_for_updates', 'Network error checking for updates: Resolving timed out after 15000 milliseconds');
    await waitFor(() => expect(fake.pending('check_for_updates')).toHaveLength(1));
    expect(useAppStore.getState().updateCheck).toBe('checking');
    fake.ungate('check_for_updates');
    await waitFor(() => expect(useAppStore.getState().updateCheck).toBe('failed'));
    expect(useAppStore.getState().updateInfo).toBeNull();
    expect(console.error).toHaveBeenCalledWith(
      'Update check failed:',
      'Network error checking for updates: Resolving timed out after 15000 milliseconds',
    );
  });
});

describe('sign-in screen', () => {
  it('signs in with the text exactly as typed', async () => {
    await startedAndSettled({ accounts: { 'user@example.com': ' correct horse ' } });
    typeCredentials('user@example.com', ' correct horse ');
    submitForm();
    await screen.findByRole('button', { name: 'Minimize window' });
    expect(fake.callsOf('login')).toEqual([{ email: 'user@example.com', password: ' correct horse ' }]);
  });

  it('shows the core message of a rejected password and stays usable', async () => {
    await startedAndSettled();
    typeCredentials('user@example.com', 'wrong-pass');
    submitForm();
    expect((await screen.findByRole('alert')).textContent).toBe(WRONG_PASSWORD_ERROR);
    expect(screen.getByRole('button', { name: /Sign In/ }).hasAttribute('disabled')).toBe(false);
  });

  it('is busy while the sign-in runs', async () => {
    await startedAndSettled();
    fake.gate('login');
    typeCredentials('user@example.com', 'correct-horse');
    submitForm();
    const button = await screen.findByRole('button', { name: 'Please wait...' });
    expect(button.hasAttribute('disabled')).toBe(true);
    expect(button.getAttribute('aria-busy')).toBe('true');
    expect(screen.getByRole('button', { name: 'Continue with Apple' }).hasAttribute('disabled')).toBe(true);
    expect(screen.getByRole('button', { name: 'Continue with Google' }).hasAttribute('disabled')).toBe(true);
    fake.ungate('login');
    await screen.findByRole('button', { name: 'Minimize window' });
  });

  it('switches to sign-up keeping the typed values and clearing the error', async () => {
    await startedAndSettled();
    typeCredentials('new@example.com', 'wrong-pass');
    submitForm();
    await screen.findByRole('alert');
    fireEvent.click(screen.getByRole('button', { name: 'Sign up now' }));
    expect(screen.getByRole('heading', { name: 'Create account' })).toBeTruthy();
    expect(screen.getByText('Start securing your digital footprint today.')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    expect((screen.getByLabelText('Email address') as HTMLInputElement).value).toBe('new@example.com');
    expect(screen.getByText('Already have an account?')).toBeTruthy();
    submitForm();
    await screen.findByRole('button', { name: 'Minimize window' });
    expect(fake.callsOf('signup')).toEqual([{ email: 'new@example.com', password: 'wrong-pass' }]);
  });

  it('toggles the password visibility', async () => {
    await startedAndSettled();
    const input = screen.getByLabelText('Password') as HTMLInputElement;
    fireEvent.click(screen.getByRole('button', { name: 'Show password' }));
    expect(input.type).toBe('text');
    fireEvent.click(screen.getByRole('button', { name: 'Hide password' }));
    expect(input.type).toBe('password');
  });

  it('waits for the browser and cancels without a command', async () => {
    await startedAndSettled();
    fireEvent.click(screen.getByRole('button', { name: 'Continue with Apple' }));
    const waiting = await screen.findByRole('button', { name: 'Waiting for browser...' });
    expect(fake.callsOf('start_oauth_flow')).toEqual([{ provider: 'apple' }]);
    expect(waiting.getAttribute('type')).toBe('button');
    expect(waiting.hasAttribute('disabled')).toBe(false);
    expect(screen.getByRole('button', { name: 'Cancel Login' })).toBeTruthy();
    const before = fake.calls.length;
    fireEvent.click(waiting);
    expect(screen.getByRole('button', { name: /Sign In/ })).toBeTruthy();
    expect(fake.calls.length).toBe(before);
  });

  it('returns to the idle form with the message when the browser cannot be opened', async () => {
    await startedAndSettled();
    fake.fail('start_oauth_flow', 'Failed to open browser: no handler');
    fireEvent.click(screen.getByRole('button', { name: 'Continue with Google' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to open browser: no handler');
    expect(screen.getByRole('button', { name: /Sign In/ })).toBeTruthy();
  });

  it('completes a deep link even after Cancel Login', async () => {
    await startedAndSettled();
    fireEvent.click(screen.getByRole('button', { name: 'Continue with Google' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Cancel Login' }));
    act(() => fake.emit('oauth-callback', 'pellora://auth/callback?code=abc-123'));
    await screen.findByRole('button', { name: 'Minimize window' });
    expect(fake.callsOf('finish_oauth_flow')).toEqual([{ authCode: 'abc-123' }]);
    expect(console.log).toHaveBeenCalledWith('Deep link payload received:', 'pellora://auth/callback?code=abc-123');
  });

  it.each([
    ['a link without code', 'pellora://auth/callback', 'No authorization code received from provider'],
    ['a payload that is no URL', 'garbage', 'No authorization code received from provider'],
    ['a refused code', 'pellora://auth/callback?code=expired-code', 'Authentication failed: PKCE exchange failed (400): invalid grant'],
  ])('shows an error for %s and leaves the form idle', async (_name, payload, text) => {
    await startedAndSettled();
    act(() => fake.emit('oauth-callback', payload));
    expect((await screen.findByRole('alert')).textContent).toBe(text);
    expect(screen.getByRole('button', { name: /Sign In/ }).hasAttribute('disabled')).toBe(false);
  });

  it('drops its deep-link listener once signed in', async () => {
    await startedAndSettled();
    typeCredentials('user@example.com', 'correct-horse');
    submitForm();
    await screen.findByRole('button', { name: 'Minimize window' });
    expect(fake.listenerCount('oauth-callback')).toBe(0);
  });
});

describe('root events', () => {
  it('answers force-logout with logout and the sign-in screen, also when already signed out', async () => {
    await startedAndSettled({ storedUser: USER });
    await screen.findByRole('button', { name: 'Minimize window' });
    act(() => fake.emit('force-logout'));
    expect(await screen.findByRole('heading', { name: 'Welcome back' })).toBeTruthy();
    expect(console.warn).toHaveBeenCalledWith('Session expired — logging out');
    act(() => fake.emit('force-logout'));
    await waitFor(() => expect(fake.callsOf('logout')).toHaveLength(2));
    expect(screen.getByRole('heading', { name: 'Welcome back' })).toBeTruthy();
  });

  it('connects from the tray with the selected server only when signed in and idle', async () => {
    await startedAndSettled();
    act(() => fake.emit('tray-connect'));
    await flush();
    expect(fake.callsOf('connect')).toEqual([]);

    fake.state.user = USER;
    act(() => {
      useAppStore.getState().setUser(USER);
      useAppStore.getState().setSelectedServerId(fake.state.servers[1].id);
    });
    act(() => fake.emit('tray-connect'));
    await waitFor(() => expect(useAppStore.getState().connectionState).toBe('connected'));
    expect(fake.callsOf('connect')).toEqual([{ entryServerId: fake.state.servers[1].id, exitServerId: null }]);

    act(() => fake.emit('tray-connect'));
    await flush();
    expect(fake.callsOf('connect')).toHaveLength(1);
  });

  it('re-reads the state after a failed tray disconnect', async () => {
    await startedAndSettled({ storedUser: USER });
    act(() => fake.emit('tray-disconnect'));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Tray disconnect failed:', 'Not connected'));
    await waitFor(() => expect(useAppStore.getState().connectionState).toBe('disconnected'));
    expect(fake.commandsCalled().filter((c) => c === 'get_connection_status').length).toBeGreaterThanOrEqual(2);
  });
});

describe('update banner', () => {
  const update = (size: number) => ({
    update_available: true,
    latest_version: '0.2.0',
    download_url: '/downloads/pellora_0.2.0_amd64.deb',
    release_notes: 'notes',
    file_name: 'pellora_0.2.0_amd64.deb',
    file_size: size,
  });

  it.each([
    ['a known size', 4000, 4000],
    ['an unknown size', 4000, 0],
  ])('downloads with %s and offers Install & Restart', async (_name, size, total) => {
    await startedAndSettled({ storedUser: USER, updateInfo: update(size), downloadTotal: total });
    expect(await screen.findByText('v0.2.0')).toBeTruthy();
    fake.gate('download_update');
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    const busy = await screen.findByRole('button', { name: 'Downloading...' });
    expect(busy.hasAttribute('disabled')).toBe(true);
    expect(screen.getByText('0%')).toBeTruthy();
    fake.ungate('download_update');
    fireEvent.click(await screen.findByRole('button', { name: 'Install & Restart' }));
    await waitFor(() => expect(fake.callsOf('install_update')).toEqual([{ filePath: '/var/cache/pellora-updates/pellora_0.2.0_amd64.deb' }]));
    expect(fake.callsOf('download_update')).toEqual([{ downloadUrl: '/downloads/pellora_0.2.0_amd64.deb', fileName: 'pellora_0.2.0_amd64.deb' }]);
    expect(useAppStore.getState().updateProgress?.percent).toBe(total ? 100 : 0);
    expect(fake.listenerCount('update-download-progress')).toBe(0);
  });

  it('shows download and install failures behind their prefixes', async () => {
    await startedAndSettled({ storedUser: USER, updateInfo: update(10), downloadError: 'Download server returned status 404' });
    fireEvent.click(await screen.findByRole('button', { name: 'Download' }));
    expect(await screen.findByText('Download failed: Download server returned status 404')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Download' }).hasAttribute('disabled')).toBe(false);
  });

  it('stays hidden after dismissal', async () => {
    await startedAndSettled({ storedUser: USER, updateInfo: update(10) });
    fireEvent.click(await screen.findByTitle('Dismiss'));
    expect(screen.queryByText('Update Available')).toBeNull();
    act(() => useAppStore.getState().setUpdateInfo(update(20)));
    expect(screen.queryByText('Update Available')).toBeNull();
  });
});

describe('window frame', () => {
  it('expands the sidebar and signs out from the profile box', async () => {
    await startedAndSettled({ storedUser: USER });
    const dashboard = await screen.findByTitle('Dashboard');
    expect(dashboard.getAttribute('aria-current')).toBe('page');
    expect(screen.queryByText('user@example.com')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Expand sidebar' }));
    expect(screen.getByText('user@example.com')).toBeTruthy();
    expect(document.querySelector('.sidebar-status-idle')?.textContent).toBe('Disconnected');
    expect(screen.getByRole('button', { name: 'Collapse sidebar' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Sign Out' }));
    expect(await screen.findByRole('heading', { name: 'Welcome back' })).toBeTruthy();
  });

  it('keeps the user signed in when logout fails', async () => {
    await startedAndSettled({ storedUser: USER });
    fake.fail('logout', 'Keychain error: locked');
    fireEvent.click(await screen.findByRole('button', { name: 'Expand sidebar' }));
    fireEvent.click(screen.getByRole('button', { name: 'Sign Out' }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Logout failed:', 'Keychain error: locked'));
    expect(useAppStore.getState().user).toEqual(USER);
  });

  it('switches the maximise button after a resize', async () => {
    await startedAndSettled({ storedUser: USER });
    fireEvent.click(await screen.findByRole('button', { name: 'Maximize window' }));
    expect(fake.windowOps).toContain('maximize');
    act(() => void window.dispatchEvent(new Event('resize')));
    const restore = await screen.findByRole('button', { name: 'Restore down window' });
    expect(restore.getAttribute('title')).toBe('Restore Down');
    fireEvent.click(restore);
    expect(fake.windowOps.slice(-1)).toEqual(['unmaximize']);
  });

  it.each([
    [true, 'hide'],
    [false, 'close'],
  ])('with "Minimize to tray" %s the close control asks the window to %s', async (minimize, op) => {
    await startedAndSettled({ storedUser: USER, preferences: { minimize_to_tray_on_close: minimize } });
    fireEvent.click(await screen.findByRole('button', { name: 'Close window' }));
    expect(fake.windowOps.slice(-1)).toEqual([op]);
  });

  it.each([
    [{ id: USER.id, email: '' }, 'U', 'Guest User'],
    [{ id: USER.id, email: 'zoe@example.com' }, 'Z', 'zoe@example.com'],
  ])('shows the avatar letter for %j', async (user, letter, name) => {
    await startedAndSettled({ storedUser: user });
    fireEvent.click(await screen.findByRole('button', { name: 'Expand sidebar' }));
    expect(screen.getByText(letter)).toBeTruthy();
    expect(screen.getByText(name)).toBeTruthy();
  });
});
