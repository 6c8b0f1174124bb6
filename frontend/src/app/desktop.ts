// The desktop side of three settings: the autostart entry, notifications, and what the desktop offers.
import { desktop } from '../ipc/bridge';
import type { ConnectionInfo, ConnectionState } from '../ipc/types';
import { isErrorState } from '../lib/serverFigures';
import { useAppStore } from '../store/appStore';

export interface Notice {
  summary: string;
  body: string;
}

const place = (info: ConnectionInfo | null) =>
  info ? `${info.entry_server.city}, ${info.entry_server.country_code}` : 'the best server';

/** What a change of the connection state tells the user, if anything. */
export function noticeFor(previous: ConnectionState, next: ConnectionState, info: ConnectionInfo | null): Notice | null {
  if (next === previous) return null;
  if (next === 'connected') return { summary: 'Connected', body: `Pellora is connected to ${place(info)}` };
  if (next === 'disconnected' && (previous === 'connected' || previous === 'disconnecting')) {
    return { summary: 'Disconnected', body: 'Pellora is disconnected' };
  }
  if (isErrorState(next)) return { summary: 'Connection error', body: next.error.message };
  return null;
}

export function announce(previous: ConnectionState, next: ConnectionState): void {
  const { preferences, desktopFeatures, connectionInfo } = useAppStore.getState();
  if (preferences.notifications_enabled !== true || !desktopFeatures?.notifications) return;
  const notice = noticeFor(previous, next, connectionInfo);
  if (notice) desktop.notify(notice.summary, notice.body);
}

export async function loadDesktopFeatures(): Promise<void> {
  try {
    useAppStore.getState().setDesktopFeatures(await desktop.features());
  } catch {
    useAppStore.getState().setDesktopFeatures({ notifications: false, launchOnStartup: false });
  }
}

/** Makes the autostart entry follow the switch; the entry is the desktop's, the switch is ours. */
export async function applyLaunchOnStartup(enabled: boolean): Promise<void> {
  if (!useAppStore.getState().desktopFeatures?.launchOnStartup) return;
  try {
    await desktop.setLaunchOnStartup(enabled);
  } catch (e) {
    console.error('Failed to update launch on startup:', e);
  }
}
