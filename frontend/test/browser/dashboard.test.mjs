import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openApp } from './harness.mjs';

const USER = { id: '9a000000-0000-4000-8000-000000000001', email: 'user@example.com' };
const CHANNELS = [
  { id: 1, name: 'eth0', interface_type: 'Ethernet', state: 'Active', rtt_ms: 18, throughput_kbps: 48000, loss_pct: 0.1, enabled: true },
  { id: 2, name: 'wlan0', interface_type: 'WiFi', state: 'Degraded', rtt_ms: 42, throughput_kbps: 12000, loss_pct: 2.5, enabled: true },
];
const WIDTHS = [380, 900, 1280];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const connectButton = (page) => page.getByRole('button', { name: /^(Connect to VPN|Disconnect from VPN)$/ });
const stateLabel = (page, text) => page.locator('.connect-button', { hasText: text }).or(page.locator('.connect-label', { hasText: text })).first();

async function layerTransform(page) {
  const text = await page.locator('.map-layer').getAttribute('transform');
  const [, x, y, k] = text.match(/translate\(([-\d.e]+),([-\d.e]+)\) scale\(([-\d.e]+)\)/);
  return { x: Number(x), y: Number(y), k: Number(k) };
}

/** Centre of a marker of the middle world copy, in page coordinates. */
async function markerCentre(page, city) {
  const box = await page.locator(`.world-copy >> nth=1`).locator(`.server-marker[data-city="${city}"] .marker-hit`).boundingBox();
  assert.ok(box, `marker ${city} on screen`);
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

describe('dashboard in chromium', () => {
  for (const width of WIDTHS) {
    it(`goes disconnected, connecting, connected with two channels, at ${width} px`, async () => {
      const app = await openApp(browser, '/', {
        viewport: { width, height: 720 },
        fake: { storedUser: USER, channels: CHANNELS, preferences: { bonding_mode: 'Speed' }, stepDelayMs: 1500 },
      });
      await app.page.waitForSelector('.server-marker');
      await app.page.evaluate(() => window.__fake.emit('noop'));
      await app.screenshot(`dashboard-${width}-disconnected`);

      await connectButton(app.page).click();
      await stateLabel(app.page, 'Connecting...').waitFor();
      assert.equal(await connectButton(app.page).getAttribute('aria-busy'), 'true');
      await app.screenshot(`dashboard-${width}-connecting`);
      await connectButton(app.page).click();
      await stateLabel(app.page, 'Connected').waitFor();
      assert.deepEqual(await app.fake(() => window.__fake.callsOf('connect')), [{ entryServerId: null, exitServerId: null }]);

      if (width >= 768) {
        const wlan = app.page.getByRole('switch', { name: 'Disable wlan0 interface' });
        await wlan.waitFor({ timeout: 10000 });
        await app.page.getByText('18ms · 48000 kbps · 0.1% loss').waitFor();
        await app.screenshot(`dashboard-${width}-connected`);
        await wlan.click();
        await app.page.getByRole('switch', { name: 'Enable wlan0 interface' }).waitFor({ timeout: 10000 });
        assert.deepEqual(await app.fake(() => window.__fake.callsOf('toggle_channel_enabled')), [{ channelId: 2, enabled: false }]);
      } else {
        await app.screenshot(`dashboard-${width}-connected`);
      }
      assert.equal(await connectButton(app.page).getAttribute('aria-pressed'), 'true');
      assert.deepEqual(await app.cspViolations(), []);
      await app.page.close();
    });

    it(`shows the Connection Error box at ${width} px`, async () => {
      const app = await openApp(browser, '/', {
        viewport: { width, height: 720 },
        fake: { storedUser: USER, connectError: 'Tunnel error: Failed to create TUN device: Operation not permitted' },
      });
      await connectButton(app.page).click();
      const alert = app.page.getByRole('alert');
      await alert.waitFor();
      assert.match(await alert.textContent(), /Connection Error.*Tunnel error: Failed to create TUN device/);
      await stateLabel(app.page, 'Error').waitFor();
      await app.screenshot(`dashboard-${width}-error`);
      await app.page.getByRole('button', { name: 'Close error' }).click();
      assert.equal(await alert.count(), 0);
      await app.page.close();
    });
  }

  it('shows CONNECTION ERROR with the reason when the core loses a connection', async () => {
    const app = await openApp(browser, '/', { viewport: { width: 1280, height: 720 }, fake: { storedUser: USER } });
    await connectButton(app.page).click();
    await stateLabel(app.page, 'Connected').waitFor();
    await app.fake(() =>
      window.__fake.emit('connection-state-changed', { error: { message: 'Tunnel error: Relay connection closed' } }),
    );
    const alert = app.page.getByRole('alert');
    await alert.waitFor();
    assert.match(await alert.innerText(), /CONNECTION ERROR[\s\S]*Tunnel error: Relay connection closed/);
    await stateLabel(app.page, 'Error').waitFor();
    assert.equal(await connectButton(app.page).getAttribute('aria-label'), 'Connect to VPN');
    await app.page.close();
  });

  it('follows a light system theme', async () => {
    const app = await openApp(browser, '/', { viewport: { width: 1280, height: 720 }, colorScheme: 'light', fake: { storedUser: USER } });
    await app.page.waitForSelector('.server-marker');
    assert.equal(await app.page.evaluate(() => document.documentElement.className), 'light');
    assert.equal(await app.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(241, 245, 249)');
    await app.screenshot('dashboard-1280-light');
    await app.page.close();
  });

  it('re-reads the state when a disconnect fails instead of staying on Disconnecting...', async () => {
    const app = await openApp(browser, '/', { viewport: { width: 1280, height: 720 }, fake: { storedUser: USER } });
    await connectButton(app.page).click();
    await stateLabel(app.page, 'Connected').waitFor();
    await app.fake(() => window.__fake.fail('disconnect', 'Tunnel error: route restore failed'));
    await connectButton(app.page).click();
    await app.page.getByRole('alert').filter({ hasText: 'Tunnel error: route restore failed' }).waitFor();
    await stateLabel(app.page, 'Connected').waitFor();
    await app.page.close();
  });
});

describe('world map in chromium', () => {
  it('opens a popup from a marker and selects the server for the next connection', async () => {
    const app = await openApp(browser, '/', { viewport: { width: 1280, height: 720 }, fake: { storedUser: USER } });
    await app.page.waitForSelector('.server-marker');
    assert.equal(await app.page.getByTestId('location-name').textContent(), 'Auto (Best Server)');
    const point = await markerCentre(app.page, 'São Paulo');
    await app.page.mouse.click(point.x, point.y);
    const popup = app.page.getByRole('dialog', { name: 'São Paulo server' });
    await popup.waitFor();
    assert.match(await popup.textContent(), /Load30%.*Latency--.*Clients30\/100.*WG:51820 \/ Q:443/);
    await app.screenshot('map-popup-1280');
    await popup.getByRole('button', { name: 'Select Server' }).click();
    assert.equal(await popup.count(), 0);
    assert.equal(await app.page.getByTestId('location-name').textContent(), 'São Paulo, BR');
    await connectButton(app.page).click();
    await stateLabel(app.page, 'Connected').waitFor();
    const [request] = await app.fake(() => window.__fake.callsOf('connect'));
    assert.equal(request.entryServerId, '50c2af83-6172-43a4-8fe0-5b6c7d8e9fa0');

    await app.page.mouse.click(point.x, point.y);
    const again = app.page.getByRole('dialog', { name: 'São Paulo server' });
    assert.equal(await again.getByRole('button', { name: 'Selected' }).isDisabled(), true);
    await app.page.close();
  });

  it('lists a cluster and opens a member from the list', async () => {
    const app = await openApp(browser, '/', { viewport: { width: 1280, height: 720 }, fake: { storedUser: USER } });
    await app.page.waitForSelector('.server-marker[data-city="Frankfurt"]');
    const clusterText = await app.page.locator('.world-copy >> nth=1').locator('.server-marker[data-city="Frankfurt"] .marker-count').textContent();
    assert.equal(clusterText, '2');
    const point = await markerCentre(app.page, 'Frankfurt');
    await app.page.mouse.click(point.x, point.y);
    const rows = app.page.locator('.cluster-row');
    await rows.first().waitFor();
    assert.deepEqual(await rows.allTextContents(), ['Frankfurt20%', 'Amsterdam60%']);
    await app.screenshot('map-cluster-list-1280');
    await rows.nth(1).click();
    await app.page.getByRole('dialog', { name: 'Amsterdam server' }).waitFor();
    await app.page.close();
  });

  it('keeps the view wrapped while panning past the world width and shows labels from zoom 1.8', async () => {
    const app = await openApp(browser, '/', { viewport: { width: 1280, height: 720 }, fake: { storedUser: USER } });
    await app.page.waitForSelector('.server-marker');
    const box = await app.page.locator('.world-map').boundingBox();
    const start = await layerTransform(app.page);
    const worldWidth = await app.page.evaluate(() => {
      const copies = document.querySelectorAll('.world-copy');
      return Number(copies[2].getAttribute('transform').match(/translate\(([-\d.]+)/)[1]);
    });
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    let travelled = 0;
    for (let i = 0; i < 6; i += 1) {
      await app.page.mouse.move(cx - 200, cy);
      await app.page.mouse.down();
      await app.page.mouse.move(cx + 200, cy, { steps: 8 });
      await app.page.mouse.up();
      travelled += 400;
      const t = await layerTransform(app.page);
      assert.ok(t.x <= 0 && t.x >= -worldWidth * t.k, `x ${t.x} stays within one world`);
    }
    assert.ok(travelled > worldWidth, 'panned further than one world width');
    const end = await layerTransform(app.page);
    const shift = ((end.x - start.x) % worldWidth + worldWidth) % worldWidth;
    assert.ok(Math.abs(shift - (travelled % worldWidth)) < 2, 'wrapping keeps the same view as an unbounded pan');
    await app.screenshot('map-panned-1280');

    const label = app.page.locator('.world-copy >> nth=1').locator('.server-marker[data-city="São Paulo"] .marker-label');
    assert.equal(await label.evaluate((el) => el.style.display), 'none');
    await app.page.mouse.move(cx, cy);
    for (let i = 0; i < 10 && (await layerTransform(app.page)).k < 1.8; i += 1) {
      await app.page.mouse.wheel(0, -120);
      await app.page.waitForTimeout(50);
    }
    const zoomed = await layerTransform(app.page);
    assert.ok(zoomed.k >= 1.8);
    await app.page.waitForFunction(() =>
      [...document.querySelectorAll('.marker-label')].every((el) => el.style.display === 'inline'),
    );
    assert.ok(Number(await label.getAttribute('opacity')) >= 0.3);
    await app.screenshot('map-zoomed-1280');
    await app.page.close();
  });
});
