import type { RelayServer } from '../ipc/types';
import { GlobeIcon } from '../lib/icons';
import { popupPlacement } from '../lib/mapMath';
import { latencyColor, latencyFor, latencyText, loadColor, loadPercent, statusColor } from '../lib/serverFigures';
import { useAppStore } from '../store/appStore';

export function SelectServerButton({ server, onDone }: { server: RelayServer; onDone?: () => void }) {
  const selected = useAppStore((s) => s.selectedServerId === server.id);
  const connected = useAppStore((s) => s.connectionState === 'connected');
  return (
    <button
      type="button"
      className={`select-server-btn${selected ? ' selected' : ''}`}
      disabled={connected}
      onClick={() => {
        if (!connected) useAppStore.getState().setSelectedServerId(server.id);
        onDone?.();
      }}
    >
      {selected ? 'Selected' : 'Select Server'}
    </button>
  );
}

export function ServerPopup({
  anchor,
  mapWidth,
  server,
  onClose,
}: {
  anchor: { x: number; y: number };
  mapWidth: number;
  server: RelayServer;
  onClose: () => void;
}) {
  const latency = useAppStore((s) => latencyFor(server.id, s.serverLatencies));
  const place = popupPlacement(anchor.x, anchor.y, mapWidth);
  const load = loadPercent(server);
  const status = statusColor(server.status);
  return (
    <>
      <div className="map-overlay" data-testid="popup-overlay" onClick={onClose} />
      <div className="server-popup" role="dialog" aria-label={`${server.city} server`} style={{ left: place.left, top: place.top }}>
        <div className="popup-head">
          <span className="popup-icon">
            <GlobeIcon size={16} />
          </span>
          <div className="popup-title">
            <span className="popup-city">{server.city}</span>
            <span className="popup-region">
              {server.region} · {server.country_code}
            </span>
          </div>
          <button type="button" className="popup-close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="popup-status" style={{ color: status }}>
          <span className="popup-status-dot" style={{ background: status, boxShadow: `0 0 6px ${status}` }} />
          {server.status.toUpperCase()}
        </div>
        <div className="popup-tiles">
          <div className="popup-tile">
            <span className="tile-label">Load</span>
            <span className="tile-value" style={{ color: loadColor(load) }}>{load}%</span>
          </div>
          <div className="popup-tile">
            <span className="tile-label">Latency</span>
            <span className="tile-value" style={{ color: latencyColor(latency) }}>{latencyText(latency)}</span>
          </div>
          <div className="popup-tile">
            <span className="tile-label">Clients</span>
            <span className="tile-value">
              {server.current_clients}/{server.max_clients}
            </span>
          </div>
        </div>
        <div className="capacity">
          <div className="capacity-head">
            <span>Capacity</span>
            <span>{load}%</span>
          </div>
          <div className="capacity-track">
            <div className="capacity-fill" style={{ width: `${Math.min(load, 100)}%`, background: loadColor(load), boxShadow: `0 0 8px ${loadColor(load)}40` }} />
          </div>
        </div>
        <dl className="popup-rows">
          <dt>Hostname</dt>
          <dd>{server.hostname}</dd>
          <dt>IP</dt>
          <dd>{server.public_ip}</dd>
          <dt>Ports</dt>
          <dd>
            WG:{server.wireguard_port} / Q:{server.quic_port}
          </dd>
        </dl>
        <SelectServerButton server={server} onDone={onClose} />
      </div>
    </>
  );
}
