import { feature } from 'topojson-client';
import type { Feature, FeatureCollection, Geometry } from 'geojson';
import type { GeometryCollection, Topology } from 'topojson-specification';
import world from 'world-atlas/countries-110m.json';

let countries: Feature<Geometry>[] | undefined;

/** The country outlines, converted once per page life from the built-in topology. */
export function countryFeatures(): Feature<Geometry>[] {
  if (!countries) {
    const topology = world as unknown as Topology<{ countries: GeometryCollection }>;
    countries = (feature(topology, topology.objects.countries) as FeatureCollection<Geometry>).features;
  }
  return countries;
}
