import { create } from 'zustand';
import type { DesktopFeatures } from '../ipc/bridge';
import type {
  AdblockStatsSnapshot,
  AdblockStatus,
  ConnectionInfo,
  ConnectionState,
  ConnectionStats,
  DownloadProgress,
  Preferences,
  RecentConnection,
  RelayServer,
  ServerLatency,
  UpdateInfo,
  UserLocation,
  UserProfile,
} from '../ipc/types';

export const DEFAULT_PREFERENCES: Preferences = {
  auto_connect_on_launch: false,
  launch_on_startup: false,
  kill_switch_enabled: false,
  notifications_enabled: true,
  custom_dns: null,
  minimize_to_tray_on_close: true,
  bonding_mode: 'Speed',
  adblock_enabled: false,
  adblock_filter_level: 'Standard',
  theme: 'system',
};

/** Where the latest update check stands; idle until one starts. */
export type UpdateCheckState = 'idle' | 'checking' | 'failed' | 'done';

interface Values {
  user: UserProfile | null;
  authLoading: boolean;
  servers: RelayServer[];
  selectedServerId: string | null;
  connectionState: ConnectionState;
  connectionInfo: ConnectionInfo | null;
  connectionStats: ConnectionStats | null;
  userLocation: UserLocation | null;
  serverLatencies: ServerLatency[];
  favorites: string[];
  recentConnections: RecentConnection[];
  preferences: Preferences;
  adblockStatus: AdblockStatus | null;
  adblockStats: AdblockStatsSnapshot | null;
  adblockWhitelist: string[];
  updateInfo: UpdateInfo | null;
  updateCheck: UpdateCheckState;
  updateDownloading: boolean;
  updateProgress: DownloadProgress | null;
  updateDownloadedPath: string | null;
  updateDismissed: boolean;
  // What the desktop offers (notifications, autostart); null until the shell has answered.
  desktopFeatures: DesktopFeatures | null;
}

type Setters = {
  [K in keyof Values as `set${Capitalize<K & string>}`]: (value: Values[K]) => void;
};

export type AppStore = Values & Setters;

export function initialValues(): Values {
  return {
    user: null,
    authLoading: true,
    servers: [],
    selectedServerId: null,
    connectionState: 'disconnected',
    connectionInfo: null,
    connectionStats: null,
    userLocation: null,
    serverLatencies: [],
    favorites: [],
    recentConnections: [],
    preferences: { ...DEFAULT_PREFERENCES },
    adblockStatus: null,
    adblockStats: null,
    adblockWhitelist: [],
    updateInfo: null,
    updateCheck: 'idle',
    updateDownloading: false,
    updateProgress: null,
    updateDownloadedPath: null,
    updateDismissed: false,
    desktopFeatures: null,
  };
}

export const useAppStore = create<AppStore>()((set) => {
  const values = initialValues();
  const setters = Object.fromEntries(
    Object.keys(values).map((key) => [
      `set${key[0].toUpperCase()}${key.slice(1)}`,
      (value: unknown) => set({ [key]: value } as Partial<Values>),
    ]),
  ) as Setters;
  return { ...values, ...setters };
});

/** Back to the state of a freshly loaded page (tests). */
export function resetAppStore(): void {
  useAppStore.setState(initialValues());
}

export const isConnectedState = (state: ConnectionState) => state === 'connected';
export const isConnectingState = (state: ConnectionState) => state === 'connecting' || state === 'reconnecting';

export const useIsConnected = () => useAppStore((s) => isConnectedState(s.connectionState));
export const useIsConnecting = () => useAppStore((s) => isConnectingState(s.connectionState));
