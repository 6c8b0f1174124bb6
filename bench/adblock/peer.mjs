// The peer side of the ad-block benchmark and differential run. Reads every list file of a
// directory and a requests file (url \t source url \t type per line), then prints one JSON line of
// figures and writes one decision line per request (blocked \t filter \t exception).
//   node --expose-gc peer.mjs <lists dir> <requests.tsv> <decisions out>
import { FiltersEngine, Request } from '@ghostery/adblocker';
import { readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [listsDir, requestsPath, decisionsPath] = process.argv.slice(2);
const texts = readdirSync(listsDir)
  .map((name) => join(listsDir, name))
  .filter((path) => statSync(path).isFile())
  .sort()
  .map((path) => readFileSync(path, 'utf8'));
const allText = texts.join('\n');
const requests = readFileSync(requestsPath, 'utf8')
  .split('\n')
  .filter((line) => line.length > 0)
  .map((line) => {
    const [url, sourceUrl, type] = line.split('\t');
    return { url, sourceUrl, type };
  });

const gc = globalThis.gc ?? (() => {});
const heap = () => {
  gc();
  gc();
  const m = process.memoryUsage();
  return m.heapUsed + m.external + m.arrayBuffers;
};

const buildTimes = [];
let engine = null;
const before = heap();
for (let round = 0; round < 5; round += 1) {
  engine = null;
  gc();
  const start = process.hrtime.bigint();
  engine = FiltersEngine.parse(allText, { debug: true, loadNetworkFilters: true, loadCosmeticFilters: true });
  buildTimes.push(Number(process.hrtime.bigint() - start) / 1e6);
}
const memoryBytes = heap() - before;

const decide = (r) => engine.match(Request.fromRawDetails({ url: r.url, sourceUrl: r.sourceUrl, type: r.type }));
for (const r of requests) decide(r);  // warm-up: JIT and lazily built structures

const times = new Float64Array(requests.length);
const lines = [];
for (let i = 0; i < requests.length; i += 1) {
  const start = process.hrtime.bigint();
  const result = decide(requests[i]);
  times[i] = Number(process.hrtime.bigint() - start);
  const blocked = result.match && result.exception === undefined;
  const filter = result.filter ? result.filter.toString() : '';
  const exception = result.exception ? result.exception.toString() : '';
  lines.push(`${blocked ? 1 : 0}\t${filter}\t${exception}`);
}
writeFileSync(decisionsPath, lines.join('\n') + '\n');

const sorted = Array.from(times).sort((a, b) => a - b);
const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
buildTimes.sort((a, b) => a - b);
console.log(JSON.stringify({
  engine: '@ghostery/adblocker',
  build_ms: buildTimes[Math.floor(buildTimes.length / 2)],
  median_ns: at(0.5),
  p99_ns: at(0.99),
  memory_bytes: memoryBytes,
}));
