import { useId } from 'react';
import { chartGeometry } from './figures';

export function LatencyChart({
  history,
  latencyMs,
  height = 80,
}: {
  history: number[];
  latencyMs: string;
  height?: number;
}) {
  const { line, area, min, avg, max } = chartGeometry(history);
  const id = useId().replace(/:/g, '');
  return (
    <div className="latency-chart">
      <div className="latency-chart-header">
        <span>Network Latency</span>
        <span className="latency-chart-value">{latencyMs}</span>
      </div>
      <svg viewBox="0 0 320 80" preserveAspectRatio="none" width="100%" height={height} role="img" aria-label="Latency history">
        <defs>
          <linearGradient id={`fill-${id}`} x1="0" y1="0" x2="0" y2="1">
            <stop offset="0%" stopColor="rgba(108,60,255,0.35)" />
            <stop offset="100%" stopColor="rgba(108,60,255,0)" />
          </linearGradient>
          <filter id={`glow-${id}`}>
            <feGaussianBlur stdDeviation="3" />
          </filter>
        </defs>
        {[20, 40, 60].map((y) => (
          <line key={y} x1="0" x2="320" y1={y} y2={y} stroke="var(--color-border)" strokeWidth="1" />
        ))}
        {line && (
          <>
            <path d={area} fill={`url(#fill-${id})`} />
            <path d={line} fill="none" stroke="#8b6cff" strokeWidth="4" opacity="0.2" filter={`url(#glow-${id})`} />
            <path d={line} fill="none" stroke="#8b6cff" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
          </>
        )}
      </svg>
      <div className="latency-chart-stats">
        <span>Min {Math.round(min)}ms</span>
        <span>Avg {Math.round(avg)}ms</span>
        <span>Max {Math.round(max)}ms</span>
      </div>
    </div>
  );
}
