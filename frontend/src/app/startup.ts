import { listen, type Unlisten } from '../ipc/bridge';
import * as ipc from '../ipc/commands';
import type { ConnectionState } from '../ipc/types';
import { isConnectedState, isConnectingState, useAppStore } from '../store/appStore';
import {
  applyConnectionState,
  applyConnectionStatus,
  autoConnectOnLaunch,
  connectTo,
  loadRecentConnections,
} from '../store/connection';
import { announce, applyLaunchOnStartup, loadDesktopFeatures } from './desktop';
import { runUpdateCheck } from '../store/updateCheck';

export const TOKEN_REFRESH_INTERVAL_MS = 3_000_000;

/** Re-reads the core's connection state; the event only reports changes, so a reload would miss it. */
export async function syncConnectionState(): Promise<void> {
  try {
    const status = await ipc.getConnectionStatus();
    useAppStore.getState().setConnectionState(status.state);
    applyConnectionStatus(status);
  } catch (e) {
    console.error('Connection status refresh failed:', e);
  }
}

export async function signOutAfterForcedLogout(): Promise<void> {
  console.warn('Session expired — logging out');
  try {
    await ipc.logout();
  } catch {
    // The page signs out whatever the core says.
  }
  useAppStore.getState().setUser(null);
  void applyConnectionState('disconnected');
}

async function connectFromTray(): Promise<void> {
  const { user, connectionState, selectedServerId } = useAppStore.getState();
  if (!user || isConnectedState(connectionState) || isConnectingState(connectionState)) return;
  try {
    await connectTo(selectedServerId);
  } catch (e) {
    console.error('Tray connect failed:', e);
  }
}

async function disconnectFromTray(): Promise<void> {
  try {
    await ipc.disconnect();
  } catch (e) {
    console.error('Tray disconnect failed:', e);
    await syncConnectionState();
  }
}

/** Resolves true when a stored sign-in came back. */
async function restoreSession(): Promise<boolean> {
  const store = useAppStore.getState();
  let restored = false;
  try {
    const profile = await ipc.getAuthState();
    if (profile) store.setUser(profile);
    restored = !!profile;
  } catch (e) {
    console.error('Auth restore failed:', e);
  }
  store.setAuthLoading(false);
  return restored;
}

function onConnectionState(state: ConnectionState): void {
  const previous = useAppStore.getState().connectionState;
  void applyConnectionState(state).then(() => announce(previous, state));
}

async function loadStartupPreferences(): Promise<void> {
  try {
    useAppStore.getState().setPreferences(await ipc.loadPreferences());
  } catch (e) {
    console.error('Failed to load preferences on startup:', e);
  }
}

function checkUpdatesInBackground(): void {
  void runUpdateCheck().then((info) => {
    if (info?.update_available) console.log('Update available: v' + info.latest_version);
  });
}

async function registerRootListeners(): Promise<Unlisten[]> {
  const offs: Unlisten[] = [];
  offs.push(
    await listen<ConnectionState>('connection-state-changed', onConnectionState),
  );
  offs.push(await listen('tray-connect', () => void connectFromTray()));
  offs.push(await listen('tray-disconnect', () => void disconnectFromTray()));
  offs.push(await listen('force-logout', () => void signOutAfterForcedLogout()));
  return offs;
}

function startTokenRefresh(): () => void {
  const timer = window.setInterval(() => {
    if (!useAppStore.getState().user) return;
    ipc.refreshAuthToken().catch((e) => console.warn('Proactive token refresh failed:', e));
  }, TOKEN_REFRESH_INTERVAL_MS);
  return () => window.clearInterval(timer);
}

/** The root's start-up sequence; resolves with the teardown for its listeners and timer. */
export async function runStartup(isCancelled: () => boolean): Promise<() => void> {
  const stopRefresh = startTokenRefresh();
  const restored = await restoreSession();
  await loadStartupPreferences();
  checkUpdatesInBackground();
  void loadDesktopFeatures().then(() => applyLaunchOnStartup(useAppStore.getState().preferences.launch_on_startup === true));
  let offs: Unlisten[] = [];
  try {
    offs = await registerRootListeners();
  } catch (e) {
    console.error('Event registration failed:', e);
  }
  // Read after the listener is in place so no change falls between the read and the registration.
  await syncConnectionState();
  if (restored) {
    await loadRecentConnections();
    if (!isCancelled()) void autoConnectOnLaunch();
  }
  const stopResync = useAppStore.subscribe((now, before) => {
    if (now.user && !before.user) {
      void syncConnectionState();
      void loadRecentConnections();
    }
  });
  const teardown = () => {
    stopRefresh();
    stopResync();
    offs.forEach((off) => off());
  };
  if (isCancelled()) teardown();
  return teardown;
}
