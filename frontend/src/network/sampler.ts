import type { ChannelStatus, ConnectionStatus } from '../ipc/types';
import { HISTORY_LENGTH, pushSample, qualityFor, rateText, type NetworkQuality } from './figures';

export interface NetworkSnapshot {
  latencyHistory: number[];
  latencyMs: string;
  downSpeed: string;
  upSpeed: string;
  isOnline: boolean;
  networkQuality: NetworkQuality;
  bondingChannels: ChannelStatus[];
}

export interface SamplerDeps {
  /** High-resolution clock in milliseconds. */
  now(): number;
  isVisible(): boolean;
  isOnline(): boolean;
  isConnected(): boolean;
  checkConnectivity(): Promise<void>;
  /** Resolves with the number of body bytes received. */
  downloadProbe(): Promise<number>;
  /** Resolves with the number of bytes sent. */
  uploadProbe(): Promise<number>;
  /** The web view's downlink estimate in Mb/s, when it offers one. */
  downlinkEstimate(): number | undefined;
  getConnectionStatus(): Promise<ConnectionStatus>;
  getBondingStatus(): Promise<ChannelStatus[]>;
}

export function initialSnapshot(online: boolean): NetworkSnapshot {
  return {
    latencyHistory: new Array<number>(HISTORY_LENGTH).fill(0),
    latencyMs: '--',
    downSpeed: '--',
    upSpeed: '--',
    isOnline: online,
    networkQuality: 'good',
    bondingChannels: [],
  };
}

const secondsBetween = (startMs: number, endMs: number) => Math.max(endMs - startMs, 0.001) / 1000;

export class NetworkSampler {
  private state: NetworkSnapshot;
  private previous = { rx: 0, tx: 0, at: 0 };
  private inFlight = false;
  private stopped = false;

  constructor(
    private readonly deps: SamplerDeps,
    private readonly onChange: (snapshot: NetworkSnapshot) => void,
  ) {
    this.state = initialSnapshot(deps.isOnline());
  }

  get snapshot(): NetworkSnapshot {
    return this.state;
  }

  stop(): void {
    this.stopped = true;
  }

  /** One sample; skipped while the previous one still runs so probes cannot pile up on a slow link. */
  async sample(): Promise<void> {
    if (this.inFlight || this.stopped || !this.deps.isVisible()) return;
    this.inFlight = true;
    try {
      await this.runSample();
    } finally {
      this.inFlight = false;
    }
  }

  wentOnline(): void {
    this.update({ isOnline: true });
    void this.sample();
  }

  wentOffline(): void {
    this.markOffline();
  }

  private async runSample(): Promise<void> {
    if (!this.deps.isOnline()) {
      this.markOffline();
      return;
    }
    this.update({ isOnline: true });
    await this.measureLatency();
    if (!(await this.statusStep())) {
      this.previous = { rx: 0, tx: 0, at: 0 };
      this.update({ bondingChannels: [] });
      await this.speedProbe();
    }
  }

  private markOffline(): void {
    this.update({
      isOnline: false,
      networkQuality: 'offline',
      latencyMs: '--',
      downSpeed: '--',
      upSpeed: '--',
      latencyHistory: pushSample(this.state.latencyHistory, 0),
    });
  }

  private async measureLatency(): Promise<void> {
    const start = this.deps.now();
    try {
      await this.deps.checkConnectivity();
      const elapsed = this.deps.now() - start;
      this.update({
        latencyMs: `${Math.round(elapsed)}ms`,
        latencyHistory: pushSample(this.state.latencyHistory, elapsed),
        networkQuality: qualityFor(elapsed),
      });
    } catch {
      this.update({
        latencyMs: '--',
        latencyHistory: pushSample(this.state.latencyHistory, 0),
        networkQuality: 'offline',
      });
    }
  }

  /** Rates from the tunnel's counters; false when they are not available. */
  private async statusStep(): Promise<boolean> {
    if (!this.deps.isConnected()) return false;
    let status: ConnectionStatus;
    try {
      status = await this.deps.getConnectionStatus();
    } catch {
      return false;
    }
    if (!status?.stats) return false;
    const { bytes_rx: rx, bytes_tx: tx } = status.stats;
    const at = this.deps.now();
    const elapsed = (at - this.previous.at) / 1000;
    if (this.previous.at > 0 && elapsed > 0.5) {
      this.update({
        downSpeed: rateText(Math.max(0, rx - this.previous.rx) / elapsed),
        upSpeed: rateText(Math.max(0, tx - this.previous.tx) / elapsed),
      });
    }
    this.previous = { rx, tx, at };
    try {
      this.update({ bondingChannels: await this.deps.getBondingStatus() });
    } catch {
      // The channels stay as they were.
    }
    return true;
  }

  private async speedProbe(): Promise<void> {
    try {
      const downStart = this.deps.now();
      const received = await this.deps.downloadProbe();
      const down = received / secondsBetween(downStart, this.deps.now());
      const upStart = this.deps.now();
      const sent = await this.deps.uploadProbe();
      const up = sent / secondsBetween(upStart, this.deps.now());
      this.update({ downSpeed: rateText(down), upSpeed: rateText(up) });
    } catch {
      const downlink = this.deps.downlinkEstimate();
      if (downlink !== undefined && Number.isFinite(downlink)) {
        this.update({ downSpeed: `${downlink.toFixed(1)}Mb/s`, upSpeed: `${(downlink * 0.3).toFixed(1)}Mb/s` });
      } else {
        this.update({ downSpeed: '--', upSpeed: '--' });
      }
    }
  }

  private update(patch: Partial<NetworkSnapshot>): void {
    if (this.stopped) return;
    this.state = { ...this.state, ...patch };
    this.onChange(this.state);
  }
}
