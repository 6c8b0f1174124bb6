import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { readFileSync } from 'node:fs';
import { launchBrowser, openApp } from './harness.mjs';

// The version the bundle was built with comes from project() in the top-level CMakeLists.txt.
const PROJECT_VERSION = /project\(\s*pellora\s+VERSION\s+([^\s)]+)/.exec(
  readFileSync(new URL('../../../CMakeLists.txt', import.meta.url), 'utf8'),
)[1];

const USER = { id: '9a000000-0000-4000-8000-000000000001', email: 'user@example.com' };
const IDS = {
  frankfurt: '0b7f5a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b',
  amsterdam: '1c8e6b4f-2d3e-4f60-9bac-1d2e3f4a5b6c',
  tokyo: '3ea08d61-4f50-4182-bdce-3f4a5b6c7d8e',
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const rows = (page) => page.locator('.server-row');

describe('server list in chromium', () => {
  for (const width of [380, 900, 1280]) {
    it(`lists the relays by region with totals at ${width} px`, async () => {
      const app = await openApp(browser, '/servers', { viewport: { width, height: 720 }, fake: { storedUser: USER } });
      await rows(app.page).first().waitFor();
      await app.page.locator('.server-row-latency').first().waitFor();
      assert.deepEqual(await app.page.locator('.servers-section-title').allTextContents(), ['europe', 'north_america', 'asia', 'other']);
      if (width >= 768) {
        assert.deepEqual(await app.page.locator('.servers-total-value').allTextContents(), ['4', '45%', '450']);
      }
      await app.screenshot(`servers-${width}`);
      await app.page.close();
    });
  }

  it('searches, saves favourites in click order and shows the detail tiles', async () => {
    const app = await openApp(browser, '/servers', { viewport: { width: 1280, height: 720 }, fake: { storedUser: USER } });
    await rows(app.page).first().waitFor();
    const detail = app.page.getByTestId('server-detail');
    assert.equal(await detail.locator('.detail-city').textContent(), 'Frankfurt');

    await app.page.getByLabel('Search servers').fill('de');
    assert.equal(await rows(app.page).count(), 2);
    assert.equal(await detail.locator('.detail-city').textContent(), 'Frankfurt');
    await app.page.getByRole('button', { name: 'Clear' }).click();
    assert.equal(await rows(app.page).count(), 6);

    for (const city of ['Tokyo', 'Frankfurt', 'Amsterdam']) {
      await app.page.getByRole('button', { name: `Select ${city} server` }).getByRole('button', { name: 'Favorite' }).click();
    }
    await app.page.getByRole('button', { name: 'Select Tokyo server' }).first().getByRole('button', { name: 'Unfavorite' }).click();
    await app.page.waitForFunction(() => window.__fake.callsOf('save_favorites').length === 4);
    assert.deepEqual(await app.fake(() => window.__fake.callsOf('save_favorites').map((a) => a.serverIds)), [
      [IDS.tokyo],
      [IDS.tokyo, IDS.frankfurt],
      [IDS.tokyo, IDS.frankfurt, IDS.amsterdam],
      [IDS.frankfurt, IDS.amsterdam],
    ]);
    assert.equal(await app.page.locator('.servers-section-title').first().textContent(), 'Favorites');

    await app.page.getByRole('button', { name: 'Select New York server' }).click();
    assert.equal(await app.page.getByRole('button', { name: 'Select New York server' }).getAttribute('aria-pressed'), 'true');
    assert.deepEqual(await detail.locator('.detail-tile').allTextContents(), ['Connections85 / 100', 'Load85%', 'Latency149ms', 'StatusDegraded']);
    assert.match(await detail.textContent(), /Coordinates40\.71, -74\.00/);
    await app.screenshot('servers-detail-1280');
    await app.page.getByRole('button', { name: 'Select Tokyo server' }).first().focus();
    await app.page.keyboard.press('Enter');
    assert.equal(await detail.locator('.detail-city').textContent(), 'Tokyo');
    await app.page.close();
  });

  it('shows hostile relay fields as literal text everywhere', async () => {
    const app = await openApp(browser, '/servers', { viewport: { width: 1280, height: 720 }, fake: { storedUser: USER } });
    await app.page.getByRole('button', { name: /Select <script>/ }).click();
    const detail = app.page.getByTestId('server-detail');
    assert.equal(await detail.locator('.detail-city').textContent(), '<script>window.__xss=2</script>Berlin');
    assert.match(await detail.textContent(), /<img src=x onerror="window.__xss=1">/);
    await app.page.getByRole('button', { name: 'Dashboard' }).click();
    await app.page.waitForSelector('.server-marker');
    await app.page.waitForFunction(() =>
      [...document.querySelectorAll('.server-marker')].some((g) => g.getAttribute('data-city').startsWith('<script>')),
    );
    assert.equal(await app.page.getByTestId('location-name').textContent(), '<script>window.__xss=2</script>Berlin, DE');
    assert.equal(await app.page.evaluate(() => window.__xss), undefined);
    assert.equal(await app.page.locator('#root img, #root script').count(), 0);
    await app.page.close();
  });
});

describe('settings in chromium', () => {
  const TABS = ['Connection', 'System', 'Ad Blocker', 'Appearance', 'Security', 'Account'];

  it('shows each tab', async () => {
    const stats = {
      requests_total: 3,
      requests_blocked: 1,
      bytes_saved: 10000,
      block_rate_percent: 33.33,
      recent_blocked: [
        { url: 'https://ads.example.net/pixel.gif', source_url: '', request_type: 'image', filter_rule: '||ads.example.net^', timestamp: '2026-03-04T21:05:09+00:00' },
        { url: 'https://news.example.org/', source_url: '', request_type: 'document', filter_rule: null, timestamp: '2026-03-04T21:05:10+00:00' },
      ],
      debug_logging_enabled: true,
    };
    const app = await openApp(browser, '/settings', {
      viewport: { width: 1280, height: 900 },
      fake: { storedUser: USER, preferences: { bonding_mode: 'Speed' }, adblockStats: stats, whitelist: ['bank.example'] },
    });
    await app.page.getByRole('tab', { name: 'Connection' }).waitFor();
    await app.page.getByText('These interfaces will be used when you connect').waitFor();
    await app.page.getByText('192.0.2.10').waitFor();
    for (const tab of TABS) {
      await app.page.getByRole('tab', { name: tab }).click();
      if (tab === 'Ad Blocker') {
        await app.page.getByRole('switch', { name: 'Enable Ad Blocker' }).click();
        await app.page.getByText('Live Traffic').waitFor();
        assert.deepEqual(await app.page.locator('.stats-value').allTextContents(), ['1', '33.33%', '9.8 KB']);
        assert.deepEqual(await app.page.locator('.live-entry > :nth-child(2)').allTextContents(), ['ALLOW', 'BLOCK']);
      }
      await app.screenshot(`settings-${tab.toLowerCase().replace(' ', '-')}-1280`);
    }
    assert.deepEqual(await app.cspViolations(), []);
    await app.page.close();
  });

  for (const width of [380, 900]) {
    it(`lays the tabs out at ${width} px`, async () => {
      const app = await openApp(browser, '/settings', {
        viewport: { width, height: 720 },
        fake: { storedUser: USER, preferences: { bonding_mode: 'Redundant' } },
      });
      await app.page.getByText('192.0.2.20').waitFor();
      await app.screenshot(`settings-connection-${width}`);
      await app.page.getByRole('tab', { name: 'Account' }).click();
      await app.page.getByText(`Version ${PROJECT_VERSION}`).waitFor();
      await app.screenshot(`settings-account-${width}`);
      await app.page.close();
    });
  }

  it('shows Kill Switch and Custom DNS Servers as not available in this version', async () => {
    const app = await openApp(browser, '/settings', {
      viewport: { width: 900, height: 720 },
      fake: { storedUser: USER, preferences: { kill_switch_enabled: true, custom_dns: '9.9.9.9' } },
    });
    await app.page.getByRole('tab', { name: 'Security' }).click();
    const killSwitch = app.page.getByRole('switch', { name: 'Kill Switch' });
    assert.equal(await killSwitch.isDisabled(), true);
    assert.equal(await killSwitch.getAttribute('aria-checked'), 'false');
    assert.equal(await app.page.getByLabel('Custom DNS Servers').isDisabled(), true);
    assert.equal(await app.page.getByText('Not available in this version').count(), 2);
    await app.page.getByText('Kill Switch').click();
    assert.deepEqual(await app.fake(() => window.__fake.callsOf('save_preferences')), []);
    await app.screenshot('settings-security-unavailable-900');
    await app.page.close();
  });

  it('shows a failed ad-block start and the real service state', async () => {
    const app = await openApp(browser, '/settings', {
      viewport: { width: 900, height: 720 },
      fake: { storedUser: USER, adblockStartError: 'Failed to ensure embedded filter list' },
    });
    await app.page.getByRole('tab', { name: 'Ad Blocker' }).click();
    const toggle = app.page.getByRole('switch', { name: 'Enable Ad Blocker' });
    await toggle.click();
    await app.page.getByRole('alert').filter({ hasText: 'Failed to start adblock: Failed to ensure embedded filter list' }).waitFor();
    assert.equal(await toggle.getAttribute('aria-checked'), 'false');
    await app.fake(() => window.__fake.clearFailure('enable_adblock'));
    await app.page.close();
  });

  it('whitelists a trimmed domain and reports the filter update', async () => {
    const app = await openApp(browser, '/settings', { viewport: { width: 900, height: 720 }, fake: { storedUser: USER, filterRuleCount: 51234 } });
    await app.page.getByRole('tab', { name: 'Ad Blocker' }).click();
    await app.page.getByRole('switch', { name: 'Enable Ad Blocker' }).click();
    await app.page.getByRole('textbox', { name: 'Domain' }).fill('   ');
    await app.page.getByRole('button', { name: 'Add' }).click();
    await app.page.getByRole('textbox', { name: 'Domain' }).fill('  Example.COM  ');
    await app.page.getByRole('button', { name: 'Add' }).click();
    await app.page.getByRole('button', { name: 'Remove example.com' }).waitFor();
    assert.deepEqual(await app.fake(() => window.__fake.callsOf('add_adblock_whitelist')), [{ domain: 'Example.COM' }]);
    await app.page.getByRole('button', { name: 'Update Now' }).click();
    await app.page.getByText('Loaded 51234 rules').waitFor();
    await app.page.getByRole('button', { name: 'Install Root CA' }).click();
    await app.page.getByRole('button', { name: 'Installed!' }).waitFor();
    await app.page.close();
  });

  it('switches to the live channels while connected', async () => {
    const channels = [{ id: 4, name: 'wwan0', interface_type: 'Cellular', state: 'Active', rtt_ms: 60, throughput_kbps: 5000, loss_pct: 1, enabled: true }];
    const app = await openApp(browser, '/', { viewport: { width: 900, height: 720 }, fake: { storedUser: USER, channels, preferences: { bonding_mode: 'Quality' } } });
    await app.page.getByRole('button', { name: 'Connect to VPN' }).click();
    await app.page.getByRole('button', { name: 'Disconnect from VPN' }).waitFor();
    await app.page.getByRole('button', { name: 'Preferences' }).click();
    await app.page.getByText('Toggle which connections are used for bonding').waitFor();
    await app.page.getByRole('switch', { name: 'Disable wwan0' }).click();
    await app.page.getByRole('switch', { name: 'Enable wwan0' }).waitFor();
    assert.deepEqual(await app.fake(() => window.__fake.callsOf('toggle_channel_enabled')), [{ channelId: 4, enabled: false }]);
    await app.page.close();
  });
});
