import type { ChannelStatus, LocalInterface } from '../ipc/types';

export function blockRateText(percent: number | undefined): string {
  return `${percent ?? 0}%`;
}

export function dataSavedText(bytes: number | undefined): string {
  return bytes ? `${(bytes / 1024).toFixed(1)} KB` : '0 B';
}

const two = (n: number) => String(n).padStart(2, '0');

/** A 24-hour local time "HH:MM:SS"; the text itself when it is no time. */
export function liveTime(timestamp: string): string {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return timestamp;
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

export const metricsText = (c: Pick<ChannelStatus, 'rtt_ms' | 'throughput_kbps' | 'loss_pct'>) =>
  `${c.rtt_ms}ms · ${c.throughput_kbps} kbps · ${c.loss_pct.toFixed(1)}% loss`;

export function interfaceIcon(type: string): string {
  switch (type) {
    case 'WiFi':
      return '📶';
    case 'Ethernet':
      return '🔌';
    case 'Cellular':
      return '📱';
    default:
      return '🌐';
  }
}

export interface InterfaceRow extends ChannelStatus {
  address: string;
  live: boolean;
}

export function interfaceRows(connected: boolean, live: ChannelStatus[], local: LocalInterface[]): InterfaceRow[] {
  if (connected && live.length > 0) return live.map((c) => ({ ...c, address: '', live: true }));
  return local.map((l, i) => ({
    id: i,
    name: l.name,
    interface_type: l.interface_type,
    address: l.ip,
    state: 'Available',
    rtt_ms: 0,
    throughput_kbps: 0,
    loss_pct: 0,
    enabled: true,
    live: false,
  }));
}

export const controlId = (prefix: string, label: string) => `${prefix}-${label.replace(/\s+/g, '-')}`;
