import { useEffect, useState } from 'react';
import { getBondingStatus, getConnectionStatus } from '../ipc/commands';
import { CONNECTIVITY_CHECK_BASE, HTTP_TEST_BASE } from '../config';
import { isConnectedState, useAppStore } from '../store/appStore';
import { applyPolledStatus } from '../store/connection';
import { initialSnapshot, NetworkSampler, type NetworkSnapshot, type SamplerDeps } from './sampler';

export const SAMPLE_INTERVAL_MS = 3000;
const UPLOAD_BYTES = 32768;
// Samples never overlap, so a request that never settles (a black-holed route, a stalled DNS
// lookup) would freeze the status for good; past this it counts as failed.
export const PROBE_TIMEOUT_MS = 10000;

interface NetworkInformationLike {
  downlink?: number;
}

export function browserSamplerDeps(): SamplerDeps {
  return {
    now: () => performance.now(),
    isVisible: () => document.visibilityState === 'visible',
    isOnline: () => navigator.onLine,
    isConnected: () => isConnectedState(useAppStore.getState().connectionState),
    checkConnectivity: async () => {
      await fetch(`${CONNECTIVITY_CHECK_BASE}/generate_204`, {
        mode: 'no-cors',
        cache: 'no-store',
        signal: AbortSignal.timeout(PROBE_TIMEOUT_MS),
      });
    },
    downloadProbe: async () => {
      const response = await fetch(`${HTTP_TEST_BASE}/bytes/102400`, {
        cache: 'no-store',
        signal: AbortSignal.timeout(PROBE_TIMEOUT_MS),
      });
      if (!response.ok) throw new Error(`status ${response.status}`);
      return (await response.arrayBuffer()).byteLength;
    },
    uploadProbe: async () => {
      const response = await fetch(`${HTTP_TEST_BASE}/post`, {
        method: 'POST',
        cache: 'no-store',
        body: new Uint8Array(UPLOAD_BYTES),
        signal: AbortSignal.timeout(PROBE_TIMEOUT_MS),
      });
      if (!response.ok) throw new Error(`status ${response.status}`);
      return UPLOAD_BYTES;
    },
    downlinkEstimate: () => (navigator as Navigator & { connection?: NetworkInformationLike }).connection?.downlink,
    getConnectionStatus: async () => {
      const status = await getConnectionStatus();
      applyPolledStatus(status);
      return status;
    },
    getBondingStatus,
  };
}

export function useNetworkStatus(deps: () => SamplerDeps = browserSamplerDeps): NetworkSnapshot {
  const [snapshot, setSnapshot] = useState(() => initialSnapshot(navigator.onLine));

  useEffect(() => {
    const sampler = new NetworkSampler(deps(), setSnapshot);
    const onOnline = () => sampler.wentOnline();
    const onOffline = () => sampler.wentOffline();
    window.addEventListener('online', onOnline);
    window.addEventListener('offline', onOffline);
    void sampler.sample();
    const timer = window.setInterval(() => void sampler.sample(), SAMPLE_INTERVAL_MS);
    return () => {
      sampler.stop();
      window.clearInterval(timer);
      window.removeEventListener('online', onOnline);
      window.removeEventListener('offline', onOffline);
    };
  }, [deps]);

  return snapshot;
}
