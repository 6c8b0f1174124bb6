import type { ConnectionState, RelayServer, ServerLatency } from '../ipc/types';

export const GREEN = '#10b981';
export const AMBER = '#f59e0b';
export const RED = '#ef4444';

export function loadPercent(server: Pick<RelayServer, 'current_clients' | 'max_clients'>): number {
  if (server.max_clients <= 0) return 0;
  return Math.round((server.current_clients / server.max_clients) * 100);
}

export function loadColor(percent: number): string {
  if (percent < 50) return GREEN;
  if (percent < 80) return AMBER;
  return RED;
}

export function latencyFor(serverId: string, latencies: ServerLatency[]): number | undefined {
  return latencies.find((entry) => entry.server_id === serverId)?.latency_ms;
}

export function latencyText(ms: number | undefined): string {
  return ms === undefined ? '--' : `${ms}ms`;
}

export function latencyColor(ms: number | undefined): string {
  if (ms === undefined) return '#52525b';
  if (ms < 50) return GREEN;
  if (ms < 150) return AMBER;
  return RED;
}

export function statusColor(status: string): string {
  if (status === 'online') return '#3b82f6';
  if (status === 'degraded') return RED;
  return '#71717a';
}

export function isErrorState(state: ConnectionState): state is { error: { message: string } } {
  return typeof state === 'object' && state !== null && 'error' in state;
}
