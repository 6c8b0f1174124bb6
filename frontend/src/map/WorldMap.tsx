import { geoEquirectangular, geoPath, type GeoProjection } from 'd3-geo';
import { select, type Selection } from 'd3-selection';
import { zoom as d3Zoom, zoomIdentity, type ZoomBehavior, type ZoomTransform } from 'd3-zoom';
import { useEffect, useMemo, useRef, useState } from 'react';
import type { RelayServer, UserLocation } from '../ipc/types';
import { useAppStore } from '../store/appStore';
import {
  clusterColor,
  clusterLabel,
  clusterServers,
  initialTranslate,
  labelOpacity,
  mapFrame,
  routeHops,
  wrapTranslateX,
  type Hop,
  type Cluster,
  type MapFrame,
} from '../lib/mapMath';
import { loadPercent } from '../lib/serverFigures';
import { countryFeatures } from './outline';
import { ServerPopup } from './ServerPopup';

type Svg = Selection<SVGSVGElement, unknown, null, undefined>;
type Group = Selection<SVGGElement, unknown, null, undefined>;

interface Anchor {
  x: number;
  y: number;
}

interface ZoomState {
  __zoom?: ZoomTransform;
}

const ACCENT = '#3b82f6';

function makeProjection({ T, R }: MapFrame): GeoProjection {
  return geoEquirectangular()
    .scale(T / (2 * Math.PI))
    .translate([T / 2, R / 2])
    .rotate([0, 0]);
}

const knownLocation = (l: UserLocation | null): l is UserLocation =>
  !!l && Number.isFinite(l.latitude) && Number.isFinite(l.longitude) && !(l.latitude === 0 && l.longitude === 0 && l.city === 'Unknown');

function drawUser(copy: Group, projection: GeoProjection, location: UserLocation, k: number) {
  const point = projection([location.longitude, location.latitude]);
  if (!point) return;
  const g = copy.append('g').attr('class', 'user-marker').attr('pointer-events', 'none').attr('transform', `translate(${point[0]},${point[1]})`);
  for (const begin of ['0s', '1.25s']) {
    const ripple = g.append('circle').attr('r', 4 / k).attr('fill', 'none').attr('stroke', ACCENT).attr('stroke-width', 0.8 / k).attr('opacity', 0);
    ripple.append('animate').attr('attributeName', 'r').attr('from', 4 / k).attr('to', 14 / k).attr('dur', '2.5s').attr('begin', begin).attr('repeatCount', 'indefinite');
    ripple.append('animate').attr('attributeName', 'opacity').attr('from', 0.4).attr('to', 0).attr('dur', '2.5s').attr('begin', begin).attr('repeatCount', 'indefinite');
  }
  g.append('circle').attr('r', 8 / k).attr('fill', ACCENT).attr('opacity', 0.06);
  g.append('circle').attr('r', 5.5 / k).attr('fill', 'none').attr('stroke', ACCENT).attr('stroke-width', 1.2 / k).attr('opacity', 0.5);
  g.append('circle').attr('r', 3 / k).attr('fill', ACCENT).style('filter', `drop-shadow(0 0 ${3 / k}px ${ACCENT})`);
  g.append('circle').attr('r', 1 / k).attr('fill', '#fff').attr('opacity', 0.8);
}

function drawRoute(copy: Group, projection: GeoProjection, hops: Hop[], k: number) {
  const path = geoPath(projection);
  const g = copy.append('g').attr('class', 'connection-route').attr('pointer-events', 'none');
  hops.slice(1).forEach((hop, i) => {
    const from = hops[i].lonLat;
    const arc = g
      .append('path')
      .attr('class', 'connection-arc')
      .attr('d', path({ type: 'LineString', coordinates: [from, hop.lonLat] }) ?? '')
      .attr('fill', 'none')
      .attr('stroke', hop.color)
      .attr('stroke-width', 1.8 / k)
      .attr('stroke-dasharray', `${5 / k} ${3 / k}`)
      .style('filter', `drop-shadow(0 0 3px ${hop.color})`);
    arc.append('animate').attr('attributeName', 'stroke-dashoffset').attr('from', 0).attr('to', -8 / k).attr('dur', '1s').attr('repeatCount', 'indefinite');
  });
  const labelled = hops.some((hop) => hop.role === 'EXIT' || hop.role === 'GUARD');
  for (const hop of hops.slice(1)) {
    const point = projection(hop.lonLat);
    if (!point) continue;
    const h = g.append('g').attr('class', 'route-hop').attr('data-role', hop.role).attr('transform', `translate(${point[0]},${point[1]})`);
    h.append('circle').attr('r', 6 / k).attr('fill', hop.color).attr('opacity', 0.12);
    h.append('circle').attr('r', 4 / k).attr('fill', 'none').attr('stroke', hop.color).attr('stroke-width', 1 / k);
    if (labelled && k >= 1.3) {
      h.append('text')
        .attr('y', -8 / k)
        .attr('text-anchor', 'middle')
        .attr('fill', hop.color)
        .attr('font-size', 5 / k)
        .attr('font-weight', 'bold')
        .style('font-family', 'var(--font-mono)')
        .text(hop.role);
    }
  }
}

function drawCluster(
  copy: Group,
  cluster: Cluster,
  selectedId: string | null,
  routeIds: Set<string>,
  k: number,
  onClick: (node: SVGGElement) => void,
) {
  const n = cluster.servers.length;
  const many = n > 1;
  const onRoute = cluster.servers.some((s) => routeIds.has(s.id));
  const color = onRoute ? ACCENT : clusterColor(cluster, selectedId);
  const holdsSelected = cluster.servers.some((s) => s.id === selectedId);
  const g = copy
    .append('g')
    .attr('class', 'server-marker')
    .attr('data-city', cluster.servers[0].city)
    .attr('transform', `translate(${cluster.x},${cluster.y})`)
    .style('cursor', 'pointer');
  const glow = g.append('circle').attr('r', (many ? 10 : 8) / k).attr('fill', color).attr('opacity', 0.1);
  glow.append('animate').attr('attributeName', 'opacity').attr('values', '0.1;0.22;0.1').attr('dur', '4s').attr('repeatCount', 'indefinite');
  if (holdsSelected) {
    g.append('circle')
      .attr('class', 'selection-ring')
      .attr('r', 9 / k)
      .attr('fill', 'none')
      .attr('stroke', '#3b82f6')
      .attr('stroke-width', 1 / k)
      .attr('stroke-dasharray', `${2.5 / k} ${1.5 / k}`)
      .attr('opacity', 0.7);
  }
  if (onRoute) {
    const pulse = g.append('circle').attr('class', 'connected-pulse').attr('r', 8 / k).attr('fill', 'none').attr('stroke', ACCENT).attr('stroke-width', 1 / k);
    pulse.append('animate').attr('attributeName', 'opacity').attr('values', '0.8;0.15;0.8').attr('dur', '2s').attr('repeatCount', 'indefinite');
  }
  g.append('circle').attr('r', (many ? 6 : 5) / k).attr('fill', 'none').attr('stroke', color).attr('stroke-width', 0.8 / k).attr('opacity', 0.45);
  g.append('circle')
    .attr('class', 'marker-core')
    .attr('r', (many ? 4 : 3) / k)
    .attr('fill', color)
    .attr('stroke', 'rgba(0,0,0,0.3)')
    .attr('stroke-width', 0.5 / k)
    .style('filter', `drop-shadow(0 0 ${2 / k}px ${color})`);
  g.append('circle').attr('r', (many ? 1.5 : 1) / k).attr('fill', '#fff').attr('opacity', 0.3);
  g.append('circle').attr('class', 'marker-hit').attr('r', 14 / k).attr('fill', 'transparent');
  const opacity = labelOpacity(k);
  g.append('text')
    .attr('class', 'marker-label')
    .attr('y', (many ? 10 : 9) / k)
    .attr('text-anchor', 'middle')
    .attr('dominant-baseline', 'hanging')
    .attr('fill', 'var(--color-text-dim)')
    .attr('font-size', 6 / k)
    .attr('font-weight', 'bold')
    .style('font-family', 'var(--font-mono)')
    .style('display', opacity > 0 ? 'inline' : 'none')
    .attr('opacity', opacity)
    .text(clusterLabel(cluster));
  if (many) {
    g.append('text')
      .attr('class', 'marker-count')
      .attr('text-anchor', 'middle')
      .attr('dominant-baseline', 'central')
      .attr('fill', '#fff')
      .attr('font-size', 6 / k)
      .attr('font-weight', 'bold')
      .attr('pointer-events', 'none')
      .text(String(n));
  }
  g.on('click', (event: MouseEvent) => {
    event.stopPropagation();
    onClick(g.node()!);
  });
}

export function WorldMap() {
  const containerRef = useRef<HTMLDivElement>(null);
  const svgRef = useRef<SVGSVGElement>(null);
  const layerRef = useRef<SVGGElement>(null);
  const zoomRef = useRef<ZoomBehavior<SVGSVGElement, unknown> | null>(null);
  const [frame, setFrame] = useState<MapFrame | null>(null);
  const [k, setK] = useState(1);
  const [popup, setPopup] = useState<(Anchor & { server: RelayServer }) | null>(null);
  const [clusterList, setClusterList] = useState<(Anchor & { cluster: Cluster }) | null>(null);
  const servers = useAppStore((s) => s.servers);
  const selectedId = useAppStore((s) => s.selectedServerId);
  const connected = useAppStore((s) => s.connectionState === 'connected');
  const userLocation = useAppStore((s) => s.userLocation);
  const connectionInfo = useAppStore((s) => s.connectionInfo);

  const projection = useMemo(() => (frame ? makeProjection(frame) : null), [frame]);
  const clusters = useMemo(
    () => (projection ? clusterServers(servers, (p) => projection(p)) : []),
    [servers, projection],
  );
  const route = useMemo(
    () => (connected && connectionInfo && knownLocation(userLocation) ? routeHops(connectionInfo, servers, userLocation) : []),
    [connected, connectionInfo, userLocation, servers],
  );

  // Projection set-up, zoom behaviour and the resize observer.
  useEffect(() => {
    const container = containerRef.current!;
    const svg: Svg = select(svgRef.current!);
    const layer = select(layerRef.current!);
    let current: MapFrame | null = null;
    let redrawTimer: number | undefined;
    const zoom = d3Zoom<SVGSVGElement, unknown>()
      .scaleExtent([1, 8])
      .clickDistance(5)
      .filter((event: Event & { button?: number; buttons?: number; ctrlKey?: boolean; target: EventTarget | null }) => {
        if (event.type === 'wheel') return !event.buttons;
        if ((event.target as Element | null)?.closest?.('.server-marker')) return false;
        return !event.ctrlKey && !event.button;
      })
      .on('zoom', (event: { transform: ZoomTransform }) => {
        const t = event.transform;
        const x = wrapTranslateX(t.x, t.k, current!.T);
        const wrapped = x === t.x ? t : zoomIdentity.translate(x, t.y).scale(t.k);
        if (wrapped !== t) (svg.node() as ZoomState).__zoom = wrapped;
        layer.attr('transform', wrapped.toString());
        setK(wrapped.k);
      });
    zoomRef.current = zoom;

    const setup = (first: boolean) => {
      const next = mapFrame(container.clientWidth, container.clientHeight);
      current = next;
      zoom.translateExtent([
        [-Infinity, 0],
        [Infinity, next.R],
      ]);
      setFrame(next);
      if (first) {
        const [x, y] = initialTranslate(next);
        svg.call(zoom).call(zoom.transform, zoomIdentity.translate(x, y));
      }
    };
    setup(true);

    const observer = new ResizeObserver(() => {
      if (!container.clientWidth || !container.clientHeight) return;
      setup(false);
      layer.style('display', 'none');
      window.clearTimeout(redrawTimer);
      redrawTimer = window.setTimeout(() => layer.style('display', null), 10);
    });
    observer.observe(container);
    return () => {
      observer.disconnect();
      window.clearTimeout(redrawTimer);
      svg.on('.zoom', null);
    };
  }, []);

  // One redraw per animation frame for any change of what is drawn.
  useEffect(() => {
    if (!frame || !projection) return;
    const layer = select(layerRef.current!);
    const container = containerRef.current!;
    const openAt = (node: SVGGElement, cluster: Cluster) => {
      const matrix = node.getScreenCTM();
      const box = container.getBoundingClientRect();
      const anchor = { x: (matrix?.e ?? 0) - box.left, y: (matrix?.f ?? 0) - box.top };
      if (cluster.servers.length === 1) {
        setClusterList(null);
        setPopup({ ...anchor, server: cluster.servers[0] });
      } else {
        setPopup(null);
        setClusterList({ ...anchor, cluster });
      }
    };
    const routeIds = new Set(route.flatMap((hop) => (hop.serverId && hop.role !== 'RELAY' ? [hop.serverId] : [])));
    const frameId = requestAnimationFrame(() => {
      layer.selectAll('g.world-copy').remove();
      const path = geoPath(projection);
      for (const offset of [-frame.T, 0, frame.T]) {
        const copy = layer.append('g').attr('class', 'world-copy').attr('transform', `translate(${offset},0)`);
        copy
          .append('g')
          .attr('class', 'countries')
          .selectAll('path')
          .data(countryFeatures())
          .join('path')
          .attr('d', (f) => path(f) ?? '')
          .attr('fill', 'var(--color-surface)')
          .attr('stroke', 'var(--color-border)')
          .attr('stroke-width', 0.5 / k)
          .attr('vector-effect', 'non-scaling-stroke');
        if (route.length) drawRoute(copy, projection, route, k);
        if (knownLocation(userLocation)) drawUser(copy, projection, userLocation, k);
        for (const cluster of clusters) drawCluster(copy, cluster, selectedId, routeIds, k, (node) => openAt(node, cluster));
      }
    });
    return () => cancelAnimationFrame(frameId);
  }, [frame, projection, clusters, k, connected, userLocation, selectedId, route]);

  return (
    <div className="world-map" ref={containerRef}>
      <svg ref={svgRef} className="world-map-svg" width="100%" height="100%">
        <g ref={layerRef} className="map-layer" />
      </svg>
      {clusterList && (
        <>
          <div className="map-overlay" data-testid="cluster-overlay" onClick={() => setClusterList(null)} />
          <div className="cluster-list" style={{ left: clusterList.x, top: clusterList.y - 10 }}>
            {clusterList.cluster.servers.map((server) => (
              <button
                key={server.id}
                type="button"
                className={`cluster-row${server.id === selectedId ? ' selected' : ''}`}
                onClick={() => {
                  setClusterList(null);
                  setPopup({ x: clusterList.x, y: clusterList.y, server });
                }}
              >
                <span>{server.city}</span>
                <span>{loadPercent(server)}%</span>
              </button>
            ))}
          </div>
        </>
      )}
      {popup && (
        <ServerPopup
          anchor={popup}
          mapWidth={containerRef.current?.clientWidth ?? 0}
          server={popup.server}
          onClose={() => setPopup(null)}
        />
      )}
    </div>
  );
}
