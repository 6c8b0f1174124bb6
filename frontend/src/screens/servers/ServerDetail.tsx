import type { RelayServer } from '../../ipc/types';
import { ServersIcon } from '../../lib/icons';
import { latencyColor, latencyFor, latencyText, loadColor, loadPercent, statusColor } from '../../lib/serverFigures';
import { SelectServerButton } from '../../map/ServerPopup';
import { toggleFavorite } from '../../store/actions';
import { useAppStore } from '../../store/appStore';

const coordinate = (value: number | null) => (value === null || !Number.isFinite(value) ? '--' : value.toFixed(2));

export function ServerDetail({ server, inUse = false }: { server: RelayServer | undefined; inUse?: boolean }) {
  const favourite = useAppStore((s) => (server ? s.favorites.includes(server.id) : false));
  const latency = useAppStore((s) => (server ? latencyFor(server.id, s.serverLatencies) : undefined));
  if (!server) {
    return (
      <div className="server-detail-empty">
        <ServersIcon size={28} />
        <span>Select a server</span>
      </div>
    );
  }
  const load = loadPercent(server);
  const status = statusColor(server.status);
  const healthy = server.status === 'online';
  return (
    <div className="server-detail" data-testid="server-detail">
      <h2 className="detail-city">{server.city}</h2>
      <div className="detail-region">
        {server.region} · {server.country_code}
      </div>
      <div className="detail-status" style={{ color: status }}>
        <span className="detail-status-dot" style={{ background: status }} />
        {server.status.toUpperCase()}
        {inUse && <span className="detail-in-use">Connected</span>}
      </div>
      <div className="detail-tiles">
        <div className="detail-tile">
          <span className="tile-label">Connections</span>
          <span className="tile-value">
            {server.current_clients} / {server.max_clients}
          </span>
        </div>
        <div className="detail-tile">
          <span className="tile-label">Load</span>
          <span className="tile-value" style={{ color: loadColor(load) }}>{load}%</span>
        </div>
        <div className="detail-tile">
          <span className="tile-label">Latency</span>
          <span className="tile-value" style={{ color: latencyColor(latency) }}>{latencyText(latency)}</span>
        </div>
        <div className="detail-tile">
          <span className="tile-label">Status</span>
          <span className="tile-value" style={{ color: healthy ? '#10b981' : '#ef4444' }}>{healthy ? 'Healthy' : 'Degraded'}</span>
        </div>
      </div>
      <div className="capacity">
        <div className="capacity-head">
          <span>Capacity Usage</span>
          <span>{load}%</span>
        </div>
        <div className="capacity-track">
          <div className="capacity-fill" style={{ width: `${Math.min(load, 100)}%`, background: loadColor(load), boxShadow: `0 0 8px ${loadColor(load)}40` }} />
        </div>
      </div>
      <div className="detail-node">
        <div className="detail-node-title">Node Details</div>
        <dl className="popup-rows">
          <dt>Hostname</dt>
          <dd>{server.hostname}</dd>
          <dt>Public IP</dt>
          <dd>{server.public_ip}</dd>
          <dt>Port (WireGuard)</dt>
          <dd>{server.wireguard_port}</dd>
          <dt>Port (QUIC)</dt>
          <dd>{server.quic_port}</dd>
          <dt>Coordinates</dt>
          <dd>
            {coordinate(server.latitude)}, {coordinate(server.longitude)}
          </dd>
        </dl>
      </div>
      <div className="detail-actions">
        <SelectServerButton server={server} />
        <button
          type="button"
          className={`detail-star${favourite ? ' on' : ''}`}
          aria-label={favourite ? 'Remove from favorites' : 'Add to favorites'}
          onClick={() => void toggleFavorite(server.id)}
        >
          {favourite ? '★' : '☆'}
        </button>
      </div>
    </div>
  );
}
