// Drives Debian's chromium against the built bundle. Every request is answered by page routes: the
// bundle from disk, the two probe services from the test's chosen mode; nothing leaves the machine.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const frontendDir = resolve(here, '../..');

export const DIST_DIR = resolve(process.env.PELLORA_UI_DIST ?? join(frontendDir, 'dist'));
export const SCREENSHOT_DIR = resolve(process.env.PELLORA_UI_SCREENSHOTS ?? join(frontendDir, 'test-output/screenshots'));
export const APP_ORIGIN = 'http://pellora.localhost';
export const CONNECTIVITY_ORIGIN = 'https://connectivitycheck.gstatic.com';
export const HTTP_TEST_ORIGIN = 'https://httpbin.org';

// What the window shell will enforce; the page must run under it.
export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  `connect-src ${CONNECTIVITY_ORIGIN} ${HTTP_TEST_ORIGIN}`,
  "img-src 'self' data:",
  "font-src 'self' data:",
  "style-src 'self' 'unsafe-inline'",
  "object-src 'none'",
  "frame-src 'none'",
].join('; ');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
};

function findOnPath(name) {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    const candidate = join(dir, name);
    if (dir && existsSync(candidate)) return candidate;
  }
  throw new Error(`${name} not found on PATH`);
}

function fakeBridgeScript(options) {
  const source = readFileSync(join(here, '../fakeBridge.js'), 'utf8').replace(/^export /gm, '');
  return `(() => {\n${source}\nwindow.__fake = createFakeBridge(${JSON.stringify(options)});\nwindow.__PELLORA_IPC__ = window.__fake.bridge;\n})();`;
}

const CSP_WATCH = `window.__cspViolations = [];
document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI));`;

function bundleResponse(pathname) {
  const relative = normalize(decodeURIComponent(pathname)).replace(/^\/+/, '');
  const file = join(DIST_DIR, relative);
  const servable = relative && file.startsWith(DIST_DIR) && existsSync(file) && extname(file) in CONTENT_TYPES;
  const path = servable ? file : join(DIST_DIR, 'index.html');
  const headers = { 'content-type': CONTENT_TYPES[extname(path)] };
  if (path.endsWith('index.html')) headers['content-security-policy'] = CONTENT_SECURITY_POLICY;
  return { status: 200, headers, body: readFileSync(path) };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Probe answers: "ok" at once, "slow" after 400 ms, "aborted" as a network failure, "hang" never. */
async function probeResponse(route, mode) {
  if (mode === 'aborted') return route.abort('connectionfailed');
  if (mode === 'hang') return new Promise(() => {});
  if (mode === 'slow') await sleep(400);
  const url = new URL(route.request().url());
  const cors = { 'access-control-allow-origin': '*' };
  if (url.pathname === '/generate_204') return route.fulfill({ status: 204, headers: cors, body: '' });
  if (url.pathname === '/bytes/102400') return route.fulfill({ status: 200, headers: cors, body: Buffer.alloc(102400, 7) });
  if (url.pathname === '/post') return route.fulfill({ status: 200, headers: { ...cors, 'content-type': 'application/json' }, body: '{}' });
  return route.fulfill({ status: 404, headers: cors, body: '' });
}

export async function launchBrowser() {
  const userDataDir = mkdtempSync(join(tmpdir(), 'pellora-ui-'));
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--no-first-run',
    '--disable-sync',
    '--host-resolver-rules=MAP * ~NOTFOUND',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: findOnPath('chromium'),
    headless: true,
    args,
    viewport: { width: 900, height: 640 },
  });
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  return {
    context,
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

/**
 * Opens the bundle at path with a fresh fake core.
 * opts: { fake: options for createFakeBridge, probe: 'ok' | 'slow' | 'aborted' | 'hang', viewport, colorScheme }
 */
export async function openApp(browser, path = '/', opts = {}) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (opts.viewport) await page.setViewportSize(opts.viewport);
  await page.emulateMedia({ colorScheme: opts.colorScheme ?? 'dark' });
  const probe = { mode: opts.probe ?? 'ok' };
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === APP_ORIGIN) return route.fulfill(bundleResponse(url.pathname));
    if (url.origin === CONNECTIVITY_ORIGIN || url.origin === HTTP_TEST_ORIGIN) return probeResponse(route, probe.mode);
    return route.abort('blockedbyclient');
  });
  await page.addInitScript({ content: CSP_WATCH });
  await page.addInitScript({ content: fakeBridgeScript(opts.fake ?? {}) });
  await page.goto(APP_ORIGIN + path);
  return {
    page,
    errors,
    probe,
    fake: (fn, arg) => page.evaluate(fn, arg),
    async screenshot(name) {
      const file = join(SCREENSHOT_DIR, `${name}.png`);
      await page.screenshot({ path: file });
      return file;
    },
    async cspViolations() {
      return page.evaluate(() => window.__cspViolations);
    },
  };
}
