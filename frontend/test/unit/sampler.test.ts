import { describe, expect, it } from 'vitest';
import { NetworkSampler, type SamplerDeps } from '../../src/network/sampler';

interface Rig {
  deps: SamplerDeps;
  clock: { now: number };
  status: { rx: number; tx: number } | null;
}

/** A sampler whose probes advance a fake clock by fixed amounts. */
function rig(overrides: Partial<SamplerDeps> & { checkMs?: number; connected?: boolean } = {}): Rig {
  const clock = { now: 1000 };
  const r: Rig = { clock, status: null, deps: undefined as unknown as SamplerDeps };
  r.deps = {
    now: () => clock.now,
    isVisible: () => true,
    isOnline: () => true,
    isConnected: () => overrides.connected ?? false,
    checkConnectivity: async () => {
      clock.now += overrides.checkMs ?? 20;
    },
    downloadProbe: async () => {
      clock.now += 500;
      return 102400;
    },
    uploadProbe: async () => {
      clock.now += 1000;
      return 32768;
    },
    downlinkEstimate: () => undefined,
    getConnectionStatus: async () => ({
      state: 'connected',
      info: null,
      stats: r.status && { bytes_rx: r.status.rx, bytes_tx: r.status.tx, duration_secs: 1, connected_since: null },
    }),
    getBondingStatus: async () => [],
    ...overrides,
  };
  return r;
}

const sampler = (r: Rig) => new NetworkSampler(r.deps, () => {});

describe('network sampler', () => {
  it.each([
    ['a fast check', { checkMs: 20 }, 'good', '20ms', 20],
    ['a check of 99.6 ms', { checkMs: 99.6 }, 'good', '100ms', 99.6],
    ['a slow check', { checkMs: 100 }, 'degraded', '100ms', 100],
    ['a failed check', { checkConnectivity: () => Promise.reject(new Error('aborted')) }, 'offline', '--', 0],
  ])('%s gives %s', async (_name, overrides, quality, latency, sample) => {
    const s = sampler(rig(overrides));
    await s.sample();
    expect(s.snapshot.networkQuality).toBe(quality);
    expect(s.snapshot.latencyMs).toBe(latency);
    expect(s.snapshot.latencyHistory[31]).toBeCloseTo(sample);
  });

  it('measures the speed probe while disconnected', async () => {
    const s = sampler(rig());
    await s.sample();
    expect(s.snapshot.downSpeed).toBe('200.0KB/s');
    expect(s.snapshot.upSpeed).toBe('32.0KB/s');
  });

  it.each([
    ['an estimate', 12.34, '12.3Mb/s', '3.7Mb/s'],
    ['no estimate', undefined, '--', '--'],
  ])('a failed probe falls back to %s', async (_name, downlink, down, up) => {
    const s = sampler(rig({ downloadProbe: () => Promise.reject(new Error('blocked')), downlinkEstimate: () => downlink }));
    await s.sample();
    expect([s.snapshot.downSpeed, s.snapshot.upSpeed]).toEqual([down, up]);
  });

  it('takes rates from the tunnel counters from the second sample on, never negative', async () => {
    const r = rig({ connected: true, checkMs: 0 });
    const s = sampler(r);
    r.status = { rx: 1_000_000, tx: 100_000 };
    await s.sample();
    expect([s.snapshot.downSpeed, s.snapshot.upSpeed]).toEqual(['--', '--']);

    r.clock.now += 2000;
    r.status = { rx: 1_000_000 + 2 * 1048576, tx: 100_000 + 2048 };
    await s.sample();
    expect([s.snapshot.downSpeed, s.snapshot.upSpeed]).toEqual(['1.0MB/s', '1.0KB/s']);

    r.clock.now += 2000;
    r.status = { rx: 10, tx: 10 };
    await s.sample();
    expect([s.snapshot.downSpeed, s.snapshot.upSpeed]).toEqual(['0B/s', '0B/s']);
  });

  it('needs more than half a second between two counter samples', async () => {
    const r = rig({ connected: true, checkMs: 1 });
    const s = sampler(r);
    r.status = { rx: 0, tx: 0 };
    await s.sample();
    r.status = { rx: 4096, tx: 4096 };
    await s.sample();
    expect(s.snapshot.downSpeed).toBe('--');
  });

  it('falls back to the probe when connected but the status has no statistics', async () => {
    const r = rig({ connected: true });
    const s = sampler(r);
    await s.sample();
    expect(s.snapshot.downSpeed).toBe('200.0KB/s');
  });

  it('marks an offline browser at once and appends a zero', async () => {
    const s = sampler(rig({ isOnline: () => false }));
    await s.sample();
    expect(s.snapshot).toMatchObject({ isOnline: false, networkQuality: 'offline', latencyMs: '--', downSpeed: '--' });
    expect(s.snapshot.latencyHistory.every((v) => v === 0)).toBe(true);
  });

  it('does nothing while the page is hidden', async () => {
    let checks = 0;
    const s = sampler(rig({ isVisible: () => false, checkConnectivity: async () => void (checks += 1) }));
    await s.sample();
    expect(checks).toBe(0);
  });

  it('never starts a sample while the previous one is still running', async () => {
    let release!: () => void;
    let checks = 0;
    const s = sampler(
      rig({
        checkConnectivity: () => {
          checks += 1;
          return new Promise<void>((resolve) => (release = resolve));
        },
      }),
    );
    const first = s.sample();
    await s.sample();
    await s.sample();
    expect(checks).toBe(1);
    release();
    await first;
    const second = s.sample();
    release();
    await second;
    expect(checks).toBe(2);
  });
});
