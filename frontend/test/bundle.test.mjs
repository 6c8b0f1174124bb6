// The shell embeds exactly these files; fonts travel inside the stylesheet.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const frontendDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const distDir = resolve(process.env.PELLORA_UI_DIST ?? join(frontendDir, 'dist'));

function filesUnder(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [relative(distDir, path)];
  });
}

const files = filesUnder(distDir).sort();
const script = files.find((f) => /^assets\/index-[\w-]+\.js$/.test(f));
const stylesheet = files.find((f) => /^assets\/index-[\w-]+\.css$/.test(f));

test('the bundle holds exactly index.html, one script, one stylesheet and the outline', () => {
  assert.equal(files.length, 4, files.join(', '));
  assert.ok(files.includes('index.html'));
  assert.ok(files.includes('world-110m.json'));
  assert.ok(script, 'script under assets/');
  assert.ok(stylesheet, 'stylesheet under assets/');
  const html = readFileSync(join(distDir, 'index.html'), 'utf8');
  assert.match(html, /<html lang="en">/);
  assert.match(html, /<title>Pellora<\/title>/);
  assert.match(html, /<div id="root"><\/div>/);
  assert.ok(html.includes(`type="module" crossorigin src="/${script}"`));
  assert.ok(html.includes(`href="/${stylesheet}"`));
});

test('the stylesheet embeds its fonts and names no outside address', () => {
  const css = readFileSync(join(distDir, stylesheet), 'utf8');
  assert.doesNotMatch(css, /https?:\/\//i);
  assert.doesNotMatch(css, /@import/);
  const urls = [...css.matchAll(/url\(\s*['"]?([^'")]+)/g)].map((m) => m[1]);
  assert.ok(urls.length >= 4);
  for (const url of urls) assert.match(url, /^data:font\/woff2;base64,/);
  for (const family of ['Inter', 'JetBrains Mono']) assert.ok(css.includes(`font-family:${family}`) || css.includes(`font-family:"${family}"`), family);
});

test('the script carries the outline itself and never asks for the file', () => {
  const code = readFileSync(join(distDir, script), 'utf8');
  assert.doesNotMatch(code, /world-110m/);
  assert.ok(code.includes('.0036000360003600037,.0016925586033320105'), 'quantisation transform built in');
});

test('the outline is the 110m countries topology', () => {
  const topology = JSON.parse(readFileSync(join(distDir, 'world-110m.json'), 'utf8'));
  assert.equal(topology.type, 'Topology');
  assert.equal(topology.objects.countries.geometries.length, 177);
  assert.ok(topology.objects.land);
  assert.equal(topology.arcs.length, 595);
  assert.deepEqual(topology.transform, {
    scale: [0.0036000360003600037, 0.0016925586033320105],
    translate: [-180, -85.60903777459771],
  });
});

test('no source renders markup from strings', () => {
  const sources = (dir) =>
    readdirSync(dir).flatMap((name) => {
      const path = join(dir, name);
      return statSync(path).isDirectory() ? sources(path) : /\.(tsx?|js)$/.test(name) ? [path] : [];
    });
  for (const file of sources(join(frontendDir, 'src'))) {
    const text = readFileSync(file, 'utf8');
    assert.doesNotMatch(text, /innerHTML|outerHTML|dangerouslySetInnerHTML|insertAdjacentHTML|\.html\(/, file);
  }
});
