import { toggleChannelEnabled } from '../../ipc/commands';
import { interfaceIcon, metricsText, type InterfaceRow } from '../../lib/settingsFormat';
import { savePreference } from '../../store/actions';
import { useAppStore } from '../../store/appStore';
import { Card, SelectRow, Switch, SwitchRow } from './controls';

const STATE_COLORS: Record<string, string> = {
  Active: 'var(--color-accent)',
  Available: 'var(--color-success)',
  Degraded: 'var(--color-warning)',
  Failed: 'var(--color-danger)',
  Initializing: '#8b5cf6',
};

export function ConnectionTab({ rows, onTogglePoll }: { rows: InterfaceRow[]; onTogglePoll: () => void }) {
  const prefs = useAppStore((s) => s.preferences);
  const connected = useAppStore((s) => s.connectionState === 'connected');
  const mode = prefs.bonding_mode;
  return (
    <>
      <Card title="Channel Bonding">
        <SelectRow
          label="Bonding Mode"
          description="How multiple network interfaces are combined"
          value={mode ?? 'Speed'}
          options={[
            ['None', 'Disabled'],
            ['Speed', 'Speed (Load Balancing)'],
            ['Redundant', 'Redundant (Low Latency)'],
            ['Quality', 'Quality (Smart Routing)'],
          ]}
          onChange={(v) => void savePreference('bonding_mode', v)}
        />
      </Card>
      <Card title="Startup">
        <SwitchRow
          label="Auto-connect on launch"
          description="Connect to the last server when the app starts"
          checked={prefs.auto_connect_on_launch ?? false}
          onChange={(v) => void savePreference('auto_connect_on_launch', v)}
        />
      </Card>
      {mode && mode !== 'None' && (
        <Card title="Network Interfaces" wide>
          <p className="settings-note">
            {connected ? 'Toggle which connections are used for bonding' : 'These interfaces will be used when you connect'}
          </p>
          {rows.length === 0 ? (
            <p className="settings-empty">No network interfaces found</p>
          ) : (
            rows.map((row) => (
              <div key={`${row.live}-${row.id}`} className="interface-row" style={{ opacity: row.enabled ? 1 : 0.4 }}>
                <span className="interface-icon" aria-hidden="true">{interfaceIcon(row.interface_type)}</span>
                <div className="interface-text">
                  <span className="interface-name">{row.name}</span>
                  {row.address && <span className="interface-address">{row.address}</span>}
                  {row.live && <span className="interface-metrics">{metricsText(row)}</span>}
                </div>
                <span className="interface-state" style={{ color: STATE_COLORS[row.state] ?? 'var(--color-text-dim)' }}>
                  {row.state}
                </span>
                {row.live && (
                  <Switch
                    checked={row.enabled}
                    label={`${row.enabled ? 'Disable' : 'Enable'} ${row.name}`}
                    onToggle={() =>
                      void toggleChannelEnabled(row.id, !row.enabled)
                        .catch(() => undefined)
                        .then(onTogglePoll)
                    }
                  />
                )}
              </div>
            ))
          )}
        </Card>
      )}
    </>
  );
}
