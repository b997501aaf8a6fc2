import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startBackend, launchBrowser, artifactsDir } from '../lib/harness.js';

test('a new desktop user goes through the first-run setup and reaches the dashboard', async () => {
  const backend = await startBackend({ ZELMO_MODE: 'desktop' });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(`${backend.base}/dashboard`);
    assert.equal(new URL(page.url()).pathname, '/setup');
    assert.equal(await page.textContent('h1'), 'Willkommen bei ZELMO Zavovez');
    await page.screenshot({ path: path.join(artifactsDir, 'first-run-setup.png'), fullPage: true });

    await page.fill('#company_name', 'Muster Holzbau AG');
    await page.fill('#street', 'Werkstrasse 5');
    await page.fill('#postal_code', '8000');
    await page.fill('#city', 'Zürich');
    await page.fill('#phone', '044 123 45 67');
    await page.fill('#email', 'info@muster-holzbau.ch');
    await page.selectOption('#tax_mode', 'vat_registered');
    await page.fill('#tax_rate', '8.1');
    await page.fill('#default_valid_days', '45');
    await Promise.all([
      page.waitForURL(`${backend.base}/dashboard`),
      page.click('button[type=submit]'),
    ]);

    assert.equal(await page.textContent('h1'), 'Übersicht');
    assert.match(await page.textContent('.stats'), /0\s*Offerten/);
    await page.screenshot({ path: path.join(artifactsDir, 'dashboard.png'), fullPage: true });

    // The setup can be opened again and shows what was saved.
    await page.goto(`${backend.base}/setup`);
    assert.equal(await page.inputValue('#company_name'), 'Muster Holzbau AG');
    assert.equal(await page.inputValue('#city'), 'Zürich');
    assert.equal(await page.inputValue('#default_valid_days'), '45');

    await page.goto(`${backend.base}/settings/about`);
    await page.screenshot({ path: path.join(artifactsDir, 'about.png'), fullPage: true });
  } finally {
    await browser.close();
    await backend.stop();
  }
});
