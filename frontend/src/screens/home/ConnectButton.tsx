import { useEffect, useRef, useState } from 'react';
import { syncConnectionState } from '../../app/startup';
import { disconnect } from '../../ipc/commands';
import type { ConnectionState } from '../../ipc/types';
import { errorText } from '../../lib/deepLink';
import { PowerIcon } from '../../lib/icons';
import { isErrorState } from '../../lib/serverFigures';
import { useAppStore } from '../../store/appStore';
import { connectTo } from '../../store/connection';

interface Look {
  color: string;
  glow: string;
  label: string;
}

export function connectLook(state: ConnectionState): Look {
  if (state === 'connected') return { color: '#10b981', glow: 'rgba(16, 185, 129, 0.3)', label: 'Connected' };
  if (state === 'connecting' || state === 'reconnecting') {
    return { color: '#f59e0b', glow: 'rgba(245, 158, 11, 0.3)', label: state === 'connecting' ? 'Connecting...' : 'Reconnecting...' };
  }
  if (isErrorState(state)) return { color: '#ef4444', glow: 'rgba(239, 68, 68, 0.3)', label: 'Error' };
  return {
    color: '#a1a1aa',
    glow: 'rgba(161, 161, 170, 0.08)',
    label: state === 'disconnecting' ? 'Disconnecting...' : 'Disconnected',
  };
}

export function ConnectButton({ locationName }: { locationName: string }) {
  const state = useAppStore((s) => s.connectionState);
  const [error, setError] = useState('');
  const connected = state === 'connected';
  const connecting = state === 'connecting' || state === 'reconnecting';
  const look = connectLook(state);

  // A connection the core lost by itself has no rejected click to report it: show its reason.
  const previous = useRef(state);
  useEffect(() => {
    if (previous.current === 'connected' && isErrorState(state)) setError(state.error.message);
    previous.current = state;
  }, [state]);

  const click = async () => {
    setError('');
    if (connecting) return;
    if (connected) {
      try {
        await disconnect();
      } catch (e) {
        setError(errorText(e));
        await syncConnectionState();
      }
      return;
    }
    const { selectedServerId } = useAppStore.getState();
    try {
      await connectTo(selectedServerId);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const border = connected ? 'rgba(16, 185, 129, 0.3)' : state === 'connecting' ? 'rgba(245, 158, 11, 0.3)' : 'rgba(255, 255, 255, 0.08)';
  return (
    <div className="connect-control" data-state={typeof state === 'string' ? state : 'error'}>
      <div className="connect-rings">
        {!connecting && <span className={`connect-ring connect-ring-inner${connected ? ' on' : ''}`} />}
        {!connecting && <span className={`connect-ring connect-ring-outer${connected ? ' on' : ''}`} />}
        {connecting && <span className="connect-ping" style={{ borderColor: look.color }} />}
        <button
          type="button"
          className="connect-button"
          aria-label={connected ? 'Disconnect from VPN' : 'Connect to VPN'}
          aria-pressed={connected}
          aria-busy={connecting || state === 'disconnecting'}
          disabled={state === 'disconnecting'}
          onClick={() => void click()}
          style={{
            borderColor: border,
            boxShadow: `0 0 60px ${look.glow}, 0 0 120px ${look.glow}, inset 0 0 60px ${look.glow}`,
          }}
        >
          <PowerIcon className="connect-power" style={{ color: look.color }} />
          <span className="connect-bar-text">
            <span className="connect-bar-label" style={{ color: look.color }}>{look.label}</span>
            <span className="connect-bar-location">{locationName}</span>
          </span>
        </button>
      </div>
      <div className="connect-label" aria-live="polite" style={{ color: look.color }}>
        {look.label}
      </div>
      {error && (
        <div className="connect-error" role="alert">
          <div className="connect-error-head">
            <span className="connect-error-title">Connection Error</span>
            <button type="button" className="connect-error-close" aria-label="Close error" onClick={() => setError('')}>
              ×
            </button>
          </div>
          <p className="connect-error-message">{error}</p>
        </div>
      )}
    </div>
  );
}
