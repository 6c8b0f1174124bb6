// The connection as the page knows it: the details and counters of the live connection, the recent
// connections, the connect requests of the dashboard, the tray and the start-up.
import * as ipc from '../ipc/commands';
import type { ConnectionInfo, ConnectionState, ConnectionStatus, RecentConnection, ServerSummary } from '../ipc/types';
import { createSerialQueue } from '../lib/serialQueue';
import { isConnectedState, useAppStore } from './appStore';

export const MAX_RECENTS = 10;
const NIL_UUID = '00000000-0000-0000-0000-000000000000';

const recentSaves = createSerialQueue();

/** The relay the live connection entered by, when the core named one. */
export function relayInUse(state: ConnectionState, info: ConnectionInfo | null): ServerSummary | undefined {
  if (!isConnectedState(state) || !info || info.entry_server.id === NIL_UUID) return undefined;
  return info.entry_server;
}

/** The details and counters of a status answer; both are null unless connected. */
export function applyConnectionStatus(status: ConnectionStatus): void {
  const store = useAppStore.getState();
  store.setConnectionInfo(status.info);
  store.setConnectionStats(status.stats);
}

/** Newest first, one entry per server, at most MAX_RECENTS. */
export function withRecent(recents: RecentConnection[], info: ConnectionInfo, now: Date): RecentConnection[] {
  const server = info.entry_server;
  const entry = { server_id: server.id, city: server.city, country_code: server.country_code, connected_at: now.toISOString() };
  return [entry, ...recents.filter((r) => r.server_id.toLowerCase() !== server.id.toLowerCase())].slice(0, MAX_RECENTS);
}

function rememberConnection(info: ConnectionInfo): Promise<void> {
  // A backend that names no entry server leaves nothing to connect to again.
  if (info.entry_server.id === NIL_UUID) return Promise.resolve();
  const recents = withRecent(useAppStore.getState().recentConnections, info, new Date());
  useAppStore.getState().setRecentConnections(recents);
  return recentSaves(() => ipc.saveRecents(recents)).then(
    () => undefined,
    (e) => console.error('Failed to save recent connections:', e),
  );
}

/** Connects; on success the details are in the store and the server heads the recent list. */
/** A status polled while the state travels by events: only a live connection's figures are taken. */
export function applyPolledStatus(status: ConnectionStatus): void {
  if (isConnectedState(status.state) && status.info) applyConnectionStatus(status);
}

export async function connectTo(serverId: string | null): Promise<ConnectionInfo> {
  const info = await ipc.connect(serverId);
  useAppStore.getState().setConnectionInfo(info);
  void rememberConnection(info);
  return info;
}

export async function loadRecentConnections(): Promise<void> {
  try {
    useAppStore.getState().setRecentConnections(await ipc.loadRecents());
  } catch {
    // The list stays as it was.
  }
}

/** A state from the core: details that no longer hold are dropped, a new connection's are fetched. */
export async function applyConnectionState(state: ConnectionState): Promise<void> {
  const store = useAppStore.getState();
  store.setConnectionState(state);
  if (!isConnectedState(state)) {
    store.setConnectionInfo(null);
    store.setConnectionStats(null);
    return;
  }
  if (store.connectionInfo) return;
  try {
    applyConnectionStatus(await ipc.getConnectionStatus());
  } catch {
    // The connect answer brings the details as well.
  }
}

/** With the switch on, connects once the stored sign-in is back: to the last server, else Auto. */
export async function autoConnectOnLaunch(): Promise<void> {
  const { user, preferences, connectionState, recentConnections } = useAppStore.getState();
  if (!user || preferences.auto_connect_on_launch !== true) return;
  if (connectionState !== 'disconnected' && typeof connectionState === 'string') return;
  const last = recentConnections[0]?.server_id ?? null;
  if (last) useAppStore.getState().setSelectedServerId(last);
  try {
    await connectTo(last);
  } catch (e) {
    console.error('Auto-connect failed:', e);
  }
}
