import { geoEquirectangular } from 'd3-geo';
import { describe, expect, it } from 'vitest';
import type { RelayServer } from '../../src/ipc/types';
import {
  clusterColor,
  clusterLabel,
  clusterServers,
  initialTranslate,
  labelOpacity,
  mapFrame,
  popupPlacement,
  wrapTranslateX,
} from '../../src/lib/mapMath';
import { createSerialQueue } from '../../src/lib/serialQueue';
import { detailServer, filterServers, listSections, serverTotals, toggledFavorites } from '../../src/lib/serverList';
import { blockRateText, dataSavedText, interfaceRows, liveTime, metricsText, controlId } from '../../src/lib/settingsFormat';
import { defaultServers, SERVER_IDS } from '../fakeBridge.js';

const server = (id: string, fields: Partial<RelayServer>): RelayServer => ({
  id,
  hostname: `${id}-host`,
  region: 'europe',
  city: id,
  country_code: 'XX',
  public_ip: '192.0.2.1',
  wireguard_port: 51820,
  quic_port: 443,
  current_clients: 0,
  max_clients: 100,
  status: 'online',
  latitude: 0,
  longitude: 0,
  ...fields,
});

describe('server list', () => {
  const servers = defaultServers();
  const cities = (list: RelayServer[]) => list.map((s) => s.city);

  it.each([
    ['', 6],
    ['de', 2], // Frankfurt (DE, de-fra-01) and the second DE relay
    ['  DE  ', 2],
    ['north_', 1],
    ['tokyo', 1],
    ['zzz', 0],
  ])('search %j finds %i servers', (query, count) => {
    expect(filterServers(servers, query)).toHaveLength(count);
  });

  it('matches "de" in city, country code, hostname or region without regard to case', () => {
    const list = [
      server('a', { city: 'Madeira', country_code: 'PT', hostname: 'pt-1', region: 'europe' }),
      server('b', { city: 'X', country_code: 'de', hostname: 'x', region: 'europe' }),
      server('c', { city: 'Y', country_code: 'US', hostname: 'DE-proxy', region: 'x' }),
      server('d', { city: 'Z', country_code: 'US', hostname: 'z', region: 'Deep South' }),
      server('e', { city: 'Oslo', country_code: 'NO', hostname: 'no-1', region: 'europe' }),
    ];
    expect(cities(filterServers(list, 'De'))).toEqual(['Madeira', 'X', 'Y', 'Z']);
  });

  it('orders sections: favourites, recent (only without search), then regions by first appearance', () => {
    const recents = [
      { server_id: SERVER_IDS.tokyo, city: 'Tokyo', country_code: 'JP', connected_at: '' },
      { server_id: '99999999-0000-4000-8000-000000000000', city: 'Gone', country_code: 'XX', connected_at: '' },
    ];
    const sections = listSections(servers, '', [SERVER_IDS.saoPaulo, SERVER_IDS.frankfurt], recents);
    expect(sections.map((s) => [s.key, s.servers.length])).toEqual([
      ['favorites', 2],
      ['recent', 1],
      ['europe', 3],
      ['north_america', 1],
      ['asia', 1],
      ['other', 1],
    ]);
    expect(cities(sections[0].servers)).toEqual(['Frankfurt', 'São Paulo']);
    expect(listSections(servers, 'tokyo', [], recents).map((s) => s.key)).toEqual(['asia']);
  });

  it.each([
    ['all servers', defaultServers(), { nodes: 4, load: 45, capacity: 450 }],
    ['no servers', [], { nodes: 0, load: 0, capacity: 0 }],
    ['only empty capacity', [server('a', { max_clients: 0, current_clients: 3 })], { nodes: 1, load: 0, capacity: 0 }],
  ])('totals of %s', (_name, list, totals) => {
    expect(serverTotals(list)).toEqual(totals);
  });

  it('falls back to the first server for the detail panel', () => {
    expect(detailServer(servers, SERVER_IDS.tokyo)?.city).toBe('Tokyo');
    expect(detailServer(servers, 'missing')?.city).toBe('Frankfurt');
    expect(detailServer(servers, null)?.city).toBe('Frankfurt');
    expect(detailServer([], null)).toBeUndefined();
  });

  it('moves a favourite that is toggled off and on to the end', () => {
    expect(toggledFavorites(toggledFavorites(['a', 'b', 'c'], 'a'), 'a')).toEqual(['b', 'c', 'a']);
  });
});

describe('map arithmetic', () => {
  // A projection in which one degree of longitude is one unit keeps distances readable.
  const unitProjection = (p: [number, number]): [number, number] => [p[0], -p[1]];

  it.each([
    [14, 1],
    [14.9, 1],
    [15, 2],
    [20, 2],
  ])('two servers %f units apart form %i cluster(s)', (distance, count) => {
    const list = [server('a', { longitude: 0 }), server('b', { longitude: distance })];
    const clusters = clusterServers(list, unitProjection);
    expect(clusters).toHaveLength(count);
    if (count === 1) expect(clusterLabel(clusters[0])).toBe('a +1');
  });

  it('depends on the list order: a server near a later one but not the leader starts its own cluster', () => {
    const a = server('a', { longitude: 0 });
    const b = server('b', { longitude: 10 });
    const c = server('c', { longitude: 20 });
    expect(clusterServers([a, b, c], unitProjection).map((k) => k.servers.map((s) => s.id))).toEqual([['a', 'b'], ['c']]);
    expect(clusterServers([b, a, c], unitProjection).map((k) => k.servers.map((s) => s.id))).toEqual([['b', 'a', 'c']]);
  });

  it('leaves servers without finite coordinates off the map', () => {
    const list = [server('a', { latitude: null }), server('b', { longitude: Number.NaN }), server('c', {})];
    expect(clusterServers(list, unitProjection).map((k) => k.servers[0].id)).toEqual(['c']);
  });

  it('clusters at 14 but not at 15 units of the real projection, whatever the zoom', () => {
    const frame = mapFrame(1000, 400);
    const projection = geoEquirectangular().scale(frame.T / (2 * Math.PI)).translate([frame.T / 2, frame.R / 2]);
    const degreesPerUnit = 360 / frame.T;
    const near = [server('a', { longitude: 0 }), server('b', { longitude: 14 * degreesPerUnit })];
    const far = [server('a', { longitude: 0 }), server('b', { longitude: 15 * degreesPerUnit })];
    expect(clusterServers(near, (p) => projection(p))).toHaveLength(1);
    expect(clusterServers(far, (p) => projection(p))).toHaveLength(2);
  });

  it.each([
    [[server('s', { current_clients: 10 })], null, '#10b981'],
    [[server('s', { current_clients: 50 })], null, '#f59e0b'],
    [[server('s', { current_clients: 80 })], null, '#ef4444'],
    [[server('s', { current_clients: 90 }), server('t', { current_clients: 5, max_clients: 0 })], null, '#10b981'],
    [[server('s', { current_clients: 90 })], 's', '#3b82f6'],
  ])('colours a cluster by mean load or selection (%#)', (servers, selected, color) => {
    expect(clusterColor({ servers, x: 0, y: 0 }, selected)).toBe(color);
  });

  it.each([
    [1, 0],
    [1.79, 0],
    [1.8, 0.3],
    [2.4, 0.54],
    [3, 0.8],
    [8, 0.8],
  ])('labels at zoom %f have opacity %f', (k, opacity) => {
    expect(labelOpacity(k)).toBeCloseTo(opacity);
  });

  it.each([
    [900, 400, 900, -37.5],
    [2000, 500, 2000, -83.33],
    [800, 0, 800, -33.33],
    [3000, 300, 3000, -125],
  ])('starts a %ix%i map with longitude 15 in the middle', (w, h, T, x) => {
    const frame = mapFrame(w, h);
    expect(frame.T).toBe(T);
    const [tx, ty] = initialTranslate(frame);
    expect(tx).toBeCloseTo(x, 1);
    expect(tx).toBeLessThanOrEqual(0);
    expect(tx).toBeGreaterThanOrEqual(-T);
    expect(ty).toBeCloseTo(-(frame.R - frame.height) / 2);
    const centre = (frame.width / 2 - tx) / frame.T * 360 - 180;
    expect(((centre % 360) + 360) % 360).toBeCloseTo(15, 5);
  });

  it.each([
    [10, 1, -990],
    [0, 1, 0],
    [-1000, 1, -1000],
    [-1001, 1, -1],
    [-1999, 2, -1999],
    [-2500, 2, -500],
  ])('wraps a pan to x=%i at zoom %i into %i', (x, k, wrapped) => {
    expect(wrapTranslateX(x, k, 1000)).toBe(wrapped);
  });

  it.each([
    ['middle, far down', 450, 600, 900, { left: 290, top: 224, below: false }],
    ['near the top', 450, 395, 900, { left: 290, top: 411, below: true }],
    ['just below the limit', 450, 396, 900, { left: 290, top: 20, below: false }],
    ['left edge', 100, 600, 900, { left: 8, top: 224, below: false }],
    ['right edge', 850, 600, 900, { left: 572, top: 224, below: false }],
  ])('places the popup %s', (_name, x, y, width, placement) => {
    expect(popupPlacement(x, y, width)).toEqual(placement);
  });
});

describe('settings formatting', () => {
  it.each([
    [33.33, '33.33%'],
    [50, '50%'],
    [0.01, '0.01%'],
    [undefined, '0%'],
  ])('block rate %s reads %s', (value, text) => {
    expect(blockRateText(value)).toBe(text);
  });

  it.each([
    [0, '0 B'],
    [undefined, '0 B'],
    [10000, '9.8 KB'],
    [1024, '1.0 KB'],
  ])('data saved %s reads %s', (bytes, text) => {
    expect(dataSavedText(bytes)).toBe(text);
  });

  it('shows a live-traffic time as the local 24-hour time', () => {
    const stamp = '2026-03-04T21:05:09.123+00:00';
    const local = new Date(stamp);
    const two = (n: number) => String(n).padStart(2, '0');
    expect(liveTime(stamp)).toBe(`${two(local.getHours())}:${two(local.getMinutes())}:${two(local.getSeconds())}`);
    expect(liveTime(stamp)).toMatch(/^\d{2}:\d{2}:09$/);
  });

  it('builds interface rows from live channels only while connected', () => {
    const live = [{ id: 7, name: 'wlan0', interface_type: 'WiFi', state: 'Active', rtt_ms: 12, throughput_kbps: 900, loss_pct: 0.25, enabled: true }];
    const local = [{ name: 'eth0', interface_type: 'Ethernet', ip: '192.0.2.10' }];
    expect(interfaceRows(true, live, local)).toEqual([{ ...live[0], address: '', live: true }]);
    expect(interfaceRows(false, live, local)).toEqual([
      { id: 0, name: 'eth0', interface_type: 'Ethernet', address: '192.0.2.10', state: 'Available', rtt_ms: 0, throughput_kbps: 0, loss_pct: 0, enabled: true, live: false },
    ]);
    expect(interfaceRows(true, [], local)[0].live).toBe(false);
    expect(metricsText(live[0])).toBe('12ms · 900 kbps · 0.3% loss');
  });

  it('derives control ids from labels', () => {
    expect(controlId('input', 'Custom DNS  Servers')).toBe('input-Custom-DNS-Servers');
  });
});

describe('serial queue', () => {
  it('starts each task only after the previous one settled, failures included', async () => {
    const run = createSerialQueue();
    const log: string[] = [];
    const releases: (() => void)[] = [];
    const task = (name: string, fail = false) => () =>
      new Promise<string>((resolve, reject) => {
        log.push(`start ${name}`);
        releases.push(() => (fail ? reject(name) : resolve(name)));
      });
    const results = [run(task('a', true)), run(task('b')), run(task('c'))];
    await Promise.resolve();
    expect(log).toEqual(['start a']);
    releases[0]();
    await results[0].catch(() => undefined);
    await Promise.resolve();
    expect(log).toEqual(['start a', 'start b']);
    releases[1]();
    await results[1];
    await Promise.resolve();
    releases[2]();
    expect(await results[2]).toBe('c');
    expect(log).toEqual(['start a', 'start b', 'start c']);
  });
});
