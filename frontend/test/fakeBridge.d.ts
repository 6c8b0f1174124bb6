import type { NativeBridge } from '../src/ipc/bridge';

export const HOSTILE_NAME: string;
export const HOSTILE_CITY: string;
export const WRONG_PASSWORD_ERROR: string;
export const SERVER_IDS: Record<'frankfurt' | 'amsterdam' | 'newYork' | 'tokyo' | 'hostile' | 'saoPaulo', string>;
export const COMMAND_TABLE: Record<string, [string, string][]>;
export function rejectionFor(cmd: string, args: unknown): string | null;
export function defaultServers(): import('../src/ipc/types').RelayServer[];

export interface PendingCall {
  args: Record<string, unknown>;
  release(): void;
}

export interface FakeBridge {
  bridge: NativeBridge;
  state: any;
  calls: { cmd: string; args: Record<string, unknown> }[];
  windowOps: string[];
  emit(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  callsOf(cmd: string): Record<string, unknown>[];
  commandsCalled(): string[];
  fail(cmd: string, message: string, once?: boolean): void;
  clearFailure(cmd: string): void;
  delay(cmd: string, ms: number): void;
  gate(cmd: string): void;
  pending(cmd: string): PendingCall[];
  ungate(cmd: string): void;
  setMaximized(value: boolean): void;
}

export function createFakeBridge(options?: Record<string, unknown>): FakeBridge;
