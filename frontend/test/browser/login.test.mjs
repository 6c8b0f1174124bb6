import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { WRONG_PASSWORD_ERROR } from '../fakeBridge.js';
import { launchBrowser, openApp } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const heading = (page) => page.getByRole('heading', { name: 'Welcome back' });

async function submitSignIn(page, email, password) {
  await page.getByLabel('Email address').fill(email);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign In' }).click();
}

describe('sign-in screen in chromium', () => {
  for (const scheme of ['dark', 'light']) {
    for (const width of [900, 380]) {
      it(`renders at ${width}x640 in ${scheme} under the window's content security policy`, async () => {
        const app = await openApp(browser, '/', { viewport: { width, height: 640 }, colorScheme: scheme });
        await heading(app.page).waitFor();
        await app.page.evaluate(() => document.fonts.ready);
        const visual = app.page.locator('.login-visual');
        assert.equal(await visual.isVisible(), width >= 860);
        assert.equal(await app.page.evaluate(() => document.documentElement.className), scheme);
        const font = await app.page.evaluate(() => document.fonts.check('16px Inter') && document.fonts.check('12px "JetBrains Mono"'));
        assert.equal(font, true);
        await app.screenshot(`login-${width}x640-${scheme}`);
        assert.deepEqual(await app.cspViolations(), []);
        assert.deepEqual(app.errors, []);
        await app.page.close();
      });
    }
  }

  it('lets the browser stop a short password and an address without an at sign', async () => {
    const app = await openApp(browser, '/');
    await heading(app.page).waitFor();
    for (const [email, password] of [
      ['user@example.com', '12345'],
      ['user.example.com', 'correct-horse'],
    ]) {
      await submitSignIn(app.page, email, password);
    }
    assert.deepEqual(await app.fake(() => window.__fake.callsOf('login')), []);
    await app.page.close();
  });

  for (const width of [900, 380]) {
    it(`keeps the card whole in a ${width}x640 window with the core's error for a refused password`, async () => {
      const app = await openApp(browser, '/', { viewport: { width, height: 640 } });
      await submitSignIn(app.page, 'user@example.com', 'wrong-password');
      await app.page.getByRole('alert').waitFor();
      assert.equal(await app.page.getByRole('alert').textContent(), WRONG_PASSWORD_ERROR);
      const link = app.page.getByRole('button', { name: 'Sign up now' });
      const box = await link.boundingBox();
      assert.ok(box.y + box.height <= 640, `the footer's link ends at ${box.y + box.height}`);
      await app.screenshot(`login-error-${width}x640`);
      // Clicked where it is drawn, without any scrolling: the card flips to sign-up.
      await app.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await app.page.getByRole('heading', { name: 'Create account' }).waitFor();
      await app.page.close();
    });
  }

  it('cancels the browser wait without a command and clears the last error', async () => {
    const app = await openApp(browser, '/');
    await submitSignIn(app.page, 'user@example.com', 'wrong-password');
    await app.page.getByRole('alert').waitFor();
    await app.page.getByRole('button', { name: 'Continue with Apple' }).click();
    const before = await app.fake(() => window.__fake.commandsCalled().length);
    await app.page.getByRole('button', { name: 'Waiting for browser...' }).click();
    await app.page.getByRole('button', { name: 'Sign In' }).waitFor();
    assert.deepEqual(await app.fake((n) => window.__fake.commandsCalled().slice(n), before), []);
    assert.equal(await app.page.getByRole('alert').count(), 0);
    await app.page.close();
  });

  it('signs in and shows the frame', async () => {
    const app = await openApp(browser, '/');
    await submitSignIn(app.page, 'user@example.com', 'correct-horse');
    await app.page.getByRole('button', { name: 'Minimize window' }).waitFor();
    const statusReads = await app.fake(() => window.__fake.commandsCalled().filter((c) => c === 'get_connection_status').length);
    assert.ok(statusReads >= 2, 'the connection state is re-read after the sign-in');
    await app.page.close();
  });

  for (const [mode, text] of [
    ['ok', 'All systems operational'],
    ['slow', 'Degraded performance'],
    ['aborted', 'Connection offline'],
    // A probe that never answers must not freeze the verdict on its start value.
    ['hang', 'Connection offline'],
  ]) {
    it(`reports "${text}" when the probes are ${mode}`, async () => {
      const app = await openApp(browser, '/', { probe: mode });
      // The first check of a fresh page is slower; a later 3-second sample settles the verdict.
      await app.page.locator('.net-status-text', { hasText: text }).waitFor({ timeout: 30000 });
      // Without the test service the readout falls back to the browser's own estimate.
      const rate = mode === 'aborted' || mode === 'hang' ? /^(--|\d+\.\dMb\/s)$/ : /^\d+(\.\d)?[KM]?B\/s$/;
      await app.page.getByTestId('down-speed').filter({ hasText: rate }).waitFor();
      assert.deepEqual(await app.cspViolations(), []);
      await app.page.close();
    });
  }
});
