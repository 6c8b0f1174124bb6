import type { ConnectionInfo, RelayServer, UserLocation } from '../ipc/types';

export interface MapFrame {
  R: number;
  T: number;
  width: number;
  height: number;
}

export function mapFrame(width: number, height: number): MapFrame {
  const w = width || 800;
  const h = height || 400;
  const R = Math.max(h, w / 2);
  return { R, T: 2 * R, width: w, height: h };
}

/** The first view: zoom 1 with longitude 15° east in the middle. */
export function initialTranslate({ R, T, width, height }: MapFrame): [number, number] {
  let g = width / 2 - (T * 13) / 24;
  if (g > 0) g -= T;
  else if (g < -T) g += T;
  return [g, -(R - height) / 2];
}

/** Keeps the horizontal translation within one world width so the three copies always cover the view. */
export function wrapTranslateX(x: number, k: number, T: number): number {
  const W = T * k;
  if (x > 0) return x - W;
  if (x < -W) return x + W;
  return x;
}

export interface Cluster {
  servers: RelayServer[];
  x: number;
  y: number;
}

export type Project = (lonLat: [number, number]) => [number, number] | null;

const CLUSTER_RADIUS_SQUARED = 225;

const placeable = (s: RelayServer) => Number.isFinite(s.longitude) && Number.isFinite(s.latitude);

/** Greedy clusters in list order, measured in unzoomed projection units. */
export function clusterServers(servers: RelayServer[], project: Project): Cluster[] {
  const taken = new Set<number>();
  const clusters: Cluster[] = [];
  servers.forEach((leader, i) => {
    if (taken.has(i) || !placeable(leader)) return;
    const point = project([leader.longitude as number, leader.latitude as number]);
    if (!point) return;
    taken.add(i);
    const cluster: Cluster = { servers: [leader], x: point[0], y: point[1] };
    servers.forEach((other, j) => {
      if (taken.has(j) || !placeable(other)) return;
      const p = project([other.longitude as number, other.latitude as number]);
      if (!p) return;
      const dx = p[0] - point[0];
      const dy = p[1] - point[1];
      if (dx * dx + dy * dy < CLUSTER_RADIUS_SQUARED) {
        taken.add(j);
        cluster.servers.push(other);
      }
    });
    clusters.push(cluster);
  });
  return clusters;
}

export function clusterColor(cluster: Cluster, selectedId: string | null): string {
  if (cluster.servers.some((s) => s.id === selectedId)) return '#3b82f6';
  const mean =
    cluster.servers.reduce((sum, s) => sum + (s.max_clients > 0 ? s.current_clients / s.max_clients : 0), 0) /
    cluster.servers.length;
  if (mean < 0.5) return '#10b981';
  if (mean < 0.8) return '#f59e0b';
  return '#ef4444';
}

export function clusterLabel(cluster: Cluster): string {
  const n = cluster.servers.length;
  return n > 1 ? `${cluster.servers[0].city} +${n - 1}` : cluster.servers[0].city;
}

/** Opacity of the marker labels at zoom k; 0 hides them. */
export function labelOpacity(k: number): number {
  if (k < 1.8) return 0;
  if (k >= 3) return 0.8;
  return 0.3 + (k - 1.8) * 0.4;
}

export const POPUP_WIDTH = 320;
export const POPUP_HEIGHT = 360;

export interface PopupPlacement {
  left: number;
  top: number;
  below: boolean;
}

export function popupPlacement(x: number, y: number, mapWidth: number): PopupPlacement {
  const below = y - 16 < 380;
  const top = below ? y + 16 : y - 16 - POPUP_HEIGHT;
  let left = x - POPUP_WIDTH / 2;
  if (x - POPUP_WIDTH / 2 < 8) left = 8;
  else if (x + POPUP_WIDTH / 2 > mapWidth - 8) left = mapWidth - 8 - POPUP_WIDTH;
  return { left, top, below };
}

export type HopRole = 'YOU' | 'GUARD' | 'SERVER' | 'RELAY' | 'EXIT';

export interface Hop {
  role: HopRole;
  color: string;
  lonLat: [number, number];
  serverId: string | null;
}

const HOP_COLORS: Record<HopRole, string> = {
  YOU: '#3b82f6',
  GUARD: '#10b981',
  SERVER: '#10b981',
  RELAY: '#f59e0b',
  EXIT: '#ef4444',
};

/**
 * The route of the live connection: the user, the entry server, the known middle relays of a
 * multi-hop path, the exit server. Hops the map cannot place are left out; without the user or the
 * entry server there is no route.
 */
export function routeHops(info: ConnectionInfo, servers: RelayServer[], user: UserLocation): Hop[] {
  const place = (id: string) => {
    const server = servers.find((s) => s.id === id.toLowerCase());
    return server && placeable(server) ? ([server.longitude as number, server.latitude as number] as [number, number]) : null;
  };
  const hop = (role: HopRole, id: string): Hop[] => {
    const lonLat = place(id);
    return lonLat ? [{ role, color: HOP_COLORS[role], lonLat, serverId: id.toLowerCase() }] : [];
  };
  const entry = info.entry_server.id;
  const exit = info.exit_server.id;
  const multiHop = entry.toLowerCase() !== exit.toLowerCase();
  const first = hop(multiHop ? 'GUARD' : 'SERVER', entry);
  if (!first.length || !Number.isFinite(user.longitude) || !Number.isFinite(user.latitude)) return [];
  const you: Hop = { role: 'YOU', color: HOP_COLORS.YOU, lonLat: [user.longitude, user.latitude], serverId: null };
  if (!multiHop) return [you, ...first];
  const middle = info.relay_path.length > 2 ? info.relay_path.slice(1, -1).flatMap((id) => hop('RELAY', id)) : [];
  return [you, ...first, ...middle, ...hop('EXIT', exit)];
}
