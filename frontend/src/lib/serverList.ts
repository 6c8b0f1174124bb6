import type { RecentConnection, RelayServer } from '../ipc/types';

export function filterServers(servers: RelayServer[], search: string): RelayServer[] {
  const query = search.trim().toLowerCase();
  if (!query) return servers;
  return servers.filter((s) =>
    [s.city, s.country_code, s.hostname, s.region].some((field) => field.toLowerCase().includes(query)),
  );
}

export interface Section {
  key: string;
  title: string;
  servers: RelayServer[];
}

export function regionGroups(servers: RelayServer[]): Section[] {
  const groups = new Map<string, RelayServer[]>();
  for (const server of servers) {
    const region = server.region || 'other';
    if (!groups.has(region)) groups.set(region, []);
    groups.get(region)!.push(server);
  }
  return [...groups].map(([region, list]) => ({ key: region, title: region, servers: list }));
}

export function listSections(
  servers: RelayServer[],
  search: string,
  favorites: string[],
  recents: RecentConnection[],
): Section[] {
  const filtered = filterServers(servers, search);
  const sections: Section[] = [];
  const favourites = filtered.filter((s) => favorites.includes(s.id));
  if (favourites.length) sections.push({ key: 'favorites', title: 'Favorites', servers: favourites });
  const recent = recents
    .map((r) => servers.find((s) => s.id === r.server_id))
    .filter((s): s is RelayServer => s !== undefined);
  if (recent.length && !search.trim()) sections.push({ key: 'recent', title: 'Recent', servers: recent.slice(0, 5) });
  return [...sections, ...regionGroups(filtered)];
}

export interface Totals {
  nodes: number;
  load: number;
  capacity: number;
}

export function serverTotals(servers: RelayServer[]): Totals {
  const capacity = servers.reduce((sum, s) => sum + s.max_clients, 0);
  const current = servers.reduce((sum, s) => sum + s.current_clients, 0);
  return {
    capacity,
    load: capacity > 0 ? Math.round((current / capacity) * 100) : 0,
    nodes: servers.filter((s) => s.status === 'online').length,
  };
}

/** The selected server, else the relay in use, else the first. */
export function detailServer(servers: RelayServer[], selectedId: string | null, inUseId: string | null = null): RelayServer | undefined {
  return servers.find((s) => s.id === selectedId) ?? servers.find((s) => s.id === inUseId) ?? servers[0];
}

export function toggledFavorites(favorites: string[], id: string): string[] {
  return favorites.includes(id) ? favorites.filter((f) => f !== id) : [...favorites, id];
}
