// A stand-in for the native core with its strictness: the command table, the dispatcher's rejection
// texts, stateful sign-in and connection, and controls for tests. Shared by Vitest (imported) and the
// browser tests (inlined as an init script), so it imports nothing and exports only top-level names.

export const HOSTILE_NAME = '<img src=x onerror="window.__xss=1">';
export const HOSTILE_CITY = '<script>window.__xss=2</script>Berlin';
// The core's text for a refused password: the backend's answer as it came, JSON and all.
export const WRONG_PASSWORD_ERROR =
  'Authentication failed: Login failed (400 Bad Request): {"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"}';

const PREFERENCE_DEFAULTS = {
  auto_connect_on_launch: false,
  launch_on_startup: false,
  kill_switch_enabled: false,
  notifications_enabled: true,
  custom_dns: null,
  minimize_to_tray_on_close: true,
  bonding_mode: 'None',
  theme: 'system',
};

// Argument specs in declared order: [key, type]; a trailing '?' marks an optional argument.
export const COMMAND_TABLE = {
  login: [['email', 'string'], ['password', 'string']],
  signup: [['email', 'string'], ['password', 'string']],
  get_auth_state: [],
  refresh_auth_token: [],
  start_oauth_flow: [['provider', 'string']],
  finish_oauth_flow: [['authCode', 'string']],
  logout: [],
  fetch_servers: [],
  get_recommended_server: [],
  get_user_location: [],
  ping_servers: [],
  connect: [['entryServerId', 'uuid?'], ['exitServerId', 'uuid?']],
  disconnect: [],
  get_connection_status: [],
  get_bonding_status: [],
  toggle_channel_enabled: [['channelId', 'u16'], ['enabled', 'boolean']],
  set_bonding_mode: [['mode', 'string']],
  get_local_interfaces: [],
  load_preferences: [],
  save_preferences: [['prefs', 'prefs']],
  load_favorites: [],
  save_favorites: [['serverIds', 'uuid[]']],
  load_recents: [],
  save_recents: [['recents', 'recents']],
  check_for_updates: [],
  download_update: [['downloadUrl', 'string'], ['fileName', 'string']],
  install_update: [['filePath', 'string']],
  enable_adblock: [],
  disable_adblock: [],
  get_adblock_status: [],
  get_adblock_whitelist: [],
  add_adblock_whitelist: [['domain', 'string']],
  remove_adblock_whitelist: [['domain', 'string']],
  update_adblock_filters: [],
  get_adblock_filter_level: [],
  set_adblock_filter_level: [['level', 'string']],
  get_adblock_stats: [],
  reset_adblock_stats: [],
  get_adblock_debug_logging: [],
  set_adblock_debug_logging: [['enabled', 'boolean']],
  install_adblock_ca: [],
  get_adblock_ca_path: [],
};

// The core's built-in update site and its download directory under the system's temporary one.
const UPDATE_SITE = 'https://update.pellora.app';
const UPDATE_DIRECTORY = '/var/cache/pellora-updates';
const resolveDownloadUrl = (url) => (url.startsWith('/') ? UPDATE_SITE + url : url);
// As the core stores whitelist entries: LDH labels, an international name as its ASCII form; null
// for anything else.
function whitelistHost(text) {
  let host = text;
  if (/[^\x00-\x7f]/.test(text)) {
    try {
      host = new URL(`http://${text}/`).hostname;
    } catch {
      return null;
    }
  }
  if (host.length === 0 || host.length > 253) return null;
  const label = /^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$/;
  return host.split('.').every((part) => label.test(part)) ? host : null;
}

const UUID_FORMS = [
  /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i,
  /^[0-9a-f]{32}$/i,
  /^\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}$/i,
  /^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i,
];
const isUuid = (text) => typeof text === 'string' && UUID_FORMS.some((form) => form.test(text));

function jsonKind(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'sequence';
  if (typeof value === 'number') return Number.isInteger(value) ? `integer \`${value}\`` : `floating point \`${value}\``;
  if (typeof value === 'string') return `string ${JSON.stringify(value)}`;
  if (typeof value === 'boolean') return `boolean \`${value}\``;
  return 'map';
}

/** The decoding error of one argument, or null when it decodes. */
function argumentError(type, value) {
  const invalid = (expected) => `invalid type: ${jsonKind(value)}, expected ${expected}`;
  switch (type) {
    case 'string':
      return typeof value === 'string' ? null : invalid('a string');
    case 'boolean':
      return typeof value === 'boolean' ? null : invalid('a boolean');
    case 'uuid?':
      if (value === null || value === undefined) return null;
      if (typeof value !== 'string') return invalid('a UUID string');
      return isUuid(value) ? null : `UUID parsing failed: invalid UUID text ${JSON.stringify(value)}`;
    case 'u16':
      if (typeof value !== 'number' || !Number.isInteger(value)) return invalid('u16');
      return value >= 0 && value <= 65535 ? null : `invalid value: integer \`${value}\`, expected u16`;
    case 'uuid[]':
      if (!Array.isArray(value)) return invalid('a sequence');
      for (const item of value) {
        if (typeof item !== 'string') return invalid('a UUID string');
        if (!isUuid(item)) return `UUID parsing failed: invalid UUID text ${JSON.stringify(item)}`;
      }
      return null;
    case 'prefs': {
      if (value === null || typeof value !== 'object' || Array.isArray(value)) return invalid('struct AppPreferences');
      for (const [key, fallback] of Object.entries(PREFERENCE_DEFAULTS)) {
        if (!(key in value)) continue;
        const v = value[key];
        if (key === 'custom_dns' ? v !== null && typeof v !== 'string' : typeof v !== typeof fallback) {
          return `invalid type: ${jsonKind(v)}, expected ${typeof fallback === 'boolean' ? 'a boolean' : 'a string'}`;
        }
      }
      return null;
    }
    case 'recents': {
      if (!Array.isArray(value)) return invalid('a sequence');
      for (const entry of value) {
        for (const key of ['server_id', 'city', 'country_code', 'connected_at']) {
          if (!(key in entry)) return `missing field \`${key}\``;
        }
        if (!isUuid(entry.server_id)) return `UUID parsing failed: invalid UUID text ${JSON.stringify(entry.server_id)}`;
      }
      return null;
    }
    default:
      return `unknown argument type ${type}`;
  }
}

/** The dispatcher's rejection for a request, or null when it reaches the command body. */
export function rejectionFor(cmd, args) {
  const spec = Object.prototype.hasOwnProperty.call(COMMAND_TABLE, cmd) ? COMMAND_TABLE[cmd] : undefined;
  if (!spec) return `Command ${cmd} not found`;
  const given = args !== null && typeof args === 'object' && !Array.isArray(args) ? args : {};
  for (const [key, type] of spec) {
    const optional = type.endsWith('?');
    if (!(key in given) && !optional) {
      return `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;
    }
    const problem = argumentError(type, given[key]);
    if (problem) return `invalid args \`${key}\` for command \`${cmd}\`: ${problem}`;
  }
  return null;
}

export const SERVER_IDS = {
  frankfurt: '0b7f5a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b',
  amsterdam: '1c8e6b4f-2d3e-4f60-9bac-1d2e3f4a5b6c',
  newYork: '2d9f7c50-3e4f-4071-acbd-2e3f4a5b6c7d',
  tokyo: '3ea08d61-4f50-4182-bdce-3f4a5b6c7d8e',
  hostile: '4fb19e72-5061-4293-cedf-4a5b6c7d8e9f',
  saoPaulo: '50c2af83-6172-43a4-8fe0-5b6c7d8e9fa0',
};

export function defaultServers() {
  const row = (id, hostname, region, city, country_code, current, max, status, latitude, longitude, n) => ({
    id,
    hostname,
    region,
    city,
    country_code,
    public_ip: `203.0.113.${n}`,
    wireguard_port: 51820,
    quic_port: 443,
    current_clients: current,
    max_clients: max,
    status,
    latitude,
    longitude,
  });
  return [
    row(SERVER_IDS.frankfurt, 'de-fra-01', 'europe', 'Frankfurt', 'DE', 20, 100, 'online', 50.11, 8.68, 10),
    row(SERVER_IDS.amsterdam, 'nl-ams-01', 'europe', 'Amsterdam', 'NL', 60, 100, 'online', 52.37, 4.9, 11),
    row(SERVER_IDS.newYork, 'us-nyc-01', 'north_america', 'New York', 'US', 85, 100, 'degraded', 40.71, -74.0, 12),
    row(SERVER_IDS.tokyo, 'jp-tyo-01', 'asia', 'Tokyo', 'JP', 5, 0, 'maintenance', 35.68, 139.69, 13),
    row(SERVER_IDS.hostile, HOSTILE_NAME, 'europe', HOSTILE_CITY, 'DE', 1, 50, 'online', 52.52, 13.4, 14),
    row(SERVER_IDS.saoPaulo, 'br-sao-01', '', 'São Paulo', 'BR', 30, 100, 'online', -23.55, -46.63, 15),
  ];
}

export function createFakeBridge(options = {}) {
  const accounts = new Map(Object.entries(options.accounts ?? { 'user@example.com': 'correct-horse' }));
  const userId = (email) => `9a000000-0000-4000-8000-${String(email.length).padStart(12, '0')}`;
  const state = {
    user: options.storedUser ?? null,
    connection: 'disconnected',
    info: null,
    counters: { rx: 0, tx: 0, polls: 0 },
    servers: options.servers ?? defaultServers(),
    favorites: [...(options.favorites ?? [])],
    recents: [...(options.recents ?? [])],
    autostart: options.autostart ?? false,
    notifications: [],
    preferences: { ...PREFERENCE_DEFAULTS, ...(options.preferences ?? {}) },
    channels: options.channels ?? [],
    bondingLayer: false,
    adblock: { running: false, whitelist: [...(options.whitelist ?? [])], level: 'Standard', debug: false },
    stats: options.adblockStats ?? null,
    updateInfo: options.updateInfo ?? {
      update_available: false,
      latest_version: '0.1.3',
      download_url: '/downloads/pellora_0.1.3_amd64.deb',
      release_notes: '',
      file_name: 'pellora_0.1.3_amd64.deb',
      file_size: 0,
    },
    location: options.location ?? { latitude: 48.85, longitude: 2.35, city: 'Paris', country_code: 'FR' },
    latencies: options.latencies ?? null,
    refreshFails: options.refreshFails ?? false,
    announced: null,
    downloaded: new Set(),
  };
  const stepDelayMs = options.stepDelayMs ?? 0;
  const listeners = new Map();
  const calls = [];
  const windowOps = [];
  // What the shell's desktop services offer; `desktop: null` is a shell without them.
  const features = options.desktop === null ? null : { notifications: true, launchOnStartup: true, ...(options.desktop ?? {}) };
  const failures = new Map();
  const delays = new Map(Object.entries(options.delays ?? {}));
  const gates = new Map();
  let maximized = false;

  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function emit(event, payload = null) {
    for (const cb of [...(listeners.get(event) ?? [])]) cb(clone(payload));
  }

  const summary = (server) => ({
    id: server.id,
    hostname: server.hostname,
    city: server.city,
    region: server.region,
    country_code: server.country_code,
  });

  function requireUser() {
    if (!state.user) throw 'Authentication failed: Not logged in';
  }

  const bodies = {
    login({ email, password }) {
      if (accounts.get(email) !== password) throw WRONG_PASSWORD_ERROR;
      state.user = { id: userId(email), email };
      return state.user;
    },
    signup({ email, password }) {
      if (accounts.has(email)) throw 'Authentication failed: User already registered';
      accounts.set(email, password);
      state.user = { id: userId(email), email };
      return state.user;
    },
    get_auth_state: () => state.user,
    refresh_auth_token() {
      if (state.refreshFails || !state.user) {
        emit('force-logout', null);
        throw 'Session expired';
      }
      return null;
    },
    start_oauth_flow: () => null,
    finish_oauth_flow({ authCode }) {
      if (authCode === 'expired-code') throw 'Authentication failed: PKCE exchange failed (400): invalid grant';
      state.user = { id: userId('oauth'), email: options.oauthEmail ?? 'oauth.user@example.com' };
      return state.user;
    },
    logout() {
      state.user = null;
      state.connection = 'disconnected';
      state.info = null;
      state.adblock.running = false;
      return null;
    },
    fetch_servers() {
      requireUser();
      return state.servers;
    },
    get_recommended_server: () => state.servers.find((s) => s.status === 'online') ?? null,
    get_user_location: () => state.location,
    ping_servers: () =>
      state.latencies ?? state.servers.map((s, i) => ({ server_id: s.id, latency_ms: [23, 48, 149, 150, 75, 210][i % 6] })),
    async connect({ entryServerId }) {
      if (state.connection === 'connected') throw 'Already connected';
      state.connection = 'connecting';
      emit('connection-state-changed', 'connecting');
      await sleep(stepDelayMs);
      const failure = options.connectError ?? (state.user ? null : 'Authentication failed: Not logged in');
      if (failure) {
        emit('connection-state-changed', { error: { message: failure } });
        throw failure;
      }
      const entry = state.servers.find((s) => s.id === entryServerId?.toLowerCase()) ?? state.servers[0];
      state.connection = 'connected';
      // As in the core: a bonded connect replaces the channel list, a direct one clears it, and a
      // disconnect keeps it (with the layer shut down) until the next connect.
      state.bondingLayer = state.channels.length > 0;
      state.counters = { rx: 0, tx: 0, polls: 0 };
      state.info = {
        session_id: '7c000000-0000-4000-8000-000000000001',
        assigned_ip: '10.66.0.2',
        server_public_key: 'c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLW9ubHk=',
        endpoint: `${entry.public_ip}:${entry.wireguard_port}`,
        entry_server: summary(entry),
        exit_server: summary(entry),
        relay_path: [entry.id],
        dns: ['10.66.0.1'],
        bonding_enabled: state.channels.length > 0,
        bonding_session_token: state.channels.length > 0 ? 'bonding-token' : null,
      };
      emit('connection-state-changed', 'connected');
      return state.info;
    },
    async disconnect() {
      emit('connection-state-changed', 'disconnecting');
      if (state.connection !== 'connected') throw options.disconnectError ?? 'Not connected';
      if (options.disconnectError) throw options.disconnectError;
      await sleep(stepDelayMs);
      state.connection = 'disconnected';
      state.info = null;
      emit('connection-state-changed', 'disconnected');
      return null;
    },
    get_connection_status() {
      const connected = state.connection === 'connected';
      if (connected) {
        state.counters.polls += 1;
        state.counters.rx += 3 * 1024 * 1024;
        state.counters.tx += 512 * 1024;
      }
      return {
        state: state.connection,
        info: connected ? state.info : null,
        stats: connected
          ? {
              bytes_tx: state.counters.tx,
              bytes_rx: state.counters.rx,
              duration_secs: state.counters.polls * 3,
              connected_since: '2026-01-01T12:00:00Z',
            }
          : null,
      };
    },
    get_bonding_status: () => (state.bondingLayer ? state.channels : []),
    toggle_channel_enabled({ channelId, enabled }) {
      const channel = state.bondingLayer ? state.channels.find((c) => c.id === channelId) : undefined;
      if (channel) {
        channel.state = enabled ? 'Active' : 'Disabled';
        channel.enabled = enabled;
      }
      return null;
    },
    set_bonding_mode({ mode }) {
      state.preferences.bonding_mode = mode;
      if (state.bondingLayer && !['Speed', 'Redundant', 'Quality'].includes(mode)) {
        throw 'Config error: Invalid bonding mode';
      }
      return null;
    },
    get_local_interfaces: () =>
      options.interfaces ?? [
        { name: 'eth0', interface_type: 'Ethernet', ip: '192.0.2.10' },
        { name: 'wlan0', interface_type: 'WiFi', ip: '192.0.2.20' },
      ],
    load_preferences: () => state.preferences,
    save_preferences({ prefs }) {
      const stored = { ...PREFERENCE_DEFAULTS };
      for (const key of Object.keys(PREFERENCE_DEFAULTS)) if (key in prefs) stored[key] = prefs[key];
      state.preferences = stored;
      return null;
    },
    load_favorites: () => state.favorites,
    save_favorites({ serverIds }) {
      state.favorites = serverIds.map((id) => id.toLowerCase());
      return null;
    },
    load_recents: () => state.recents,
    save_recents({ recents }) {
      state.recents = recents;
      return null;
    },
    check_for_updates() {
      state.announced = resolveDownloadUrl(state.updateInfo.download_url);
      return state.updateInfo;
    },
    async download_update({ downloadUrl, fileName }) {
      const url = resolveDownloadUrl(downloadUrl);
      if (!url.startsWith('https://')) throw `Refusing to download from a non-HTTPS URL: ${url}`;
      if (url !== state.announced) throw `Refusing a download the update check did not announce: ${url}`;
      const name = fileName.split('/').pop();
      if (['', '.', '..'].includes(name)) throw 'Failed to create file: Is a directory';
      const total = options.downloadTotal ?? state.updateInfo.file_size;
      const chunks = options.downloadChunks ?? 4;
      const chunk = Math.ceil((total || 4096) / chunks);
      for (let sent = 0, i = 0; i < chunks; i += 1) {
        await sleep(stepDelayMs);
        sent = Math.min(sent + chunk, total || sent + chunk);
        emit('update-download-progress', {
          downloaded_bytes: sent,
          total_bytes: total,
          percent: total ? (sent / total) * 100 : 0,
        });
      }
      if (options.downloadError) throw options.downloadError;
      const path = `${UPDATE_DIRECTORY}/${name}`;
      state.downloaded.add(path);
      return path;
    },
    install_update({ filePath }) {
      const slash = filePath.lastIndexOf('/');
      const name = filePath.slice(slash + 1);
      if (filePath.slice(0, slash) !== UPDATE_DIRECTORY || ['', '.', '..'].includes(name)) {
        throw `Refusing to install a file outside ${UPDATE_DIRECTORY}: ${filePath}`;
      }
      if (!state.downloaded.has(filePath)) throw `Update file not found: ${filePath}`;
      const dot = name.lastIndexOf('.');
      const extension = dot < 0 ? '' : name.slice(dot + 1);
      if (extension !== 'AppImage' && extension !== 'deb') throw `Unsupported installer format: .${extension}`;
      if (options.installError) throw options.installError;
      return null;
    },
    enable_adblock() {
      if (options.adblockStartError) throw `Failed to start adblock: ${options.adblockStartError}`;
      state.adblock.running = true;
      return null;
    },
    disable_adblock() {
      state.adblock.running = false;
      return null;
    },
    get_adblock_status: () => ({
      enabled: state.adblock.running,
      ca_installed: false,
      ca_cert_path: '/root/.local/share/pellora/adblock/rootCA.pem',
    }),
    get_adblock_whitelist: () => state.adblock.whitelist,
    add_adblock_whitelist({ domain }) {
      const clean = whitelistHost(domain.replace(/^[ \t\n\v\f\r]+|[ \t\n\v\f\r]+$/g, '').toLowerCase());
      if (clean === null) throw 'Failed to add to whitelist: Invalid domain name';
      if (!state.adblock.whitelist.includes(clean)) state.adblock.whitelist.push(clean);
      return null;
    },
    remove_adblock_whitelist({ domain }) {
      const lowered = domain.toLowerCase();
      const host = whitelistHost(lowered) ?? lowered;
      state.adblock.whitelist = state.adblock.whitelist.filter((d) => d !== host);
      return null;
    },
    update_adblock_filters: () => options.filterRuleCount ?? 48213,
    get_adblock_filter_level: () => state.adblock.level,
    set_adblock_filter_level({ level }) {
      if (!['Basic', 'Standard', 'Strict'].includes(level)) {
        throw `Failed to set filter level: Invalid filter level: ${level}`;
      }
      state.adblock.level = level;
      return null;
    },
    get_adblock_stats: () =>
      state.stats ?? {
        requests_total: 0,
        requests_blocked: 0,
        bytes_saved: 0,
        block_rate_percent: 0,
        recent_blocked: [],
        debug_logging_enabled: state.adblock.debug,
      },
    reset_adblock_stats() {
      state.stats = null;
      return null;
    },
    get_adblock_debug_logging: () => state.adblock.debug,
    set_adblock_debug_logging({ enabled }) {
      state.adblock.debug = enabled;
      return null;
    },
    install_adblock_ca: () => 'Root CA installed to Linux system trust store.',
    get_adblock_ca_path: () => '/root/.local/share/pellora/adblock/rootCA.pem',
  };

  async function invoke(cmd, args) {
    calls.push({ cmd, args: clone(args) });
    await Promise.resolve();
    const rejection = rejectionFor(cmd, args);
    if (rejection) throw rejection;
    const gate = gates.get(cmd);
    if (gate) await new Promise((release) => gate.push({ args: clone(args), release }));
    const delay = delays.get(cmd);
    if (delay) await sleep(delay);
    if (failures.has(cmd)) {
      const failure = failures.get(cmd);
      if (failure.once) failures.delete(cmd);
      throw failure.message;
    }
    return clone(await bodies[cmd](clone(args)));
  }

  function listen(event, cb) {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(cb);
    let removed = false;
    return () => {
      if (removed) return;
      removed = true;
      const list = listeners.get(event) ?? [];
      list.splice(list.indexOf(cb), 1);
    };
  }

  const bridge = {
    invoke,
    listen,
    window: {
      minimize: () => windowOps.push('minimize'),
      maximize: () => {
        windowOps.push('maximize');
        maximized = true;
      },
      unmaximize: () => {
        windowOps.push('unmaximize');
        maximized = false;
      },
      close: () => windowOps.push('close'),
      startDragging: () => windowOps.push('startDragging'),
      isMaximized: async () => maximized,
      hide: () => windowOps.push('hide'),
    },
  };
  if (features) {
    bridge.desktop = {
      features: async () => ({ ...features }),
      async setLaunchOnStartup(enabled) {
        if (!features.launchOnStartup) throw 'Launch on startup is not available on this desktop';
        state.autostart = enabled;
      },
      notify(summary, body) {
        if (features.notifications) state.notifications.push({ summary, body });
      },
    };
  }

  return {
    bridge,
    state,
    calls,
    windowOps,
    emit,
    listenerCount: (event) => (listeners.get(event) ?? []).length,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    commandsCalled: () => calls.map((c) => c.cmd),
    /** Every later call of cmd fails with message (once: only the next one). */
    fail(cmd, message, once = false) {
      failures.set(cmd, { message, once });
    },
    clearFailure: (cmd) => failures.delete(cmd),
    delay: (cmd, ms) => delays.set(cmd, ms),
    /** Calls of cmd wait until released; pending(cmd) lists them in arrival order. */
    gate: (cmd) => gates.set(cmd, gates.get(cmd) ?? []),
    pending: (cmd) => gates.get(cmd) ?? [],
    ungate(cmd) {
      const waiting = gates.get(cmd) ?? [];
      gates.delete(cmd);
      waiting.forEach((entry) => entry.release());
    },
    setMaximized(value) {
      maximized = value;
    },
  };
}
