import { toggleChannelEnabled } from '../../ipc/commands';
import type { ChannelStatus } from '../../ipc/types';
import { interfaceIcon, metricsText } from '../../lib/settingsFormat';

export function channelStateColor(state: string): string {
  switch (state.toLowerCase()) {
    case 'active':
      return '#3b82f6';
    case 'degraded':
      return '#f59e0b';
    case 'failed':
      return '#ef4444';
    case 'initializing':
      return '#8b5cf6';
    case 'disabled':
      return 'rgba(255,255,255,0.3)';
    default:
      return 'rgba(255,255,255,0.5)';
  }
}

export function BondingPanel({ channels }: { channels: ChannelStatus[] }) {
  if (channels.length === 0) return <div className="bonding-panel bonding-disabled">Bonding Disabled</div>;
  return (
    <div className="bonding-panel">
      <div className="bonding-title">Network Interfaces</div>
      {channels.map((c) => (
        <div key={c.id} className="bonding-row" style={{ opacity: c.enabled ? 1 : 0.45 }}>
          <span className="bonding-icon" aria-hidden="true">{interfaceIcon(c.interface_type)}</span>
          <div className="bonding-text">
            <div className="bonding-head">
              <span className="bonding-name">{c.name}</span>
              <span className="bonding-state" style={{ color: channelStateColor(c.state) }}>{c.state}</span>
            </div>
            <span className="bonding-metrics">{metricsText(c)}</span>
          </div>
          <button
            type="button"
            role="switch"
            aria-checked={c.enabled}
            className={`mini-switch${c.enabled ? ' on' : ''}`}
            aria-label={`${c.enabled ? 'Disable' : 'Enable'} ${c.name} interface`}
            title={c.enabled ? 'Disable interface' : 'Enable interface'}
            onClick={() => void toggleChannelEnabled(c.id, !c.enabled).catch(() => undefined)}
          >
            <span className="mini-switch-knob" />
          </button>
        </div>
      ))}
    </div>
  );
}
