import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openApp } from './harness.mjs';

const USER = { id: '9a000000-0000-4000-8000-000000000001', email: 'user@example.com' };
const HOSTILE = '<img src=x onerror="window.__xss=1">';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe('window frame in chromium', () => {
  it('shows the sidebar collapsed, then expanded', async () => {
    const app = await openApp(browser, '/', { fake: { storedUser: USER }, viewport: { width: 900, height: 640 } });
    const expand = app.page.getByRole('button', { name: 'Expand sidebar' });
    await expand.waitFor({ state: 'attached' });
    assert.equal(await app.page.getByTitle('Dashboard').getAttribute('aria-current'), 'page');
    await app.screenshot('frame-sidebar-collapsed');
    await app.page.locator('.sidebar').hover();
    await expand.click();
    await app.page.getByText('user@example.com').waitFor();
    await app.page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().width === 288);
    await app.screenshot('frame-sidebar-expanded');
    assert.equal(await app.page.locator('.sidebar-status-idle').textContent(), 'Disconnected');
    assert.deepEqual(await app.cspViolations(), []);
    await app.page.close();
  });

  it('navigates between the routes and keeps a route on reload', async () => {
    const app = await openApp(browser, '/settings', { fake: { storedUser: USER }, viewport: { width: 380, height: 640 } });
    const settings = app.page.getByRole('button', { name: 'Settings' });
    await settings.waitFor();
    assert.equal(await settings.getAttribute('aria-current'), 'page');
    await app.page.getByRole('button', { name: 'Servers' }).click();
    assert.equal(new URL(app.page.url()).pathname, '/servers');
    await app.page.reload();
    await app.page.getByRole('button', { name: 'Servers', exact: true }).waitFor();
    assert.equal(await app.page.getByRole('button', { name: 'Servers', exact: true }).getAttribute('aria-current'), 'page');
    await app.screenshot('frame-mobile-nav-380');
    await app.page.close();
  });

  it('shows every settings tab label whole from the narrowest window up, the sidebar open or not', async () => {
    const app = await openApp(browser, '/settings', { fake: { storedUser: USER } });
    await app.page.getByRole('tab', { name: 'Account' }).waitFor();
    const cutLabels = () =>
      app.page.$$eval('.settings-tab', (tabs) => tabs.filter((t) => t.scrollWidth > t.clientWidth).map((t) => t.textContent));
    for (const width of [380, 480, 600, 767, 768, 1024, 1280]) {
      await app.page.setViewportSize({ width, height: 640 });
      assert.deepEqual(await cutLabels(), [], `at ${width} px`);
      if (width < 768) continue;
      await app.page.locator('.sidebar').hover();
      await app.page.getByRole('button', { name: 'Expand sidebar' }).click();
      await app.page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().width === 288);
      assert.deepEqual(await cutLabels(), [], `at ${width} px with the sidebar open`);
      await app.page.getByRole('button', { name: 'Collapse sidebar' }).click();
      await app.page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().width === 68);
    }
    await app.page.setViewportSize({ width: 380, height: 640 });
    await app.screenshot('settings-tabs-380');
    await app.page.close();
  });

  it('follows the window maximise state after a resize', async () => {
    const app = await openApp(browser, '/', { fake: { storedUser: USER } });
    await app.page.getByRole('button', { name: 'Maximize window' }).click();
    await app.page.setViewportSize({ width: 1000, height: 700 });
    await app.page.getByRole('button', { name: 'Restore down window' }).waitFor();
    assert.deepEqual(await app.fake(() => window.__fake.windowOps), ['maximize']);
    await app.page.close();
  });

  it('shows outside text literally and runs none of it', async () => {
    const update = {
      update_available: true,
      latest_version: `<script>window.__xss=3</script>`,
      download_url: '/x.deb',
      release_notes: '',
      file_name: 'x.deb',
      file_size: 1,
    };
    const app = await openApp(browser, '/', {
      fake: { storedUser: { id: USER.id, email: `${HOSTILE}@example.com` }, updateInfo: update, installError: HOSTILE },
    });
    await app.page.getByRole('button', { name: 'Expand sidebar' }).click();
    await app.page.getByText(`${HOSTILE}@example.com`).waitFor();
    await app.page.getByText('v<script>window.__xss=3</script>').waitFor();
    await app.page.getByRole('button', { name: 'Download' }).click();
    await app.page.getByRole('button', { name: 'Install & Restart' }).click();
    await app.page.getByText(`Install failed: ${HOSTILE}`).waitFor();

    await app.page.getByRole('button', { name: 'Sign Out' }).click();
    await app.page.getByLabel('Email address').fill('user@example.com');
    await app.page.getByLabel('Password', { exact: true }).fill('whatever');
    await app.fake((text) => window.__fake.fail('login', text), HOSTILE);
    await app.page.getByRole('button', { name: 'Sign In' }).click();
    assert.equal(await app.page.getByRole('alert').textContent(), HOSTILE);
    await app.fake(() => window.__fake.emit('oauth-callback', '<svg onload="window.__xss=4">'));
    await app.page.getByText('No authorization code received from provider').waitFor();

    assert.equal(await app.page.evaluate(() => window.__xss), undefined);
    assert.equal(await app.page.locator('#root img, #root script').count(), 0);
    await app.page.close();
  });
});
