import { useEffect, useState, type KeyboardEvent } from 'react';
import { fetchServers, loadFavorites, pingServers } from '../../ipc/commands';
import type { RelayServer } from '../../ipc/types';
import { ChevronRightIcon, CrossIcon, SearchIcon, ServersIcon } from '../../lib/icons';
import { latencyColor, latencyFor, loadColor, loadPercent, statusColor } from '../../lib/serverFigures';
import { detailServer, filterServers, listSections, serverTotals } from '../../lib/serverList';
import { toggleFavorite } from '../../store/actions';
import { useAppStore } from '../../store/appStore';
import { relayInUse } from '../../store/connection';
import { ServerDetail } from './ServerDetail';

export const LIST_REFRESH_MS = 30_000;
export const PING_REFRESH_MS = 60_000;

function usePolling() {
  useEffect(() => {
    let live = true;
    const store = useAppStore.getState;
    const refresh = () =>
      fetchServers()
        .then((servers) => live && store().setServers(servers))
        .catch((e) => console.error('Failed to fetch servers:', e));
    const ping = () => {
      pingServers()
        .then((latencies) => live && store().setServerLatencies(latencies))
        .catch((e) => console.error('Failed to ping servers:', e));
    };
    void (async () => {
      await refresh();
      ping();
      try {
        const favorites = await loadFavorites();
        if (live) store().setFavorites(favorites);
      } catch {
        // Favourites stay as they were.
      }
    })();
    const listTimer = window.setInterval(() => void refresh(), LIST_REFRESH_MS);
    const pingTimer = window.setInterval(ping, PING_REFRESH_MS);
    return () => {
      live = false;
      window.clearInterval(listTimer);
      window.clearInterval(pingTimer);
    };
  }, []);
}

function ServerRow({ server }: { server: RelayServer }) {
  const selected = useAppStore((s) => s.selectedServerId === server.id);
  const connected = useAppStore((s) => s.connectionState === 'connected');
  const inUse = useAppStore((s) => relayInUse(s.connectionState, s.connectionInfo)?.id === server.id);
  const favourite = useAppStore((s) => s.favorites.includes(server.id));
  const latency = useAppStore((s) => latencyFor(server.id, s.serverLatencies));
  const load = loadPercent(server);
  const select = () => {
    if (!connected) useAppStore.getState().setSelectedServerId(server.id);
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key === 'Enter' && event.target === event.currentTarget) select();
  };
  return (
    <div
      role="button"
      tabIndex={0}
      className={`server-row${selected ? ' selected' : ''}${connected ? ' locked' : ''}${inUse ? ' in-use' : ''}`}
      aria-pressed={selected}
      aria-label={`Select ${server.city} server`}
      onClick={select}
      onKeyDown={onKey}
    >
      <span className="server-row-dot" style={{ background: statusColor(server.status) }} />
      <span className="server-row-names">
        <span className="server-row-city">{server.city}</span>
        <span className="server-row-host">{server.hostname}</span>
      </span>
      {inUse && <span className="server-row-in-use">Connected</span>}
      {latency !== undefined && (
        <span className="server-row-latency" style={{ color: latencyColor(latency) }}>
          {latency}ms
        </span>
      )}
      <span className="server-row-load">
        <span className="server-row-load-dot" style={{ background: loadColor(load) }} />
        {load}%
      </span>
      <button
        type="button"
        className={`star-btn${favourite ? ' on' : ''}`}
        aria-label={favourite ? 'Unfavorite' : 'Favorite'}
        onClick={(event) => {
          event.stopPropagation();
          void toggleFavorite(server.id);
        }}
        onKeyDown={(event) => event.stopPropagation()}
      >
        {favourite ? '★' : '☆'}
      </button>
    </div>
  );
}

export function ServersScreen() {
  usePolling();
  const servers = useAppStore((s) => s.servers);
  const favorites = useAppStore((s) => s.favorites);
  const recents = useAppStore((s) => s.recentConnections);
  const selectedId = useAppStore((s) => s.selectedServerId);
  const inUseId = useAppStore((s) => relayInUse(s.connectionState, s.connectionInfo)?.id ?? null);
  const [search, setSearch] = useState('');
  const [expanded, setExpanded] = useState<Record<string, boolean>>({ favorites: true, recent: true, all: true });
  const sections = listSections(servers, search, favorites, recents);
  const totals = serverTotals(servers);
  const empty = filterServers(servers, search).length === 0;
  const detail = detailServer(servers, selectedId, inUseId);

  return (
    <div className="servers-screen">
      <header className="servers-header">
        <span className="servers-header-icon">
          <ServersIcon size={16} />
        </span>
        <div className="servers-header-title">
          <span className="servers-title">Global Servers</span>
          <span className="servers-subtitle">Live Node Readout</span>
        </div>
        <div className="servers-totals">
          <div className="servers-total">
            <span className="servers-total-label">Nodes</span>
            <span className="servers-total-value" style={{ color: '#3b82f6' }}>{totals.nodes}</span>
          </div>
          <div className="servers-total">
            <span className="servers-total-label">Load</span>
            <span className="servers-total-value" style={{ color: loadColor(totals.load) }}>{totals.load}%</span>
          </div>
          <div className="servers-total">
            <span className="servers-total-label">Capacity</span>
            <span className="servers-total-value">{totals.capacity}</span>
          </div>
        </div>
      </header>
      <div className="servers-body">
        <div className="servers-list-column">
          <div className="servers-search">
            <SearchIcon size={14} />
            <input
              type="search"
              aria-label="Search servers"
              placeholder="Search..."
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
            {search && (
              <button type="button" className="servers-search-clear" aria-label="Clear" onClick={() => setSearch('')}>
                <CrossIcon size={12} />
              </button>
            )}
          </div>
          <div className="servers-sections">
            {empty ? (
              <div className="servers-empty">
                <ServersIcon size={22} />
                <span>{search.trim() ? 'No match' : 'No relays'}</span>
              </div>
            ) : (
              sections.map((section) => {
                const open = expanded[section.key] ?? true;
                return (
                  <section key={`${section.key}`} className="servers-section">
                    <button
                      type="button"
                      className="servers-section-head"
                      aria-expanded={open}
                      onClick={() => setExpanded((e) => ({ ...e, [section.key]: !open }))}
                    >
                      <ChevronRightIcon size={12} style={{ transform: open ? 'rotate(90deg)' : 'none' }} />
                      <span className="servers-section-title">{section.title}</span>
                      <span className="servers-section-count">{section.servers.length}</span>
                    </button>
                    {open && section.servers.map((server) => <ServerRow key={server.id} server={server} />)}
                  </section>
                );
              })
            )}
          </div>
        </div>
        <div className="servers-detail-column">
          <ServerDetail server={detail} inUse={!!detail && detail.id === inUseId} />
        </div>
      </div>
    </div>
  );
}
