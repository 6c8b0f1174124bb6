import { useEffect } from 'react';
import { fetchServers, getUserLocation } from '../../ipc/commands';
import { MapPinIcon } from '../../lib/icons';
import { WorldMap } from '../../map/WorldMap';
import { LatencyChart } from '../../network/LatencyChart';
import { NetworkStatusLine } from '../../network/NetworkStatusLine';
import { SpeedReadout } from '../../network/SpeedReadout';
import { useNetworkStatus } from '../../network/useNetworkStatus';
import { useAppStore } from '../../store/appStore';
import { relayInUse } from '../../store/connection';
import { BondingPanel } from './BondingPanel';
import { ConnectButton } from './ConnectButton';

export const SERVER_REFRESH_MS = 30_000;

function useServerRefresh() {
  useEffect(() => {
    let live = true;
    const store = useAppStore.getState;
    fetchServers()
      .then((servers) => live && store().setServers(servers))
      .catch((e) => console.error('Failed to fetch servers:', e));
    if (!store().userLocation) {
      getUserLocation()
        .then((location) => live && store().setUserLocation(location))
        .catch((e) => console.error('Failed to get user location:', e));
    }
    const timer = window.setInterval(() => {
      fetchServers()
        .then((servers) => live && store().setServers(servers))
        .catch(() => undefined);
    }, SERVER_REFRESH_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, []);
}

export function HomeScreen() {
  useServerRefresh();
  const network = useNetworkStatus();
  const selected = useAppStore((s) => s.servers.find((server) => server.id === s.selectedServerId));
  const connected = useAppStore((s) => s.connectionState === 'connected');
  const inUse = useAppStore((s) => relayInUse(s.connectionState, s.connectionInfo));
  const bondingMode = useAppStore((s) => s.preferences.bonding_mode);
  // Connected, the relay in use is named, also when the core chose it.
  const named = inUse ?? selected;
  const locationName = named ? `${named.city}, ${named.country_code}` : 'Auto (Best Server)';
  const showBonding = connected && !!bondingMode && bondingMode !== 'None';

  return (
    <div className="home-screen">
      <div className="home-top">
        <div className="home-map">
          <WorldMap />
        </div>
        <div className="home-controls">
          <ConnectButton locationName={locationName} />
          <div className="location-card">
            <span className="location-icon">
              <MapPinIcon size={18} />
            </span>
            <div className="location-text">
              <span className="location-label">Location</span>
              <span className="location-name" data-testid="location-name">{locationName}</span>
            </div>
          </div>
          {showBonding && (
            <div className="home-bonding">
              <BondingPanel channels={network.bondingChannels} />
            </div>
          )}
        </div>
      </div>
      <div className="network-bar">
        <div className="network-bar-cell network-bar-status">
          <NetworkStatusLine quality={network.networkQuality} />
        </div>
        <div className="network-bar-cell network-bar-chart">
          <LatencyChart history={network.latencyHistory} latencyMs={network.latencyMs} height={48} />
        </div>
        <div className="network-bar-cell network-bar-speed">
          <SpeedReadout downSpeed={network.downSpeed} upSpeed={network.upSpeed} />
        </div>
      </div>
    </div>
  );
}
