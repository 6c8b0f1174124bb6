import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openApp } from './harness.mjs';

const USER = { id: '9a000000-0000-4000-8000-000000000001', email: 'user@example.com' };
const FRANKFURT = '0b7f5a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b';
const AMSTERDAM = '1c8e6b4f-2d3e-4f60-9bac-1d2e3f4a5b6c';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('the connection in use, in chromium', () => {
  it('names the relay chosen on Auto, draws the route and lists it under Recent after a reconnect', async () => {
    const app = await openApp(browser, '/', { viewport: { width: 1280, height: 720 }, fake: { storedUser: USER } });
    await app.page.waitForSelector('.server-marker');
    assert.equal(await app.page.locator('.connection-arc').count(), 0);
    await app.page.getByRole('button', { name: 'Connect to VPN' }).click();
    await app.page.getByTestId('location-name').filter({ hasText: 'Frankfurt, DE' }).waitFor();
    // One arc per world copy, from the user to the server; the server's cluster pulses.
    await app.page.waitForFunction(() => document.querySelectorAll('.connection-arc').length === 3);
    const arc = app.page.locator('.world-copy >> nth=1').locator('.connection-arc');
    assert.equal(await arc.getAttribute('stroke'), '#10b981');
    assert.ok((await arc.boundingBox()).width > 5, 'the arc spans from Paris to Frankfurt');
    assert.equal(await app.page.locator('.world-copy >> nth=1').locator('.server-marker[data-city="Frankfurt"] .connected-pulse').count(), 1);
    await app.screenshot('connection-route');

    await app.page.getByRole('button', { name: 'Disconnect from VPN' }).click();
    await app.page.getByTestId('location-name').filter({ hasText: 'Auto (Best Server)' }).waitFor();
    await app.page.waitForFunction(() => document.querySelectorAll('.connection-arc').length === 0);
    await app.page.getByRole('button', { name: 'Connect to VPN' }).click();
    await app.page.getByTestId('location-name').filter({ hasText: 'Frankfurt, DE' }).waitFor();

    await app.page.locator('.sidebar-nav-item').nth(1).click();
    const recent = app.page.locator('.servers-section', { has: app.page.getByRole('button', { name: /^Recent/ }) });
    await recent.getByRole('button', { name: 'Select Frankfurt server' }).waitFor();
    assert.equal(await recent.locator('.server-row').count(), 1, 'one entry per server');
    await app.page.locator('.server-row.in-use', { hasText: 'Connected' }).first().waitFor();
    await app.page.getByTestId('server-detail').getByText('Frankfurt').waitFor();
    const stored = await app.fake(() => window.__fake.state.recents);
    assert.deepEqual(stored.map((r) => r.server_id), [FRANKFURT]);
    await app.screenshot('connection-servers-recent');
    assert.deepEqual(app.errors, []);
    assert.deepEqual(await app.cspViolations(), []);
    await app.page.close();
  });

  it('connects to the last server at launch when auto-connect is on', async () => {
    const app = await openApp(browser, '/', {
      viewport: { width: 1280, height: 720 },
      fake: {
        storedUser: USER,
        preferences: { auto_connect_on_launch: true },
        recents: [{ server_id: AMSTERDAM, city: 'Amsterdam', country_code: 'NL', connected_at: '2026-01-01T00:00:00.000Z' }],
      },
    });
    await app.page.getByTestId('location-name').filter({ hasText: 'Amsterdam, NL' }).waitFor();
    await app.page.locator('.connect-label', { hasText: 'Connected' }).waitFor();
    assert.deepEqual(await app.fake(() => window.__fake.callsOf('connect')), [{ entryServerId: AMSTERDAM, exitServerId: null }]);
    assert.deepEqual(await app.fake(() => window.__fake.state.notifications.map((n) => n.body)), ['Pellora is connected to Amsterdam, NL']);
    await app.page.close();
  });

  it('shows the system switches as the desktop offers them and keeps the autostart entry in step', async () => {
    const app = await openApp(browser, '/settings', {
      viewport: { width: 1280, height: 720 },
      fake: { storedUser: USER, desktop: { notifications: false } },
    });
    await app.page.getByRole('tab', { name: 'System' }).click();
    const notifications = app.page.locator('.settings-row', { has: app.page.getByRole('switch', { name: 'Notifications' }) });
    await notifications.getByText('Not available on this desktop').waitFor();
    const launch = app.page.getByRole('switch', { name: 'Launch on startup' });
    await launch.click();
    await app.page.waitForFunction(() => window.__fake.state.autostart === true);
    assert.equal(await launch.getAttribute('aria-checked'), 'true');
    await app.screenshot('settings-system-switches');
    await launch.click();
    await app.page.waitForFunction(() => window.__fake.state.autostart === false);
    await app.page.close();
  });
});
