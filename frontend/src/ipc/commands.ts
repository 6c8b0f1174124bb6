// One wrapper per core command, argument keys exactly as the core reads them.
import { invoke } from './bridge';
import type {
  AdblockStatsSnapshot,
  AdblockStatus,
  ChannelStatus,
  ConnectionInfo,
  ConnectionStatus,
  LocalInterface,
  Preferences,
  RecentConnection,
  RelayServer,
  ServerLatency,
  UpdateInfo,
  UserLocation,
  UserProfile,
} from './types';

export const login = (email: string, password: string) => invoke<UserProfile>('login', { email, password });
export const signup = (email: string, password: string) => invoke<UserProfile>('signup', { email, password });
export const logout = () => invoke<null>('logout');
export const getAuthState = () => invoke<UserProfile | null>('get_auth_state');
export const refreshAuthToken = () => invoke<null>('refresh_auth_token');
export const startOAuthFlow = (provider: string) => invoke<null>('start_oauth_flow', { provider });
export const finishOAuthFlow = (authCode: string) => invoke<UserProfile>('finish_oauth_flow', { authCode });

export const fetchServers = () => invoke<RelayServer[]>('fetch_servers');
export const getRecommendedServer = () => invoke<RelayServer | null>('get_recommended_server');
export const getUserLocation = () => invoke<UserLocation>('get_user_location');
export const pingServers = () => invoke<ServerLatency[]>('ping_servers');

export const connect = (entryServerId: string | null) =>
  invoke<ConnectionInfo>('connect', { entryServerId, exitServerId: null });
export const disconnect = () => invoke<null>('disconnect');
export const getConnectionStatus = () => invoke<ConnectionStatus>('get_connection_status');

export const getBondingStatus = () => invoke<ChannelStatus[]>('get_bonding_status');
export const toggleChannelEnabled = (channelId: number, enabled: boolean) =>
  invoke<null>('toggle_channel_enabled', { channelId, enabled });
export const setBondingMode = (mode: string) => invoke<null>('set_bonding_mode', { mode });
export const getLocalInterfaces = () => invoke<LocalInterface[]>('get_local_interfaces');

export const loadPreferences = () => invoke<Preferences>('load_preferences');
export const savePreferences = (prefs: Preferences) => invoke<null>('save_preferences', { prefs });
export const loadFavorites = () => invoke<string[]>('load_favorites');
export const saveFavorites = (serverIds: string[]) => invoke<null>('save_favorites', { serverIds });
export const loadRecents = () => invoke<RecentConnection[]>('load_recents');
export const saveRecents = (recents: RecentConnection[]) => invoke<null>('save_recents', { recents });

export const checkForUpdates = () => invoke<UpdateInfo>('check_for_updates');
export const downloadUpdate = (downloadUrl: string, fileName: string) =>
  invoke<string>('download_update', { downloadUrl, fileName });
export const installUpdate = (filePath: string) => invoke<null>('install_update', { filePath });

export const enableAdblock = () => invoke<null>('enable_adblock');
export const disableAdblock = () => invoke<null>('disable_adblock');
export const getAdblockStatus = () => invoke<AdblockStatus>('get_adblock_status');
export const getAdblockStats = () => invoke<AdblockStatsSnapshot>('get_adblock_stats');
export const resetAdblockStats = () => invoke<null>('reset_adblock_stats');
export const installAdblockCa = () => invoke<string>('install_adblock_ca');
export const getAdblockCaPath = () => invoke<string>('get_adblock_ca_path');
export const updateAdblockFilters = () => invoke<number>('update_adblock_filters');
export const getAdblockWhitelist = () => invoke<string[]>('get_adblock_whitelist');
export const addAdblockWhitelist = (domain: string) => invoke<null>('add_adblock_whitelist', { domain });
export const removeAdblockWhitelist = (domain: string) => invoke<null>('remove_adblock_whitelist', { domain });
export const getAdblockFilterLevel = () => invoke<string>('get_adblock_filter_level');
export const setAdblockFilterLevel = (level: string) => invoke<null>('set_adblock_filter_level', { level });
export const getAdblockDebugLogging = () => invoke<boolean>('get_adblock_debug_logging');
export const setAdblockDebugLogging = (enabled: boolean) => invoke<null>('set_adblock_debug_logging', { enabled });
