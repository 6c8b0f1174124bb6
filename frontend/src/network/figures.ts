export type NetworkQuality = 'good' | 'degraded' | 'offline';

export const HISTORY_LENGTH = 32;
const CHART_WIDTH = 320;
const CHART_HEIGHT = 80;

export function rateText(bytesPerSecond: number): string {
  if (bytesPerSecond < 1024) return `${bytesPerSecond.toFixed(0)}B/s`;
  const kb = bytesPerSecond / 1024;
  if (kb < 1024) return `${kb.toFixed(1)}KB/s`;
  return `${(bytesPerSecond / 1048576).toFixed(1)}MB/s`;
}

export function qualityFor(elapsedMs: number): NetworkQuality {
  return elapsedMs < 100 ? 'good' : 'degraded';
}

export function pushSample(history: number[], value: number): number[] {
  return [...history, value].slice(-HISTORY_LENGTH);
}

export interface ChartGeometry {
  line: string;
  area: string;
  min: number;
  avg: number;
  max: number;
}

export function chartGeometry(history: number[]): ChartGeometry {
  const measured = history.filter((value) => value !== 0);
  if (measured.length === 0) return { line: '', area: '', min: 0, avg: 0, max: 0 };
  const max = Math.max(...measured);
  const min = Math.min(...measured);
  const avg = measured.reduce((sum, value) => sum + value, 0) / measured.length;
  const top = max * 1.2 || 1;
  const step = CHART_WIDTH / (history.length - 1);
  const line = history
    .map((value, i) => {
      const y = value === 0 ? CHART_HEIGHT : CHART_HEIGHT - (value / top) * CHART_HEIGHT;
      return `${i === 0 ? 'M' : 'L'}${(i * step).toFixed(1)},${y.toFixed(1)}`;
    })
    .join(' ');
  return { line, area: `${line} L320,80 L0,80 Z`, min, avg, max };
}

export const QUALITY_LOOK: Record<NetworkQuality, { color: string; text: string }> = {
  good: { color: '#10b981', text: 'All systems operational' },
  degraded: { color: '#f59e0b', text: 'Degraded performance' },
  offline: { color: '#ef4444', text: 'Connection offline' },
};
