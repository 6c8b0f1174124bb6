// Store changes that also reach the core. Each file has its own serial queue.
import * as ipc from '../ipc/commands';
import type { Preferences } from '../ipc/types';
import { createSerialQueue } from '../lib/serialQueue';
import { toggledFavorites } from '../lib/serverList';
import { useAppStore } from './appStore';
import { applyConnectionState } from './connection';

const preferenceSaves = createSerialQueue();
const favoriteSaves = createSerialQueue();

/** Applies one preference at once and stores the whole object; resolves when it is stored. */
export function savePreference<K extends keyof Preferences>(key: K, value: Preferences[K]): Promise<void> {
  const prefs = { ...useAppStore.getState().preferences, [key]: value };
  useAppStore.getState().setPreferences(prefs);
  return preferenceSaves(() => ipc.savePreferences(prefs)).then(
    () => undefined,
    (e) => console.error('Failed to save preferences:', e),
  );
}

export function toggleFavorite(id: string): Promise<void> {
  const favorites = toggledFavorites(useAppStore.getState().favorites, id);
  useAppStore.getState().setFavorites(favorites);
  return favoriteSaves(() => ipc.saveFavorites(favorites)).then(
    () => undefined,
    (e) => console.error('Failed to save favorites:', e),
  );
}

/** Reloads status, statistics and whitelist together; nothing changes unless all three arrive. */
export async function refreshAdblock(): Promise<void> {
  try {
    const [status, stats, whitelist] = await Promise.all([
      ipc.getAdblockStatus(),
      ipc.getAdblockStats(),
      ipc.getAdblockWhitelist(),
    ]);
    const store = useAppStore.getState();
    store.setAdblockStatus(status);
    store.setAdblockStats(stats);
    store.setAdblockWhitelist(whitelist);
  } catch {
    // The screen keeps what it had.
  }
}

export async function signOut(): Promise<void> {
  try {
    await ipc.logout();
    useAppStore.getState().setUser(null);
    void applyConnectionState('disconnected');
  } catch (e) {
    console.error('Logout failed:', e);
  }
}
